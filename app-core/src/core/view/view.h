// The window's view model: everything the window shows, as plain data without the UI toolkit. The `ui` operations
// describe what happens as `Event`s; `View::apply` turns each into changes of the model. Passive value types;
// the windowed host keeps the one `View` on the main thread and changes it only there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace view {

/// One thing the shell or the engine tells the user. The variant's index is the event's number.
struct Event {
  struct Step { std::string text; };
  struct Progress { std::uint8_t percent; std::string text; };
  struct Ok { std::string text; };
  struct Notice { std::optional<std::string> text; };
  struct Links { std::string viewer; std::string control; };
  struct Status { std::uint8_t kind; std::string text; };
  struct Invite { std::optional<std::string> error; };
  struct Update { std::string current; std::string offered; };
  struct Fatal { std::string text; };

  using Value = std::variant<Step, Progress, Ok, Notice, Links, Status, Invite, Update, Fatal>;
  Value value;
};

/// Pages, by the number `View::screen` holds.
enum Screen : std::uint8_t { kStarting = 0, kUpdate = 1, kInvite = 2, kCard = 3, kEnd = 4 };
/// Headline tones, by the number `View::tone` holds.
enum Tone : std::uint8_t { kMuted = 0, kLive = 1, kWarning = 2 };
/// `View::status_kind` before any status was shown on the card.
inline constexpr std::uint8_t kNoStatus = 255;

inline constexpr std::string_view kInviteError = "That doesn't look like an invite (26 letters and digits 2-7).";

/// What the window shows. `control_link` is never shown: the copy and open actions read it from here.
struct View {
  std::string starting_text;
  std::string check_note;
  std::string update_text;
  std::string headline;
  std::string detail;
  std::string viewer_link;
  std::string control_link;
  std::string end_text;
  std::optional<std::string> invite_error;
  std::optional<std::string> notice;
  std::optional<std::uint8_t> progress;  // percent
  bool confirm_end = false;
  bool ending = false;
  std::uint8_t tone = kMuted;
  std::uint8_t screen = kStarting;
  std::uint8_t status_kind = kNoStatus;

  /// Applies one event; every event is ignored once the end page shows.
  void apply(Event event);
  /// The pasted text as an invite in stored form, moving on to the starting page; none (with the invite error
  /// set and the invite page kept) when it is not one.
  std::optional<std::string> submit_invite(std::string_view text);
  /// Leaves the update page once the user answered; the answer itself travels elsewhere.
  void answer_update();

  bool operator==(const View&) const = default;
};

/// What a request to end (the window's close button, or the system's quit) does, decided over the view model,
/// which it changes as the decision says. The caller then shows the model and follows up.
enum class EndRequest {
  Refuse,   // already ending: nothing changes, keep running
  Leave,    // not on the card page: end the process at once
  Confirm,  // a stream runs: `confirm_end` is set; ask the user (the quit hook also raises the windows)
  End,      // no stream runs: `ending` is set; end the session and then the process
};
EndRequest request_end(View& view);
/// The answer to the system's "may I quit?": true (terminate now) only for `EndRequest::Leave`.
bool terminate_now(EndRequest decision);

/// The text cut in its middle to `maximum` characters (Unicode scalar values) with "…", head one longer than
/// the tail when they differ. Text within the maximum comes back unchanged. `text` is UTF-8.
std::string elide_middle(std::string_view text, std::size_t maximum);
/// "Something went wrong: {}" with the first line of a panic text, or "unknown".
std::string panic_message(std::string_view text);
/// Whether a panic on the named thread ends the program: true without a name or without ignored names,
/// otherwise unless the name is one of `ignored`.
bool panic_is_fatal(std::optional<std::string_view> thread, std::span<const std::string_view> ignored);

}  // namespace view
