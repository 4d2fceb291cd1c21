// The shared platform fakes behave as the engine tests rely on: what they record and what they hand back.
#include <gtest/gtest.h>

#include "fakes/job.h"
#include "fakes/platform.h"
#include "fakes/ui.h"
#include "core/runtime/runtime.h"

namespace {

namespace net = boost::asio;
using transmitter::Status;

// Members are destroyed in reverse order, so the runtime outlives the platform and the job. The
// job is a shared pointer because starts take shared ownership of it.
struct FakesTest : ::testing::Test {
  runtime::Runtime rt{1, 1};
  fakes::Platform platform;
  platform::Platform& engine_view = platform;  // the engine sees only the interface
  std::shared_ptr<fakes::Job> job = std::make_shared<fakes::Job>();
};

// Every status the channel carries until it ends.
std::vector<Status> drain(runtime::Runtime& rt, transmitter::StatusReceiver& rx) {
  // The receiver is passed as a parameter, not captured, so the coroutine does not depend on the
  // lambda object staying alive.
  auto all = [](transmitter::StatusReceiver& r) -> net::awaitable<std::vector<Status>> {
    std::vector<Status> out;
    while (auto s = co_await r.recv()) out.push_back(std::move(*s));
    co_return out;
  };
  // Returns only when the channel has ended. Callers must first stop the streams and give up their
  // own sender, or this waits forever.
  return rt.block_on(all(rx));
}

// Follows one stream from start to stop: recorded arguments, emitted statuses, both answers of
// `set_audio`, and the end of the channel.
TEST_F(FakesTest, TransmitterRecordsStartsAndCarriesEmittedStatusesUntilStopped) {
  transmitter::Settings given;
  given.path = "s1";
  auto settings = std::make_shared<const transmitter::Settings>(given);
  protocol::StreamConfig config;
  config.microphone = true;
  auto [tx, rx] = runtime::unbounded<Status>();
  // The sender is passed as a copy, so the test still has one of its own to give up on the next
  // line.
  auto stream = engine_view.start_transmitter(settings, job, config, {protocol::Codec::h265, "libx265"}, tx);
  tx = {};  // the transmitter now holds the only sender

  ASSERT_EQ(platform.transmitters.starts().size(), 1u);
  auto start = platform.transmitters.starts()[0];
  // Compares pointers: the fake must hand on the very settings object, not an equal one.
  EXPECT_EQ(start.settings, settings);
  EXPECT_EQ(start.job, job);
  EXPECT_EQ(start.config, config);
  EXPECT_EQ(start.encoder.encoder, "libx265");

  EXPECT_TRUE(platform.transmitters.emit(Status{Status::Started{protocol::Codec::h265}}));
  // The stream was started with the microphone on, so true matches and the next call, with false,
  // does not. Both are recorded with their arguments.
  EXPECT_TRUE(stream->set_audio({"com.a"}, true));   // same microphone: applied live
  EXPECT_FALSE(stream->set_audio({"com.a"}, false));  // changed microphone: needs a restart
  EXPECT_EQ(platform.transmitters.set_audio_calls(),
            (std::vector<fakes::SetAudioCall>{{0, {"com.a"}, true}, {0, {"com.a"}, false}}));

  EXPECT_EQ(platform.transmitters.running(), 1u);
  // Gives up the handle; what happened is read from the fake afterwards.
  rt.block_on(platform::stop(std::move(stream)));
  EXPECT_EQ(platform.transmitters.stops(), std::vector<std::size_t>{0});
  EXPECT_EQ(platform.transmitters.running(), 0u);
  // The stream is still in the list, but a stopped one accepts no status, so Restarting must not
  // appear in the drained result.
  EXPECT_FALSE(platform.transmitters.emit(Status{Status::Restarting{}}));
  // The stop reported Stopped last and dropped the sender, so the channel ends.
  EXPECT_EQ(drain(rt, rx), (std::vector<Status>{Status{Status::Started{protocol::Codec::h265}},
                                                Status{Status::Stopped{}}}));
}

// Both streams send into one channel, which therefore ends only after both have stopped.
TEST_F(FakesTest, TransmitterScriptOverrides) {
  platform.transmitters.answer_set_audio(false);
  platform.transmitters.report_stopped_on_stop(false);
  auto [tx, rx] = runtime::unbounded<Status>();
  auto first = engine_view.start_transmitter({}, job, {}, {}, tx);
  // The second start takes the test's last sender, so nothing needs to be cleared by hand.
  auto second = engine_view.start_transmitter({}, job, {}, {}, std::move(tx));
  EXPECT_FALSE(second->set_audio({}, false));
  // Index 0 reaches the first stream although the second is the latest. Index 7 is beyond the two
  // started, so that emit is refused.
  EXPECT_TRUE(platform.transmitters.emit(0, Status{Status::Failed{"x"}}));
  EXPECT_FALSE(platform.transmitters.emit(7, Status{Status::Stopped{}}));
  rt.block_on(platform::stop(std::move(first)));
  rt.block_on(platform::stop(std::move(second)));
  // With the Stopped reports turned off, the one status emitted by hand is all that arrives.
  EXPECT_EQ(drain(rt, rx), (std::vector<Status>{Status{Status::Failed{"x"}}}));
}

TEST_F(FakesTest, PlatformRecordsAndAnswersAsScripted) {
  // Without a script the executable itself comes back; once `answer_target` is set, its path is
  // returned whatever the argument. Both questions are logged.
  EXPECT_EQ(engine_view.update_target("/a/exe"), "/a/exe");
  platform.answer_target("/A.app");
  EXPECT_EQ(engine_view.update_target("/A.app/Contents/MacOS/exe"), "/A.app");
  EXPECT_EQ(platform.targets_asked(), (std::vector<std::filesystem::path>{"/a/exe", "/A.app/Contents/MacOS/exe"}));

  platform.answer_apply({ApplyFailure::NotRestarted{"open exited with 1"}});
  auto failure = engine_view.apply_update("/A.app", "/A.app.1.new");
  // The scripted kind replaces the default NotApplied, and its text passes through unchanged.
  EXPECT_TRUE(std::holds_alternative<ApplyFailure::NotRestarted>(failure.kind));
  EXPECT_EQ(failure.text(), "open exited with 1");
  EXPECT_EQ(platform.applied().at(0).second, "/A.app.1.new");

  engine_view.open_url("https://x/discord/start");
  EXPECT_TRUE(engine_view.copy_text("link"));
  platform.answer_copy(false);
  // A copy that fails is still recorded, so "again" appears in the log below.
  EXPECT_FALSE(engine_view.copy_text("again"));
  EXPECT_EQ(platform.opened(), std::vector<std::string>{"https://x/discord/start"});
  EXPECT_EQ(platform.copied(), (std::vector<std::string>{"link", "again"}));

  protocol::Inventory given;
  given.encoders = {{protocol::Codec::h264, "libx264"}};
  EXPECT_EQ(rt.block_on(engine_view.refresh_inventory(given)), given);
  protocol::Inventory fresh = given;
  // Makes the scripted inventory differ from the given one, so the two refreshes can be told
  // apart.
  fresh.windows = {{"7", "Notes", "Notes"}};
  platform.answer_inventory(fresh);
  EXPECT_EQ(rt.block_on(engine_view.refresh_inventory(given)), fresh);
  // Both entries are the inventory passed in, even though the second call returned another.
  EXPECT_EQ(platform.refreshed(), (std::vector<protocol::Inventory>{given, given}));
}

TEST_F(FakesTest, ThumbnailsStartEmptyCarryStillsAndRecordWants) {
  EXPECT_FALSE(platform.thumbnails.send(std::nullopt));  // no holder yet
  auto created = engine_view.new_thumbnails("/bin/ffmpeg", job);
  EXPECT_FALSE(*created.stills.borrow());
  // The initial empty value does not count as a change; only a sent still does.
  EXPECT_FALSE(created.stills.has_changed());

  rt.block_on(created.holder->want(protocol::Source::window("42")));
  // Wanting nothing is a request too and gets its own entry.
  rt.block_on(created.holder->want(std::nullopt));
  EXPECT_EQ(platform.thumbnails.wants(),
            (std::vector<std::optional<protocol::Source>>{protocol::Source::window("42"), std::nullopt}));
  EXPECT_EQ(platform.thumbnails.created(), std::vector<std::string>{"/bin/ffmpeg"});

  preview::Still still{protocol::Source::monitor(0),
                       std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3})};
  ASSERT_TRUE(platform.thumbnails.send(still));
  ASSERT_TRUE(created.stills.has_changed());
  // Reads the still and marks it as seen.
  EXPECT_EQ(*created.stills.borrow_and_update(), still);
}

// Tries the three refusals first, then the one request that matches both pid and path.
TEST_F(FakesTest, JobKillsOnlyOurMediamtxForThatConfiguration) {
  job->add(10, "/cfg/mediamtx-1.yml");
  job->add(11);  // some other program
  const platform::Job& view = *job;
  view.kill_if_ours(10, "/cfg/mediamtx-2.yml");
  // Both paths are empty and so equal, yet the process must survive: an empty path means it is not
  // ours.
  view.kill_if_ours(11, "");
  // The path is right for pid 10, but pid 12 was never added.
  view.kill_if_ours(12, "/cfg/mediamtx-1.yml");
  EXPECT_TRUE(view.alive(10));
  view.kill_if_ours(10, "/cfg/mediamtx-1.yml");
  EXPECT_FALSE(view.alive(10));
  EXPECT_TRUE(view.alive(11));
  EXPECT_EQ(job->killed(), std::vector<std::uint32_t>{10});
  // Three refused requests and one that killed.
  EXPECT_EQ(job->kill_requests().size(), 4u);
}

TEST_F(FakesTest, UiRecordsCallsAndRendersStatusStably) {
  fakes::Ui ui;
  platform::Ui& view = ui;
  view.step("Checking");
  view.warn("Lost the server; trying again in 1 s");
  view.download("0.6.0", 40);
  // No is the default answer. The same question after the script gives yes, and both are recorded.
  EXPECT_FALSE(view.ask_update("0.5.0", "0.6.0"));
  ui.answer_update(true);
  EXPECT_TRUE(view.ask_update("0.5.0", "0.6.0"));

  protocol::StreamConfig config;
  config.resolution = 1080;
  config.fps = 60;
  config.bitrate_kbps = 8000;
  auto text = view.status_text(platform::Ui::kFailed, platform::Ui::kNoCodec, config, std::string("boom"));
  // Equal arguments must render equally, since tests find a status by comparing its text. The next
  // line checks that another state without a failure renders differently.
  EXPECT_EQ(text, view.status_text(platform::Ui::kFailed, platform::Ui::kNoCodec, config, std::string("boom")));
  EXPECT_NE(text, view.status_text(platform::Ui::kStopped, platform::Ui::kNoCodec, config, std::nullopt));
  view.status(platform::Ui::kFailed, platform::Ui::kNoCodec, config, std::string("boom"));

  EXPECT_EQ(ui.texts(fakes::Ui::Kind::warn), std::vector<std::string>{"Lost the server; trying again in 1 s"});
  EXPECT_EQ(ui.texts(fakes::Ui::Kind::status), std::vector<std::string>{text});
  EXPECT_EQ(ui.calls().front(), (fakes::Ui::Call{fakes::Ui::Kind::step, "Checking"}));
  EXPECT_EQ(ui.texts(fakes::Ui::Kind::download), std::vector<std::string>{"0.6.0 40"});
  // One step, one warning, one download, two questions and one status. Calling `status_text`
  // directly records nothing.
  EXPECT_EQ(ui.calls().size(), 6u);
}

}  // namespace
