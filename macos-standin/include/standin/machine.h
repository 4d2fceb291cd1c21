#pragma once
// The scripted machine behind the stand-in layer: what the "operating system" shows and does.
// One process-wide machine. It starts from the scenario file named by CINDRAL_STANDIN_SCENARIO (or a default
// scenario: one built-in display, permissions granted); tests replace it in code. All functions are thread-safe.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "standin/error.h"
#include "standin/sck.h"

namespace standin::machine {

inline constexpr const char* kScenarioVariable = "CINDRAL_STANDIN_SCENARIO";
/// When set, every journal record is also appended to this file as one JSON line {"what", "args"}, so a test in
/// another process can read what the program asked of the machine.
inline constexpr const char* kJournalVariable = "CINDRAL_STANDIN_JOURNAL";

/// A display. Passive value.
struct DisplaySpec {
  std::uint32_t id = 0;
  std::int32_t width = 1920;
  std::int32_t height = 1080;
  bool built_in = false;
};

/// A running application. Passive value.
struct AppSpec {
  std::string bundle_id;
  std::string name;
  std::int32_t pid = 0;
};

/// A window; its owner is the application with owner_pid (none listed: the window has no owning application).
struct WindowSpec {
  std::uint32_t id = 0;
  std::optional<std::string> title;
  cg::Rect frame{0, 0, 800, 600};
  std::int32_t layer = 0;
  bool on_screen = true;
  bool desktop = false;  // a desktop element (left out when desktop windows are excluded)
  std::optional<std::int32_t> owner_pid;
};

/// A process known to the sound system. Playing ones contribute a tone to captured system audio unless the
/// stream's filter excludes the application with the same pid.
struct SoundProcessSpec {
  std::string bundle_id;  // empty: the process has no bundle identifier
  std::int32_t pid = 0;
  bool playing = true;
  double tone_hz = 0;                    // 0: derived from the pid
  std::set<std::uint32_t> unreadable;    // property selectors whose reads fail ('piro', 'ppid', 'pbid')
  std::uint32_t object_id = 0;           // 0: assigned from the position
};

/// The default input device and what it hears.
struct MicrophoneSpec {
  std::uint32_t device = 0;  // 0: no input device
  double sample_rate = 44100;
  std::uint32_t channels = 1;
  double tone_hz = 440;
};

enum class AuthStatus : int { not_determined = 0, restricted = 1, denied = 2, authorized = 3 };
enum class MicAnswer { grant, deny, never };

/// Permission states and how the user answers requests.
struct Permissions {
  bool screen = true;
  AuthStatus microphone = AuthStatus::authorized;
  MicAnswer microphone_answer = MicAnswer::grant;  // answer to a request while not determined
  bool audio_media_type = true;                    // whether the audio media type constant exists
};

/// How one delivered frame goes wrong.
enum class FrameFault { no_image, lock_fails, wrong_size, missing_plane };

/// Faults to inject. Counters count down as they fire.
struct Faults {
  int content_failures = 0;        // next content fetches fail
  int create_failures = 0;         // next stream creations fail
  int start_failures = 0;          // next capture starts fail
  int filter_update_failures = 0;  // next content filter updates fail
  int process_list_failures = 0;   // next reads of the sound process list fail
  int translocation_failures = 0;  // next translocation queries fail
  int sync_failures = 0;           // next syncs of a file to disk (full or plain) fail with EIO
  bool full_sync_unsupported = false;  // full syncs fail with ENOTSUP: a file system without the full flush
  std::set<std::string> refused_setters;        // configuration setters refused, by name ("captures_microphone")
  std::set<sck::OutputType> refused_outputs;    // output types whose registration is refused
  std::deque<FrameFault> frame_faults;          // applied to the next frames, one each
  // A slow framework: the next capture stops and content fetches do their work at once but hold their answer
  // back until `release_held_answers` (set in code only; a scenario file has nobody to release them).
  int held_stop_answers = 0;
  int held_content_answers = 0;
  // The next content fetches, capture starts and stops find no thread for their answer: the call throws
  // std::system_error, as the system's would when it is out of threads (set in code only).
  int answer_thread_failures = 0;
};

enum class Delivery { realtime, manual };

/// A change applied at a time after the scenario was loaded (realtime delivery only).
struct TimedChange {
  double at_seconds = 0;
  std::function<void()> apply;
};

/// Everything the machine shows. Passive value.
struct Scenario {
  std::vector<DisplaySpec> displays;
  std::vector<AppSpec> apps;
  std::vector<WindowSpec> windows;
  std::vector<SoundProcessSpec> sound;
  MicrophoneSpec microphone;
  Permissions permissions;
  Faults faults;
  Delivery delivery = Delivery::realtime;
  bool interleaved_audio = false;      // system audio as one interleaved buffer instead of one per channel
  std::uint32_t audio_chunk_frames = 1024;
  // Platform services of the application shell.
  std::map<std::string, std::string> translocated;  // translocated bundle path -> original path
  std::deque<long> alert_answers;                   // modal responses, in order; none left: 1000 (first button)
  std::int32_t app_windows = 1;                     // windows of this application
  bool app_delegate = true;                         // whether the application has a delegate
  std::vector<std::string> read_only_folders;       // macOS paths where access() refuses writing (CI runs as root)
  std::map<std::string, int> unreadable_entries;    // folder (macOS path) -> reads of its listing that fail first
  std::vector<TimedChange> timeline;
};

/// The default scenario: display 1 (1920x1080, built in), an input device, every permission granted.
Scenario default_scenario();
/// Parses a scenario document (JSON). Unknown keys are refused so a typo does not pass silently.
Result<Scenario> parse_scenario(std::string_view json);
Result<Scenario> read_scenario_file(const std::string& path);

/// Replaces the whole scenario. Running streams keep running against the new one; answers held back are
/// released.
void load(Scenario scenario);
/// Changes the scenario in place under the machine's lock (a window closes, an app starts playing...);
/// change must not call into the layer.
void edit(const std::function<void(Scenario&)>& change);
Scenario snapshot();

/// Every running stream's delegate receives this error; the streams stop. Returns once they have stopped making
/// samples, also while the application stops one of them at the same time.
void stop_streams_with_error(const Error& error);
/// Manual delivery: n frames to each running stream with a screen output, then waits for the handlers.
/// Returns the number of frames handed to handlers.
std::size_t deliver_video_frames(std::size_t n);
/// Manual delivery: n chunks to each running stream's audio and microphone outputs, then waits for them.
std::size_t deliver_audio_chunks(std::size_t n);

/// Asks the application to quit, as Cmd+Q (no reason) or a log-out, restart or shut-down (the quit reason
/// code) would: while the delegate's applicationShouldTerminate: method runs, the current Apple event carries
/// the reason. Returns the method's reply, or 1 (terminate now) when the delegate has no such method.
std::uint64_t request_quit(std::optional<std::uint32_t> reason);

/// Delivers a quit request as the system does: on the main thread (through the poster the application's event
/// loop installed, `appkit::Application::set_main_poster`), and when the reply is "terminate now" the process
/// ends with exit code 0 after flushing standard output and error. Without a poster the request is dropped
/// (journal: quit_dropped). Any thread.
void post_quit(std::optional<std::uint32_t> reason);

/// An answer held back by `Faults::held_stop_answers` or `held_content_answers`. Passive value.
struct HeldAnswer {
  std::string what;  // "stop_capture" or "content"
  std::chrono::steady_clock::time_point asked;
};
/// The answers held back and not yet released, oldest first.
std::vector<HeldAnswer> held_answers();
/// Delivers every held answer on the completion threads, as a slow framework finally would.
void release_held_answers();

/// What a running stream looks like from outside, for assertions. Passive value.
struct StreamInfo {
  sck::ContentFilter filter;
  sck::StreamConfiguration config;
  std::vector<sck::OutputType> outputs;
  std::uint64_t frames_delivered = 0;
  std::uint64_t audio_chunks_delivered = 0;
  std::uint64_t filter_updates = 0;
};
std::vector<StreamInfo> running_streams();

/// Observable requests made of the machine, by `what` (args): screen_capture_request, microphone_access_request
/// (media type), alert (message, informative, buttons..., answer), activate_application (bundle id, pid,
/// options), set_activation_policy (policy), activate_ignoring_other_apps (YES/NO), window_deminiaturize (n),
/// window_make_key_and_order_front (n), delegate_add_method (selector, types), quit_request (reason as hex or
/// "none", reply), quit_dropped (reason), terminate (), activity_begin (id, options as hex, reason), activity_end
/// (id), full_fsync and fsync (path, and "unsupported" or "failed" when the scenario refused it).
struct Record {
  std::string what;
  std::vector<std::string> args;
};
std::vector<Record> journal();
void note(std::string what, std::vector<std::string> args = {});
void clear_journal();

}  // namespace standin::machine
