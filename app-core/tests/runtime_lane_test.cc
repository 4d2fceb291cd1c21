// The I/O lane: one thread per owning context, work serialised there, ended and joined with its owner, and the
// owner's seams kept.
#include "core/runtime/lane.h"
#include "core/runtime/lookup.h"
#include "core/runtime/runtime.h"

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "test_support/bounded_thread.h"
#include "test_support/poll.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;

std::string this_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Lane, OneNamedThreadPerContextServesItsWork) {
  runtime::Runtime rt{2, 1};
  const auto lane = runtime::io_lane(rt.executor());
  EXPECT_TRUE(runtime::io_lane(rt.executor()) == lane) << "made once per context";
  EXPECT_TRUE(runtime::io_lane(net::make_strand(rt.executor())) == lane) << "the same for a strand of it";

  // Jobs posted from several threads all run on the one lane thread, never two at a time.
  constexpr int kPosters = 4, kJobs = 250;
  std::atomic<int> running{0}, overlaps{0}, off_lane{0}, done{0};
  std::promise<void> all_done;
  std::vector<test_support::BoundedThread> posters;
  for (int t = 0; t < kPosters; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < kJobs; ++i)
        net::post(lane, [&] {
          if (running.fetch_add(1) != 0) ++overlaps;
          if (this_thread_name() != "io-lane") ++off_lane;
          running.fetch_sub(1);
          if (++done == kPosters * kJobs) all_done.set_value();
        });
    }, "a poster");
  for (auto& p : posters) p.join_within(test_support::kPatience);
  ASSERT_EQ(all_done.get_future().wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(off_lane.load(), 0);
}

TEST(Lane, EndsWithItsOwnerWaitingForTheRunningJobAndDroppingTheRest) {
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  std::atomic<bool> finished{false};
  // Outside the owner's block: the running job still uses them after `release` is set, until the owner's end
  // joins the lane's thread.
  std::promise<void> started, release;
  {
    net::io_context owner;  // never run: the lane serves itself
    const auto lane = runtime::io_lane(owner.get_executor());
    net::post(lane, [&] {
      started.set_value();
      release.get_future().wait();
      finished = true;
    });
    auto running = started.get_future();
    test_support::get_within(running, test_support::kPatience, "the start of the lane's first job");
    net::post(lane, [held = std::move(held)] {});  // queued behind the running job
    release.set_value();
  }
  EXPECT_TRUE(finished.load()) << "the owner's end joins the lane's thread";
  EXPECT_TRUE(watch.expired()) << "work still queued is destroyed with the lane";
}

TEST(Lane, LooksUpNamesWithItsOwnersLookup) {
  runtime::Runtime rt{1, 1};
  auto& owner = net::query(rt.executor(), net::execution::context);
  const auto lane = runtime::io_lane(rt.executor());
  EXPECT_EQ(&runtime::lane_owner(net::query(lane, net::execution::context)), &owner);
  EXPECT_EQ(&runtime::lane_owner(owner), &owner);
  runtime::set_lookup(owner, [](const std::string& host, const std::string&) -> runtime::Lookup {
    if (host != "seam.example") return util::Err{boost::system::error_code(net::error::host_not_found)};
    return runtime::Endpoints{{net::ip::make_address_v4("127.0.0.9"), 7}};
  });
  auto found = rt.block_on([lane]() -> net::awaitable<runtime::Lookup> {
    auto on_lane = runtime::spawn(lane, runtime::resolve("seam.example", "7"));
    co_return co_await on_lane.join();
  }());
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().address().to_string(), "127.0.0.9");
}

}  // namespace
