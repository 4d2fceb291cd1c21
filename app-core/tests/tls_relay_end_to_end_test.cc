// A real FFmpeg publishes through the relay to the development service's TLS ingest; what arrives must be the
// stream that was sent, and the meter must count what went to the server.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <future>

#include "test_support/bounded_thread.h"
#include "test_support/poll.h"
#include "test_support/temp_dir.h"
#include "process.h"
#include "service.h"
#include "core/tls_relay/meter.h"
#include "core/tls_relay/pem.h"
#include "core/tls_relay/relay.h"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

using test_support::TempDir;
using test_support::read_file;

TEST(RelayEndToEnd, FfmpegPublishesThroughThePinnedRelayToTheIngest) {
  TempDir dir;
  devsvc::IngestOptions ingest;
  ingest.output = dir.path() / "received.mkv";
  devsvc::Service service({.port = 0, .ingest = ingest});
  ASSERT_TRUE(service.next_receiver_ready(30s));

  net::io_context io;
  auto work = net::make_work_guard(io);
  test_support::BoundedThread runner([&] { io.run(); }, "the relay's io_context thread");
  // An assertion that ends the test early stops the context too, so that its thread ends; the relay handle,
  // declared below, goes before.
  struct Stop {
    net::io_context& io;
    ~Stop() { io.stop(); }
  } stop_on_exit{io};

  // The build pins the development certificate, which is what the ingest presents.
  auto meter = std::make_shared<tls_relay::RelayMeter>();
  std::optional<tls_relay::Relay> relay;
  std::string failure;
  auto start = [&]() -> net::awaitable<void> {
    auto result = co_await tls_relay::start_metered(meter, "127.0.0.1", *service.ingest_port(), tls_relay::embedded());
    if (result.ok()) relay.emplace(std::move(result).value());
    else failure = result.error().text;
  };
  auto starting = net::co_spawn(io, start(), net::use_future);
  test_support::get_within(starting, test_support::kPatience, "the relay's start");
  ASSERT_TRUE(relay) << failure;

  const std::string url = "rtsp://app:secret-token@127.0.0.1:" + std::to_string(relay->port()) + "/session-1";
  auto publisher = devsvc::Child::spawn(
      {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
       "testsrc=size=1280x720:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "2",
       "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "libopus", "-b:a", "96k", "-f",
       "rtsp", "-rtsp_transport", "tcp", url},
      {.stdin_pipe = false, .capture_stdout = false, .stderr_file = dir.path() / "publisher.log"});
  ASSERT_EQ(publisher.wait_for(30s), 0) << read_file(dir.path() / "publisher.log");

  // FFmpeg has finished and closed its connection: the relay ends with it, or never.
  auto ending = net::co_spawn(io, relay->outcome(), net::use_future);
  const auto outcome = test_support::get_within(ending, test_support::kPatience, "the relay after FFmpeg's end");
  EXPECT_TRUE(std::holds_alternative<tls_relay::Side>(outcome));

  auto record = service.wait_for_ingest(30s);
  ASSERT_TRUE(record) << read_file(ingest.output.string() + ".log");
  // Everything sent arrived and was counted.
  EXPECT_EQ(record->receiver_exit, 0);
  EXPECT_EQ(meter->sample().bytes, record->bytes_in);  // every byte FFmpeg sent reached the ingest, and was counted

  auto streams = devsvc::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                              "csv=p=0", ingest.output.string()},
                             10s)
                     .out;
  EXPECT_NE(streams.find("h264,1280,720"), std::string::npos) << streams;
  EXPECT_NE(streams.find("opus"), std::string::npos) << streams;

  relay.reset();  // the relay handle goes before the context it runs on
  work.reset();
  io.stop();
  runner.join_within(test_support::kPatience);
}

}  // namespace
