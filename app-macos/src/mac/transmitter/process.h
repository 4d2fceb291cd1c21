// The FFmpeg child process: spawning with its four pipes, waiting, killing, and the two output readers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "core/util/child.h"
#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace transmitter::process {

namespace net = boost::asio;

using ExitStatus = util::ExitStatus;
using Child = util::Child;

/// Receives each standard-output line, its "\n" or "\r\n" removed. A line that is not valid UTF-8 counts as a
/// read error: it is not delivered and the reader ends. Returning false means nobody wants further lines (the
/// progress receiver was dropped): the reader then ends.
using LineSink = std::function<bool(std::string line)>;

/// Receives each standard-error line with invalid UTF-8 replaced and trailing white space removed (an empty line
/// arrives as ""). Meant for the error tail.
using ErrorSink = std::function<void(std::string line)>;

/// A started child and the application's ends of its pipes; owned by the caller.
struct Spawned {
  Child child;
  /// The child's standard input ("pipe:0", the WAV stream); dropping it ends the child's audio input.
  net::posix::stream_descriptor stdin_pipe;
  /// Write end of the pipe the child reads as descriptor 3 ("pipe:3", raw video); blocking. Closing it makes
  /// the child see end of file on descriptor 3.
  util::UniqueFd video;
};

/// What the video pipe's buffer is asked to hold: a whole 2560x1440 frame (5.5 MB), so the pacer hands a frame
/// over in one or a few steps rather than dozens of 64 KiB ones; where the system allows less, it gets what is
/// allowed (`util::enlarge_pipe`).
inline constexpr std::size_t kVideoPipeBytes = 8 << 20;

/// Starts `path` (a macOS path, run through standin::posix::execvpe; searched in PATH when it has no "/") with
/// `args` in a process group of its own, with a pipe on descriptor 3 and its standard input, output and error
/// piped; no other descriptor of the application is inherited, the signal mask is empty and SIGPIPE,
/// SIGINT, SIGTERM, SIGHUP are at their defaults.
/// Starts two detached reader tasks on `ex` that end by themselves at end of file or a read error: standard
/// output line by line into `on_progress`, standard error into `on_error`; both sinks are called on `ex`. Each
/// reader owns its sink and destroys it when it ends, so what a sink holds (a channel's sender) tells the caller
/// that its reader has read everything.
/// Returns the system error of pipe creation or spawning; on failure no descriptor is left open.
util::Result<Spawned, std::error_code> spawn(net::any_io_executor ex, const std::string& path,
                                             std::span<const std::string> args, LineSink on_progress,
                                             ErrorSink on_error);

}  // namespace transmitter::process
