/*
 * Runs an HTTP client against a scripted local server and checks both sides of the exchange. A
 * test gives the server a function from a received request to an answer, sends a request through
 * the fixture's runtime, then compares the outcome with what the server recorded: request line,
 * headers, body, closed connections. Time-outs are tested on the real clock, with answers that
 * come far too late or fall silent, and on a manual clock that the test moves itself. Streams and
 * downloads go through callbacks, whose refusals and exceptions must come back as error outcomes.
 * The last test needs no server and checks the conversion of a body to valid UTF-8.
 */
#include "core/http/client.h"
#include "http_test_server.h"
#include "core/session/created.h"
#include "runtime_support.h"
#include "test_support/poll.h"
#include "test_support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <fstream>
#include <sstream>

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using http_test::Received;
using http_test::Script;
using http_test::Server;

// The gzip form of plain_text(), so the two have to change together. It contains zero bytes, which
// is why users build a string from the pointer and sizeof rather than from a C string. The limit
// test also depends on it being shorter than 512 bytes.
const unsigned char kGzip[] = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x85, 0xd3, 0xc1, 0x0d, 0x82, 0x60, 0x10, 0x44, 0xe1,
    0xbb, 0x55, 0x6c, 0x09, 0xee, 0x8c, 0xa2, 0x96, 0x43, 0x70, 0x89, 0x24, 0x08, 0x86, 0xdf, 0x84, 0xf6, 0x89, 0x0d,
    0xf8, 0xce, 0xef, 0xf6, 0x65, 0x66, 0x9e, 0x96, 0x8a, 0x73, 0xac, 0x63, 0x7c, 0x5f, 0x15, 0xc3, 0xfa, 0xfe, 0x6c,
    0xd5, 0x5a, 0x3d, 0xa3, 0x5f, 0xda, 0x5e, 0xdb, 0x69, 0xfe, 0xf5, 0x84, 0x2e, 0xe8, 0x86, 0x7e, 0x81, 0x7e, 0x85,
    0xde, 0x41, 0xbf, 0x41, 0xbf, 0x43, 0x7f, 0x90, 0x0f, 0x02, 0x92, 0x60, 0x12, 0x61, 0x92, 0x61, 0x12, 0x62, 0x92,
    0x62, 0x12, 0x63, 0x92, 0x63, 0x12, 0x64, 0x92, 0xa4, 0x48, 0x52, 0xb8, 0x45, 0x92, 0x14, 0x49, 0x8a, 0x24, 0x45,
    0x92, 0x22, 0x49, 0x91, 0xa4, 0x48, 0x52, 0x24, 0x69, 0x92, 0x34, 0x49, 0x1a, 0x6f, 0x4d, 0x92, 0x26, 0x49, 0x93,
    0xa4, 0x49, 0xd2, 0x24, 0x69, 0x92, 0xf4, 0x1f, 0xc9, 0x03, 0x5c, 0xb5, 0xaa, 0xbe, 0x1e, 0x05, 0x00, 0x00};
// The zstd form of the same text; a change to plain_text() needs this table made anew as well.
const unsigned char kZstd[] = {
    0x28, 0xb5, 0x2f, 0xfd, 0x64, 0x1e, 0x04, 0x4d, 0x03, 0x00, 0x72, 0xc4, 0x0e, 0x15, 0x90, 0x4d, 0x07, 0x00, 0x43,
    0x20, 0x1b, 0x59, 0x8e, 0x82, 0xff, 0x9f, 0x15, 0xfe, 0x5b, 0x4a, 0x0a, 0xae, 0xcf, 0x41, 0x09, 0xff, 0xff, 0xff,
    0xbf, 0x6d, 0xdb, 0xb6, 0xdd, 0xb6, 0x6d, 0xdb, 0x1e, 0x46, 0x41, 0x0c, 0xc2, 0x5d, 0x20, 0xb2, 0xe9, 0x14, 0x42,
    0xc5, 0xee, 0x2c, 0x82, 0x9e, 0x95, 0xd0, 0x18, 0x89, 0xcb, 0x62, 0x40, 0x53, 0x8d, 0x13, 0x28, 0xa8, 0x11, 0xf0,
    0xeb, 0xff, 0x1b, 0x80, 0x33, 0x4a, 0x0f, 0x11, 0x34, 0x04, 0xff, 0xef, 0x10, 0x7c, 0x7e, 0x27, 0x61, 0xdf, 0x24,
    0x93, 0x97, 0xac, 0xe4, 0x24, 0x91, 0x7c, 0xa4, 0x91, 0x8b, 0x24, 0x72, 0x91, 0x52, 0xf5, 0x32, 0x30, 0x80, 0xa8,
    0x06, 0xcc, 0x72, 0x37, 0x96};

// What both compressed bodies decode to.
std::string plain_text() {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "line " + std::to_string(i) + " of the compressed answer\n";
  return s;
}

// Shared by the tests that send requests. Member order matters: the client is built from the
// runtime's blocking part, so the runtime is declared before it and destroyed after it.
struct HttpTest : ::testing::Test {
  runtime::ManualClock clock;  // outlives the runtime, whose threads may still run abandoned work that reads it
  runtime::Runtime rt{1, 2};
  http::Client client{rt.blocking()};

  http::Outcome<http::Response> run(http::Request r) { return run(client, std::move(r)); }
  // Blocks the test thread until the request ends, through a helper that bounds the wait, so a
  // hanging request is reported under the name "the request" instead of stalling the whole run.
  http::Outcome<http::Response> run(http::Client& c, http::Request r) {
    return runtime_test::block_within(rt, c.send(std::move(r)), "the request");
  }

  // Runs the request as a task and waits for its end for at most the shared patience of real time; none when it
  // did not end by then (the task is aborted). The time-out tests answer so that a faulty client would run far
  // longer than that (an answer that never comes, or only after a minute), so ending at all is what counts.
  std::optional<http::Outcome<http::Response>> run_patiently(http::Client& c, http::Request r) {
    // The closure is a named local because a coroutine reaches its captures through the closure
    // object, which must live until block_on returns. The same holds for the other scenario
    // closures below.
    auto scenario = [&]() -> net::awaitable<std::optional<http::Outcome<http::Response>>> {
      // The request runs as a task of its own so that the wait for it can be given up. Awaiting
      // send directly would last as long as the request does.
      auto task = runtime::spawn(rt.executor(), c.send(std::move(r)));
      co_return co_await task.join_for(test_support::kPatience);
    };
    return rt.block_on(scenario());
  }

  // A client whose request time-outs run on the manual clock.
  http::Client on_the_manual_clock() {
    // The client keeps a pointer to the fixture's clock, so its limits pass when a test calls
    // clock.advance and not with real time. It shares the runtime with the fixture's own client.
    http::ClientOptions options;
    options.clock = &clock;
    return http::Client(rt.blocking(), options);
  }

  test_support::TempDir scratch{"cindral-http"};
};

// An answer that never ends: after the head, a byte every 50 ms until the client goes away.
Script trickling(const Received&) {
  // With no overall length of its own, this answer ends when the client leaves, so a closed
  // connection on the server is evidence that the transfer was really stopped.
  Script s;
  s.trickle = true;
  return s;
}

TEST_F(HttpTest, GetSendsHeadersAuthAndAcceptEncodingAndReadsTheAnswer) {
  Server server([](const Received&) { return Script{200, {{"X-Answer-Id", "7"}}, "hello", {}}; });
  auto r = run(http::Request::get(server.url("/v3/paths/list?itemsPerPage=1000"))
                   .header("X-Custom", "yes")
                   .basic_auth("user", "secret")
                   .time_out(5s));
  // A fatal assertion comes first because the lines after it read the response, which exists only
  // when the outcome is ok.
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("x-answer-id"), "7");
  EXPECT_EQ(r->header("X-ANSWER-ID"), "7");
  EXPECT_EQ(r->header("missing"), std::nullopt);
  // A copy that is not const, since looking a header up with [] inserts an empty value when it is
  // absent. A header that was not sent thus shows up as a mismatch with the empty string. Names
  // are looked up in lower case on this side, although the request spelled one "X-Custom".
  auto seen = server.received().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/v3/paths/list?itemsPerPage=1000");
  EXPECT_EQ(seen.headers["x-custom"], "yes");
  EXPECT_EQ(seen.headers["authorization"], "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(seen.headers["accept-encoding"], "zstd,gzip");
}

TEST_F(HttpTest, EveryStatusIsAnAnswerNotAnError) {
  for (int status : {201, 204, 401, 404, 500}) {
    // A 204 answer has no body in HTTP, so the script leaves it empty and the check below expects
    // it empty. The server is new for each status, which keeps the captured value fixed for its
    // lifetime.
    Server server([status](const Received&) { return Script{status, {}, status == 204 ? "" : "why", {}}; });
    auto r = run(http::Request::get(server.url("/")));
    ASSERT_TRUE(r.ok()) << status << ": " << r.error().message;
    EXPECT_EQ(r->status, status);
    // The listed statuses start at 201, so comparing with 300 is enough to tell 201 and 204 from
    // 401, 404 and 500.
    EXPECT_EQ(r->success(), status < 300);
    EXPECT_EQ(r->body, status == 204 ? "" : "why");
  }
}

TEST_F(HttpTest, BodiesCarryTheirContentType) {
  Server server([](const Received&) { return Script{201, {}, "{\"ok\":true}", {}}; });
  struct Case {
    http::Request request;
    std::string type;
    std::string body;
  };
  // Each kind of body brings its default content type, and the last case shows that a type set
  // before text() is kept. The binary case passes a length of 3 because its first byte is zero,
  // and a string made from the bare literal would be empty.
  std::vector<Case> cases = {
      {http::Request::post(server.url("/api/sessions")).json(session::CreateRequest{"abc", "0.5.0"}),
       "application/json", R"({"invite":"abc","version":"0.5.0"})"},
      {http::Request::post(server.url("/t")).text("plain"), "text/plain; charset=utf-8", "plain"},
      {http::Request::post(server.url("/b")).bytes(std::string("\0\1\2", 3)), "application/octet-stream",
       std::string("\0\1\2", 3)},
      {http::Request::post(server.url("/live/whep")).header("Content-Type", "application/sdp").text("v=0"),
       "application/sdp", "v=0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = run(cases[i].request);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->body, R"({"ok":true})");
    // The requests run one after another on one server, so record i belongs to case i.
    auto seen = server.received().at(i);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.headers["content-type"], cases[i].type);
    EXPECT_EQ(seen.body, cases[i].body);
    // curl can add an Expect header to a POST and then hold the body back for an interim answer;
    // the client must send none.
    EXPECT_EQ(seen.headers.count("expect"), 0u);
  }
}

TEST_F(HttpTest, DeleteHasItsMethod) {
  Server server([](const Received&) { return Script{200, {}, "", {}}; });
  ASSERT_TRUE(run(http::Request::del(server.url("/live/whep/5e1f"))).ok());
  EXPECT_EQ(server.received().at(0).method, "DELETE");
}

TEST_F(HttpTest, CompressedBodiesAreDecoded) {
  for (auto [encoding, bytes] : {std::pair{"gzip", std::string(reinterpret_cast<const char*>(kGzip), sizeof kGzip)},
                                 std::pair{"zstd", std::string(reinterpret_cast<const char*>(kZstd), sizeof kZstd)}}) {
    // The handler refers to the loop's variables, which works because the server is destroyed at
    // the end of the same round.
    Server server([&](const Received&) { return Script{200, {{"Content-Encoding", encoding}}, bytes, {}}; });
    auto r = run(http::Request::get(server.url("/")));
    ASSERT_TRUE(r.ok()) << encoding << ": " << r.error().message;
    EXPECT_EQ(r->body, plain_text()) << encoding;
  }
}

// Every body read is bounded by its decoded size: a small compressed answer that decodes past the limit fails.
TEST_F(HttpTest, BodiesPastTheirLimitFailWithAClearText) {
  const std::string gzip(reinterpret_cast<const char*>(kGzip), sizeof kGzip);
  // These two checks guard the "decoded size counts" case. With a limit of 512 the compressed
  // bytes fit and the 1310 decoded bytes do not, so a client that counted what came over the wire
  // would wrongly let the answer pass.
  ASSERT_LT(gzip.size(), 512u);
  ASSERT_GT(plain_text().size(), 512u);
  struct Case {
    const char* name;
    Script answer;
    std::optional<std::uint64_t> limit;  // none: the default
    std::optional<std::string> failure;  // none: the body arrives whole
  };
  // Pairs just at and just over a limit pin the comparison: 1024 bytes pass a limit of 1024 and
  // 1025 fail. The texts also fix how a limit is written: 1024 as "1 KiB", 1048576 as "1 MiB", and
  // 512 in plain bytes. The 503 case shows that an error status does not lift the limit.
  const Case cases[] = {
      {"at the limit", Script{200, {}, std::string(1024, 'a'), {}}, 1024, std::nullopt},
      {"one byte past it", Script{200, {}, std::string(1025, 'a'), {}}, 1024, "the answer is larger than 1 KiB"},
      {"an error answer too", Script{503, {}, std::string(1025, 'a'), {}}, 1024, "the answer is larger than 1 KiB"},
      {"decoded size counts", Script{200, {{"Content-Encoding", "gzip"}}, gzip, {}}, 512,
       "the answer is larger than 512 bytes"},
      {"the default is 1 MiB", Script{200, {}, std::string((1 << 20) + 1, 'a'), {}}, std::nullopt,
       "the answer is larger than 1 MiB"},
      {"within the default", Script{200, {}, std::string(1 << 20, 'a'), {}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&](const Received&) { return c.answer; });
    auto request = http::Request::get(server.url("/"));
    // Without this call the request keeps the client's default, which the last two cases measure
    // at 1 MiB.
    if (c.limit) request.limit(*c.limit);
    auto r = run(std::move(request));
    if (!c.failure) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->body, c.answer.body);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, http::Error::Kind::TooLarge);
    EXPECT_EQ(r.error().message, *c.failure);
  }
  // A streamed body is bounded the same way.
  Server server([&](const Received&) { return Script{200, {}, std::string(300000, 'z'), {}}; });
  // Counts what reaches the sink. Chunks that arrived before the limit was passed may have been
  // handed over already, so the check allows up to 100000 bytes of the 300000 instead of expecting
  // none.
  std::size_t got = 0;
  auto streamed = rt.block_on(client.stream(http::Request::get(server.url("/")).limit(100000),
                                            [&](long, std::string_view chunk) {
                                              got += chunk.size();
                                              return true;
                                            }));
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error().kind, http::Error::Kind::TooLarge);
  EXPECT_LE(got, 100000u);
}

TEST_F(HttpTest, AnUnencodedRequestAsksForNoEncodingAndTakesTheBodyAsItComes) {
  const std::string gzip(reinterpret_cast<const char*>(kGzip), sizeof kGzip);
  Server server([&](const Received&) { return Script{200, {{"Content-Encoding", "gzip"}}, gzip, {}}; });
  auto r = run(http::Request::get(server.url("/")).unencoded());
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The answer still declares gzip, so equality with the compressed bytes shows that decoding is
  // off for this request, beyond the missing Accept-Encoding header.
  EXPECT_EQ(r->body, gzip);
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].headers.count("accept-encoding"), 0u);
}

// On the real clock: the client's own limit and curl's both run. The answer would come only after a minute, so a
// request that ends within the patience ended on its time-out.
TEST_F(HttpTest, TheTotalTimeOutEndsASlowAnswer) {
  Server server([](const Received&) { return Script{200, {}, "late", 60s}; });
  auto r = run_patiently(client, http::Request::get(server.url("/")).time_out(200ms));
  ASSERT_TRUE(r.has_value()) << "the request outlived its time-out";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().kind, http::Error::Kind::Timeout);
}

TEST_F(HttpTest, AnAnswerThatFallsSilentFailsAfterTheReadTimeOut) {
  Server server([](const Received&) {
    Script s{200, {}, "", {}};
    s.stall = true;
    return s;
  });
  // Same runtime as the fixture's client, but with a read time-out of one second, so that the
  // silence is noticed well within the patience of run_patiently.
  http::Client patient(rt.blocking(), http::ClientOptions{.read_timeout = 1s});
  // The request has no overall limit and the answer stays silent until the client leaves: only the read time-out
  // can end it.
  auto r = run_patiently(patient, http::Request::get(server.url("/")));
  ASSERT_TRUE(r.has_value()) << "the silent answer was not given up";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().kind, http::Error::Kind::Timeout) << r->error().message;
}

TEST_F(HttpTest, RefusedConnectionIsATransportError) {
  unsigned short port;
  {
    // Started just to obtain a port number. The inner scope destroys the server before the request
    // is sent, so that nothing is left listening there.
    Server gone([](const Received&) { return Script{}; });
    port = gone.port();
  }
  auto r = run(http::Request::get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::Error::Kind::Transport);
  EXPECT_FALSE(r.error().message.empty());
}

// curl itself can read file URLs, so the client has to restrict the schemes. The refusal arrives
// as an ordinary error outcome.
TEST_F(HttpTest, OnlyHttpSchemesAreFetched) {
  auto r = run(http::Request::get("file:///etc/passwd"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::Error::Kind::Transport);
}

TEST_F(HttpTest, LoopbackBypassesAConfiguredProxy) {
  Server server([](const Received&) { return Script{200, {}, "direct", {}}; });
  ::setenv("http_proxy", "http://127.0.0.2:9", 1);
  // The proxy variable is set for the whole process, so it is removed right after the request and
  // before the first fatal assertion. A failing assertion returns from the test at once and would
  // otherwise leave the proxy set for the tests that follow.
  auto r = run(http::Request::get(server.url("/")));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "direct");
}

// Takes the request by value, so it lives in the coroutine's frame while the task runs. The client
// is taken by reference and must outlive the task.
net::awaitable<http::Outcome<http::Response>> fetch(http::Client& client, http::Request r) {
  co_return co_await client.send(std::move(r));
}

TEST_F(HttpTest, CancellingTheTaskStopsTheTransfer) {
  Server server(trickling);
  auto scenario = [&]() -> net::awaitable<void> {
    auto task = runtime::spawn(rt.executor(), fetch(client, http::Request::get(server.url("/endless"))));
    // Aborting is held back until the server has seen the request; an earlier abort could hit a
    // task whose transfer had not begun and would show nothing about stopping one.
    const auto asked = [&] { return !server.received().empty(); };
    EXPECT_TRUE(co_await runtime_test::eventually(asked));
    task.abort();
    // The task ends only once curl has returned, and the answer is endless: ending at all shows the abort
    // stopped the transfer.
    auto r = co_await task.join_for(test_support::kPatience);
    EXPECT_TRUE(r && !r->ok()) << "the transfer went on after the abort";
    // Inside a coroutine the fatal assertions cannot be used, because they expand to a plain
    // return statement. The check above therefore lets the test go on, and this condition protects
    // the access to the error.
    if (r && !r->ok()) {
      EXPECT_EQ(r->error().kind, http::Error::Kind::Cancelled);
    }
  };
  rt.block_on(scenario());
  // The server notices the closed connection on its own time, possibly after the task has ended,
  // so the count is polled before it is compared.
  test_support::poll_until([&] { return server.closed_connections() > 0; });
  EXPECT_EQ(server.closed_connections(), 1);
}

TEST_F(HttpTest, ARequestTimeOutEndsTheRequestAtTheMomentItPasses) {
  Server server(trickling);
  http::Client timed = on_the_manual_clock();
  auto scenario = [&]() -> net::awaitable<void> {
    // curl gets the same limit on the real clock, a minute that no run reaches: what ends the request within
    // the patience below is the client's limit on the manual clock.
    auto task = runtime::spawn(rt.executor(), fetch(timed, http::Request::get(server.url("/slow")).time_out(60s)));
    const auto asked = [&] { return !server.received().empty(); };
    EXPECT_TRUE(co_await runtime_test::eventually(asked));
    // The clock may move only once the limit is asleep on it. Were it advanced earlier, the sleep
    // would start from the later time and the steps below would fall short of its end.
    const auto asleep = [&] { return clock.sleepers() == 1; };
    EXPECT_TRUE(co_await runtime_test::eventually(asleep));
    // Stops at 59.999 s of a 60 s limit, where the sleeper must still be waiting; the single
    // millisecond added afterwards reaches exactly 60000 ms, the number the error text names.
    clock.advance(60s - 1ms);
    EXPECT_EQ(clock.sleepers(), 1u) << "the limit is still ahead";
    EXPECT_FALSE(task.is_finished());
    clock.advance(1ms);
    auto r = co_await task.join_for(test_support::kPatience);
    EXPECT_TRUE(r && !r->ok()) << "the request did not end when its limit passed";
    if (r && !r->ok()) {
      EXPECT_EQ(r->error().kind, http::Error::Kind::Timeout);
      EXPECT_EQ(r->error().message, "Operation timed out after 60000 milliseconds");
    }
  };
  rt.block_on(scenario());
  test_support::poll_until([&] { return server.closed_connections() > 0; });
  EXPECT_EQ(server.closed_connections(), 1) << "the transfer was stopped behind the time-out";
}

// A sink may refer to its caller's frame (the update's download does). The limit passes while the sink is at
// work: the request must not return before the transfer has let go of the sink.
TEST_F(HttpTest, ATimedOutStreamReturnsOnlyOnceTheTransferHasLetGoOfItsSink) {
  Server server(trickling);
  http::Client timed = on_the_manual_clock();
  // Atomic because the sink and the caller run on different threads: the sink blocks while it
  // waits for work posted to the runtime's one worker, so it cannot be running on that worker.
  std::atomic<bool> returned{false};
  std::atomic<bool> touched_after_return{false};
  std::atomic<int> calls{0};
  // Runs everything the runtime's one worker has queued so far, `rounds` times over: whatever the limit set off
  // on the caller's side has run by then.
  auto let_the_caller_run = [&](int rounds) {
    for (int i = 0; i < rounds && !returned; ++i) {
      // Each round posts a marker and waits until the worker has run it, by which time work queued
      // earlier has had its turn. Repeating this also reaches work that such work queues in turn.
      // The loop ends early once the caller has returned, since the fault is then already proven.
      std::promise<void> ran;
      net::post(rt.executor(), [&ran] { ran.set_value(); });
      if (ran.get_future().wait_for(test_support::kPatience) != std::future_status::ready) return;
    }
  };
  http::BodySink sink = [&](long, std::string_view) {
    // Catches a call that starts after the request has returned. The check after the clock has
    // moved catches the other case, a return while the first call is still in progress.
    if (returned) touched_after_return = true;
    // The limit is made to pass once, during the first chunk; later calls merely keep the check
    // above running.
    if (calls++ == 0) {
      EXPECT_TRUE(test_support::poll_until([&] { return clock.sleepers() == 1; })) << "the limit is running";
      clock.advance(60s);
      let_the_caller_run(50);
      if (returned) touched_after_return = true;
    }
    // Asks for more data, so the sink itself does not end the transfer and the outcome must come
    // from the time-out.
    return true;
  };
  auto scenario = [&]() -> net::awaitable<http::Outcome<http::Response>> {
    auto request = http::Request::get(server.url("/slow")).time_out(60s);
    auto r = co_await timed.stream(std::move(request), std::move(sink));
    // Set directly after the await, before the outcome is handed on, so it marks the moment from
    // which the caller's frame could be gone.
    returned = true;
    co_return r;
  };
  auto r = rt.block_on(scenario());
  // The transfer has ended either way once the server sees the connection go (so the sink is not touched after
  // this test's frame).
  EXPECT_TRUE(test_support::poll_until([&] { return server.closed_connections() > 0; }));
  EXPECT_FALSE(touched_after_return) << "the request returned while its sink was still in use";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::Error::Kind::Timeout);
  EXPECT_EQ(r.error().message, "Operation timed out after 60000 milliseconds");
}

// Whatever a sink throws fails its request with a text; nothing is thrown out of the client.
TEST_F(HttpTest, AnExceptionInASinkIsAnErrorResult) {
  Server server([](const Received&) { return Script{200, {}, "body", {}}; });
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string message;
  };
  const Case cases[] = {
      {"memory", [] { throw std::bad_alloc(); }, "out of memory while receiving the answer"},
      {"a standard exception", [] { throw std::runtime_error("the disk is on fire"); }, "the disk is on fire"},
      {"anything else", [] { throw 42; }, "unknown failure while receiving the answer"},
  };
  for (const auto& c : cases) {
    // The exception is raised within the client's call to the sink. The return after it is not
    // reached by these cases and is there to complete the function.
    http::BodySink sink = [&c](long, std::string_view) -> bool {
      c.raise();
      return true;
    };
    // Catching here turns an escaped exception into a failure that names its case and lets the
    // remaining cases run.
    try {
      auto r = rt.block_on(client.stream(http::Request::get(server.url("/")), std::move(sink)));
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, http::Error::Kind::Transport) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name;
    } catch (...) {
      ADD_FAILURE() << c.name << ": the exception came out of the client";
    }
  }
}

TEST_F(HttpTest, StreamHandsOverChunksAndCanStop) {
  std::string big(300000, 'z');
  Server server([&](const Received&) { return Script{200, {}, big, {}}; });
  std::size_t got = 0;
  auto r = rt.block_on(client.stream(http::Request::get(server.url("/")), [&](long status, std::string_view chunk) {
    EXPECT_EQ(status, 200);
    got += chunk.size();
    return true;
  }));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(got, big.size());
  // The chunks went to the sink, so the response carries the status without a second copy of the
  // body.
  EXPECT_TRUE(r->body.empty());
  // A sink that returns false ends the transfer, which is reported as Cancelled, the same kind as
  // an aborted task.
  auto stopped = rt.block_on(client.stream(http::Request::get(server.url("/")), [](long, std::string_view) { return false; }));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, http::Error::Kind::Cancelled);
}

TEST_F(HttpTest, StreamWithHeadSeesTheAnswersHeaders) {
  Server server([&](const Received&) { return Script{203, {{"X-Kind", "package"}}, "abcdef", {}}; });
  std::vector<std::string> seen;
  http::HeadSink sink = [&](const http::Response& head, std::string_view chunk) {
    seen.push_back(fmt::format("{} {} {} {}", head.status, head.header("x-kind").value_or("-"),
                               head.header("Content-Length").value_or("-"), chunk));
    return true;
  };
  auto r = rt.block_on(client.stream(http::Request::get(server.url("/")), std::move(sink)));
  ASSERT_TRUE(r.ok());
  // One entry, since the six bytes are expected in a single chunk, with the status and headers
  // already known when it is handed over.
  EXPECT_EQ(seen, std::vector<std::string>{"203 package 6 abcdef"});
}

TEST_F(HttpTest, DownloadWritesTheFileAndReportsProgress) {
  std::string payload;
  for (int i = 0; i < 200000; ++i) payload += static_cast<char>('a' + i % 26);
  Server server([&](const Received&) { return Script{200, {}, payload, {}}; });
  auto target = scratch.path() / "package.zip";
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  auto r = rt.block_on(client.download(http::Request::get(server.url("/download/x.zip")), target,
                                       [&](std::uint64_t n, std::optional<std::uint64_t> total) {
                                         seen.emplace_back(n, total);
                                         return true;
                                       }));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  std::ifstream in(target, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  EXPECT_EQ(contents.str(), payload);
  ASSERT_FALSE(seen.empty());
  // Starts at the second report and compares it with the one before: progress must grow strictly,
  // so a repeated count fails as well as a falling one.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
  EXPECT_EQ(seen.back().first, payload.size());
  EXPECT_EQ(seen.back().second, payload.size());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1) << "no temporary left";
}

TEST_F(HttpTest, FailedDownloadsLeaveNoFile) {
  Server server([](const Received& r) {
    // An error status is still a completed request: its body comes back in the response, as the
    // checks below show, and is not written to the target.
    if (r.target == "/missing") return Script{404, {}, "not here", {}};
    return Script{200, {}, std::string(100000, 'x'), {}};
  });
  auto dir = scratch.path();
  auto missing = rt.block_on(client.download(http::Request::get(server.url("/missing")), dir / "a", nullptr));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "not here");
  auto stopped = rt.block_on(client.download(http::Request::get(server.url("/big")), dir / "b",
                                             [](std::uint64_t, std::optional<std::uint64_t>) { return false; }));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, http::Error::Kind::Cancelled);
  // The parent directory does not exist, so the file cannot be created; that has its own error
  // kind, apart from transport failures.
  auto unwritable = rt.block_on(client.download(http::Request::get(server.url("/big")), dir / "no-dir" / "c", nullptr));
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().kind, http::Error::Kind::File);
  // Counted after all three attempts, so it covers the target files as well as leftovers of the
  // download stopped midway.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 0);
}

// Each maximal invalid subsequence becomes one U+FFFD.
TEST(HttpResponse, TextReplacesInvalidUtf8) {
  struct Case {
    std::string body, text;
  };
  // The count of replacements follows where a sequence breaks. C3 alone is a cut-off start and
  // gives one; C0 cannot start a sequence, so C0 AF gives two; A0 may not follow ED, so ED A0 80
  // gives three. The literals are split before "b" because a hex escape would otherwise take that
  // letter as another digit.
  for (auto& c : std::vector<Case>{{"plain", "plain"},
                                  {"caf\xc3\xa9", "caf\xc3\xa9"},
                                  {"a\xff" "b", "a\xef\xbf\xbd" "b"},
                                  {"\xc3", "\xef\xbf\xbd"},
                                  {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
                                  {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
                                  {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}}) {
    http::Response r;
    r.body = c.body;
    EXPECT_EQ(r.text(), c.text);
  }
}

}  // namespace
