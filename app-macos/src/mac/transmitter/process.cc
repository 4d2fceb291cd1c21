/*
 * Creates four pipes, starts the child with one end of each, and splits the remaining ends between
 * the caller and two reader coroutines. The caller gets the standard input and video ends, while
 * the readers turn output and error bytes into lines for the sinks. Setup runs strictly before the
 * readers start, so a failed step can simply return and let the owning locals close what was
 * opened.
 */
#include "mac/transmitter/process.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/util/lossy_utf8.h"
#include "core/util/white_space.h"
#include "standin/posix.h"

namespace transmitter::process {

namespace {

using util::UniqueFd;

net::awaitable<void> read_progress(net::posix::stream_descriptor pipe, LineSink sink) {
  util::RawLineSink deliver = [&sink](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line that is not UTF-8 is a read error: the reader ends there, as at the end of the output.
    if (util::lossy_utf8(line) != line) return false;
    return sink(std::string(line));
  };
  // Awaited here because `deliver` refers to `sink` in this coroutine's frame, which must last
  // until reading ends.
  co_await util::read_lines(std::move(pipe), std::move(deliver));
}

net::awaitable<void> read_errors(net::posix::stream_descriptor pipe, ErrorSink sink) {
  util::RawLineSink deliver = [&sink](std::string_view line) {
    const std::string text = util::lossy_utf8(line);
    sink(std::string(util::trim_white_space_end(text)));
    // Reading goes on whatever the text holds, since a child whose error pipe filled up would
    // block on its next write.
    return true;
  };
  co_await util::read_lines(std::move(pipe), std::move(deliver));
}

}  // namespace

util::Result<Spawned, std::error_code> spawn(net::any_io_executor ex, const std::string& path,
                                             std::span<const std::string> args, LineSink on_progress,
                                             ErrorSink on_error) {
  auto video = util::make_pipe();
  if (!video) return util::Err{video.error()};
  util::enlarge_pipe(video->write.get(), kVideoPipeBytes);
  auto in = util::make_pipe();
  if (!in) return util::Err{in.error()};
  auto out = util::make_pipe();
  if (!out) return util::Err{out.error()};
  auto err = util::make_pipe();
  if (!err) return util::Err{err.error()};

  // Position decides the child's descriptor number: 0 input, 1 output, 2 error, 3 video, so
  // reordering this array would cross the streams.
  const std::array<UniqueFd*, 4> child_ends{&in->read, &out->write, &err->write, &video->read};
  auto started = util::spawn_child(ex, path, args, child_ends, standin::posix::execvpe);
  if (!started) return util::Err{started.error()};
  Child child = std::move(*started);  // from here the Child kills and reaps on failure

  // Only these three ends are adopted for asynchronous use; the video end stays a plain blocking
  // descriptor.
  auto stdin_pipe = util::adopt(ex, std::move(in->write));
  if (!stdin_pipe) return util::Err{stdin_pipe.error()};
  auto stdout_pipe = util::adopt(ex, std::move(out->read));
  if (!stdout_pipe) return util::Err{stdout_pipe.error()};
  auto stderr_pipe = util::adopt(ex, std::move(err->read));
  if (!stderr_pipe) return util::Err{stderr_pipe.error()};

  net::co_spawn(ex, read_progress(std::move(*stdout_pipe), std::move(on_progress)), net::detached);
  net::co_spawn(ex, read_errors(std::move(*stderr_pipe), std::move(on_error)), net::detached);
  return Spawned{std::move(child), std::move(*stdin_pipe), std::move(video->write)};
}

}  // namespace transmitter::process
