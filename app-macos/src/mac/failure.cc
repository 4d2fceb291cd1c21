/*
 * Holds one process-wide sink behind a mutex and turns failure texts into a sentence for the user
 * and a line for the log. `install` stores the sink and gives the runtime a callback into
 * `report`, so runtime failures and direct callers take the same path. There the sink gets only
 * the first line, and standard error then gets the whole text with the thread's name.
 */
#include "mac/failure.h"

#include <pthread.h>

#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "core/runtime/runtime.h"
#include "core/util/stream_writer.h"

namespace failure {
namespace {

std::mutex& hook_mutex() {
  static auto* m = new std::mutex;  // outlives every thread that may still report at exit
  return *m;
}
Show& hook() {
  static auto* h = new Show;
  return *h;
}

std::string thread_name() {
  char name[32] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return "unnamed";
  return name;
}

}  // namespace

void install(Show show) {
  {
    std::lock_guard lock(hook_mutex());
    hook() = std::move(show);
  }
  runtime::set_failure_report([](std::string_view text) { report(text); });
}

std::string message(std::string_view text) {
  const std::string_view line = text.substr(0, text.find('\n'));
  return fmt::format("Something went wrong: {}", line.empty() ? "unknown" : line);
}

std::string text_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return {};
  }
}

void report(std::string_view text) {
  Show show;
  {
    std::lock_guard lock(hook_mutex());
    // Copied under the lock but called after it is released: the mutex is not recursive, so a sink
    // that itself calls `report` would otherwise deadlock.
    show = hook();
  }
  if (show) show(message(text));
  util::standard_error().write(fmt::format("thread '{}' failed: {}\n", thread_name(), text));
}

void stop(std::string_view label) { util::abort_with(fmt::format("{}\n", label)); }

}  // namespace failure
