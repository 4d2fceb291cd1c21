// The I/O lane of an execution context: one more thread, running an io_context of its own, for tasks that move
// many small buffers between sockets. On the lane a completion runs on the thread that waited for it, so an I/O
// operation costs no hand-off between worker threads (on a multi-thread io_context each completion of a task's
// strand usually wakes another worker, which costs more than the copy it serves).
//
// Threads: `io_lane` may be called from any thread. The lane is made on first use and lives as long as the
// owning context: the context's shutdown stops the lane and joins its thread, and then destroys what still waits
// there. Work on the lane must not block it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace runtime {

namespace net = boost::asio;

/// The executor of the lane belonging to `executor`'s execution context (made on first use). The lane has a
/// single thread ("io-lane"), so work placed on it is serialised without a strand.
net::any_io_executor io_lane(const net::any_io_executor& executor);

/// The context whose lane `ctx` is, or `ctx` itself when it is no lane. What a runtime sets up for its tasks (the
/// name lookup, say) is looked up there, so that work moved to the lane keeps it.
net::execution_context& lane_owner(net::execution_context& ctx);

}  // namespace runtime
