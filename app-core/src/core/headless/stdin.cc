#include "core/headless/stdin.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "core/headless/line.h"
#include "core/json/error.h"
#include "core/util/lossy_utf8.h"
#include "core/util/stream_writer.h"
#include "core/util/thread_name.h"
#include "core/util/white_space.h"

namespace headless {
namespace {

// How much of an unreadable line its report quotes.
constexpr size_t kQuotedChars = 80;

// Appends to the start of a line, its room growing as a string's does but never past the longest start kept: the
// longest line and its "\r".
void append_to_line(std::string& line, std::string_view bytes) {
  const size_t need = line.size() + bytes.size();
  if (need > line.capacity()) line.reserve(std::min(std::max(need, 2 * line.capacity()), kMaxLineBytes + 1));
  line.append(bytes);
}

// Waits until `fd` has bytes, its end or an error to read; false when it cannot be waited on.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, -1);
    if (n > 0) return (p.revents & POLLNVAL) == 0;  // a hang-up or an error is for the next read to report
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Stdin::Stdin(std::function<void(std::string_view)> report) : shared_(std::make_shared<Shared>()) {
  shared_->report = std::move(report);
}

std::optional<std::string> Stdin::next_line() const {
  std::unique_lock lock(shared_->mutex);
  auto& in = shared_->inner;
  shared_->wakeup.wait(lock, [&] { return !in.queue.empty() || in.closed; });
  if (in.queue.empty()) return std::nullopt;
  std::string line = std::move(in.queue.front());
  in.queue.pop_front();
  return line;
}

runtime::Receiver<control::Command> Stdin::commands() const {
  auto [tx, rx] = runtime::unbounded<control::Command>();
  std::lock_guard lock(shared_->mutex);
  auto& in = shared_->inner;
  while (!in.queue.empty()) {
    std::string line = std::move(in.queue.front());
    in.queue.pop_front();
    if (auto command = command_of(line)) tx.send(std::move(*command));
  }
  in.sender = std::move(tx);
  return std::move(rx);
}

void Stdin::push(std::string_view line) const {
  std::lock_guard lock(shared_->mutex);
  auto& in = shared_->inner;
  if (in.sender && in.sender->is_closed()) in.sender.reset();
  if (in.sender) {
    auto command = command_of(line);
    if (!command) return;
    if (in.sender->send(std::move(*command))) return;
    in.sender.reset();  // the engine let go between the check and the send: back to queue mode
  }
  in.queue.emplace_back(line);
  shared_->wakeup.notify_all();
}

void Stdin::close() const {
  std::lock_guard lock(shared_->mutex);
  shared_->inner.closed = true;
  shared_->wakeup.notify_all();
}

std::optional<control::Command> Stdin::command_of(std::string_view line) const {
  std::string_view trimmed = util::trim_white_space(line);
  if (trimmed.empty()) return std::nullopt;
  auto command = parse(trimmed);
  if (command) return std::move(command).value();
  shared_->report(fmt::format("ignored stdin line {}: {}",
                              json::debug_quote(util::first_chars(trimmed, kQuotedChars)), command.error()));
  return std::nullopt;
}

void Stdin::reading(int fd) const {
  std::array<char, 8192> buffer;
  std::string pending;    // the start of a line whose end is still to come
  bool skipping = false;  // the line being read is too long: the rest of it, up to its end, is read past
  // A dropped long line is reported as an unreadable command line is, by its first characters; what was kept of
  // it may end inside a character or hold bytes that are not UTF-8.
  auto drop_long = [&](std::string_view start) {
    const std::string shown = util::lossy_utf8(util::trim_white_space(start).substr(0, 4 * kQuotedChars));
    std::lock_guard lock(shared_->mutex);
    shared_->report(fmt::format("ignored stdin line {}: longer than {} bytes",
                                json::debug_quote(util::first_chars(shown, kQuotedChars)), kMaxLineBytes));
  };
  auto deliver = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLineBytes) return drop_long(line);
    if (util::valid_utf8(line)) return push(line);
    std::lock_guard lock(shared_->mutex);
    shared_->report("ignored stdin line: stream did not contain valid UTF-8");
  };
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;  // a signal is not the end of input
    // The controlling program may have made the descriptor it shares with us non-blocking: no bytes yet is not
    // the end either.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_readable(fd)) continue;
      break;
    }
    if (n <= 0) break;
    // Each byte is looked at once, however many reads a line takes; a line within one read is delivered from the
    // buffer, and only the start of a line that goes on in the next read is kept.
    for (std::string_view bytes(buffer.data(), static_cast<size_t>(n)); !bytes.empty();) {
      const size_t end = bytes.find('\n');
      const bool ends = end != std::string_view::npos;
      const std::string_view piece = bytes.substr(0, end);
      bytes.remove_prefix(ends ? end + 1 : bytes.size());
      if (skipping) {
        skipping = !ends;
      } else if (pending.empty() && ends) {
        deliver(piece);
      } else if (pending.size() + piece.size() > kMaxLineBytes + 1) {  // past the longest line kept and a "\r"
        drop_long(pending);
        pending = std::string();  // its room given back, not kept for the rest of the run
        skipping = !ends;
      } else {
        append_to_line(pending, piece);
        if (ends) {
          deliver(pending);
          pending = std::string();
        }
      }
    }
  }
  if (!pending.empty()) deliver(pending);
  close();
}

Stdin stdin() {
  static Stdin reader = [] {
    // Reported while the reader's mutex is held: handed to the writer, so a reader of standard error that stops
    // reading cannot hold up the lines of standard input.
    Stdin s([](std::string_view text) { util::standard_error().write(fmt::format("  ! {}\n", text)); });
    try {
      std::thread([s] {
        util::name_this_thread("stdin");
        try {
          s.reading(STDIN_FILENO);
        } catch (const std::exception& e) {
          util::standard_error().write(fmt::format("stdin thread: {}\n", e.what()));
          s.close();
        }
      }).detach();
    } catch (const std::exception&) {
      util::abort_with("stdin thread\n");
    }
    return s;
  }();
  return reader;
}

}  // namespace headless
