/*
 * Routes what the program tells the user either to standard output as decorated text or, once a
 * window is registered, to that window's sink as an event. One atomic pointer decides, and it is
 * loaded again on each call, so output moves to the window as soon as `use_window` succeeds.
 * Questions send their event first, then block on the matching receiver. The terminal side shares
 * two flags: `COLOR` from `init`, and `PROGRESS_LINE`, by which a warning knows that a download
 * line is still open.
 */
#include "mac/ui/ui.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "mac/console.h"
#include "core/headless/stdin.h"
#include "core/protocol/enums.h"
#include "mac/ui/platform_ui.h"
#include "core/update/terminal.h"
#include "core/util/stream_writer.h"

namespace ui {
namespace {

constexpr std::string_view kDim = "2", kBold = "1", kGreen = "92", kYellow = "93", kRed = "1;91", kCyan = "1;96";

// One text a call, handed to the writer: in order, and never waiting for whoever reads standard output.
void put(std::string text) { util::standard_output().write(std::move(text)); }

// Uses `localtime_r` with a local buffer because callers may be on different threads, and
// `localtime` would share one static result.
std::string clock_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// "disk full\r\ndetails" gives "disk full". A text without a line break is kept whole, since
// `find` then returns `npos`; an absent or empty one reads "unknown".
std::string first_line(const std::optional<std::string>& failure) {
  if (!failure || failure->empty()) return "unknown";
  std::string line = failure->substr(0, failure->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Only 1 is singular: "1 monitor", but "0 monitors".
std::string count(std::size_t n, std::string_view noun) { return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s"); }

// The registered window with the locks that make concurrent questions of one kind wait for each other.
struct Registered {
  Window window;
  std::mutex invites_mutex, answers_mutex;
};
// ui::WINDOW: written once, never freed (it lives as long as the process).
std::atomic<Registered*> WINDOW{nullptr};

// The acquire load pairs with the exchange in `use_window`, so a thread that sees the pointer also
// sees the fully built window.
Registered* registered() { return WINDOW.load(std::memory_order_acquire); }

void send(Registered& r, view::Event::Value event) { r.window.sink(view::Event{std::move(event)}); }

// One answer from the window; a closed channel means the window is gone, which ends the process.
template <class T>
T wait_answer(std::mutex& mutex, util::BlockingReceiver<T>& receiver) {
  // Held through the blocking `recv`, so a second asker of the same kind gets a later answer, not
  // a share of this one.
  std::lock_guard lock(mutex);
  auto answer = receiver.recv();
  // `exit_now` must not return: the next line dereferences the answer unchecked.
  if (!answer) console::exit_now(0);
  return std::move(*answer);
}

}  // namespace

const Window* window() {
  auto* r = registered();
  return r ? &r->window : nullptr;
}

void use_window(Window window) {
  auto* r = new Registered{std::move(window), {}, {}};
  Registered* expected = nullptr;
  // The losing object was never published, so no other thread can hold a pointer to it and it can
  // be deleted at once.
  if (!WINDOW.compare_exchange_strong(expected, r, std::memory_order_acq_rel)) delete r;  // the first one stays
}

void log(std::string_view kind, std::string_view text) {
  util::standard_error().write(fmt::format("{} {} {}\n", clock_text(), kind, text));
}

std::string paint(std::string_view code, std::string_view text) {
  // Relaxed order is enough, as the flag guards no other data.
  if (!COLOR.load(std::memory_order_relaxed)) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

void init() {
  // With a window already registered, `COLOR` stays false and no escape sequence reaches standard
  // output.
  if (registered()) return;
  if (::isatty(STDOUT_FILENO) == 0) return;
  COLOR = true;
  put("\x1b]0;tessaro\x07");
}

void header() {
  if (registered()) return;
  put(fmt::format("\n  {} {}\n\n", paint(kRed, "●"), paint(kBold, "Cindral")));
}

void step(std::string_view text) {
  if (auto* r = registered()) {
    log("step", text);
    return send(*r, view::Event::Step{std::string(text)});
  }
  put(fmt::format("  {}\n", paint(kDim, text)));
}

void ok(std::string_view text) {
  if (auto* r = registered()) {
    log("ok", text);
    return send(*r, view::Event::Ok{std::string(text)});
  }
  put(fmt::format("  {} {}\n", paint(kGreen, "✓"), text));
}

void warn(std::string_view text) {
  if (auto* r = registered()) {
    log("warn", text);
    // The notice shows hours and minutes only: "14:05:09" is cut to "14:05". The log line above
    // keeps the seconds.
    return send(*r, view::Event::Notice{fmt::format("{} {}", clock_text().substr(0, 5), text)});
  }
  // Leaves an unfinished download line before printing, or the warning would run on behind it. The
  // exchange lets only one of several concurrent warnings add the line break.
  if (PROGRESS_LINE.exchange(false)) put("\n");
  put(fmt::format("  {} {}\n", paint(kYellow, "!"), paint(kYellow, text)));
}

void prompt(std::string_view text) {
  // Prompts have no window event; there the questions arrive as the `Invite` and `Update` events.
  if (registered()) return;
  put(fmt::format("  {} ", paint(kBold, text)));
}

void fatal(std::string_view text) {
  // In window mode this returns once the event is handed over; only the terminal path waits for a
  // line.
  if (auto* r = registered()) {
    log("fatal", text);
    return send(*r, view::Event::Fatal{std::string(text)});
  }
  warn(text);
  put("\n");
  prompt("Press Enter to close.");
  (void)headless::stdin().next_line();
}

std::string ask_invite(const std::optional<std::string>& reason) {
  if (auto* r = registered()) {
    send(*r, view::Event::Invite{reason});
    return wait_answer(r->invites_mutex, r->window.invites);
  }
  // On the terminal the reason is a separate warning before the question, while the window gets it
  // inside the event.
  if (reason) warn(*reason);
  auto in = headless::stdin();
  return console::prompt_invite({[in] { return in.next_line(); }, [](std::string_view t) { prompt(t); },
                                 [](std::string_view t) { warn(t); }});
}

void links(std::string_view viewer, std::string_view control) {
  if (auto* r = registered()) {
    log("viewer link", viewer);  // the control page address carries the host key: never logged
    return send(*r, view::Event::Links{std::string(viewer), std::string(control)});
  }
  // Twelve spaces match the width of "Viewer link " and "Control page", so each hint starts under
  // its address. The labels are padded by hand because colour codes would count towards a format
  // width.
  const std::string blank(12, ' ');
  put("\n");
  put(fmt::format("  {}  {}\n", paint(kBold, "Viewer link "), paint(kCyan, viewer)));
  put(fmt::format("  {}  {}\n", blank, paint(kDim, "send this one to your friends")));
  put(fmt::format("  {}  {}\n", paint(kBold, "Control page"), paint(kDim, control)));
  put(fmt::format("  {}  {}\n", blank, paint(kDim, "opens in your browser; keep it to yourself")));
  put("\n");
  put(fmt::format("  {}\n", paint(kDim, "Closing this window ends the stream.")));
  put("\n");
}

std::string status_text(std::uint8_t state, std::uint8_t codec, const protocol::StreamConfig& config,
                        const std::optional<std::string>& failure) {
  switch (state) {
    case 0:
      return "■ Stopped";
    case 1: {
      static constexpr std::string_view kNames[] = {"?", "AV1", "H.265", "H.264"};
      // Shifts the codec so that 255 wraps to slot 0, "?". Codec 0 becomes slot 1, "AV1", and 2
      // becomes slot 3, "H.264"; 3 gives slot 4, past the table, and falls back to "?".
      const std::uint8_t slot = static_cast<std::uint8_t>(codec + 1);
      const std::string_view name = slot < std::size(kNames) ? kNames[slot] : "?";
      const double rate = config.bitrate_kbps / 1000.0;
      // Whole rates lose the decimal: 8000 kbps gives "8" and 7500 gives "7.5". The test comes
      // before rounding, so 7960 gives "8.0".
      const std::string rate_text =
          rate == std::floor(rate) ? fmt::format("{}", static_cast<long long>(rate)) : fmt::format("{:.1f}", rate);
      return fmt::format("● Live  {} · {}p{} · {} Mbit/s", name, config.resolution, config.fps, rate_text);
    }
    case 2:
      return "↻ Restarting…";
    // Any state other than 0, 1 and 2 reads as an error, not just 3.
    default:
      return fmt::format("! Error: {}", first_line(failure));
  }
}

void status(std::uint8_t state, std::uint8_t codec, const protocol::StreamConfig& config,
            const std::optional<std::string>& failure) {
  const std::string text = status_text(state, codec, config, failure);
  if (auto* r = registered()) {
    log("status", text);
    return send(*r, view::Event::Status{state, text});
  }
  // Colour is added only here, so the log and the window get the bare text.
  const std::string shown = state == 1 ? paint(kRed, text) : state == 3 ? paint(kYellow, text) : text;
  put(fmt::format("  {}  {}\n", paint(kDim, clock_text()), shown));
}

std::string summary(const protocol::Inventory& inventory) {
  std::vector<protocol::Codec> codecs;
  bool hardware = false;
  for (const auto& e : inventory.encoders) {
    // Lists each codec once, in the order of its first encoder.
    if (std::find(codecs.begin(), codecs.end(), e.codec) == codecs.end()) codecs.push_back(e.codec);
    // A single encoder with this suffix makes the whole summary say VideoToolbox; with none, an
    // empty list included, it says x264.
    hardware = hardware || std::string_view(e.encoder).ends_with("_videotoolbox");
  }
  std::string names;
  for (const auto c : codecs) names += (names.empty() ? "" : ", ") + std::string(protocol::display_name(c));
  return fmt::format("{} · {} · {} via {}", count(inventory.monitors.size(), "monitor"),
                     count(inventory.windows.size(), "window"), names, hardware ? "VideoToolbox" : "x264 (CPU)");
}

void download(std::string_view label, std::uint8_t percent) {
  // Unlike the other messages, progress is not logged in window mode.
  if (auto* r = registered()) return send(*r, view::Event::Progress{percent, fmt::format("Downloading {}… {}%", label, percent)});
  if (COLOR.load(std::memory_order_relaxed)) {
    // The carriage return makes each call draw over the previous one; only 100 percent ends the
    // line.
    put(fmt::format("\r  {}{}", paint(kDim, update::download_line(label, percent)), percent == 100 ? "\n" : ""));
    PROGRESS_LINE = percent < 100;
    return;
  }
  // Without colour nothing can be redrawn, so 37 prints nothing and 40 prints a line. No earlier
  // value is remembered: 40 twice prints twice.
  if (percent % 10 == 0) put(fmt::format("  {}\n", paint(kDim, fmt::format("Downloading {}… {}%", label, percent))));
}

bool ask_update(std::string_view current, std::string_view offered) {
  if (auto* r = registered()) {
    send(*r, view::Event::Update{std::string(current), std::string(offered)});
    return wait_answer(r->answers_mutex, r->window.answers);
  }
  // The terminal question takes a platform `Ui` object; a local one will do, since it holds no
  // state.
  tessaro::platform::Ui out;
  return update::ask_in_terminal(out, current, offered);
}

}  // namespace ui
