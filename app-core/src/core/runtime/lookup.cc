#include "core/runtime/lookup.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/runtime/lane.h"

namespace runtime {

namespace {

using boost::system::error_code;
using Handler = net::any_completion_handler<void(Lookup)>;

/// One lookup in flight: its waiter, until it is handed the result, the cancellation or the context's end.
struct Pending {
  std::optional<Handler> handler;
  net::any_io_executor work;   // the waiter's executor, keeping its context running meanwhile
  net::cancellation_slot slot;  // the waiter's, holding a Cancel while the lookup runs
};

/// What a context's lookups share with their threads, which may outlive the context.
struct Shared {
  std::mutex mu;
  bool open = true;  // false once the context is shutting down: nothing may be posted to it any more
  LookupFn fn = system_lookup;
  std::vector<std::shared_ptr<Pending>> pending;

  // Hands `result` to the waiter of `p` on its own executor. REQUIRES: mu held, open, p->handler set. Posting
  // under the lock keeps the context from shutting down in between.
  void complete(const std::shared_ptr<Pending>& p, Lookup result) {
    pending.erase(std::find(pending.begin(), pending.end(), p));
    auto work = std::move(p->work);
    net::post(work, [h = std::move(*p->handler), slot = p->slot, result = std::move(result)]() mutable {
      if (slot.is_connected()) slot.clear();  // on the waiter's executor, where its cancellation is emitted
      std::move(h)(std::move(result));
    });
    p->handler.reset();
  }

  // Completes `p` unless it was completed already or the context is gone.
  void finish(const std::shared_ptr<Pending>& p, Lookup result) {
    std::lock_guard lock(mu);
    if (open && p->handler) complete(p, std::move(result));
  }
};

class Service final : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;
  explicit Service(net::execution_context& ctx) : net::execution_context::service(ctx) {}
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  // The waiters of unfinished lookups are destroyed unrun, like every other pending operation of the context.
  void shutdown() override {
    std::vector<std::shared_ptr<Pending>> dropped;
    {
      std::lock_guard lock(shared_->mu);
      shared_->open = false;
      dropped.swap(shared_->pending);
    }
    for (auto& p : dropped) {
      p->handler.reset();
      p->work = {};
    }
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct Cancel {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Pending> pending;
  void operator()(net::cancellation_type_t) const {
    shared->finish(pending, util::Err{error_code(net::error::operation_aborted)});
  }
};

Lookup guarded(const LookupFn& fn, const std::string& host, const std::string& service) {
  try {
    return fn(host, service);
  } catch (const std::bad_alloc&) {
    return util::Err{error_code(net::error::no_memory)};
  } catch (...) {
    return util::Err{error_code(net::error::no_recovery)};
  }
}

LookupFn lookup_of(net::execution_context& ctx) {
  auto shared = net::use_service<Service>(ctx).shared();
  std::lock_guard lock(shared->mu);
  return shared->fn;
}

struct Initiate {
  template <class H>
  void operator()(H handler, std::string host, std::string service) const {
    auto work = net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked);
    // The waiter is kept by its own context, which may end before the runtime it belongs to (a lane); the lookup
    // function is the runtime's.
    auto& context = net::query(work, net::execution::context);
    auto shared = net::use_service<Service>(context).shared();
    LookupFn fn = lookup_of(lane_owner(context));
    auto pending = std::make_shared<Pending>();
    auto slot = net::get_associated_cancellation_slot(handler);
    {
      std::lock_guard lock(shared->mu);
      pending->work = work;
      pending->slot = slot;
      pending->handler.emplace(std::move(handler));
      shared->pending.push_back(pending);
      if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{shared, pending});
    }
    try {
      std::thread([shared, pending, fn = std::move(fn), host = std::move(host), service = std::move(service)] {
        shared->finish(pending, guarded(fn, host, service));
      }).detach();
    } catch (const std::system_error& e) {
      shared->finish(pending, util::Err{error_code(e.code().value(), boost::system::system_category())});
    }
  }
};

}  // namespace

Lookup system_lookup(const std::string& host, const std::string& service) {
  // A synchronous resolve calls getaddrinfo on the calling thread. The context is never run, and never destroyed:
  // an abandoned lookup may still be using it while the process exits.
  static auto* quiet = new net::io_context(1);
  net::ip::tcp::resolver resolver(*quiet);
  error_code ec;
  auto results = resolver.resolve(host, service, ec);
  if (ec) return util::Err{ec};
  Endpoints out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  return out;
}

net::awaitable<Lookup> resolve(std::string host, std::string service) {
  return net::async_initiate<decltype(net::use_awaitable), void(Lookup)>(Initiate{}, net::use_awaitable,
                                                                         std::move(host), std::move(service));
}

void set_lookup(net::execution_context& ctx, LookupFn fn) {
  auto shared = net::use_service<Service>(ctx).shared();
  std::lock_guard lock(shared->mu);
  shared->fn = std::move(fn);
}

}  // namespace runtime
