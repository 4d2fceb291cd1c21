// The whole stream in real time: the scripted machine's display and its playing apps, captured, paced and mixed
// into the system FFmpeg, published through the pinned TLS relay to the development service's ingest (or straight
// to the stand-in MediaMTX), and judged by what arrived.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "service.h"
#include "standin/machine.h"
#include "standin_fixture.h"
#include "test_support/tone_machine.h"
#include "core/tls_relay/pem.h"
#include "core/transmitter/policy/ended.h"
#include "transmitter_e2e_support.h"
#include "test_support/poll.h"
#include "mac/util/sigpipe.h"
#include "test_support/build_paths.h"

namespace {

using namespace std::chrono_literals;
using namespace transmitter_e2e;

// Every wait below ends as soon as the stream gets there; the limit only stops a hang.
constexpr auto kStreamLimit = test_support::kEndToEndPatience;

namespace machine = standin::machine;

constexpr double kKeptTone = 440;
constexpr double kExcludedTone = 1000;
constexpr std::uint32_t kBitrate = 1500;


// The bytes the local media server has taken on the session's path so far, from its paths list (0 while it lists
// none).
std::uint64_t bytes_received(const standin_test::Standin& mediamtx) {
  standin_test::Call call;
  call.url = mediamtx.api("v3/paths/list");
  call.basic = standin_test::local_user();
  const auto list = nlohmann::json::parse(standin_test::http(call).body, nullptr, false);
  if (!list.is_object() || !list.contains("items") || !list["items"].is_array()) return 0;
  for (const auto& item : list["items"]) {
    if (item.is_object() && item.value("name", "") == "session-1") return item.value("bytesReceived", std::uint64_t{0});
  }
  return 0;
}

tls_relay::Der dev_certificate() {
  auto der = tls_relay::parse_pem(test_support::read_file(CINDRAL_SOURCE_DIR "/test-support/certs/dev-cert.pem"));
  EXPECT_TRUE(der.ok());
  return der.ok() ? std::move(der).value() : tls_relay::Der{};
}

struct TransmitterEndToEnd : testing::Test {
  standin_test::TempDir dir;
  transmitter::Settings settings;
  protocol::StreamConfig config;
  protocol::Encoder encoder{protocol::Codec::h264, "libx264"};

  void SetUp() override {
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    util::ignore_sigpipe();
    machine::load(test_support::two_tone_machine(kKeptTone, kExcludedTone));  // the chat app is excluded
    settings.ffmpeg = "ffmpeg";
    settings.media_host = "127.0.0.1";
    settings.path = "session-1";
    settings.password = "tok3n-secret";
    settings.certificate = dev_certificate();
    config.source = protocol::Source::monitor(0);
    config.resolution = 720;
    config.fps = 30;
    config.bitrate_kbps = kBitrate;
    config.exclusions = {test_support::kChatApp};
  }
  void TearDown() override { machine::load(machine::default_scenario()); }

  devsvc::IngestOptions ingest(const std::string& file, std::uint16_t port = 0) const {
    devsvc::IngestOptions o;
    o.port = port;
    o.output = dir.path() / file;
    return o;
  }
};

bool started(const std::vector<Stamped>& log) { return std::any_of(log.begin(), log.end(), is<Status::Started>); }

// Seconds of media FFmpeg has put out since the stream started, by its own account: each statistics window's speed
// (media time over wall time in that window) times the window's length, summed. A window without a speed (a stall)
// counts nothing, so the sum does not overstate. The latest speed times the whole time would: after a stall on a
// loaded machine the encoder catches up faster than real time (14 s counted of 9 s streamed was seen).
double media_seconds(const std::vector<Stamped>& log) {
  const auto start = std::find_if(log.begin(), log.end(), is<Status::Started>);
  if (start == log.end()) return 0;
  double seconds = 0;
  auto window_start = start->at;  // the first window opens at the snapshot that sent Started
  for (auto it = start; it != log.end(); ++it) {
    if (!is<Status::Stats>(*it)) continue;
    const auto& stats = std::get<Status::Stats>(it->status.kind);
    if (stats.speed) seconds += *stats.speed * std::chrono::duration<double>(it->at - window_start).count();
    window_start = it->at;
  }
  return seconds;
}

// What the ingest saw of each publisher, with times in milliseconds from the service's start and the receiver's
// log: told when a stream restarted where it should not have.
std::string ingest_story(const devsvc::Service& service) {
  const auto ms = [&](devsvc::Clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - service.started()).count());
  };
  const auto maybe = [&](const std::optional<devsvc::Clock::time_point>& t) { return t ? ms(*t) : "never"; };
  std::string out;
  for (const auto& r : service.ingests()) {
    out += "ingest " + std::to_string(r.connection) + ": accepted " + ms(r.started) + ", handshake " +
           maybe(r.handshake_done) + ", receiver joined " + maybe(r.receiver_joined) + ", ended " + ms(r.ended) +
           "; bytes in " + std::to_string(r.bytes_in) + ", out " + std::to_string(r.bytes_out) + "; request \"" +
           r.request + "\"; receiver exit " + (r.receiver_exit ? std::to_string(*r.receiver_exit) : "none") +
           "; error \"" + r.error + "\"\n";
    if (!r.output.empty()) out += test_support::read_file(r.output.string() + ".log");
  }
  return out;
}

TEST_F(TransmitterEndToEnd, StreamsThePickedDisplayAndKeptSoundThroughThePinnedRelay) {
  auto service = std::make_unique<devsvc::Service>(devsvc::Options{.port = 0, .ingest = ingest("received.mkv")});
  settings.media_port = *service->ingest_port();
  ASSERT_TRUE(service->next_receiver_ready(kStreamLimit));
  Stream stream;
  stream.start(settings, config, encoder);
  ASSERT_TRUE(stream.run_until(started, kStreamLimit));
  // At least 5 s, and until FFmpeg has put out the 3.5 s of sound checked below: a loaded machine encodes slower
  // than real time.
  stream.run_for(5s);
  ASSERT_TRUE(stream.run_until([](const auto& log) { return media_seconds(log) >= 3.5; }, kStreamLimit))
      << "media out: " << media_seconds(stream.log()) << " s";
  stream.stop();
  const auto& log = stream.log();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(is<Status::Warnings>(log.front()));
  EXPECT_TRUE(is<Status::Stopped>(log.back()));
  EXPECT_EQ(stream.count<Status::Started>(), 1u);
  EXPECT_EQ(stream.count<Status::Restarting>(), 0u) << ingest_story(*service);

  // Statistics come at most every 2 s, carry the relay's upload rate and name the encoder.
  std::vector<Stamped> stats;
  std::copy_if(log.begin(), log.end(), std::back_inserter(stats), is<Status::Stats>);
  ASSERT_GE(stats.size(), 1u);
  std::uint64_t counted_at_least = 0;  // bytes the rates stand for, each over the shortest window (2 s)
  for (std::size_t i = 0; i < stats.size(); ++i) {
    const auto& s = std::get<Status::Stats>(stats[i].status.kind);
    EXPECT_EQ(s.encoder, "libx264");
    // A loaded machine encodes fewer frames than asked for; the bounds only catch rates that are plainly wrong.
    EXPECT_GT(s.fps, 0);
    ASSERT_TRUE(s.sent_kbps.has_value());
    // Video at the configured rate plus 128 kbit/s of audio for each second of media the encoder put out in the
    // window (its speed); a starved encoder also undershoots on this simple picture (a third of the rate was
    // seen). A window without a speed (a stall) has no bound below.
    if (s.speed) {
      EXPECT_GT(*s.sent_kbps, *s.speed * kBitrate / 10) << "stats " << i << ", speed " << *s.speed;
    }
    counted_at_least += std::uint64_t{*s.sent_kbps} * 1000 / 8 * 2;
    if (i > 0) {
      EXPECT_GE(stats[i].at - stats[i - 1].at, 1900ms);
    }
  }

  auto record = service->wait_for_ingest(kStreamLimit);
  ASSERT_TRUE(record);
  EXPECT_GT(record->bytes_in, 0u);
  // The windows follow each other, so the rates cannot stand for more bytes than reached the ingest. One window
  // may burst past the configured rate when a starved encoder catches up; a rate in the wrong unit (bytes for
  // bits, or a window counted too short) does not fit.
  EXPECT_LE(counted_at_least, record->bytes_in + record->bytes_in / 20) << "received " << record->bytes_in;
  service.reset();  // the receiver has written its file
  const fs::path received = dir.path() / "received.mkv";
  const std::string streams = output_of("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                                        received.string() + "'");
  EXPECT_NE(streams.find("h264,1280,720"), std::string::npos) << streams;
  EXPECT_NE(streams.find("opus"), std::string::npos) << streams;

  // The kept app's tone is there; the excluded one's is not (the first half second is left out: start-up).
  auto samples = decoded_audio(received);
  ASSERT_GT(samples.size(), 48000u * 2);
  samples.erase(samples.begin(), samples.begin() + 24000);
  const double kept = tone_power(samples, kKeptTone, 48000);
  const double excluded = tone_power(samples, kExcludedTone, 48000);
  EXPECT_GT(kept, 1e-5);
  EXPECT_LT(excluded, kept / 1000) << "kept " << kept << " excluded " << excluded;
}

TEST_F(TransmitterEndToEnd, ALostIngestRestartsWithTheNetworkDelaysUntilItReturns) {
  runtime::ManualClock clock;
  auto service = std::make_unique<devsvc::Service>(devsvc::Options{.port = 0, .ingest = ingest("first.mkv")});
  const std::uint16_t port = *service->ingest_port();
  settings.media_port = port;
  ASSERT_TRUE(service->next_receiver_ready(kStreamLimit));
  Stream stream(clock);
  stream.start(settings, config, encoder);
  ASSERT_TRUE(stream.run_until(started, kStreamLimit));
  stream.run_for(1s);

  // The receiver dies mid-stream: the service side closes, which is a network loss. (The receiver started ahead
  // for the next publisher writes "first-2.mkv".)
  const auto receivers = children_mentioning((dir.path() / "first.mkv").string());
  ASSERT_EQ(receivers.size(), 1u);
  ::kill(receivers.front(), SIGKILL);
  auto restarts = [](std::size_t n) {
    return [n](const std::vector<Stamped>& log) {
      return std::size_t(std::count_if(log.begin(), log.end(), is<Status::Restarting>)) >= n;
    };
  };
  ASSERT_TRUE(stream.run_until(restarts(1), kStreamLimit));
  service.reset();  // and the ingest is gone while the stream waits to restart

  // The clock moves only during the restart waits, so each wait's length can be read off it.
  auto waiting = [&] {
    const auto& log = stream.log();
    if (!log.empty() && is<Status::Restarting>(log.back()) && clock.sleepers() > 0) clock.advance(100ms);
  };
  ASSERT_TRUE(stream.run_until(restarts(3), kStreamLimit, waiting));
  service = std::make_unique<devsvc::Service>(devsvc::Options{.port = 0, .ingest = ingest("second.mkv", port)});
  ASSERT_TRUE(service->next_receiver_ready(kStreamLimit));
  const auto count_started = [](const std::vector<Stamped>& log) {
    return std::count_if(log.begin(), log.end(), is<Status::Started>) == 2;
  };
  ASSERT_TRUE(stream.run_until(count_started, kStreamLimit, waiting));
  stream.run_for(1s);
  stream.stop();

  // Each wait: from its Restarting to the next attempt's first warnings.
  std::vector<runtime::Clock::duration> waits;
  const auto& log = stream.log();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (!is<Status::Restarting>(log[i])) continue;
    auto next = std::find_if(log.begin() + i, log.end(), is<Status::Warnings>);
    ASSERT_NE(next, log.end());
    waits.push_back(next->clock_at - log[i].clock_at);
  }
  EXPECT_EQ(waits, (std::vector<runtime::Clock::duration>{1s, 2s, 4s})) << ingest_story(*service);
  EXPECT_TRUE(is<Status::Stopped>(log.back()));
  EXPECT_EQ(std::count_if(log.begin(), log.end(), is<Status::Failed>), 0);
  auto record = service->wait_for_ingest(kStreamLimit);
  ASSERT_TRUE(record);
  EXPECT_GT(record->bytes_in, 0u);
}

TEST_F(TransmitterEndToEnd, AnIngestWithAnotherCertificateFailsAfterOneAttempt) {
  const auto key = dir.path() / "other-key.pem";
  const auto cert = dir.path() / "other-cert.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                         "/CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" +
                         cert.string() + "' 2>/dev/null")
                            .c_str()),
            0);
  auto options = ingest("never.mkv");
  options.cert = cert;
  options.key = key;
  devsvc::Service service({.port = 0, .ingest = options});
  settings.media_port = *service.ingest_port();
  Stream stream;
  stream.start(settings, config, encoder);
  ASSERT_TRUE(stream.run_until([](const auto& log) { return !log.empty() && (is<Status::Failed>(log.back()) ||
                                                                              is<Status::Stopped>(log.back())); },
                               kStreamLimit));
  const auto& log = stream.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(is<Status::Warnings>(log.front()));
  EXPECT_EQ(log.back().status, (Status{Status::Failed{"VPS presented a different certificate than expected; update the app"}}));
  EXPECT_FALSE(fs::exists(dir.path() / "never.mkv"));
}

TEST_F(TransmitterEndToEnd, DirectModePublishesToTheLocalMediaServer) {
  standin_test::Standin mediamtx;
  ASSERT_TRUE(mediamtx.ready()) << mediamtx.out() << mediamtx.err();
  settings.direct_port = mediamtx.ports().rtsp;
  settings.password = standin_test::Standin::kToken;
  Stream stream;
  stream.start(settings, config, encoder);
  ASSERT_TRUE(stream.run_until(started, kStreamLimit)) << mediamtx.log();
  stream.run_for(2500ms);
  // ...and on until the server has taken 100 kB: how long the encoder needs for that depends on how busy the
  // machine is. The list is read a few times a second.
  auto next_look = RealClock::now();
  const auto took_enough = [&](const auto&) {
    if (RealClock::now() < next_look) return false;
    next_look = RealClock::now() + 200ms;
    return bytes_received(mediamtx) > 100'000u;
  };
  ASSERT_TRUE(stream.run_until(took_enough, kStreamLimit)) << mediamtx.log();
  stream.stop();
  EXPECT_TRUE(is<Status::Stopped>(stream.log().back()));
  EXPECT_EQ(stream.count<Status::Restarting>(), 0u);
  for (const auto& s : stream.log()) {
    if (const auto* stats = std::get_if<Status::Stats>(&s.status.kind)) {
      EXPECT_FALSE(stats->sent_kbps);  // no relay
    }
  }

  // The publish was accepted with the app's credentials and its bytes were counted when it left.
  const auto closed_publisher = [&] { return mediamtx.log().find("rtsp closed path=session-1 bytes=") != std::string::npos; };
  test_support::poll_until(closed_publisher, kStreamLimit, 25ms);
  const std::string log = mediamtx.log();
  EXPECT_NE(log.find("rtsp RECORD"), std::string::npos) << log;
  EXPECT_NE(log.find("user=app status=200"), std::string::npos) << log;
  const auto at = log.find("rtsp closed path=session-1 bytes=");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_GT(std::stoull(log.substr(at + std::strlen("rtsp closed path=session-1 bytes="))), 100'000u) << log;
  EXPECT_EQ(mediamtx.stop(), 0);
}

}  // namespace
