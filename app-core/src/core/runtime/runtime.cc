/*
 * Runs the worker threads and gathers failures in one place. Workers loop in serve(); what escapes
 * a handler there, or ends a detached task, goes through report(). Teardown joins the workers
 * before it stops the pool.
 */
#include "core/runtime/runtime.h"

#include <fmt/format.h>

#include "core/util/stream_writer.h"
#include "core/util/thread_name.h"

namespace runtime {
namespace {

std::atomic<FailureReport> failure_report{nullptr};

// The installed report, else a plain line "{what}: {text}" (or just "{what}") on standard error.
void report(const char* what, std::string_view text) {
  if (const FailureReport r = failure_report.load()) return r(text);
  util::standard_error().write(text.empty() ? fmt::format("{}\n", what) : fmt::format("{}: {}\n", what, text));
}

}  // namespace

void set_failure_report(FailureReport r) { failure_report.store(r); }

namespace detail {
void report_detached_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    // Cancellation is an ordinary way for a detached task to end, so it stays silent.
    if (x.code() != net::error::operation_aborted) report("task failed", x.what());
  } catch (const std::exception& x) {
    report("task failed", x.what());
  } catch (...) {
    report("task failed", "");
  }
}
}  // namespace detail

void serve(net::io_context& io, const char* what) {
  for (;;) {
    try {
      // An exception leaves the io_context unstopped, so run() can be called again without
      // restart(); a normal return ends the loop.
      io.run();
      return;
    } catch (const std::exception& e) {
      report(what, e.what());
    }
  }
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(static_cast<int>(workers)), pool_(blocking_threads), guard_(io_.get_executor()) {
  for (unsigned i = 0; i < workers; ++i)
    workers_.emplace_back([this] {
      util::name_this_thread("runtime");
      serve(io_, "runtime worker");
    });
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  pool_.stop();
  // Queued jobs may be dropped by stop(), but a job already running is waited for here.
  pool_.join();
}

}  // namespace runtime
