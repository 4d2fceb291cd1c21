// Name lookups: each on a thread of its own, abandoned at once when cancelled, with a seam per runtime.
#include "lookup_support.h"
#include "core/runtime/lookup.h"
#include "core/runtime/runtime.h"
#include "runtime_support.h"

#include <gtest/gtest.h>

namespace {

namespace net = boost::asio;
using runtime_test::eventually;

// Lookups are installed per execution context, so the tests need the context behind the runtime's
// executor.
net::execution_context& context_of(runtime::Runtime& rt) { return net::query(rt.executor(), net::execution::context); }

TEST(Lookup, AnAddressTextResolvesToItself) {
  runtime::Runtime rt{1, 1};
  auto found = rt.block_on(runtime::resolve("127.0.0.1", "8554"));
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front(), net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 8554));
}

TEST(Lookup, AHungLookupDelaysNoOtherAndIsAbandonedWhenCancelled) {
  lookup_test::HeldLookup held;
  runtime::Runtime rt{1, 1};
  // The function shares ownership of the held state, so a blocked lookup thread can keep using it.
  auto hold = held.fn();
  runtime::set_lookup(context_of(rt), [hold](const std::string& host, const std::string& service) -> runtime::Lookup {
    if (host == "hung.example") return hold(host, service);
    return runtime::Endpoints{{net::ip::make_address_v4("127.0.0.2"), 1}};
  });
  auto scenario = [&]() -> net::awaitable<void> {
    auto hung = runtime::spawn(rt.executor(), runtime::resolve("hung.example", "1"));
    // This blocks the thread, not just the coroutine, so the lookup must get under way elsewhere.
    // It also ensures that the first lookup is stuck before the second begins.
    EXPECT_TRUE(held.entered(1));
    auto other = co_await runtime::resolve("other.example", "1");
    EXPECT_TRUE(other.ok()) << "a second lookup does not wait for the hung one";
    hung.abort();
    const auto finished = [&] { return hung.is_finished(); };
    EXPECT_TRUE(co_await eventually(finished)) << "the cancelled wait ends at once";
    // An aborted resolve reports its cancellation as an error value, so this join does not throw.
    auto gave = co_await hung.join();
    EXPECT_FALSE(gave.ok());
    // EXPECT does not stop the test, and ASSERT cannot be used in a coroutine because it contains
    // a plain return, hence the check before error().
    if (!gave.ok()) {
      EXPECT_EQ(gave.error(), net::error::operation_aborted);
    }
  };
  rt.block_on(scenario());
  // Released only now, so the cancellation above was observed while the lookup was still blocked.
  held.release();
  EXPECT_TRUE(held.returned(1)) << "the abandoned lookup's thread ends when the lookup returns";
}

}  // namespace
