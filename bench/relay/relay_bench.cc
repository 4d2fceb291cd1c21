// Load generator, sink and forwarder for measuring the relay against other loopback forwarders.
//
//   relay-bench sink [--tls CERT KEY]          serves connections one after another; prints "port N"
//   relay-bench forward HOST PORT [CERT]       one relay towards HOST:PORT pinning CERT (default: built in)
//   relay-bench free-port                      a loopback port that is free right now
//   relay-bench throughput PORT MIB [PID]        MIB MiB in 16 KiB writes as fast as possible
//   relay-bench latency PORT COUNT [--tls]       COUNT round trips of one 16 KiB write and its 1-byte ack
//   relay-bench stream PORT KBITS SECONDS [PID]  a stream paced at KBITS kbit/s in 16 KiB writes
//
// With PID, the CPU time that process (the forwarder) used while the data flowed is reported too.
//
// A client's first byte chooses how often the sink answers with one byte, so the client knows when its data
// arrived: 'L' after every 16 KiB (round trips), 'T' after every MiB (bulk and streams, which like FFmpeg get
// next to nothing back).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime/runtime.h"
#include "core/tls_relay/relay.h"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 16384;
const tcp::endpoint kLoopback(net::ip::make_address_v4("127.0.0.1"), 0);

tcp::endpoint loopback(unsigned short port) { return {kLoopback.address(), port}; }

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: see the header of relay_bench.cc\n");
  std::exit(2);
}

constexpr std::size_t kBulkAck = 1024 * 1024;

template <class Stream>
void serve(Stream& stream) {
  std::vector<char> buffer(65536);
  std::size_t total = 0;
  boost::system::error_code ec;
  char mode = 0;
  net::read(stream, net::buffer(&mode, 1), ec);
  const std::size_t every = mode == 'L' ? kBlock : kBulkAck;
  for (;;) {
    const std::size_t n = stream.read_some(net::buffer(buffer), ec);
    if (ec) return;
    const std::size_t acks = (total + n) / every - total / every;
    total += n;
    if (acks > 0) {
      std::string ack(acks, 'k');
      net::write(stream, net::buffer(ack), ec);
      if (ec) return;
    }
  }
}

int sink(int argc, char** argv) {
  net::io_context io;
  tcp::acceptor acceptor(io, kLoopback);
  std::optional<ssl::context> tls;
  if (argc >= 5 && std::strcmp(argv[2], "--tls") == 0) {
    tls.emplace(ssl::context::tls_server);
    tls->use_certificate_chain_file(argv[3]);
    tls->use_private_key_file(argv[4], ssl::context::pem);
  }
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    if (!tls) {
      serve(socket);
      continue;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) serve(stream);
  }
}

int forward(int argc, char** argv) {
  if (argc < 4) usage();
  tls_relay::Der pin = tls_relay::embedded();
  if (argc >= 5) {
    std::FILE* f = std::fopen(argv[4], "rb");
    if (f == nullptr) usage();
    std::string pem(8192, '\0');
    pem.resize(std::fread(pem.data(), 1, pem.size(), f));
    std::fclose(f);
    pin = tls_relay::parse_pem(pem).value();
  }
  // The relay runs as in the product: started from inside a task, on a runtime with one worker per CPU.
  runtime::Runtime rt(std::max(2u, std::thread::hardware_concurrency()), 1);
  return rt.block_on([&]() -> net::awaitable<int> {
    auto meter = std::make_shared<tls_relay::RelayMeter>();
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    auto started = co_await tls_relay::start_metered(meter, argv[2], port, pin);
    if (!started.ok()) {
      std::fprintf(stderr, "relay: %s\n", started.error().text.c_str());
      co_return 1;
    }
    std::printf("port %u\n", started.value().port());
    std::fflush(stdout);
    const auto outcome = co_await started.value().outcome();
    const auto sample = meter->sample();
    const auto* side = std::get_if<tls_relay::Side>(&outcome);
    std::fprintf(stderr, "relay ended: %s; %llu bytes sent, %.3f s busy\n",
                 side ? (*side == tls_relay::Side::Local ? "local side closed" : "server side closed")
                      : tls_relay::describe(std::get<tls_relay::RelayError>(outcome)).c_str(),
                 static_cast<unsigned long long>(sample.bytes), static_cast<double>(sample.busy_ns) / 1e9);
    co_return side ? 0 : 1;
  }());
}

int free_port() {
  net::io_context io;
  tcp::acceptor acceptor(io, kLoopback);
  std::printf("%u\n", acceptor.local_endpoint().port());
  return 0;
}

tcp::socket connect(net::io_context& io, unsigned short port, char mode) {
  tcp::socket socket(io);
  for (int attempt = 0;; ++attempt) {
    boost::system::error_code ec;
    socket.connect(loopback(port), ec);
    if (!ec) break;
    if (attempt == 200) throw boost::system::system_error(ec);
    socket.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the forwarder may still be starting
  }
  socket.set_option(tcp::no_delay(true));
  if (mode != 0) net::write(socket, net::buffer(&mode, 1));
  return socket;
}

// CPU time of process `pid` so far, in seconds: the scheduler's exact on-CPU time summed over its threads
// (tick-sampled utime and stime misjudge a process that wakes briefly and often); 0 when unknown.
double cpu_seconds(long pid) {
  if (pid <= 0) return 0;
  std::error_code ec;
  unsigned long long ns = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long on_cpu = 0;
    if (in >> on_cpu) ns += on_cpu;
  }
  return static_cast<double>(ns) / 1e9;
}

void report_cpu(long pid, double used, double seconds) {
  if (pid <= 0) return;
  std::printf("cpu %.3f s = %.2f %% of one core\n", used, 100.0 * used / seconds);
}

// Drains the sink's acks on a thread until `expected` arrived; gives when the last one did.
std::thread drain(tcp::socket& socket, std::size_t expected, Clock::time_point& last) {
  return std::thread([&socket, expected, &last] {
    std::vector<char> buffer(4096);
    std::size_t got = 0;
    boost::system::error_code ec;
    while (got < expected && !ec) got += socket.read_some(net::buffer(buffer), ec);
    last = Clock::now();
    if (got < expected) std::fprintf(stderr, "only %zu of %zu acks arrived\n", got, expected);
  });
}

/// One run of blocks through the forwarder: seconds from the first block to the last ack, and the CPU time the
/// forwarder (process `pid`, when given) used meanwhile.
struct Sent {
  double seconds;
  double cpu;
};

// Sends `blocks` blocks through the forwarder on `port`, calling `pace(start, i)` before block i, and waits for all
// of the sink's acks.
template <class Pace>
Sent send_blocks(unsigned short port, std::size_t blocks, long pid, Pace pace) {
  net::io_context io;
  auto socket = connect(io, port, 'T');
  std::vector<char> block(kBlock, 'x');
  Clock::time_point last;
  const double cpu_before = cpu_seconds(pid);
  const auto start = Clock::now();
  auto acks = drain(socket, blocks * kBlock / kBulkAck, last);
  for (std::size_t i = 0; i < blocks; ++i) {
    pace(start, i);
    net::write(socket, net::buffer(block));
  }
  acks.join();
  return {std::chrono::duration<double>(last - start).count(), cpu_seconds(pid) - cpu_before};
}

int throughput(int argc, char** argv) {
  if (argc < 4) usage();
  const std::size_t blocks = std::strtoull(argv[3], nullptr, 10) * (1024 * 1024 / kBlock);
  const long pid = argc >= 5 ? std::atol(argv[4]) : 0;
  const auto sent = send_blocks(static_cast<unsigned short>(std::atoi(argv[2])), blocks, pid,
                                [](Clock::time_point, std::size_t) {});
  std::printf("throughput %.1f MiB/s over %.3f s\n", static_cast<double>(blocks * kBlock) / sent.seconds / 1048576.0,
              sent.seconds);
  report_cpu(pid, sent.cpu, sent.seconds);
  return 0;
}

template <class Stream>
void round_trips(Stream& stream, std::size_t count) {
  std::vector<char> block(kBlock, 'x');
  std::vector<double> micros;
  char ack = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    net::write(stream, net::buffer(block));
    net::read(stream, net::buffer(&ack, 1));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  std::printf("latency p50 %.1f us p99 %.1f us max %.1f us\n", at(0.5), at(0.99), micros.back());
}

int latency(int argc, char** argv) {
  if (argc < 4) usage();
  const std::size_t count = std::strtoull(argv[3], nullptr, 10);
  net::io_context io;
  const bool tls = argc >= 5 && std::strcmp(argv[4], "--tls") == 0;
  auto socket = connect(io, static_cast<unsigned short>(std::atoi(argv[2])), tls ? 0 : 'L');
  if (tls) {
    ssl::context context(ssl::context::tls_client);  // the baseline speaks TLS itself; no pin needed
    ssl::stream<tcp::socket> stream(std::move(socket), context);
    stream.handshake(ssl::stream_base::client);
    net::write(stream, net::buffer("L", 1));
    round_trips(stream, count);
    return 0;
  }
  round_trips(socket, count);
  return 0;
}

int stream(int argc, char** argv) {
  if (argc < 5) usage();
  const double kbits = std::atof(argv[3]);
  const double seconds = std::atof(argv[4]);
  const auto period = std::chrono::duration<double>(static_cast<double>(kBlock) * 8 / (kbits * 1000));
  const auto blocks = static_cast<std::size_t>(seconds / period.count());
  const long pid = argc >= 6 ? std::atol(argv[5]) : 0;
  const auto sent = send_blocks(static_cast<unsigned short>(std::atoi(argv[2])), blocks, pid,
                                [&](Clock::time_point start, std::size_t i) {
                                  std::this_thread::sleep_until(
                                      start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(i)));
                                });
  std::printf("stream %zu blocks over %.3f s\n", blocks, sent.seconds);
  report_cpu(pid, sent.cpu, sent.seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) usage();
  const std::string mode = argv[1];
  try {
    if (mode == "sink") return sink(argc, argv);
    if (mode == "forward") return forward(argc, argv);
    if (mode == "free-port") return free_port();
    if (mode == "throughput") return throughput(argc, argv);
    if (mode == "latency") return latency(argc, argv);
    if (mode == "stream") return stream(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay-bench %s: %s\n", mode.c_str(), e.what());
    return 1;
  }
  usage();
}
