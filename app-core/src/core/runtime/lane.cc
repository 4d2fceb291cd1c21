#include "core/runtime/lane.h"

#include <thread>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include "core/runtime/runtime.h"
#include "core/util/thread_name.h"

namespace runtime {
namespace {

/// Marks a lane's own context with the context it belongs to.
class Owner : public net::execution_context::service {
 public:
  using key_type = Owner;
  static inline net::execution_context::id id;
  explicit Owner(net::execution_context& lane) : service(lane) {}
  net::execution_context* owner = nullptr;  // set once, before the lane runs anything

 private:
  void shutdown() override {}
};

/// The lane as a service of its owning context, so that it ends with that context.
class Lane : public net::execution_context::service {
 public:
  using key_type = Lane;
  static inline net::execution_context::id id;

  explicit Lane(net::execution_context& owner) : service(owner), io_(1), guard_(io_.get_executor()) {
    net::use_service<Owner>(io_).owner = &owner;
    thread_ = std::thread([this] {
      util::name_this_thread("io-lane");
      serve(io_, "io lane");
    });
  }
  ~Lane() override { stop(); }

  net::any_io_executor executor() { return io_.get_executor(); }

 private:
  void shutdown() override { stop(); }
  void stop() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace

net::any_io_executor io_lane(const net::any_io_executor& executor) {
  auto& owner = net::query(executor, net::execution::context);
  return net::use_service<Lane>(owner).executor();
}

net::execution_context& lane_owner(net::execution_context& ctx) {
  return net::has_service<Owner>(ctx) ? *net::use_service<Owner>(ctx).owner : ctx;
}

}  // namespace runtime
