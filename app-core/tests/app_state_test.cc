// The engine's state operations on fakes: starting and stopping, statuses, configure, reports to the front end
// and the service, thumbnails, and the Discord login page check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/app/app.h"
#include "core/app/direct_mode.h"
#include "core/app/login.h"
#include "core/config/settings.h"
#include "engine_support.h"
#include "core/preview/still.h"
#include "http_test_server.h"
#include "test_support/env_guard.h"

namespace {

using namespace engine_test;
using transmitter::Status;
using Kind = fakes::Ui::Kind;
using C = control::Command;

// Members are destroyed in reverse order: the clock last, after the runtime whose threads may still read it.
struct StateTest : ::testing::Test {
  // The runtime and the fakes stand in for the surroundings the app runs in, and the tests read
  // what the fakes recorded.
  runtime::ManualClock clock;
  runtime::Runtime rt{1, 1};
  fakes::Platform platform;
  fakes::Ui ui;
  FakeDirect direct;
  std::shared_ptr<fakes::Job> job = std::make_shared<fakes::Job>();
  test_support::TempDir temp{"cindral-engine"};
  // Copied from temp, so temp has to be declared before it; members are initialised in declaration
  // order.
  std::filesystem::path dir = temp.path();
  // The receiving end of the app's event channel, filled in by the constructor. It belongs to the
  // fixture, so events can still be read after the app itself is gone.
  runtime::Receiver<control::Event> events;
  std::unique_ptr<app::App> app;

  // Builds the app as a running session would have it, but with fakes for the machine. The session
  // values come back later in assertions: "s1" as the stream path and "tok" as its password. The
  // config file lies in the temporary folder, so commands that save settings write there.
  StateTest() {
    auto env = std::make_shared<app::Env>();
    env->server = "https://svc.example";
    env->ffmpeg = "/usr/bin/ffmpeg";
    env->config_path = (dir / "config.json").string();
    env->mediamtx = "/usr/bin/mediamtx";
    auto [etx, erx] = runtime::unbounded<control::Event>();
    events = std::move(erx);
    app = std::make_unique<app::App>(session::Created{"s1", "hk", "tok"}, env, job, inventory(), auto_config(), etx,
                                     platform.new_thumbnails("/usr/bin/ffmpeg", job),
                                     app::Machine{platform, ui, clock, rt.blocking(), direct.starter()});
  }
  // Ends the app while the platform, front end, clock and runtime it was given by reference still
  // exist. A test may have reset it already, since resetting an empty pointer does nothing.
  ~StateTest() override { app.reset(); }

  template <class T>
  T run(net::awaitable<T> work) {
    // Blocks the test thread until the work is finished, so the assertions that follow see its
    // result without any waiting of their own.
    return rt.block_on(std::move(work));
  }
  // Returns the message for the service if the command produces one, and nothing otherwise.
  std::optional<protocol::Outgoing> command(C c) { return run(app->command(std::move(c))); }

  // Empties the channel without waiting. Besides reading events, tests call it to throw away
  // earlier ones, so that a later count covers a single step.
  std::vector<control::Event> take_events() {
    std::vector<control::Event> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // Brings the app to the streaming state by starting it and then handing it the Started status
  // directly. The assertion here is fatal only for this helper: if it fails, the calling test is
  // marked as failed but still runs on.
  void streaming() {
    command(C{C::Start{}});
    app->on_status(Status{Status::Started{protocol::Codec::h265}});
    ASSERT_EQ(app->stream_state, protocol::StreamState::streaming);
  }
};

TEST_F(StateTest, StartIsIgnoredWhileStreamingButRestartsAfterAFailure) {
  streaming();
  // Still one start afterwards, because a stream is already running.
  command(C{C::Start{}});
  EXPECT_EQ(platform.transmitters.starts().size(), 1u);
  app->on_status(Status{Status::Failed{"boom"}});
  EXPECT_EQ(app->stream_state, protocol::StreamState::error);
  // The failure resets the codec at once, unlike the tier on the next line.
  EXPECT_EQ(app->stream_codec, 255);
  EXPECT_EQ(app->stream_tier, 1);  // kept until the stream is stopped
  command(C{C::Start{}});
  EXPECT_EQ(platform.transmitters.starts().size(), 2u);
  // The failed transmitter is stopped as part of the second start; the first start had nothing to
  // stop. Without that stop the old one would be left behind when its replacement comes.
  EXPECT_EQ(platform.transmitters.stops(), std::vector<std::size_t>{0});
  EXPECT_EQ(app->stream_state, protocol::StreamState::restarting);
  // A new attempt also clears the old failure text, so "boom" is not shown beside a stream that is
  // restarting.
  EXPECT_FALSE(app->failure);
}

TEST_F(StateTest, StartHandsTheSessionAndEnvironmentToTheTransmitter) {
  command(C{C::Start{}});
  auto start = platform.transmitters.starts().at(0);
  // The stream is named by the session id and protected by the session token, not by the "hk"
  // value of the session.
  EXPECT_EQ(start.settings->path, "s1");
  EXPECT_EQ(start.settings->password, "tok");
  EXPECT_EQ(start.settings->ffmpeg, "/usr/bin/ffmpeg");
  // No local port with the fixture's own configuration; the direct tests below expect 8554 in this
  // place.
  EXPECT_FALSE(start.settings->direct_port);
  EXPECT_TRUE(start.settings->process_loopback);
  EXPECT_EQ(start.encoder, (protocol::Encoder{protocol::Codec::h265, "hevc_videotoolbox"}));
  EXPECT_EQ(start.config.bitrate_kbps, 8000u);
  EXPECT_EQ(app->stream_tier, 1);
}

TEST_F(StateTest, NoEncoderForTheTargetFallsBackToLibx264) {
  // The machine offers only H.265 while the audience takes only H.264, so no listed encoder fits.
  // The start must then choose the software encoder, and for the audience's codec rather than the
  // machine's.
  app->current_inventory.encoders = {{protocol::Codec::h265, "hevc_videotoolbox"}};
  app->audience_codecs = std::vector<protocol::Codec>{protocol::Codec::h264};
  command(C{C::Start{}});
  EXPECT_EQ(platform.transmitters.starts().at(0).encoder, (protocol::Encoder{protocol::Codec::h264, "libx264"}));
}

TEST_F(StateTest, DirectWithoutMediamtxFailsWithoutATransmitter) {
  // The environment is shared, so a changed copy is put in its place instead of editing the one
  // the app was built with.
  auto env = std::make_shared<app::Env>(*app->environment);
  env->mediamtx.reset();
  app->environment = env;
  app->current_config.transport = protocol::Transport::direct;
  command(C{C::Start{}});
  // The missing program is noticed before a transmitter is made, so there is nothing to stop after
  // this failure.
  EXPECT_TRUE(platform.transmitters.starts().empty());
  EXPECT_EQ(app->stream_state, protocol::StreamState::error);
  EXPECT_EQ(app->failure, "This app version can't stream directly.");
}

TEST_F(StateTest, DirectStartUsesTheLocalPortAndServerTransportStopsIt) {
  app->current_config.transport = protocol::Transport::direct;
  command(C{C::Start{}});
  EXPECT_EQ(platform.transmitters.starts().at(0).settings->direct_port, 8554);
  command(C{C::Start{}});  // ignored: already running
  // The ignored start must not launch a second local server either, as it would compete for the
  // same port.
  EXPECT_EQ(direct.starts, 1);
  // Stopped, then a configure moving from Direct to server stops the local MediaMTX.
  run(app->stop_transmitter());
  auto config = app->current_config;
  config.transport = protocol::Transport::server;
  command(C{C::Configure{config}});
  // One kill in total over the stop and the configure together, and the app no longer holds a
  // running local server.
  EXPECT_EQ(direct.kills(), 1);
  EXPECT_FALSE(app->running_direct);
}

// A settings path without a folder puts the MediaMTX files in a folder of this user's own in the system's
// temporary folder; a TMPDIR naming a folder that is not there leaves "/tmp", and the stream starts.
TEST_F(StateTest, DirectWithABareSettingsPathAndAMissingTmpdirStartsFromTmp) {
  test_support::EnvGuard vars;
  vars.set("TMPDIR", (dir / "missing").c_str());
  auto env = std::make_shared<app::Env>(*app->environment);
  // A bare file name has no parent folder to put the server's files in, which is what forces the
  // fallback.
  env->config_path = "config.json";
  app->environment = env;
  app->current_config.transport = protocol::Transport::direct;
  command(C{C::Start{}});
  // The effective user id makes the folder differ between users of one machine: user 501 gets
  // /tmp/cindral-mediamtx-501.
  const std::vector<direct::Folder> private_tmp{{"/tmp/cindral-mediamtx-" + std::to_string(::geteuid()), true}};
  EXPECT_EQ(direct.folders(), private_tmp);
  EXPECT_EQ(platform.transmitters.starts().at(0).settings->direct_port, 8554);
  EXPECT_FALSE(app->failure);
}

TEST_F(StateTest, StoppingDiscardsTheTransmittersQueuedStatuses) {
  streaming();
  // Nothing in this test reads the queue by itself, so the status is still waiting when the
  // transmitter is stopped.
  platform.transmitters.emit(Status{Status::Restarting{}});
  run(app->stop_transmitter());
  // A status left in the queue would otherwise be taken for news of the next transmitter, and here
  // would mark a fresh stream as restarting.
  EXPECT_FALSE(app->status_rx.try_recv());
  EXPECT_EQ(app->stream_state, protocol::StreamState::streaming);  // nothing else changed
  // Stopping the stream goes further than stopping the transmitter: it also sets the state and
  // resets the tier.
  run(app->stop_stream());
  EXPECT_EQ(app->stream_state, protocol::StreamState::stopped);
  EXPECT_EQ(app->stream_tier, 255);
}

TEST_F(StateTest, ConfigureChangesRestartOrApplyAudioLive) {
  struct Case {
    const char* what;
    // Edits a copy of the current configuration. The edit has to make a real difference, which is
    // why the microphone is toggled rather than set.
    std::function<void(protocol::StreamConfig&)> change;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"exclusions", [](auto& c) { c.exclusions = {"com.a"}; }, false},
      {"microphone", [](auto& c) { c.microphone = !c.microphone; }, true},
      {"fps", [](auto& c) { c.fps = 30; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives each row a fresh stream, since a start during a running one would be ignored. On the
    // first pass nothing runs yet, and the stop has to cope with that.
    run(app->stop_stream());
    streaming();
    // Starts add up over the rows, so the comparison is with the count just before the configure.
    // In the microphone row it goes from 2 to 3, in the fps row from 4 to 5.
    auto starts = platform.transmitters.starts().size();
    auto config = app->current_config;
    c.change(config);
    command(C{C::Configure{config}});
    EXPECT_EQ(platform.transmitters.starts().size(), starts + (c.restarts ? 1 : 0));
    // The new exclusions are kept even though no transmitter was restarted for them.
    EXPECT_EQ(app->current_config.exclusions, config.exclusions);
  }
}

TEST_F(StateTest, ConfigureWithAGoneSourceKeepsTheStreamAndTheNextOneClearsTheNotice) {
  streaming();
  auto old = app->current_config;
  auto gone = old;
  gone.source = protocol::Source::window("999");
  // With a stream running, the refused configure only leaves a notice: state, configuration and
  // transmitter stay as they were.
  command(C{C::Configure{gone}});
  EXPECT_EQ(app->failure, "That window or monitor is gone. Pick another source.");
  EXPECT_EQ(app->stream_state, protocol::StreamState::streaming);
  EXPECT_EQ(app->current_config, old);
  EXPECT_EQ(platform.transmitters.starts().size(), 1u);

  run(app->stop_stream());
  // The same configure with nothing running gives the error state instead, as there is no stream
  // to keep. A configure with a source that exists then clears the notice and returns to stopped.
  command(C{C::Configure{gone}});
  EXPECT_EQ(app->stream_state, protocol::StreamState::error);
  command(C{C::Configure{old}});
  EXPECT_FALSE(app->failure);
  EXPECT_EQ(app->stream_state, protocol::StreamState::stopped);
}

TEST_F(StateTest, SnapshotCarriesTwentyWarningsCutToThreeHundredCharacters) {
  std::vector<std::string> many(25, "w");
  many[0] = std::string(400, 'x');
  many[1].clear();
  // Each of these characters takes two bytes in UTF-8, so the text has 400 characters in 800
  // bytes. Cutting by bytes would leave 300 bytes, cutting by characters leaves 600.
  for (int i = 0; i < 400; ++i) many[1] += "\u00e9";
  app->on_status(Status{Status::Warnings{many}});
  auto state = app->snapshot();
  // The first 20 of the 25 are kept in order, and the long texts at the front are still there to
  // be measured.
  ASSERT_EQ(state.warnings.size(), 20u);
  EXPECT_EQ(state.warnings[0].size(), 300u);
  EXPECT_EQ(state.warnings[1].size(), 600u);  // 300 characters of two bytes
}

TEST_F(StateTest, PublishSendsOnlyWhatChanged) {
  app->publish();
  EXPECT_EQ(take_events().size(), 3u);  // inventory, state, online
  app->publish();
  EXPECT_TRUE(take_events().empty());
  // Only this value differs from what was last sent, so the inventory and the state are not
  // repeated.
  app->is_online = true;
  app->publish();
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (control::Event{{control::Event::Online{true}}}));
}

TEST_F(StateTest, StatsReachTheFrontEndAndOnlineTheService) {
  protocol::Stats stats;
  stats.encoder = "hevc_videotoolbox";
  stats.fps = 60;
  // One call does both jobs: the return value is what the service gets, while the front end's
  // event goes into the channel as a side effect.
  auto message = app->outgoing_for(Status{stats});
  EXPECT_EQ(message, protocol::Outgoing{stats});
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], control::Event{{stats}});
  // Handling the status in the usual way also gives exactly one event, not a second copy.
  app->on_status(Status{stats});
  EXPECT_EQ(take_events().size(), 1u);
  EXPECT_TRUE(ui.texts(Kind::status).empty());  // statistics never redraw the status line
}

TEST_F(StateTest, StatusLineIsRedrawnOnlyWhenItsTextChanges) {
  // The return value tells whether the line was redrawn. The first report has no earlier text to
  // match, the second finds the same text.
  EXPECT_TRUE(app->report());
  EXPECT_FALSE(app->report());
  app->on_status(Status{Status::Restarting{}});
  app->on_status(Status{Status::Restarting{}});
  // Two texts from four attempts: the first report and the first Restarting. The repeats add
  // nothing.
  EXPECT_EQ(ui.texts(Kind::status).size(), 2u);
}

TEST_F(StateTest, CommandsWithServiceMessages) {
  EXPECT_EQ(command(C{C::DiscordChannel{"g", std::nullopt}}),
            (protocol::Outgoing{protocol::Outgoing::DiscordChannel{"g", std::nullopt}}));
  // Unlinking has no message of its own; it is sent as a link with no value.
  EXPECT_EQ(command(C{C::DiscordUnlink{}}), protocol::Outgoing{protocol::Outgoing::DiscordLink{std::nullopt}});
  EXPECT_EQ(command(C{C::Announce{protocol::AnnounceMode::chat, false}}),
            (protocol::Outgoing{protocol::Outgoing::Announce{protocol::AnnounceMode::chat, false}}));
  // The announce mode is also written to the settings file, so the command has a lasting effect
  // besides its message.
  EXPECT_EQ(config::load(app->environment->config_path).announce, protocol::AnnounceMode::chat);
  // This wish concerns only the app, so the service hears nothing of it.
  EXPECT_FALSE(command(C{C::WantThumbnails{true}}));
  EXPECT_TRUE(app->want_thumbnails);
}

TEST_F(StateTest, ThumbnailsAreWantedForAnOpenHostPageWhileStopped) {
  app->hosts_open = true;
  // Three calls for three situations: stopped with a host page open, streaming, and streaming with
  // thumbnails asked for explicitly. The source is wanted in the first and last, and nothing in
  // the middle one.
  run(app->follow_thumbnails());
  streaming();
  run(app->follow_thumbnails());
  app->want_thumbnails = true;
  run(app->follow_thumbnails());
  auto wants = platform.thumbnails.wants();
  // Only a minimum, because the number of requests is not fixed here; the checks use the first and
  // the last two. It must be fatal, as the index below would wrap around on an empty list.
  ASSERT_GE(wants.size(), 3u);
  EXPECT_EQ(wants[0], protocol::Source::monitor(0));
  EXPECT_EQ(wants[wants.size() - 2], std::nullopt);
  EXPECT_EQ(wants.back(), protocol::Source::monitor(0));
}

TEST_F(StateTest, StillGoesToTheServiceOnlyWhileStoppedWithAHostPage) {
  preview::Still still{protocol::Source::monitor(0),
                       std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3})};
  app->hosts_open = true;
  platform.thumbnails.send(still);
  EXPECT_TRUE(app->forward_still());
  streaming();
  // Drops the events of the first still and of the start, so that the last event below belongs to
  // the second still.
  take_events();
  platform.thumbnails.send(still);
  // Not forwarded to the service while streaming, yet the front end still receives the picture, as
  // the last event shows.
  EXPECT_FALSE(app->forward_still());
  auto events = take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), control::Event{{still}});
}

TEST(LoginUrl, OnlyTheServicesOwnStartPage) {
  struct Case {
    const char* url;
    bool usable;
  };
  // Host names compare without regard to case, and an explicit 443 equals the default port of
  // https. The scheme, any other port and the exact path must match, so even a trailing slash is
  // refused.
  for (auto c : {Case{"https://svc.example/discord/start", true}, Case{"https://SVC.example:443/discord/start", true},
                 Case{"https://other.example/discord/start", false}, Case{"https://svc.example:8443/discord/start", false},
                 Case{"http://svc.example/discord/start", false}, Case{"https://svc.example/discord/start/", false},
                 Case{"https://svc.example/discord/startx", false}, Case{"not a url", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(app::usable_login_url("https://svc.example", c.url).has_value(), c.usable);
  }
}

}  // namespace

namespace {

struct LoginCase {
  const char* name;
  int status;
  std::string body;  // "{base}" stands for the service's base URL
  bool ok;
};

// Runs the login against a local HTTP server that plays the service. The server error row carries
// a perfectly good address, so the status alone has to cause the refusal.
TEST_F(StateTest, LoginLinkAsksTheServiceAndOpensOnlyItsOwnStartPage) {
  const LoginCase cases[] = {
      {"own page", 200, R"({"url":"{base}/discord/start"})", true},
      {"another host", 200, R"({"url":"http://localhost:1/discord/start"})", false},
      {"a longer path", 200, R"({"url":"{base}/discord/start/"})", false},
      {"url not a text", 200, R"({"url":7})", false},
      {"not JSON", 200, "<html>", false},
      {"server error", 500, R"({"url":"{base}/discord/start"})", false},
  };
  for (const auto& c : cases) {
    // The handler captures this by reference because the address is known only once the server
    // exists. It is filled in before the login sends its request.
    std::string base;
    http_test::Server server([&](const http_test::Received&) {
      std::string body = c.body;
      // The placeholder is six characters long. Rows without it are sent unchanged.
      if (auto at = body.find("{base}"); at != std::string::npos) body.replace(at, 6, base);
      return http_test::Script{c.status, {{"Content-Type", "application/json"}}, body};
    });
    base = server.url("");
    auto [etx, erx] = runtime::unbounded<control::Event>();
    // The fake platform keeps its list over all rows, so each row compares with the count before
    // its own login.
    auto opened_before = platform.opened().size();
    run(app::login_link(base, "s1", "tok", etx, std::make_shared<app::LentPlatform>(platform), rt.blocking()));

    auto requests = server.received();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].method, "POST") << c.name;
    EXPECT_EQ(requests[0].target, "/api/discord/login") << c.name;
    EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"id", "s1"}, {"key", "tok"}})) << c.name;
    // An event is due in every row, also after a refusal, so the front end is never left waiting
    // for an answer.
    auto event = erx.try_recv();
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(std::get<control::Event::DiscordLogin>(event->event).ok, c.ok) << c.name;
    auto opened = platform.opened();
    if (c.ok) {
      ASSERT_EQ(opened.size(), opened_before + 1) << c.name;
      EXPECT_EQ(opened.back(), base + "/discord/start") << c.name;
    } else {
      EXPECT_EQ(opened.size(), opened_before) << c.name;
    }
  }
}

// A quit while the login waits for the service's answer: the session ends, and from then on the shell may destroy
// the platform, so the answer that comes afterwards opens nothing; the login still reports, with ok false.
TEST_F(StateTest, ALoginAnsweredAfterTheSessionEndedOpensNothing) {
  // These are declared before the server whose handler refers to them, so they are destroyed after
  // it.
  std::mutex mu;
  std::condition_variable released;
  bool answer = false;
  std::atomic<bool> asked{false};
  std::string base;
  http_test::Server server([&](const http_test::Received&) {
    asked = true;
    std::unique_lock lock(mu);
    // The condition guards against waking too early, and the time limit keeps the server's thread
    // from hanging forever if the test gives up before answering.
    released.wait_for(lock, test_support::kPatience, [&] { return answer; });
    return http_test::Script{200, {{"Content-Type", "application/json"}}, R"({"url":")" + base + R"(/discord/start"})"};
  });
  base = server.url("");
  auto env = std::make_shared<app::Env>(*app->environment);
  env->server = base;
  app->environment = env;

  command(C{C::DiscordLogin{}});
  // Makes sure the request has reached the service before the app is destroyed; otherwise the
  // reset could come before the login had asked anything.
  ASSERT_TRUE(eventually([&] { return asked.load(); }));
  app.reset();
  {
    // Set under the same lock the handler waits with, so the change cannot slip in between its
    // check and its wait and be missed.
    std::lock_guard lock(mu);
    answer = true;
  }
  released.notify_all();

  std::optional<bool> ok;
  ASSERT_TRUE(eventually([&] {
    // Every poll empties the channel, so the result is kept outside the lambda; an event seen once
    // is not seen again.
    for (const auto& e : take_events())
      if (const auto* login = std::get_if<control::Event::DiscordLogin>(&e.event)) ok = login->ok;
    return ok.has_value();
  }));
  // The answer itself is valid and would have opened the page in a living session, so it is the
  // end of the session that turns it into a refusal.
  EXPECT_FALSE(*ok);
  EXPECT_TRUE(platform.opened().empty());
}

}  // namespace

namespace {

TEST(DirectExits, TheThirdExitWithinAMinuteIsOneTooMany) {
  const runtime::Clock::time_point t0{std::chrono::hours(1)};
  struct Case {
    std::vector<std::chrono::milliseconds> at;  // after t0, one exit each
    bool last_too_many;
  };
  const Case cases[] = {
      {{0ms, 10000ms, 20000ms}, true},
      {{0ms, 30000ms, 60000ms}, false},    // 60 whole seconds old no longer counts
      {{0ms, 30000ms, 59999ms}, true},     // 59.999 s is 59 whole seconds
      {{0ms, 1000ms}, false},
  };
  for (const auto& c : cases) {
    std::vector<runtime::Clock::time_point> exits;
    bool too_many = false;
    // The list of exits is carried from call to call, while the verdict is overwritten, so only
    // the last exit is judged. With exits at 0, 30 and 60 seconds the first has aged out by the
    // third call, leaving two.
    for (auto at : c.at) too_many = app::too_many_exits(exits, t0 + at);
    EXPECT_EQ(too_many, c.last_too_many) << c.at.back().count();
  }
}

// One line end, with or without a carriage return, is dropped before the last line is taken. Hence
// "a\nb\n" gives "b", but "a\n\n" gives an empty line, and only output that is empty altogether
// gets the substitute text.
TEST(DirectExits, LastLineOfTheOutput) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "no output"}, {"boom", "boom"}, {"a\nb", "b"}, {"a\nb\n", "b"}, {"a\nb\r\n", "b"}, {"a\n\n", ""},
  };
  for (const auto& [output, line] : cases) EXPECT_EQ(app::last_line(output), line) << output;
}

}  // namespace
