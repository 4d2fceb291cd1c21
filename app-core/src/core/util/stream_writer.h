// The program's standard output and error as queues of whole texts, each written by a thread of its own, so that
// no caller ever waits on whoever reads the stream: a controlling program that stops reading a pipe holds up
// nothing but the writer's own thread. A way out of the process drains them before it leaves: for a bounded time
// on an end that must be quick, and on a normal end for as long as the reader keeps taking bytes.
//
// Threads: every member may be called from any thread; `write` and `failed` only take a short lock, `drain` waits
// until its deadline at most, `drain_while_read` until the reader has taken nothing for its limit. A writer's
// descriptor is written by its thread alone.
//
// Wholeness and order: texts (what one `write` hands over: a line, a prompt, a progress update) are written in the
// order they were handed over, each one whole: a text is written from its first byte to its last before the next
// one starts, or the stream fails, and then the rest of it and every later text are discarded. A text goes out in
// writes of at most PIPE_BUF bytes, each made once the descriptor is writable; into a pipe, such a write arrives
// in one piece, so a text of up to PIPE_BUF bytes is never cut, even when the process ends while the writer waits
// for the reader. A longer text may then be cut at a multiple of PIPE_BUF bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/util/unique_fd.h"

namespace util {

namespace detail {
struct WriterState;  // the queue and the descriptor, shared by a writer and its thread
}  // namespace detail

/// One stream's queue and its writing thread. Not copyable or movable.
class StreamWriter {
 public:
  /// What may wait to be written, in bytes; a text that would take the queue past it is dropped whole, so that a
  /// reader that never reads cannot make memory grow without end.
  static constexpr std::size_t kDefaultBound = std::size_t{4} << 20;

  /// Where the writer reads the time that `drain_while_read` measures a stall on; empty: the steady clock. Called
  /// from the writer's thread and from a drain, so it must not wait on the writer.
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  /// A writer to `fd`, which it owns: the descriptor is closed once the writer and its thread are both done with
  /// it. Throws std::system_error when no thread can be started.
  explicit StreamWriter(UniqueFd fd, std::size_t bound = kDefaultBound, Now now = {});

  /// Discards what is not written yet and lets the thread end on its own (within a tenth of a second when it waits
  /// for the reader): never waits for the reader.
  ~StreamWriter();

  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  /// Queues `text` and returns at once. False when it was dropped: the stream has failed, or the queue is full.
  bool write(std::string text);

  /// Waits until every text handed over is written, or discarded by a failure (true), or `deadline` passes
  /// (false).
  bool drain(std::chrono::steady_clock::time_point deadline);

  /// Waits until every text handed over is written, or discarded by a failure (true), for as long as the reader
  /// keeps taking bytes; false once it has taken none for `stall`, counted from the last byte it took but never
  /// from before `from` (on the writer's clock; the drain's start, or that of another drain it follows), so a
  /// reader that lags behind has `stall` from then on to take the next. A reader that a drain gave up on is not
  /// waited for again until it takes a byte: a later drain then gives false at once.
  bool drain_while_read(std::chrono::milliseconds stall, std::chrono::steady_clock::time_point from);

  /// True once a write failed (EPIPE, EBADF, EIO, ENOSPC and the like; EINTR and EAGAIN are waited out): texts
  /// handed over since are discarded.
  bool failed() const;

  /// The descriptor now names another file (something was duplicated onto its number): a failure of the one
  /// before no longer holds, and texts handed over from now on are written again (and its reader waited for).
  void reopened();

 private:
  friend StreamWriter& standard_output();
  friend StreamWriter& standard_error();
  StreamWriter(int fd, std::string_view thread_name);  // the process-wide ones: a descriptor by its number

  std::shared_ptr<detail::WriterState> state_;
};

/// The process-wide writers of descriptors 1 and 2, created on first use and never destroyed (their threads are
/// detached). They write to the descriptor by its number, so a dup2 onto it sends later texts to the new file.
/// Every product text for standard output or error goes through them.
StreamWriter& standard_output();
StreamWriter& standard_error();

/// What a program gives its standard streams where it must not wait long for their readers: on an end that must
/// be quick (a termination signal, a fatal stop) when nothing shorter bounds the exit, or before it gives their
/// descriptors other files.
inline constexpr std::chrono::milliseconds kLeaveDrain{1000};

/// How long a program leaving on a normal end waits for a reader of its standard streams that takes nothing.
inline constexpr std::chrono::seconds kStalledReader{10};

/// Drains both process-wide writers by one deadline; true when both finished.
bool drain_standard_streams(std::chrono::steady_clock::time_point deadline);

/// Drains both process-wide writers while their readers take bytes (`drain_while_read` with `stall`, both from
/// now, so that two readers that take nothing hold it `stall` in all); true when both finished.
bool drain_standard_streams_while_read(std::chrono::milliseconds stall);

/// Stops the program on a broken invariant: `text` on standard error, given `kLeaveDrain` to get out, then abort.
[[noreturn]] void abort_with(std::string text);

}  // namespace util
