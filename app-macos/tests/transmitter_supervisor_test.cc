// The supervisor and the handle with scripted source resolution and attempts, on a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <stdexcept>
#include <system_error>

#include "async_run.h"
#include "core/runtime/select.h"
#include "mac/transmitter/transmitter.h"
#include "core/util/lossy_utf8.h"

namespace {

namespace net = boost::asio;
using transmitter::Status;
using transmitter::policy::Ended;
using AttemptResult = util::Result<Ended>;

Status failed(std::string text) { return Status{Status::Failed{std::move(text)}}; }
const Status kRestarting{Status::Restarting{}};
const Status kStopped{Status::Stopped{}};
const capture::video::Target kCaptureTarget = capture::video::Target::display(1);

AttemptResult crash(std::string text) { return Ended{Ended::Crashed{std::move(text)}}; }

struct Supervisor : testing::Test {
  runtime::ManualClock clock;  // first: it outlives the pool's thread and the handlers the io_context destroys
  net::io_context io;
  net::thread_pool pool{1};
  std::pair<transmitter::StatusSender, transmitter::StatusReceiver> channel = runtime::unbounded<Status>();
  int attempts = 0;

  transmitter::Env env() { return {pool.get_executor(), &clock}; }

  // Attempts that give the scripted results in order, each at once.
  transmitter::Attempt scripted(std::deque<AttemptResult> results) {
    return [this, results = std::make_shared<std::deque<AttemptResult>>(std::move(results))](
               const capture::video::Target& target, transmitter::ExclusionsReceiver&,
               transmitter::StopReceiver&) -> net::awaitable<AttemptResult> {
      EXPECT_EQ(target, kCaptureTarget);
      ++attempts;
      auto next = results->front();
      if (results->size() > 1) results->pop_front();
      co_return next;
    };
  }

  static transmitter::Resolve resolves() {
    return [](const protocol::Source&) -> util::Result<capture::video::Target> { return kCaptureTarget; };
  }

  // Runs the io_context until `done`, moving the clock on by a second whenever something sleeps on it.
  template <class Done>
  void drive(Done done, bool advance = true) {
    for (int i = 0; i < 4000 && !done(); ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
      if (advance && clock.sleepers() > 0) clock.advance(std::chrono::seconds(1));
    }
    ASSERT_TRUE(done());
  }

  void stop(platform::Transmitter& t) {
    testing_support::run_until_done(io, [](platform::Transmitter& t) -> net::awaitable<bool> {
      co_await t.stop();
      co_return true;
    }(t));
  }

  std::vector<Status> received() {
    std::vector<Status> out;
    while (auto s = channel.second.try_recv()) out.push_back(std::move(*s));
    return out;
  }

  std::vector<Status> supervise(transmitter::Resolve resolve, transmitter::Attempt attempt) {
    auto [stop_tx, stop_rx] = runtime::watch(false);
    auto [ex_tx, ex_rx] = runtime::watch(std::vector<std::string>{});
    auto task = runtime::spawn(io.get_executor(),
                               transmitter::supervise(env(), protocol::Source::monitor(0), "s3cret", std::move(resolve),
                                                      std::move(attempt), std::move(ex_rx), channel.first, std::move(stop_rx)));
    drive([&] { return task.is_finished(); });
    return received();
  }
};

struct SupervisorCase {
  const char* name;
  std::deque<AttemptResult> results;
  std::vector<Status> expected;
  int attempts;
};

TEST_F(Supervisor, EndsAsTheLastAttemptSays) {
  const std::vector<SupervisorCase> cases = {
      {"stopped", {Ended{Ended::Stopped{}}}, {kStopped}, 1},
      {"source gone", {Ended{Ended::SourceGone{}}}, {failed(std::string(transmitter::policy::kSourceGone))}, 1},
      {"certificate",
       {Ended{Ended::CertificateMismatch{}}},
       {failed("VPS presented a different certificate than expected; update the app")},
       1},
      {"four crashes", {crash("a"), crash("b"), crash("c"), crash("d")},
       {kRestarting, kRestarting, kRestarting, failed("FFmpeg failed: d")}, 4},
      {"I/O errors count as crashes", {util::err("could not start FFmpeg: gone")},
       {kRestarting, kRestarting, kRestarting, failed("FFmpeg failed: could not start FFmpeg: gone")}, 4},
      {"network loss restarts", {Ended{Ended::NetworkDown{}}, Ended{Ended::NetworkDown{}}, Ended{Ended::Stopped{}}},
       {kRestarting, kRestarting, kStopped}, 3},
      {"token masked", {crash("x"), crash("x"), crash("x"), crash("rtsp://u:s3cret@h")},
       {kRestarting, kRestarting, kRestarting, failed("FFmpeg failed: rtsp://u:***@h")}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    attempts = 0;
    EXPECT_EQ(supervise(resolves(), scripted(c.results)), c.expected);
    EXPECT_EQ(attempts, c.attempts);
  }
}

// What a thread that cannot be started throws.
const std::system_error kNoThread(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");

// Attempts that throw `kNoThread`, as one would whose capture threads cannot start.
transmitter::Attempt throwing(int* attempts) {
  return [attempts](const capture::video::Target&, transmitter::ExclusionsReceiver&,
                    transmitter::StopReceiver&) -> net::awaitable<AttemptResult> {
    ++*attempts;
    throw kNoThread;
    co_return Ended{Ended::Stopped{}};
  };
}

TEST_F(Supervisor, AThrowingAttemptCountsAsACrash) {
  const std::string text = std::string("FFmpeg failed: ") + kNoThread.what();
  EXPECT_EQ(supervise(resolves(), throwing(&attempts)),
            (std::vector<Status>{kRestarting, kRestarting, kRestarting, failed(text)}));
  EXPECT_EQ(attempts, 4);
}

TEST_F(Supervisor, StopAfterAThrowingAttemptGivesOneStopped) {
  auto t = transmitter::Transmitter::start_with(io.get_executor(), env(), protocol::StreamConfig{}, resolves(),
                                                throwing(&attempts), channel.first);
  drive([&] { return clock.sleepers() > 0; }, false);  // the restart wait after the first throw
  stop(*t);
  EXPECT_EQ(received(), (std::vector<Status>{kRestarting, kStopped}));
  EXPECT_EQ(attempts, 1);
}

TEST_F(Supervisor, AnUnresolvableSourceGivesOneFailureAndNoAttempt) {
  const std::vector<transmitter::Resolve> resolvers = {
      [](const protocol::Source&) -> util::Result<capture::video::Target> { return util::err("no display 0"); },
      [](const protocol::Source&) -> util::Result<capture::video::Target> { throw std::runtime_error("boom"); },
  };
  for (const auto& resolve : resolvers) {
    EXPECT_EQ(supervise(resolve, scripted({Ended{Ended::Stopped{}}})),
              std::vector<Status>{failed(std::string(transmitter::policy::kSourceGone))});
  }
  EXPECT_EQ(attempts, 0);
}

TEST_F(Supervisor, ALongMultiByteCrashTextIsCutTo1500Characters) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "é";
  auto got = supervise(resolves(), scripted({crash(text)}));
  ASSERT_EQ(got.size(), 4u);
  const auto& message = std::get<Status::Failed>(got.back().kind).message;
  EXPECT_EQ(message.rfind("FFmpeg failed: é", 0), 0u);
  EXPECT_EQ(message.size(), 15u + (1500u - 15u) * 2u);  // characters counted, not bytes
}

TEST_F(Supervisor, StopDuringTheRestartWaitEndsAtOnce) {
  auto t = transmitter::Transmitter::start_with(io.get_executor(), env(), protocol::StreamConfig{}, resolves(),
                                                scripted({Ended{Ended::NetworkDown{}}}), channel.first);
  drive([&] { return clock.sleepers() > 0; }, false);
  stop(*t);
  EXPECT_EQ(received(), (std::vector<Status>{kRestarting, kStopped}));
  EXPECT_EQ(attempts, 1);
}

// An attempt that runs until the stop signal changes, then ends as stopped.
net::awaitable<AttemptResult> until_stopped(transmitter::StopReceiver& stop) {
  const transmitter::StopArm stopped{&stop};
  co_await runtime::select(stopped);
  co_return Ended{Ended::Stopped{}};
}

TEST_F(Supervisor, StopDuringAnAttemptGivesStoppedWithoutRestarting) {
  bool running = false;
  auto attempt = [&](const capture::video::Target&, transmitter::ExclusionsReceiver&,
                     transmitter::StopReceiver& stop) {
    running = true;
    return until_stopped(stop);
  };
  auto t = transmitter::Transmitter::start_with(io.get_executor(), env(), protocol::StreamConfig{}, resolves(),
                                                attempt, channel.first);
  drive([&] { return running; }, false);
  stop(*t);
  EXPECT_EQ(received(), std::vector<Status>{kStopped});
}

// An attempt that reports every exclusions change it sees until stopped.
net::awaitable<AttemptResult> follow(transmitter::ExclusionsReceiver& exclusions, transmitter::StopReceiver& stop,
                                     std::vector<std::vector<std::string>>* seen) {
  for (;;) {
    const transmitter::StopArm stopped{&stop};
    auto got = co_await runtime::select(runtime::changed(exclusions), stopped);
    if (got.index() == 1) co_return Ended{Ended::Stopped{}};
    seen->push_back(*exclusions.borrow());
  }
}

TEST_F(Supervisor, SetAudioFollowsExclusionsAndRefusesAMicrophoneChange) {
  std::vector<std::vector<std::string>> seen;
  protocol::StreamConfig config;
  config.exclusions = {"com.a"};
  auto attempt = [&](const capture::video::Target&, transmitter::ExclusionsReceiver& exclusions,
                     transmitter::StopReceiver& stop) { return follow(exclusions, stop, &seen); };
  auto t = transmitter::Transmitter::start_with(io.get_executor(), env(), config, resolves(), attempt, channel.first);
  EXPECT_TRUE(t->set_audio({"com.b"}, false));
  drive([&] { return seen.size() == 1; }, false);
  EXPECT_TRUE(t->set_audio({"com.b"}, false));  // the same list is still a change
  drive([&] { return seen.size() == 2; }, false);
  EXPECT_FALSE(t->set_audio({"com.c"}, true));
  stop(*t);
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"com.b"}, {"com.b"}}));
  EXPECT_EQ(received(), std::vector<Status>{kStopped});
}

}  // namespace
