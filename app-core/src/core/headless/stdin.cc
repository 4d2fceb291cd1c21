#include "core/headless/stdin.h"

#include <poll.h>
#include <unistd.h>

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

bool valid_utf8(std::string_view bytes) { return util::lossy_utf8(bytes) == bytes; }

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

void Stdin::push(std::string line) const {
  std::lock_guard lock(shared_->mutex);
  auto& in = shared_->inner;
  if (in.sender && in.sender->is_closed()) in.sender.reset();
  if (in.sender) {
    auto command = command_of(line);
    if (!command) return;
    if (in.sender->send(std::move(*command))) return;
    in.sender.reset();  // the engine let go between the check and the send: back to queue mode
  }
  in.queue.push_back(std::move(line));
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
  shared_->report(fmt::format("ignored stdin line {}: {}", json::debug_quote(util::first_chars(trimmed, 80)),
                              command.error()));
  return std::nullopt;
}

void Stdin::reading(int fd) const {
  std::array<char, 8192> buffer;
  std::string pending;
  auto deliver = [&](std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    if (valid_utf8(bytes)) {
      push(std::string(bytes));
    } else {
      std::lock_guard lock(shared_->mutex);
      shared_->report("ignored stdin line: stream did not contain valid UTF-8");
    }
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
    // Only the new bytes are searched: a long line is scanned once, however many reads it takes.
    size_t searched = pending.size();
    pending.append(buffer.data(), static_cast<size_t>(n));
    size_t from = 0;
    for (size_t end; (end = pending.find('\n', searched)) != std::string::npos; from = searched = end + 1) {
      deliver(std::string_view(pending).substr(from, end - from));
    }
    pending.erase(0, from);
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
