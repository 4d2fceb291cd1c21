// The session loop against the in-process development service, on a manual clock with fake platform parts:
// reconnection and back-off, close codes, keep-alive, quitting, `ended`, codec following and the on-connect steps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/app/direct_mode.h"
#include "core/app/session.h"
#include "core/config/settings.h"
#include "engine_support.h"
#include "service.h"
#include "standin_fixture.h"

namespace {

using namespace engine_test;
using transmitter::Status;
using Kind = fakes::Ui::Kind;
using app::SessionEnd;

struct SessionTest : ::testing::Test, EngineRig<runtime::ManualClock> {
  std::vector<control::Event> seen;  // events taken so far

  SessionTest() : EngineRig("cindral-engine") {}

  ~SessionTest() override {
    // A test that left the engine running ends it the ordinary way, by quitting.
    if (engine && !engine.is_taken()) {
      quit_tx.send({});
      (void)result_advancing();
    }
  }

  // The engine's result, waiting for it (within the real-time limit of `eventually`) without advancing the clock.
  std::optional<SessionEnd> result() {
    if (!eventually([&] { return engine.is_finished(); })) return std::nullopt;
    return engine.take();
  }

  // The result, advancing the clock meanwhile so that the engine's time limits can run out.
  std::optional<SessionEnd> result_advancing() {
    bool done = eventually([&] {
      clock.advance(250ms);
      std::this_thread::sleep_for(3ms);
      return engine.is_finished();
    });
    if (!done) return std::nullopt;
    return engine.take();
  }

  // Advances the clock once the engine waits on it.
  void advance(runtime::Clock::duration d) {
    ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
    clock.advance(d);
  }

  // Advances the clock and waits for the sign that the engine has served whatever fell due and is back in its
  // select: the clock's sleepers are `waits` again, the number of clock waits of that select. `waits` must be at
  // least 2: a send in between holds one wait of its own while the select holds none.
  bool advance_served(runtime::Clock::duration d, std::size_t waits) {
    if (!eventually([&] { return clock.sleepers() == waits; })) return false;
    clock.advance(d);
    return eventually([&] { return clock.sleepers() == waits; });
  }

  // Waits until the clock's waits are exactly `deadlines` (earliest first): the sign that the engine has served
  // what fell due and is back in its select, waiting on these limits and no others. While it serves an input the
  // select holds no waits, and a send holds only its own limit.
  bool waits_are(std::vector<runtime::Clock::time_point> deadlines) {
    return eventually([&] { return clock.deadlines() == deadlines; });
  }

  // Lets `d` pass on the clock as it would pass for the engine: in steps shorter than every limit on work in
  // flight (a frame being written has 15 s, the hello wait 10 s), each followed by a message from the service that
  // the engine forwards. Seeing it forwarded shows the engine back in its select, so what it was writing has been
  // written, and the message counts as contact for the 45 s idle limit. One jump across the whole span would time
  // out a healthy send still on its way in real time and make the engine reconnect.
  void pass_in_touch(runtime::Clock::duration d) {
    while (d > runtime::Clock::duration::zero()) {
      const auto step = std::min<runtime::Clock::duration>(d, 9s);
      clock.advance(step);
      d -= step;
      svc.send(R"({"type":"viewers","viewers":[]})", "s1");
      ASSERT_TRUE(next_event<control::Event::Viewers>());
    }
  }

  std::vector<std::string> warnings() const { return ui.texts(Kind::warn); }

  std::size_t opened() const {
    std::size_t n = 0;
    for (const auto& r : svc.received())
      if (r.kind == devsvc::Received::Kind::opened) ++n;
    return n;
  }

  // The text messages the service got, by type, in order.
  std::vector<std::string> types_received() const {
    std::vector<std::string> out;
    for (const auto& r : svc.received())
      if (auto t = devsvc::message_type(r)) out.push_back(*t);
    return out;
  }

  std::vector<nlohmann::json> received_of(std::string_view type) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : svc.received())
      if (devsvc::message_type(r) == std::string(type)) out.push_back(nlohmann::json::parse(r.data));
    return out;
  }

  // The state reports the service got for what `send_case` sent: counted once the answer to a marker that
  // `send_marker` sends after it on the same channel, a `type` message whose `member` is "marker", has arrived.
  std::optional<std::size_t> states_answering(const std::function<void()>& send_case,
                                              const std::function<void()>& send_marker, std::string_view type,
                                              std::string_view member) {
    const auto before = received_of("state").size();
    send_case();
    send_marker();
    const bool back = eventually([&] {
      for (const auto& answer : received_of(type))
        if (answer[std::string(member)] == "marker") return true;
      return false;
    });
    if (!back) return std::nullopt;
    return received_of("state").size() - before;
  }

  // Online with a Direct stream started by the service.
  void streaming_direct() {
    auto config = auto_config();
    config.transport = protocol::Transport::direct;
    start(config);
    ASSERT_TRUE(online());
    svc.send(R"({"type":"start"})", "s1");
    ASSERT_TRUE(eventually([&] { return platform.transmitters.running() == 1; }));
  }

  // Waits until the engine's on-connect steps reached the service (its state report after connection `n`).
  bool online(std::size_t n = 1) {
    return eventually([&] {
      std::size_t states = 0, conns = 0;
      for (const auto& r : svc.received()) {
        if (r.kind == devsvc::Received::Kind::opened) ++conns, states = 0;
        if (conns == n && devsvc::message_type(r) == std::string("state")) ++states;
      }
      return conns == n && states > 0;
    });
  }

  // Sends `text` and waits for the sign that the engine has served it: the state report it answers with, and then
  // the engine back in its select, waiting on exactly `waits` (earliest first). The report alone is not enough,
  // since the engine may still be finishing that send under a write limit of its own, which a later advance of the
  // clock would run out. That it sent no second report is seen on a marker: a front-end command whose only effect
  // is a message to the service. The service gets the engine's messages in the order they were sent, so once the
  // marker is there, every report sent before it is there too. Nothing else reports meanwhile: the fake transmitter
  // reports only when a test tells it to, and the Stopped it reports when a switch stops it is drained before the
  // next start.
  ::testing::AssertionResult settle(const std::string& text, std::vector<runtime::Clock::time_point> waits) {
    const auto before = received_of("state").size();
    svc.send(text, "s1");
    if (!eventually([&] { return received_of("state").size() > before; }))
      return ::testing::AssertionFailure() << "no state report answered " << text;
    if (!waits_are(waits)) return ::testing::AssertionFailure() << "after " << text << ", " << describe_waits();
    const auto markers = received_of("discord_channel").size();
    commands.send(control::Command{control::Command::DiscordChannel{"marker", std::nullopt}});
    if (!eventually([&] { return received_of("discord_channel").size() > markers; }))
      return ::testing::AssertionFailure() << "the marker after " << text << " did not reach the service";
    if (!waits_are(waits))
      return ::testing::AssertionFailure() << "after the marker, " << describe_waits();
    if (auto after = received_of("state").size(); after != before + 1)
      return ::testing::AssertionFailure() << text << " was answered with " << after - before << " state reports";
    return ::testing::AssertionSuccess();
  }

  // The clock's waits, as offsets from now.
  std::string describe_waits() const {
    std::string out = "the clock's waits are {";
    const auto now = clock.now();
    for (auto at : clock.deadlines())
      out += " +" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count()) + " ms";
    return out + " }";
  }

  // Takes events until one satisfies `pred`.
  template <class E>
  std::optional<E> next_event(std::function<bool(const E&)> pred = [](const E&) { return true; }) {
    std::optional<E> found;
    eventually([&] {
      while (auto e = events.try_recv()) {
        seen.push_back(*e);
        if (auto* v = std::get_if<E>(&e->event); v && pred(*v)) {
          found = *v;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

TEST_F(SessionTest, FailedAttemptsBackOffOneTwoFourEightSixteenThenThirty) {
  svc.refuse_upgrades(503, 100);
  start();
  const std::vector<std::string> expected = {"1", "2", "4", "8", "16", "30", "30"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return warnings().size() == i + 1; })) << i;
    EXPECT_EQ(warnings()[i], "Lost the server; trying again in " + expected[i] + " s");
    advance(std::chrono::seconds(std::stoi(expected[i])));
  }
  quit_tx.send({});
  EXPECT_EQ(result(), SessionEnd::leave);
  EXPECT_TRUE(ui.texts(Kind::ok).empty());  // never online, so never "Back online"
}

struct LifetimeCase {
  std::chrono::milliseconds lived;
  bool warns;
};
struct LifetimeTest : SessionTest, ::testing::WithParamInterface<LifetimeCase> {};

TEST_P(LifetimeTest, ShortLivedConnectionBacksOffLongLivedReconnectsSilently) {
  start();
  ASSERT_TRUE(online());
  clock.advance(GetParam().lived);
  svc.act(devsvc::Action::drop(), "s1");
  if (GetParam().warns) {
    ASSERT_TRUE(eventually([&] { return warnings().size() == 1; }));
    EXPECT_EQ(warnings()[0], "Lost the server; trying again in 1 s");
    EXPECT_EQ(opened(), 1u);
    advance(1s);
    ASSERT_TRUE(online(2));
    EXPECT_EQ(ui.texts(Kind::ok), std::vector<std::string>{"Back online"});
  } else {
    ASSERT_TRUE(online(2));
    EXPECT_TRUE(warnings().empty());
    EXPECT_TRUE(ui.texts(Kind::ok).empty());
  }
  quit_tx.send({});
  EXPECT_EQ(result(), SessionEnd::leave);
}

INSTANTIATE_TEST_SUITE_P(Engine, LifetimeTest,
                         ::testing::Values(LifetimeCase{9999ms, true}, LifetimeCase{10000ms, false}));

struct CloseCase {
  std::optional<std::uint16_t> code;  // none: the TCP connection drops
  std::optional<SessionEnd> end;  // none: the engine backs off
};
struct HelloCloseTest : SessionTest, ::testing::WithParamInterface<CloseCase> {};
struct EstablishedCloseTest : SessionTest, ::testing::WithParamInterface<CloseCase> {};

TEST_P(HelloCloseTest, CloseDuringHelloRenewsOrBacksOff) {
  svc.set_hello(devsvc::Hello::manual);
  start();
  svc.act(devsvc::Action::close(GetParam().code));
  if (GetParam().end) {
    EXPECT_EQ(result(), GetParam().end);
    EXPECT_TRUE(warnings().empty());
    return;
  }
  ASSERT_TRUE(eventually([&] { return warnings().size() == 1; }));
  EXPECT_EQ(warnings()[0], "Lost the server; trying again in 1 s");
  quit_tx.send({});
  EXPECT_EQ(result_advancing(), SessionEnd::leave);  // the farewell connection gets no hello_ok: its 2 s run out
}

INSTANTIATE_TEST_SUITE_P(Engine, HelloCloseTest,
                         ::testing::Values(CloseCase{4401, SessionEnd::renew}, CloseCase{4404, SessionEnd::renew},
                                           CloseCase{4409, std::nullopt},
                                           CloseCase{4000, std::nullopt}));

TEST_P(EstablishedCloseTest, CloseOnEstablishedChannel) {
  start();
  ASSERT_TRUE(online());
  svc.act(GetParam().code ? devsvc::Action::close(GetParam().code) : devsvc::Action::drop(), "s1");
  if (GetParam().end) {
    EXPECT_EQ(result(), GetParam().end);
    EXPECT_TRUE(warnings().empty());
    return;
  }
  ASSERT_TRUE(eventually([&] { return warnings().size() == 1; }));
  quit_tx.send({});
  EXPECT_EQ(result(), SessionEnd::leave);
}

INSTANTIATE_TEST_SUITE_P(Engine, EstablishedCloseTest,
                         ::testing::Values(CloseCase{4401, SessionEnd::renew}, CloseCase{4404, SessionEnd::renew},
                                           CloseCase{4409, SessionEnd::replaced},
                                           CloseCase{4000, std::nullopt}, CloseCase{std::nullopt, std::nullopt}));

struct IdleCase {
  std::chrono::milliseconds message_at;  // when the last message arrives, after connecting
  bool dropped;                          // at the tick 60 s after connecting
};
struct IdleTest : SessionTest, ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleTest, KeepAlivePingsAtFortyFiveSecondsIdleAndDropsAfter) {
  start();
  ASSERT_TRUE(online());
  const auto connected = clock.now();
  // Nothing but the first tick on the clock: the on-connect reports are written. A jump of 15 s would otherwise
  // time out a report still on its way in real time (a write has 15 s), and the engine would reconnect.
  ASSERT_TRUE(waits_are({connected + 20s})) << describe_waits();
  clock.advance(GetParam().message_at);
  svc.send(R"({"type":"viewers","viewers":[]})", "s1");
  ASSERT_TRUE(next_event<control::Event::Viewers>());
  // The service stops reading after the message it is reading now: one the engine sends on a command. No pongs
  // come from then on.
  svc.act(devsvc::Action::stop_reading(), "s1");
  commands.send(control::Command{control::Command::Announce{protocol::AnnounceMode::off, true}});
  ASSERT_TRUE(svc.wait_for_message("announce", test_support::kPatience));
  // The ticks 20, 40 and 60 seconds after connecting; each one served leaves the engine waiting for the next.
  for (auto tick : {20s, 40s, 60s}) {
    ASSERT_TRUE(waits_are({connected + tick})) << "waiting for the tick at " << tick.count() << " s";
    clock.advance(connected + tick - clock.now());
  }
  if (GetParam().dropped) {
    EXPECT_TRUE(eventually([&] { return opened() == 2; }));
  } else {
    // A reconnection would also wait for a tick at 80 s, but only after the service saw its opening.
    ASSERT_TRUE(waits_are({connected + 80s})) << "the tick at 60 s was served";
    EXPECT_EQ(opened(), 1u);
  }
  EXPECT_TRUE(warnings().empty());  // a connection of 60 s is retried silently
  quit_tx.send({});
  EXPECT_EQ(result_advancing(), SessionEnd::leave);
}

INSTANTIATE_TEST_SUITE_P(Engine, IdleTest,
                         ::testing::Values(IdleCase{15000ms, false}, IdleCase{14999ms, true}));

TEST_F(SessionTest, QuitOnlineWithAServerThatStoppedReadingEndsWithZero) {
  start();
  ASSERT_TRUE(online());
  svc.send(R"({"type":"start"})", "s1");
  ASSERT_TRUE(eventually([&] { return platform.transmitters.running() == 1; }));
  svc.act(devsvc::Action::stop_reading(), "s1");
  quit_tx.send({});
  EXPECT_EQ(result_advancing(), SessionEnd::leave);
  EXPECT_EQ(platform.transmitters.running(), 0u);
}

// A quit leaves the program seconds to end: a transmitter whose teardown waits (for the capture framework) must
// not keep the local MediaMTX running until then. The transmitter is still asked to stop.
TEST_F(SessionTest, QuitStopsMediaMtxWhileTheTransmitterStillTearsDown) {
  ASSERT_NO_FATAL_FAILURE(streaming_direct());
  platform.transmitters.hold_stops(true);
  quit_tx.send({});
  EXPECT_TRUE(eventually([&] { return direct.kills() == 1; })) << "MediaMTX waited behind the transmitter";
  EXPECT_EQ(platform.transmitters.stop_requests(), std::vector<std::size_t>{0});
  EXPECT_EQ(platform.transmitters.running(), 1u) << "the transmitter's stop is still under way";
  platform.transmitters.hold_stops(false);
  EXPECT_EQ(result_advancing(), SessionEnd::leave);
  EXPECT_EQ(platform.transmitters.running(), 0u);
  EXPECT_EQ(direct.kills(), 1);
}

TEST_F(SessionTest, QuitDuringThirtySecondBackOffEndsWithZeroAtOnce) {
  svc.refuse_upgrades(503, 100);
  start();
  for (auto d : {1, 2, 4, 8, 16}) {
    ASSERT_TRUE(eventually([&] { return !warnings().empty() && warnings().back().find(" " + std::to_string(d) + " s") != std::string::npos; }));
    advance(std::chrono::seconds(d));
  }
  ASSERT_TRUE(eventually([&] { return warnings().size() == 6; }));
  EXPECT_EQ(warnings().back(), "Lost the server; trying again in 30 s");
  const auto quit_at = clock.now();
  ASSERT_TRUE(waits_are({quit_at + 30s})) << "backing off, " << describe_waits();
  quit_tx.send({});
  // At once in the engine's time: it ends while the clock stands still (result() never advances it), so neither
  // the back-off nor the farewell's own limit is waited out, and its back-off wait is cancelled, not left behind.
  EXPECT_EQ(result(), SessionEnd::leave);
  EXPECT_EQ(clock.now(), quit_at);
  EXPECT_TRUE(clock.deadlines().empty()) << describe_waits();
}

TEST_F(SessionTest, ClosedQuitChannelQuitsLikeAValue) {
  start();
  ASSERT_TRUE(online());
  quit_tx = {};
  EXPECT_EQ(result(), SessionEnd::leave);
  EXPECT_TRUE(svc.wait_for_message("end", test_support::kPatience));
}

struct EndedCase {
  std::string reason;
  SessionEnd code;
};
struct EndedTest : SessionTest, ::testing::WithParamInterface<EndedCase> {};

TEST_P(EndedTest, ReasonGivesItsCodeAndTheEndedEventAndStopsTheStream) {
  start();
  ASSERT_TRUE(online());
  svc.send(R"({"type":"start"})", "s1");
  ASSERT_TRUE(eventually([&] { return platform.transmitters.running() == 1; }));
  // What the front end had been sent when the transmitter was stopped.
  std::vector<control::Event> before_stop;
  platform.transmitters.on_stop([&] {
    while (auto e = events.try_recv()) before_stop.push_back(std::move(*e));
  });
  svc.send(nlohmann::json{{"type", "ended"}, {"reason", GetParam().reason}}.dump(), "s1");
  EXPECT_EQ(result(), GetParam().code);
  auto ended = std::find_if(before_stop.begin(), before_stop.end(), [](const control::Event& e) {
    return std::holds_alternative<control::Event::Ended>(e.event);
  });
  ASSERT_NE(ended, before_stop.end()) << "the Ended event reaches the front end before the stream stops";
  EXPECT_EQ(std::get<control::Event::Ended>(ended->event).reason, GetParam().reason);
  EXPECT_EQ(platform.transmitters.running(), 0u);
  EXPECT_TRUE(commands.is_closed());
}

INSTANTIATE_TEST_SUITE_P(Engine, EndedTest,
                         ::testing::Values(EndedCase{"app_closed", SessionEnd::leave},
                                           EndedCase{"invite_revoked", SessionEnd::revoked},
                                           EndedCase{"replaced", SessionEnd::replaced},
                                           EndedCase{"APP_CLOSED", SessionEnd::renew},
                                           EndedCase{"expired", SessionEnd::renew}));

TEST_F(SessionTest, OnConnectSendsInventoryStateThenTheRememberedAnnounce) {
  config::AppConfig saved;
  saved.announce = protocol::AnnounceMode::chat;
  ASSERT_TRUE(config::save(env.config_path, saved).ok());
  start();
  ASSERT_TRUE(svc.wait_for_message("announce", test_support::kPatience));
  auto types = types_received();
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 4),
            (std::vector<std::string>{"hello", "inventory", "state", "announce"}));
  auto announce = received_of("announce").at(0);
  EXPECT_EQ(announce["mode"], "chat");
  EXPECT_EQ(announce["remembered"], true);
  auto online_event = next_event<control::Event::Online>([](const auto& o) { return o.online; });
  EXPECT_TRUE(online_event);
}

// Which inputs the service hears the state after. Each case is sent, then a marker on the same channel whose only
// effect is a message of its own to the service: the engine takes one channel's inputs in order and sends what an
// input is answered with before it takes the next, so once the marker's message has arrived, so has every state
// report the case gave.
struct AnswerCase {
  std::string name;
  std::size_t states;  // the state reports it is answered with
};

struct MessageAnswerCase : AnswerCase {
  std::string text;
};
struct MessageAnswerTest : SessionTest, ::testing::WithParamInterface<MessageAnswerCase> {};

TEST_P(MessageAnswerTest, ServiceMessageIsAnsweredWithTheStateOrNot) {
  start();
  ASSERT_TRUE(online());
  auto states = states_answering([&] { svc.send(GetParam().text, "s1"); },
                                 // Answered 404, with no state report.
                                 [&] { svc.send(R"({"type":"whep_offer","rid":"marker","sdp":"v=0"})", "s1"); },
                                 "whep_answer", "rid");
  EXPECT_EQ(states, GetParam().states);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, MessageAnswerTest,
    ::testing::Values(
        MessageAnswerCase{{"hello_ok", 1}, R"({"type":"hello_ok"})"},
        MessageAnswerCase{{"configure", 1},
                          R"({"type":"configure","config":{"source":{"type":"monitor","index":0},"codec":"auto",)"
                          R"("resolution":1080,"fps":60,"bitrateKbps":6000,"microphone":false,"exclusions":[]}})"},
        MessageAnswerCase{{"start", 1}, R"({"type":"start"})"},
        MessageAnswerCase{{"stop", 1}, R"({"type":"stop"})"},
        MessageAnswerCase{{"refresh_inventory", 1}, R"({"type":"refresh_inventory"})"},
        MessageAnswerCase{{"audience", 1}, R"({"type":"audience","codecs":["h264"]})"},
        MessageAnswerCase{{"unknown_type", 1}, R"({"type":"something_new"})"},
        MessageAnswerCase{{"whep_offer", 0}, R"({"type":"whep_offer","rid":"r1","sdp":"v=0"})"},
        MessageAnswerCase{{"whep_delete", 0}, R"({"type":"whep_delete","session":"s"})"},
        MessageAnswerCase{{"hosts", 0}, R"({"type":"hosts","open":true})"},
        MessageAnswerCase{{"count", 0}, R"({"type":"count","watching":3})"},
        MessageAnswerCase{{"viewers", 0}, R"({"type":"viewers","viewers":[]})"},
        MessageAnswerCase{{"announce_state", 0},
                          R"({"type":"announce_state","available":true,"mode":"chat","status":"sent",)"
                          R"("paused":false,"configured":true,"login":false})"}),
    [](const auto& info) { return info.param.name; });

struct CommandAnswerCase : AnswerCase {
  control::Command command;
};
struct CommandAnswerTest : SessionTest, ::testing::WithParamInterface<CommandAnswerCase> {};

TEST_P(CommandAnswerTest, FrontEndCommandIsAnsweredWithTheStateOrNot) {
  using C = control::Command;
  start();
  ASSERT_TRUE(online());
  auto states = states_answering([&] { commands.send(GetParam().command); },
                                 // Answered "discord_channel", with no state report.
                                 [&] { commands.send(C{C::DiscordChannel{"marker", std::nullopt}}); },
                                 "discord_channel", "guild");
  EXPECT_EQ(states, GetParam().states);
}

template <class Kind>
CommandAnswerCase command_case(std::string name, std::size_t states, Kind kind) {
  return {{std::move(name), states}, control::Command{std::move(kind)}};
}

INSTANTIATE_TEST_SUITE_P(
    Engine, CommandAnswerTest,
    ::testing::Values(command_case("Configure", 1, control::Command::Configure{auto_config()}),
                      command_case("Start", 1, control::Command::Start{}),
                      command_case("Stop", 1, control::Command::Stop{}),
                      command_case("RefreshInventory", 1, control::Command::RefreshInventory{}),
                      command_case("Announce", 0, control::Command::Announce{protocol::AnnounceMode::chat, true}),
                      command_case("DiscordChannel", 0, control::Command::DiscordChannel{"guild", std::nullopt}),
                      command_case("DiscordUnlink", 0, control::Command::DiscordUnlink{}),
                      command_case("DiscordLogin", 0, control::Command::DiscordLogin{}),
                      command_case("WantThumbnails", 0, control::Command::WantThumbnails{true})),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionTest, CodecFollowsTheAudience) {
  start();
  ASSERT_TRUE(online());
  const auto connected = clock.now();
  ASSERT_TRUE(settle(R"({"type":"start"})", {connected + 20s}));  // served: its report is not the next one's
  ASSERT_EQ(platform.transmitters.starts().size(), 1u);
  EXPECT_EQ(platform.transmitters.starts()[0].encoder.encoder, "hevc_videotoolbox");
  EXPECT_EQ(platform.transmitters.starts()[0].config.bitrate_kbps, 8000u);
  platform.transmitters.emit(Status{Status::Started{protocol::Codec::h265}});
  ASSERT_TRUE(eventually([&] { return received_of("state").back()["state"] == "streaming"; }));

  // Worse: at once. The keep-alive ticks every 20 s from the connection.
  ASSERT_TRUE(settle(R"({"type":"audience","codecs":["h264"]})", {connected + 20s}));
  ASSERT_EQ(platform.transmitters.starts().size(), 2u);
  EXPECT_EQ(platform.transmitters.starts()[1].encoder.encoder, "h264_videotoolbox");
  EXPECT_EQ(platform.transmitters.starts()[1].config.bitrate_kbps, 10000u);
  EXPECT_EQ(ui.texts(Kind::ok), std::vector<std::string>{"Viewers changed: switching to H.264"});

  // Better: after 60 s, a deadline a second audience does not move.
  ASSERT_TRUE(settle(R"({"type":"audience","codecs":["h265","h264"]})", {connected + 20s, connected + 60s}));
  clock.advance(30s);
  ASSERT_TRUE(settle(R"({"type":"audience","codecs":["h265"]})", {connected + 40s, connected + 60s}));
  ASSERT_TRUE(advance_served(29999ms, 2)) << "the keep-alive tick and the upgrade deadline";
  EXPECT_EQ(platform.transmitters.starts().size(), 2u);
  auto states = received_of("state").size();
  clock.advance(1ms);  // the upgrade, and the keep-alive tick at 60 s
  ASSERT_TRUE(eventually([&] { return received_of("state").size() > states; })) << "the upgrade's report";
  ASSERT_TRUE(waits_are({connected + 80s})) << "both served, " << describe_waits();
  EXPECT_EQ(received_of("state").size(), states + 1);
  ASSERT_EQ(platform.transmitters.starts().size(), 3u);
  EXPECT_EQ(platform.transmitters.starts()[2].encoder.encoder, "hevc_videotoolbox");

  // A pending upgrade is cleared by a worse-or-equal target.
  ASSERT_TRUE(settle(R"({"type":"audience","codecs":["h264"]})", {connected + 80s}));
  ASSERT_EQ(platform.transmitters.starts().size(), 4u);
  const auto upgrade_at = clock.now() + 60s;
  ASSERT_TRUE(settle(R"({"type":"audience","codecs":["h265"]})", {connected + 80s, upgrade_at}))
      << "the keep-alive tick and the pending upgrade";
  ASSERT_TRUE(settle(R"({"type":"audience","codecs":["h264"]})", {connected + 80s}))
      << "the upgrade is no longer pending";
  pass_in_touch(61s);
  ASSERT_TRUE(waits_are({connected + 140s})) << "the engine served the minute";
  EXPECT_EQ(platform.transmitters.starts().size(), 4u);
}

TEST_F(SessionTest, ExplicitCodecIgnoresTheAudience) {
  auto config = auto_config();
  config.codec = protocol::CodecChoice::h264;
  start(config);
  ASSERT_TRUE(online());
  const auto connected = clock.now();
  ASSERT_TRUE(settle(R"({"type":"start"})", {connected + 20s}));  // served: its report is not the next one's
  ASSERT_EQ(platform.transmitters.starts().size(), 1u);
  ASSERT_TRUE(settle(R"({"type":"audience","codecs":["h265"]})", {connected + 20s}))
      << "the keep-alive tick only: no upgrade pending";
  pass_in_touch(61s);
  ASSERT_TRUE(waits_are({connected + 80s})) << "the engine served the minute";
  EXPECT_EQ(platform.transmitters.starts().size(), 1u);
  EXPECT_TRUE(ui.texts(Kind::ok).empty());
}

TEST_F(SessionTest, StoppedWithTableBitrateFollowsTheAudience) {
  start();
  ASSERT_TRUE(online());
  const auto connected = clock.now();
  ASSERT_TRUE(settle(R"({"type":"audience","codecs":["h264"]})", {connected + 20s}));
  EXPECT_EQ(received_of("state").back()["config"]["bitrateKbps"], 10000);
  ASSERT_TRUE(settle(R"({"type":"audience"})", {connected + 20s}));
  EXPECT_EQ(received_of("state").back()["config"]["bitrateKbps"], 8000);
  EXPECT_TRUE(platform.transmitters.starts().empty());
}

TEST_F(SessionTest, WhepOfferWithServerTransportIsAnswered404) {
  start();
  ASSERT_TRUE(online());
  svc.send(R"({"type":"whep_offer","rid":"r1","sdp":"v=0"})", "s1");
  auto answer = svc.wait_for_message("whep_answer", test_support::kPatience);
  ASSERT_TRUE(answer);
  EXPECT_EQ(nlohmann::json::parse(answer->data),
            (nlohmann::json{{"type", "whep_answer"}, {"rid", "r1"}, {"status", 404}}));
}

TEST_F(SessionTest, DirectStopsAfterTwoMinutesWithoutContact) {
  svc.refuse_upgrades(503, 1000);
  auto config = auto_config();
  config.transport = protocol::Transport::direct;
  const auto began = clock.now();  // the last contact: none yet
  start(config);
  ASSERT_TRUE(eventually([&] { return warnings().size() == 1; }));
  commands.send(control::Command{control::Command::Start{}});
  ASSERT_TRUE(eventually([&] { return platform.transmitters.running() == 1; }));
  EXPECT_EQ(platform.transmitters.starts()[0].settings->direct_port, 8554);
  ASSERT_TRUE(waits_are({began + 1s, began + 120s})) << "the first back-off and the contact limit";
  clock.advance(119s);
  ASSERT_TRUE(eventually([&] { return warnings().size() == 2; }));
  EXPECT_EQ(warnings()[1], "Lost the server; trying again in 2 s");
  ASSERT_TRUE(waits_are({began + 120s, began + 121s})) << "the contact limit is still ahead";
  EXPECT_EQ(direct.kills(), 0);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] {
    auto w = warnings();
    return std::find(w.begin(), w.end(), "No contact with the server for 2 minutes: stopping the Direct stream.") !=
           w.end();
  }));
  EXPECT_TRUE(eventually([&] { return direct.kills() == 1 && platform.transmitters.running() == 0; }));
  quit_tx.send({});
  EXPECT_EQ(result(), SessionEnd::leave);
}

TEST_F(SessionTest, MessagesQueuedOfflineAreDroppedAtReconnect) {
  ASSERT_NO_FATAL_FAILURE(streaming_direct());
  svc.send(R"({"type":"whep_offer","rid":"r1","sdp":"v=0"})", "s1");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(direct.record->mu);
    return !direct.record->offers.empty();
  }));
  svc.act(devsvc::Action::drop(), "s1");
  ASSERT_TRUE(eventually([&] { return warnings().size() == 1; }));
  auto out = [&] {
    std::lock_guard lock(direct.record->mu);
    return direct.record->out;
  }();
  using Answer = protocol::Outgoing::WhepAnswer;
  out.send(protocol::Outgoing{Answer{"late", 201, "v=0", "sess", std::nullopt}});
  advance(1s);
  ASSERT_TRUE(online(2));
  out.send(protocol::Outgoing{Answer{"fresh", 201, "v=0", "sess", std::nullopt}});
  ASSERT_TRUE(svc.wait_for_message("whep_answer", test_support::kPatience));
  auto answers = received_of("whep_answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["rid"], "fresh");
}

}  // namespace

// Direct mode in the session loop: the readers poll, MediaMTX exits and the WHEP relay, on the fake MediaMTX.
namespace {

struct DirectSessionTest : SessionTest {
  void reply(std::optional<direct::Readers> readers) { direct.record->replies.first.send(std::move(readers)); }
  void exit(const std::string& output) { direct.record->exits.first.send(output); }
  // Advances by readers ticks until poll `n` has started: the previous poll ends on its own task, so a tick just
  // after its reply may still find it running.
  bool polled(int n) {
    return eventually([&] {
      if (direct.polls() < n) clock.advance(2s);
      std::this_thread::sleep_for(5ms);
      return direct.polls() == n;
    });
  }
};

TEST_F(DirectSessionTest, ReadersArePolledEveryTwoSecondsAndASlowPollSkipsTicks) {
  const auto connected = clock.now();
  streaming_direct();
  ASSERT_TRUE(eventually([&] { return direct.polls() == 1; }));  // the first tick is due at connect
  for (auto tick : {2s, 4s, 6s}) {
    // A poll still running: the tick is served by skipping it, and the next one is due a period later.
    ASSERT_TRUE(waits_are({connected + tick, connected + 20s})) << "the readers tick at " << tick.count() << " s";
    clock.advance(2s);
  }
  ASSERT_TRUE(waits_are({connected + 8s, connected + 20s}));
  EXPECT_EQ(direct.polls(), 1);
  reply(direct::Readers{{"r1", "r2"}, 4096, true});
  auto sent = svc.wait_for_message("readers", test_support::kPatience);
  ASSERT_TRUE(sent);
  EXPECT_EQ(nlohmann::json::parse(sent->data),
            (nlohmann::json{{"type", "readers"}, {"ids", {"r1", "r2"}}, {"bytesReceived", 4096}, {"ready", true}}));
  ASSERT_TRUE(waits_are({connected + 8s, connected + 20s})) << "the answer was sent and nothing else is due";
  EXPECT_EQ(direct.polls(), 1) << "skipped ticks are not made up";
  ASSERT_TRUE(polled(2));
  reply(std::nullopt);  // MediaMTX could not be read: silence
  ASSERT_TRUE(polled(3));
  EXPECT_EQ(received_of("readers").size(), 1u);
}

TEST_F(DirectSessionTest, NoReadersPollWithServerTransport) {
  start();
  ASSERT_TRUE(online());
  const auto connected = clock.now();
  svc.send(R"({"type":"start"})", "s1");
  ASSERT_TRUE(eventually([&] { return platform.transmitters.running() == 1; }));
  // A readers tick would be due at once and then wait a period; only the keep-alive waits.
  ASSERT_TRUE(waits_are({connected + 20s}));
  clock.advance(2s);
  ASSERT_TRUE(waits_are({connected + 20s}));
  EXPECT_EQ(direct.polls(), 0);
}

struct ExitCase {
  std::vector<int> at;  // seconds after the stream started, one exit each
  bool ends;            // the last exit stops the stream
};
struct DirectExitTest : DirectSessionTest, ::testing::WithParamInterface<ExitCase> {};

TEST_P(DirectExitTest, ExitsRestartTheStreamUntilThreeFallWithinAMinute) {
  streaming_direct();
  int elapsed = 0;
  for (std::size_t i = 0; i < GetParam().at.size(); ++i) {
    pass_in_touch(std::chrono::seconds(GetParam().at[i] - elapsed));
    elapsed = GetParam().at[i];
    auto states = received_of("state").size();
    exit("starting\nboom\n");
    ASSERT_TRUE(eventually([&] { return warnings().size() == i + 1; })) << i;
    EXPECT_EQ(warnings()[i], "The local MediaMTX stopped: boom");
    ASSERT_TRUE(eventually([&] { return received_of("state").size() > states; })) << "a state report follows";
    bool last = i + 1 == GetParam().at.size();
    if (last && GetParam().ends) break;
    ASSERT_TRUE(eventually([&] { return direct.starts == static_cast<int>(i) + 2; })) << i;
    ASSERT_TRUE(eventually([&] { return platform.transmitters.starts().size() == i + 2; })) << i;
  }
  auto state = received_of("state").back();
  if (GetParam().ends) {
    EXPECT_EQ(state["state"], "error");
    EXPECT_EQ(state["message"], "MediaMTX failed: boom");
    EXPECT_EQ(platform.transmitters.running(), 0u);
    EXPECT_EQ(direct.starts, static_cast<int>(GetParam().at.size()));
  } else {
    EXPECT_EQ(state["state"], "restarting");
    EXPECT_EQ(platform.transmitters.running(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, DirectExitTest,
                         ::testing::Values(ExitCase{{0, 10, 20}, true}, ExitCase{{0, 30, 60}, false},
                                           ExitCase{{0, 59}, false}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                           std::string name = "exits_at";
                           for (int at : info.param.at) name += "_" + std::to_string(at);
                           return name;
                         });

TEST_F(DirectSessionTest, AnExitWithoutARunningStreamOnlyWarns) {
  streaming_direct();
  platform.transmitters.emit(Status{Status::Failed{"encoder gone"}});
  ASSERT_TRUE(eventually([&] { return received_of("state").back()["state"] == "error"; }));
  const auto states = received_of("state").size();
  exit("");
  ASSERT_TRUE(eventually([&] { return warnings().size() == 1; }));
  EXPECT_EQ(warnings()[0], "The local MediaMTX stopped: no output");
  // The state report the engine sends once it has served the exit, restart or not.
  ASSERT_TRUE(eventually([&] { return received_of("state").size() > states; }));
  EXPECT_EQ(direct.starts, 1);
  EXPECT_EQ(platform.transmitters.starts().size(), 1u) << "no restart without a running stream";
}

// An exec of the platform's own, told apart from this machine's: MediaMTX is a program the platform names.
int platform_exec(const char*, char* const[], char* const[]) {
  errno = ENOEXEC;
  return -1;
}

TEST_F(DirectSessionTest, MediamtxIsRunWithThePlatformsExec) {
  platform.answer_exec(platform_exec);
  streaming_direct();
  EXPECT_EQ(direct.execs(), std::vector<util::Exec>{platform_exec});
}

TEST_F(DirectSessionTest, AnOfferIsRelayedAndItsAnswerSent) {
  streaming_direct();
  svc.send(R"({"type":"whep_offer","rid":"r7","sdp":"v=0"})", "s1");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(direct.record->mu);
    return direct.record->offers == std::vector<std::string>{"r7"};
  }));
  auto out = [&] {
    std::lock_guard lock(direct.record->mu);
    return direct.record->out;
  }();
  out.send(protocol::Outgoing{protocol::Outgoing::WhepAnswer{"r7", 201, "v=1", "5e1f", "7"}});
  auto answer = svc.wait_for_message("whep_answer", test_support::kPatience);
  ASSERT_TRUE(answer);
  EXPECT_EQ(nlohmann::json::parse(answer->data), (nlohmann::json{{"type", "whep_answer"},
                                                                 {"rid", "r7"},
                                                                 {"status", 201},
                                                                 {"sdp", "v=1"},
                                                                 {"session", "5e1f"},
                                                                 {"id", "7"}}));
}

TEST_F(DirectSessionTest, AnExitWhileOfflineRestartsTheStream) {
  streaming_direct();
  svc.refuse_upgrades(503, 1000);
  svc.act(devsvc::Action::drop(), "s1");
  ASSERT_TRUE(eventually([&] { return warnings().size() == 1; }));  // backing off
  exit("gone\n");
  ASSERT_TRUE(eventually([&] { return warnings().size() == 2; }));
  EXPECT_EQ(warnings()[1], "The local MediaMTX stopped: gone");
  EXPECT_TRUE(eventually([&] { return direct.starts == 2 && platform.transmitters.starts().size() == 2; }));
}

}  // namespace

namespace {

// The real Direct handle against the stand-in MediaMTX, started by the engine.
TEST_F(SessionTest, RealMediamtxAnswersOffersReportsReadersAndItsExitRestartsTheStream) {
  const auto program = dir / "mediamtx-run";
  {
    std::ofstream out(program);
    out << "#!/bin/sh\nexec env MEDIAMTX_STANDIN_PUBLISHED=s1:512 '"
        << standin_test::support_program("mediamtx-standin") << "' \"$@\"\n";
  }
  ::chmod(program.c_str(), 0700);
  env.mediamtx = program.string();
  env.direct_loopback = true;
  auto config = auto_config();
  config.transport = protocol::Transport::direct;
  start(config, app::direct_starter(rt.blocking()));
  ASSERT_TRUE(online());
  svc.send(R"({"type":"start"})", "s1");
  ASSERT_TRUE(eventually([&] { return platform.transmitters.running() == 1; }));
  const auto pid_file = dir / ("mediamtx-" + std::to_string(::getpid()) + ".pid");
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  EXPECT_NE(platform.transmitters.starts()[0].settings->direct_port, std::nullopt);

  svc.send(R"({"type":"whep_offer","rid":"r1","sdp":"v=0\r\n"})", "s1");
  auto answer = svc.wait_for_message("whep_answer", test_support::kPatience);
  ASSERT_TRUE(answer);
  auto a = nlohmann::json::parse(answer->data);
  EXPECT_EQ(a["rid"], "r1");
  EXPECT_EQ(a["status"], 201);
  EXPECT_TRUE(a.contains("session") && a.contains("id") && a.contains("sdp")) << a.dump();

  auto readers = svc.wait_for_message("readers", test_support::kPatience);  // the tick was due when the stream started
  ASSERT_TRUE(readers);
  auto r = nlohmann::json::parse(readers->data);
  EXPECT_EQ(r["ready"], true);
  EXPECT_EQ(r["bytesReceived"], 512);

  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return warnings().size() == 1; }));
  EXPECT_EQ(warnings()[0], "The local MediaMTX stopped: no output");
  ASSERT_TRUE(eventually([&] { return platform.transmitters.starts().size() == 2; })) << "restarted";
  quit_tx.send({});
  EXPECT_EQ(result_advancing(), SessionEnd::leave);
  EXPECT_FALSE(std::filesystem::exists(pid_file)) << "stopping the stream removed the MediaMTX files";
}

}  // namespace
