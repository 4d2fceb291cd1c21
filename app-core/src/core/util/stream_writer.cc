#include "core/util/stream_writer.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/util/thread_name.h"

namespace util {

namespace detail {

struct WriterState {
  using Clock = std::chrono::steady_clock;

  WriterState(std::size_t bound, StreamWriter::Now clock)
      : bound(bound), now(clock ? std::move(clock) : [] { return Clock::now(); }) {}

  int fd = -1;     // set before the thread starts, then only read
  UniqueFd owned;  // `fd` when the writer owns it; empty for the process-wide writers
  const std::size_t bound;
  const StreamWriter::Now now;
  std::atomic<bool> gone{false};  // the writer was destroyed: its thread ends
  std::mutex mutex;
  std::condition_variable work;   // a text was queued, or the writer is gone
  std::condition_variable idle;   // nothing handed over is left to write
  std::deque<std::string> queue;  // this and everything below are guarded by `mutex`
  bool writing = false;           // the thread holds a text taken from the queue
  std::size_t bytes = 0;          // of the queued texts and the one being written
  bool failed = false;
  // What the reader took, for a drain that waits on it: when it last took a piece, how many it took, and how many
  // it had taken when a drain last gave up on it.
  Clock::time_point last_taken{};
  std::uint64_t pieces_taken = 0;
  std::optional<std::uint64_t> given_up_at;
};

}  // namespace detail

namespace {

using detail::WriterState;

using WriterClock = WriterState::Clock;

// How often a thread that waits for its reader looks whether its writer was destroyed, and a drain that waits for
// the reader looks at the clock (which may be a test's, moved without waking anybody).
constexpr int kGoneCheckMs = 100;

enum class WriteOutcome { written, failed, gone };

// Writes `text` whole, in pieces of at most PIPE_BUF bytes, each once the descriptor is writable: so the thread
// waits in poll, where it can notice that it is no longer wanted, rather than in a write that may never return.
WriteOutcome write_text(WriterState& s, std::string_view text) {
  while (!text.empty()) {
    pollfd p{s.fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, kGoneCheckMs);
    if (s.gone.load()) return WriteOutcome::gone;  // what its writer discarded is not written after all
    if (ready < 0 && errno != EINTR) return WriteOutcome::failed;
    if (ready <= 0) continue;
    if ((p.revents & POLLNVAL) != 0) return WriteOutcome::failed;  // not an open descriptor
    // Writable, or an error or hang-up, which the write names.
    const ssize_t n = ::write(s.fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      std::lock_guard lock(s.mutex);
      s.last_taken = s.now();
      ++s.pieces_taken;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return WriteOutcome::failed;  // a write that takes nothing would otherwise be tried for ever
    }
  }
  return WriteOutcome::written;
}

// The thread: one text after another, until the writer is gone.
void write_queue(WriterState& s, const std::string& name) {
  name_this_thread(name);
  // No signal is ever handled here, and a write to a pipe without a reader fails with EPIPE instead of raising
  // SIGPIPE in a program that does not ignore it.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.work.wait(lock, [&] { return s.gone.load() || !s.queue.empty(); });
    if (s.gone.load()) return;
    std::string text = std::move(s.queue.front());
    s.queue.pop_front();
    s.writing = true;
    lock.unlock();
    const WriteOutcome outcome = write_text(s, text);
    lock.lock();
    s.writing = false;
    if (outcome == WriteOutcome::gone || s.gone.load()) return;  // the queue was emptied with the writer
    s.bytes -= text.size();
    if (outcome == WriteOutcome::failed) {
      s.failed = true;
      s.queue.clear();
      s.bytes = 0;
    }
    if (s.queue.empty()) s.idle.notify_all();
  }
}

// Starts the thread, which keeps the state (and with it an owned descriptor) until it ends.
void start_writing(const std::shared_ptr<WriterState>& state, std::string name) {
  std::thread([state, name = std::move(name)] { write_queue(*state, name); }).detach();
}

}  // namespace

StreamWriter::StreamWriter(UniqueFd fd, std::size_t bound, Now now)
    : state_(std::make_shared<detail::WriterState>(bound, std::move(now))) {
  state_->fd = fd.get();
  state_->owned = std::move(fd);
  start_writing(state_, "writer");
}

StreamWriter::StreamWriter(int fd, std::string_view thread_name)
    : state_(std::make_shared<detail::WriterState>(kDefaultBound, Now())) {
  state_->fd = fd;
  start_writing(state_, std::string(thread_name));
}

StreamWriter::~StreamWriter() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.gone = true;
    s.queue.clear();
    s.bytes = 0;
  }
  s.work.notify_all();
  s.idle.notify_all();
}

bool StreamWriter::write(std::string text) {
  if (text.empty()) return true;
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.failed || text.size() > s.bound - s.bytes) return false;
    s.bytes += text.size();
    s.queue.push_back(std::move(text));
  }
  s.work.notify_one();
  return true;
}

bool StreamWriter::drain(std::chrono::steady_clock::time_point deadline) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  return s.idle.wait_until(lock, deadline, [&] { return s.queue.empty() && !s.writing; });
}

bool StreamWriter::drain_while_read(std::chrono::milliseconds stall, WriterClock::time_point from) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (s.queue.empty() && !s.writing) return true;
    if (s.given_up_at == s.pieces_taken) return false;  // given up on before, and it has taken nothing since
    const WriterClock::duration waited = s.now() - std::max(from, s.last_taken);
    if (waited >= stall) {
      s.given_up_at = s.pieces_taken;
      return false;
    }
    const WriterClock::duration look = std::chrono::milliseconds(kGoneCheckMs);
    s.idle.wait_for(lock, std::min(stall - waited, look));
  }
}

bool StreamWriter::failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->failed;
}

void StreamWriter::reopened() {
  std::lock_guard lock(state_->mutex);
  state_->failed = false;
  state_->given_up_at.reset();
}

StreamWriter& standard_output() {
  static auto* writer = new StreamWriter(STDOUT_FILENO, "stdout");  // never destroyed: see the header
  return *writer;
}

StreamWriter& standard_error() {
  static auto* writer = new StreamWriter(STDERR_FILENO, "stderr");
  return *writer;
}

bool drain_standard_streams(std::chrono::steady_clock::time_point deadline) {
  const bool out = standard_output().drain(deadline);
  return standard_error().drain(deadline) && out;
}

bool drain_standard_streams_while_read(std::chrono::milliseconds stall) {
  const auto from = std::chrono::steady_clock::now();
  const bool out = standard_output().drain_while_read(stall, from);
  return standard_error().drain_while_read(stall, from) && out;
}

void abort_with(std::string text) {
  try {
    standard_error().write(std::move(text));
    (void)drain_standard_streams(std::chrono::steady_clock::now() + kLeaveDrain);
  } catch (...) {  // no thread to write with: the abort still happens
  }
  std::abort();
}

}  // namespace util
