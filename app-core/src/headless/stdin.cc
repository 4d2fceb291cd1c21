/*
 * A detached thread cuts its input into lines and pushes them into state shared with the readers.
 * Lines queue for next_line until commands() installs a sender; from then on each is parsed and
 * sent as a command, until the receiver goes away and queueing resumes. One mutex guards the
 * queue, the sender and the closed flag. The report callback runs with it held, so it must not
 * call back into the same object.
 */
#include "headless/stdin.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "headless/line.h"
#include "json/error.h"
#include "util/lossy_utf8.h"

namespace headless {
namespace {

// The Unicode White_Space set; U+200B (zero width space) is not in it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `i` of valid UTF-8 text; `len` gets its byte count.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = 1;
  // The mask strips the length bits of the lead byte. E3 80 80 has length 3 and mask 0x0F, leaving
  // 3; two shifts by 6 then give U+3000.
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// Start of the code point that ends just before `end`.
size_t start_before(std::string_view s, size_t end) {
  // `end` must be above 0 or the subtraction wraps; trim checks for empty text first.
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool valid_utf8(std::string_view bytes) { return util::lossy_utf8(bytes) == bytes; }

}  // namespace

std::string_view trim(std::string_view text) {
  size_t len = 0;
  while (!text.empty() && is_space(decode_at(text, 0, len))) text.remove_prefix(len);
  while (!text.empty()) {
    size_t at = start_before(text, text.size());
    if (!is_space(decode_at(text, at, len))) break;
    text.remove_suffix(text.size() - at);
  }
  return text;
}

Stdin::Stdin(std::function<void(std::string_view)> report) : shared_(std::make_shared<Shared>()) {
  shared_->report = std::move(report);
}

std::optional<std::string> Stdin::next_line() const {
  std::unique_lock lock(shared_->mutex);
  auto& in = shared_->inner;
  // The predicate also covers lines pushed before the wait began. Lines still queued at close are
  // handed out before the empty result.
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
  // Draining and installing the sender under one lock keeps the commands in input order: no push
  // can slip in between.
  while (!in.queue.empty()) {
    std::string line = std::move(in.queue.front());
    in.queue.pop_front();
    if (auto command = command_of(line)) tx.send(std::move(*command));
  }
  in.sender = std::move(tx);
  // A structured binding is not moved implicitly on return, hence the explicit move.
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
    // `line` is still whole, as command_of only viewed it, so it can be queued below.
    in.sender.reset();  // the engine let go between the check and the send: back to queue mode
  }
  in.queue.push_back(std::move(line));
  shared_->wakeup.notify_all();
}

void Stdin::close() const {
  std::lock_guard lock(shared_->mutex);
  // Queued lines and the command sender stay as they are; this just releases waiting readers.
  shared_->inner.closed = true;
  shared_->wakeup.notify_all();
}

std::optional<control::Command> Stdin::command_of(std::string_view line) const {
  std::string_view trimmed = trim(line);
  if (trimmed.empty()) return std::nullopt;
  auto command = parse(trimmed);
  if (command) return std::move(command).value();
  shared_->report(fmt::format("ignored stdin line {}: {}", json::debug_quote(util::first_chars(trimmed, 80)),
                              command.error()));
  return std::nullopt;
}

void Stdin::reading(int fd) const {
  std::array<char, 8192> buffer;
  // Holds the unfinished line between reads: "ab" followed by "c\nd" delivers "abc" and keeps "d".
  std::string pending;
  auto deliver = [&](std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    if (valid_utf8(bytes)) {
      push(std::string(bytes));
    } else {
      // Locked in this branch alone, because push takes the same mutex itself.
      std::lock_guard lock(shared_->mutex);
      shared_->report("ignored stdin line: stream did not contain valid UTF-8");
    }
  };
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;  // a signal is not the end of input
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<size_t>(n));
    size_t from = 0;
    for (size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1) {
      deliver(std::string_view(pending).substr(from, end - from));
    }
    pending.erase(0, from);
  }
  // Input may end without a newline; the last line still counts.
  if (!pending.empty()) deliver(pending);
  close();
}

Stdin stdin() {
  // Initialised once, so all callers share one reader thread; its copy of `s` keeps the shared
  // state alive.
  static Stdin reader = [] {
    Stdin s([](std::string_view text) {
      std::fputs(fmt::format("  ! {}\n", text).c_str(), stderr);
      std::fflush(stderr);
    });
    try {
      std::thread([s] {
        pthread_setname_np(pthread_self(), "stdin");
        try {
          s.reading(STDIN_FILENO);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "stdin thread: %s\n", e.what());
          // Without this, next_line would wait forever for a thread that has ended.
          s.close();
        }
      }).detach();
    } catch (const std::exception&) {
      std::fputs("stdin thread\n", stderr);
      std::abort();
    }
    return s;
  }();
  return reader;
}

}  // namespace headless
