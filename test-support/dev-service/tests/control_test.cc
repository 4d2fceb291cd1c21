// The control channel: hello exchange, scripted messages and closes, faults and the record of what arrived.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client.h"
#include "service.h"

namespace {

using namespace std::chrono_literals;
using devsvc::Action;
using devsvc::Received;
using nlohmann::json;

std::string hello(const std::string& secret, bool host = true) {
  return json{{"type", "hello"}, {"role", "app"}, {"secret", secret}, {"host", host}}.dump();
}

constexpr const char* kHelloOk = R"({"type":"hello_ok"})";
constexpr const char* kConfigure = R"({"type":"configure","config":{}})";

class ControlChannel : public ::testing::Test {
 protected:
  void SetUp() override { svc.add_session({"s1", "hk", "tok"}); }

  // A client on session s1 that has passed the hello exchange.
  std::unique_ptr<devtest::WsClient> connected(const std::string& session = "s1") {
    auto c = std::make_unique<devtest::WsClient>(svc.port(), "/api/ws/" + session);
    EXPECT_TRUE(c->open()) << c->error();
    EXPECT_TRUE(c->send(hello("tok")));
    auto answer = c->next();
    EXPECT_TRUE(answer && !answer->closed && answer->text == kHelloOk);
    return c;
  }

  devsvc::Service svc;
};

TEST_F(ControlChannel, AnswersAGoodHelloWithHelloOk) {
  auto c = connected();
  auto opened = svc.wait_for_kind(Received::Kind::opened, 5s);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->data, "/api/ws/s1");
  EXPECT_EQ(opened->session, "s1");
  auto h = svc.wait_for_message("hello", 5s);
  ASSERT_TRUE(h);
  EXPECT_EQ(json::parse(h->data)["secret"], "tok");
  EXPECT_EQ(h->connection, opened->connection);
}

TEST_F(ControlChannel, ClosesABadHelloWithItsCode) {
  svc.add_session({"s2", "hk2", "tok2"});
  struct Case {
    std::string session;
    std::string first;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"nope", hello("tok"), 4404},
      {"s1", hello("tok2"), 4401},
      {"s1", hello("tok", false), 4401},
      {"s1", R"({"type":"start"})", 4401},
      {"s1", "not json", 4401},
      {"s1", json{{"type", "hello"}, {"role", "viewer"}, {"secret", "tok"}, {"host", true}}.dump(), 4401},
  };
  for (const auto& k : cases) {
    devtest::WsClient c(svc.port(), "/api/ws/" + k.session);
    ASSERT_TRUE(c.open()) << c.error();
    ASSERT_TRUE(c.send(k.first));
    auto e = c.next();
    ASSERT_TRUE(e) << k.first;
    EXPECT_TRUE(e->closed) << k.first;
    EXPECT_EQ(e->code, k.code) << k.first;
  }
}

TEST_F(ControlChannel, ScriptedMessagesWaitForHelloOk) {
  svc.send(kConfigure);
  svc.send(R"({"type":"start"})", "s1");
  auto c = connected();
  auto first = c->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, kConfigure);
  auto second = c->next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, R"({"type":"start"})");
}

TEST_F(ControlChannel, ScriptedCloseReachesTheClientWithItsCode) {
  for (std::optional<std::uint16_t> code : {std::optional<std::uint16_t>(4401), {4404}, {4409}, {4000}, {1000}, {}}) {
    auto c = connected();
    const auto from = svc.received().size();
    svc.act(Action::close(code, "bye"), "s1");
    auto e = c->next();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->closed);
    EXPECT_EQ(e->code, code);
    auto ended = svc.wait_for_kind(Received::Kind::ended, 5s, from);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->data, "closed");
  }
}

TEST_F(ControlChannel, DropEndsTheConnectionWithoutACloseFrame) {
  auto c = connected();
  svc.act(Action::drop());
  auto e = c->next();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->closed);
  EXPECT_FALSE(e->code);
  EXPECT_NE(e->text, "closed");
  auto ended = svc.wait_for_kind(Received::Kind::ended, 5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->data, "dropped");
}

TEST_F(ControlChannel, RecordsEverythingInOrderWithTimeStamps) {
  auto c = connected();
  ASSERT_TRUE(c->send(R"({"type":"inventory"})"));
  ASSERT_TRUE(c->ping());
  ASSERT_TRUE(c->send(R"({"type":"state","state":"stopped"})"));
  ASSERT_TRUE(c->send("not json at all"));
  ASSERT_TRUE(svc.wait_for([](const Received& r) { return r.data == "not json at all"; }, 5s));
  auto all = svc.received();
  std::vector<std::string> kinds;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].seq, i);
    if (i > 0) {
      EXPECT_LE(all[i - 1].at, all[i].at);
    }
    EXPECT_GE(all[i].at, svc.started());
    kinds.push_back(std::string(devsvc::kind_name(all[i].kind)) + ":" + devsvc::message_type(all[i]).value_or(""));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"opened:", "text:hello", "text:inventory", "ping:", "text:state", "text:"}));
}

TEST_F(ControlChannel, PingsTheClientAndRecordsItsPong) {
  auto c = connected();
  svc.act(Action::ping("are you there"));
  auto pong = svc.wait_for_kind(Received::Kind::pong, 5s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, "are you there");
}

TEST_F(ControlChannel, SendsBinaryMessagesAsScripted) {
  auto c = connected();
  svc.act(Action::send_binary(std::string("\0\x01\xff", 3)));
  svc.send(R"({"type":"after"})");
  auto e = c->next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, std::string("\0\x01\xff", 3));
  EXPECT_EQ(c->next()->text, R"({"type":"after"})");
}

TEST_F(ControlChannel, StoppedReadingHoldsMessagesBackUntilResumed) {
  auto c = connected();
  svc.act(Action::stop_reading());
  // The read under way when reading stopped still completes; nothing after it is read.
  ASSERT_TRUE(c->send(R"({"type":"one"})"));
  ASSERT_TRUE(svc.wait_for_message("one", 5s));
  ASSERT_TRUE(c->send(R"({"type":"two"})"));
  EXPECT_FALSE(svc.wait_for_message("two", 300ms));
  svc.act(Action::resume_reading());
  EXPECT_TRUE(svc.wait_for_message("two", 5s));
}

TEST_F(ControlChannel, RefusesScriptedUpgradesWithTheirStatus) {
  svc.refuse_upgrades(503);
  svc.refuse_upgrades(404);
  for (unsigned status : {503u, 404u}) {
    devtest::WsClient refused(svc.port(), "/api/ws/s1");
    EXPECT_FALSE(refused.open());
    EXPECT_EQ(refused.handshake_status(), status);
  }
  auto r = svc.wait_for_kind(Received::Kind::refused, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 503);
  auto c = connected();  // the script is used up
}

TEST_F(ControlChannel, StalledUpgradeIsHeldUnansweredUntilTheClientCloses) {
  ASSERT_EQ(devtest::http(svc.port(), "POST", "/_dev/stall-upgrade?count=1").status, 200u);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(svc.port());
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const std::string upgrade =
      "GET /api/ws/s1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
  auto stalled = svc.wait_for_kind(Received::Kind::stalled, 5s);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->data, "/api/ws/s1");
  ::close(fd);
  auto c = connected();  // the script is used up
}

TEST_F(ControlChannel, ManualHelloLeavesTheAnswerToTheTest) {
  svc.set_hello(devsvc::Hello::manual);
  svc.send(kConfigure);
  devtest::WsClient c(svc.port(), "/api/ws/s1");
  ASSERT_TRUE(c.open());
  auto early = c.next();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->text, kConfigure);  // before the hello, as a service might do
  ASSERT_TRUE(c.send(hello("wrong secret")));
  ASSERT_TRUE(svc.wait_for_message("hello", 5s));
  svc.send(kHelloOk);
  auto ok = c.next();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, kHelloOk);
}

TEST_F(ControlChannel, ActionsGoToTheirSessionsNewestConnection) {
  svc.add_session({"s2", "hk2", "tok2"});
  auto one = connected("s1");
  devtest::WsClient two(svc.port(), "/api/ws/s2");
  ASSERT_TRUE(two.send(hello("tok2")));
  ASSERT_EQ(two.next()->text, kHelloOk);
  svc.send(R"({"type":"for_one"})", "s1");
  svc.send(R"({"type":"for_two"})", "s2");
  svc.send(R"({"type":"for_newest"})");
  EXPECT_EQ(one->next()->text, R"({"type":"for_one"})");
  EXPECT_EQ(two.next()->text, R"({"type":"for_two"})");
  EXPECT_EQ(two.next()->text, R"({"type":"for_newest"})");
  // The sign that the newest connection's message did not go to the first one too: the next thing there is a
  // marker sent after it, and the service sends in order.
  svc.send(R"({"type":"marker"})", "s1");
  EXPECT_EQ(one->next()->text, R"({"type":"marker"})");
}

TEST_F(ControlChannel, UpgradesOutsideTheChannelPathAreRefused) {
  devtest::WsClient c(svc.port(), "/api/other/s1");
  EXPECT_FALSE(c.open());
  EXPECT_EQ(c.handshake_status(), 404u);
}

}  // namespace
