// The media ingest: TLS with the development certificate, and a real FFmpeg stream end to end.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>

#include "process.h"
#include "service.h"
#include "test_support/bounded_thread.h"
#include "test_support/temp_dir.h"
#include "tls_forwarder.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace net = boost::asio;
using tcp = net::ip::tcp;

using test_support::read_file;
using test_support::TempDir;

TEST(Ingest, ForwardsBothWaysOverVerifiedTls) {
  // An echo server in place of the receiver.
  net::io_context ioc;
  tcp::acceptor echo(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  test_support::BoundedThread echo_thread([&] {
    tcp::socket s(ioc);
    echo.accept(s);
    char buf[256];
    boost::system::error_code ec;
    for (std::size_t n; (n = s.read_some(net::buffer(buf), ec)) > 0 && !ec;) net::write(s, net::buffer(buf, n), ec);
  }, "the echo server");

  devsvc::IngestOptions ingest;
  ingest.forward_port = echo.local_endpoint().port();
  devsvc::Service svc({.port = 0, .ingest = ingest});
  {
    devtest::TlsForwarder forwarder(*svc.ingest_port(), devsvc::dev_cert());
    tcp::socket client(ioc);
    client.connect(tcp::endpoint(net::ip::address_v4::loopback(), forwarder.port()));
    const std::string hello = "OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\n\r\n";
    net::write(client, net::buffer(hello));
    std::string back(hello.size(), '\0');
    net::read(client, net::buffer(back));
    EXPECT_EQ(back, hello);
  }
  auto record = svc.wait_for_ingest(10s);
  echo_thread.join_within(std::chrono::seconds(30));  // the ingest ends its forwarded connection
  ASSERT_TRUE(record);
  EXPECT_EQ(record->request, "OPTIONS rtsp://127.0.0.1/x RTSP/1.0");
  EXPECT_EQ(record->bytes_in, 39u);
  EXPECT_EQ(record->bytes_out, 39u);
  EXPECT_EQ(record->error, "");
  EXPECT_FALSE(record->receiver_exit);
}

TEST(Ingest, RecordsAFailedHandshake) {
  devsvc::IngestOptions ingest;
  ingest.forward_port = 9;  // never reached
  devsvc::Service svc({.port = 0, .ingest = ingest});
  net::io_context ioc;
  tcp::socket plain(ioc);
  plain.connect(tcp::endpoint(net::ip::address_v4::loopback(), *svc.ingest_port()));
  net::write(plain, net::buffer(std::string("plain RTSP is not TLS\r\n\r\n")));
  auto record = svc.wait_for_ingest(10s);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->error.rfind("TLS handshake", 0), 0u) << record->error;
}

TEST(Ingest, RefusesBadOptions) {
  devsvc::IngestOptions no_cert;
  no_cert.cert = "/nonexistent/cert.pem";
  no_cert.forward_port = 9;
  EXPECT_THROW(devsvc::Service({.port = 0, .ingest = no_cert}), std::runtime_error);
  devsvc::IngestOptions no_receiver;
  EXPECT_THROW(devsvc::Service({.port = 0, .ingest = no_receiver}), std::invalid_argument);
  devsvc::IngestOptions two_receivers;
  two_receivers.forward_port = 9;
  two_receivers.output = "x.mkv";
  EXPECT_THROW(devsvc::Service({.port = 0, .ingest = two_receivers}), std::invalid_argument);
}

// Publishes a test picture and tone with FFmpeg over RTSP/TCP to 127.0.0.1:port, in real time; its exit status.
std::optional<int> publish(std::uint16_t port, const std::string& size, const std::string& seconds,
                           const fs::path& log) {
  const std::string url = "rtsp://app:token@127.0.0.1:" + std::to_string(port) + "/session";
  auto publisher = devsvc::Child::spawn(
      {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
       "testsrc=size=" + size + ":rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
       seconds, "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "libopus", "-b:a", "96k",
       "-f", "rtsp", "-rtsp_transport", "tcp", url},
      {.stdin_pipe = false, .capture_stdout = false, .stderr_file = log});
  return publisher.wait_for(30s);  // killed by the handle when it takes longer
}

std::string probe(const fs::path& file) {
  return devsvc::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                      file.string()},
                     10s)
      .out;
}

// A real FFmpeg publishes 720p30 H.264 and Opus for two seconds through TLS; the receiver's file must hold both.
TEST(IngestEndToEnd, FfmpegStreamArrivesWithH264AndOpus) {
  TempDir dir{"dev-service"};
  devsvc::IngestOptions ingest;
  ingest.output = dir.path() / "received.mkv";
  devsvc::Service svc({.port = 0, .ingest = ingest});
  devtest::TlsForwarder forwarder(*svc.ingest_port(), devsvc::dev_cert());

  auto published = publish(forwarder.port(), "1280x720", "2", dir.path() / "publisher.log");
  auto record = svc.wait_for_ingest(30s);
  ASSERT_EQ(published, 0) << read_file(dir.path() / "publisher.log");
  ASSERT_TRUE(record) << read_file(ingest.output.string() + ".log");
  // The forwarder may end its side with a reset once FFmpeg is done; what arrived is what is judged.
  EXPECT_TRUE(record->error.empty() || record->error == "publisher: Connection reset by peer") << record->error;
  EXPECT_EQ(record->request.rfind("OPTIONS rtsp://127.0.0.1:", 0), 0u) << record->request;
  EXPECT_EQ(record->request.find("token"), std::string::npos);  // FFmpeg keeps credentials out of the URL it sends
  EXPECT_EQ(record->receiver_exit, 0);
  EXPECT_GT(record->bytes_in, 50'000u);
  EXPECT_GT(record->bytes_out, 0u);  // the receiver's RTSP answers
  EXPECT_EQ(record->output, ingest.output);

  auto streams = probe(ingest.output);
  EXPECT_NE(streams.find("h264,1280,720"), std::string::npos) << streams;
  EXPECT_NE(streams.find("opus"), std::string::npos) << streams;
}

// Each publisher's receiver listens before the publisher comes, so its first request is answered at once; the
// one started ahead for a publisher that never came leaves no file.
TEST(IngestEndToEnd, EachPublisherGetsAFileOfItsOwnFromAReceiverStartedAhead) {
  TempDir dir{"dev-service"};
  devsvc::IngestOptions ingest;
  ingest.output = dir.path() / "received.mkv";
  {
    devsvc::Service svc({.port = 0, .ingest = ingest});
    devtest::TlsForwarder forwarder(*svc.ingest_port(), devsvc::dev_cert());
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(svc.next_receiver_ready(30s)) << i;
      ASSERT_EQ(publish(forwarder.port(), "320x240", "0.5", dir.path() / "publisher.log"), 0);
      ASSERT_TRUE(svc.wait_for_ingest(30s, i));
    }
    auto records = svc.ingests();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].output, dir.path() / "received.mkv");
    EXPECT_EQ(records[1].output, dir.path() / "received-2.mkv");
    for (const auto& r : records) {
      EXPECT_EQ(r.receiver_exit, 0);
      EXPECT_NE(probe(r.output).find("h264,320,240"), std::string::npos);
    }
    EXPECT_TRUE(svc.next_receiver_ready(30s));  // the third publisher's
  }
  EXPECT_FALSE(fs::exists(dir.path() / "received-3.mkv"));
}

}  // namespace
