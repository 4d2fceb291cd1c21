// Name lookups that never queue behind each other: each one runs on a thread of its own, so a lookup that hangs
// (for the control channel, say) delays no other (the relay's). The lookup function is a seam per execution
// context: tests replace it on their runtime with a slow or scripted one.
//
// Threads: `resolve` may be awaited from any task; `set_lookup` may be called from any thread.
#pragma once

#include "core/util/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <string>
#include <vector>

namespace runtime {

namespace net = boost::asio;

using Endpoints = std::vector<net::ip::tcp::endpoint>;
using Lookup = util::Result<Endpoints, boost::system::error_code>;
// Blocking: resolves a host name (or address text) and a service (port) to addresses, in the resolver's order.
using LookupFn = std::function<Lookup(const std::string& host, const std::string& service)>;

// The system's resolver (getaddrinfo, as asio's resolver calls it).
Lookup system_lookup(const std::string& host, const std::string& service);

// Looks `host`:`service` up with the lookup of the awaiting task's execution context. A cancelled wait (any
// cancellation type) ends at once with operation_aborted: the lookup is abandoned, and its thread ends whenever
// the lookup returns, touching nothing of the caller. A lookup still running when its execution context is
// destroyed is dropped with it.
net::awaitable<Lookup> resolve(std::string host, std::string service);

// Makes `fn` the lookup of every later `resolve` on `ctx` and on its lane (`io_lane`).
void set_lookup(net::execution_context& ctx, LookupFn fn);

}  // namespace runtime
