/*
 * Keeps worker threads serving the io_context for the Runtime's lifetime and prints exceptions
 * that nobody awaits.
 */
#include "runtime/runtime.h"

#include <cstdio>

namespace runtime {

namespace detail {
void report_detached_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    // Cancellation surfaces as operation_aborted, an expected end, so it is not printed.
    if (x.code() != net::error::operation_aborted) std::fprintf(stderr, "task failed: %s\n", x.what());
  } catch (const std::exception& x) {
    std::fprintf(stderr, "task failed: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "task failed\n");
  }
}
}  // namespace detail

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(static_cast<int>(workers)), pool_(blocking_threads), guard_(io_.get_executor()) {
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      // An exception from a handler leaves run() callable again, so the worker logs it and carries
      // on.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "runtime worker: %s\n", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  guard_.reset();
  // Makes run() return even with work pending; otherwise the joins could block.
  io_.stop();
  for (auto& t : workers_) t.join();
  pool_.stop();
  pool_.join();
}

}  // namespace runtime
