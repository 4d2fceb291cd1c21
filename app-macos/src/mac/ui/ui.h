// Everything the shell and the engine tell the user: steps, successes, warnings, the links, the status line, the
// inventory summary, download progress and the two questions. In terminal and headless modes lines go to standard
// output's writer, one text each, so lines of different threads never mix and none waits on the reader; colours
// and the terminal title only when standard output is a terminal. Once a window has registered (`use_window`), each
// operation instead writes a time-stamped log line to standard error and hands a `view::Event` to the window, and
// the questions wait for the window's answers. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/inventory.h"
#include "core/protocol/stream_config.h"
#include "core/util/blocking_channel.h"
#include "core/view/view.h"

namespace ui {

/// Where the output goes once the window exists. `sink` may be called from any thread and must not block; the
/// receivers carry the window's answers (pasted invites, yes/no to the update offer).
struct Window {
  std::function<void(view::Event)> sink;
  util::BlockingReceiver<std::string> invites;
  util::BlockingReceiver<bool> answers;
};

/// The registered window, set once and never cleared; null while output goes to the terminal.
const Window* window();
/// Registers the window as the destination of every operation from now on. A second call has no effect.
void use_window(Window window);
/// Window mode: "{hh:mm:ss} {kind} {text}" on standard error (the log file).
void log(std::string_view kind, std::string_view text);

/// Set by `init` when standard output is a terminal: decorated pieces are then wrapped in colour codes.
inline std::atomic<bool> COLOR{false};
/// True while a download progress line without its line end is on the terminal.
inline std::atomic<bool> PROGRESS_LINE{false};

/// Once at start-up: when standard output is a terminal, turns colour on and sets the terminal title.
void init();
/// The product line that opens the output.
void header();
void step(std::string_view text);
void ok(std::string_view text);
void warn(std::string_view text);
/// The text without a line end, handed to standard output's writer like a line; reads nothing.
void prompt(std::string_view text);
/// A message the program ends after, shown as a warning, then "Press Enter to close." and a wait for one line (or
/// the end of input) on the shared standard-input reader, whatever standard input is: a controlling program on a
/// pipe ends the wait by sending a line or closing the pipe. Blocks while it waits.
void fatal(std::string_view text);
/// The invite question, after the reason for asking when there is one; returns the invite in stored form. End of
/// input exits the process with code 1. Window mode: the window's next pasted invite; a closed channel exits the
/// process with code 0. Blocks: call it on the blocking pool.
std::string ask_invite(const std::optional<std::string>& reason);
/// The viewer link and the control page address with their captions and hints.
void links(std::string_view viewer, std::string_view control);
/// The status line of `status_text`, after the local time.
void status(std::uint8_t state, std::uint8_t codec, const protocol::StreamConfig& config,
            const std::optional<std::string>& failure);
/// "■ Stopped", "● Live  {codec} · {res}p{fps} · {rate} Mbit/s", "↻ Restarting…" or "! Error: {first line}". Pure.
std::string status_text(std::uint8_t state, std::uint8_t codec, const protocol::StreamConfig& config,
                        const std::optional<std::string>& failure);
/// "{n} monitors · {n} windows · {codecs} via {family}". Pure.
std::string summary(const protocol::Inventory& inventory);
/// Download progress: redrawn in place on a terminal, else a line every 10 percent.
void download(std::string_view label, std::uint8_t percent);
/// The update question, in the terminal or (window mode) on the window's update page; a closed answer channel
/// exits the process with code 0. Blocks: call it on the blocking pool.
bool ask_update(std::string_view current, std::string_view offered);

/// `text` in the colour `code` when colour is on, else bare.
std::string paint(std::string_view code, std::string_view text);

}  // namespace ui
