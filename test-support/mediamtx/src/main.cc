// A stand-in for the local media server of Direct mode, for tests: `mediamtx-standin CONFIG.yml`.
// Reads the configuration the application writes, refuses unknown keys, binds the API, RTSP, WebRTC and WebRTC
// media addresses, serves the lists, WHEP and RTSP publishing, and exits 0 on SIGTERM or SIGINT. Fault modes come
// from MEDIAMTX_STANDIN_* variables (README.md).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "config.h"
#include "servers.h"
#include "state.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using namespace standin;

// Reports on standard output and leaves through _exit, so no destructors or exit handlers run.
// Being noreturn, it lets callers go on as if the failed step had succeeded.
[[noreturn]] void fail(const std::string& text) {
  print_line(1, "ERR: " + text);
  _exit(1);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string read_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(std::string("open ") + path + ": " + lower(std::strerror(errno)));
  std::string text;
  char chunk[8192];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) fail(std::string("read ") + path + ": " + lower(std::strerror(errno)));
  return text;
}

std::string show(const Address& a) { return a.host + ":" + std::to_string(a.port); }

// An empty host means all IPv4 interfaces. Otherwise the host must be a numeric address, since
// make_address resolves no names.
net::ip::address host(const Address& a) {
  return a.host.empty() ? net::ip::address(net::ip::address_v4::any()) : net::ip::make_address(a.host);
}

// Each step runs only if the one before succeeded, so ec still holds the first failure when it is
// reported. Address reuse has to be set before bind to have an effect; it lets a restarted process
// take a port whose old connections are still in TIME_WAIT.
tcp::acceptor listen_tcp(net::io_context& io, const Address& a) {
  tcp::acceptor acc(io);
  boost::system::error_code ec;
  tcp::endpoint ep(host(a), a.port);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) fail("listen tcp " + show(a) + ": " + lower(ec.message()));
  return acc;
}

udp::socket listen_udp(net::io_context& io, const Address& a) {
  udp::socket s(io);
  boost::system::error_code ec;
  udp::endpoint ep(host(a), a.port);
  s.open(ep.protocol(), ec);
  if (!ec) s.bind(ep, ec);
  if (ec) fail("listen udp " + show(a) + ": " + lower(ec.message()));
  return s;
}

// A final newline adds no empty line, but empty lines inside the text are kept: "a\n\nb\n" prints
// "a", "" and "b". Empty text prints nothing.
void print_lines(int fd, const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    print_line(fd, text.substr(pos, end - pos));
    pos = end + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: mediamtx-standin CONFIG");
  std::string text = read_file(argv[1]);
  auto read = read_config(text);
  // The result holds either an error text or a Config, so the std::get below is reached only with
  // a Config.
  if (auto* e = std::get_if<std::string>(&read)) fail(*e);
  const Config config = std::get<Config>(std::move(read));
  const Faults faults = Faults::from_environment();
  const bool info = config.log_level == "info" || config.log_level == "debug";

  RequestLog log(faults.log_file, info);
  log.line("start pid=" + std::to_string(getpid()) + " config=" + argv[1]);

  // Comes before the immediate exit, so both modes can be combined in one run.
  if (faults.print_secrets) {
    std::string line = "WAR stand-in passwords:";
    for (const auto& u : config.users) line += " " + u.name + "=" + u.pass;
    print_line(*faults.print_secrets == "stderr" ? 2 : 1, line);
  }
  if (faults.exit_at_once) {
    print_lines(1, faults.exit_output);
    _exit(faults.exit_code);
  }

  // Signals are taken by the main thread only; every thread started below inherits the blocked mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocking also suspends the default action, which would end the process: a signal now stays
  // pending until the loop at the end takes it.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a connection the peer has closed then returns an error to that thread instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);

  // Never run: accepts, reads and writes are all synchronous. The sockets refer to it, so it has
  // to outlive them.
  net::io_context io;
  std::optional<tcp::acceptor> api, rtsp, webrtc;
  std::optional<udp::socket> media;
  // Every listener is bound before the first thread starts, so an address in use ends the process
  // before anything is served.
  if (config.api) api.emplace(listen_tcp(io, config.api_address));
  if (config.rtsp) {
    if (std::find(config.rtsp_transports.begin(), config.rtsp_transports.end(), "tcp") ==
        config.rtsp_transports.end())
      fail("the stand-in serves RTSP over TCP only");
    rtsp.emplace(listen_tcp(io, config.rtsp_address));
  }
  if (config.webrtc) {
    webrtc.emplace(listen_tcp(io, config.webrtc_address));
    // The UDP socket only occupies its port; nothing here reads from it.
    if (config.udp_address) media.emplace(listen_udp(io, *config.udp_address));
  }

  // state and ctx live on main's stack and are used by detached threads. That holds because main
  // never returns: it leaves only through _exit.
  State state(faults);
  Context ctx{config, faults, state, log};
  if (api) std::thread(serve_http, std::move(*api), HttpRole::Api, std::ref(ctx)).detach();
  if (rtsp) std::thread(serve_rtsp, std::move(*rtsp), std::ref(ctx)).detach();
  if (webrtc) std::thread(serve_http, std::move(*webrtc), HttpRole::Webrtc, std::ref(ctx)).detach();
  if (info) print_line(1, "INF stand-in ready");

  for (;;) {
    int sig;
    if (faults.exit_after_ms) {
      // Splits milliseconds into seconds and nanoseconds, as tv_nsec must stay below one second:
      // 2500 gives 2 and 500000000.
      timespec wait{*faults.exit_after_ms / 1000, (*faults.exit_after_ms % 1000) * 1000000};
      sig = sigtimedwait(&stop, nullptr, &wait);
      // EAGAIN means that the time ran out without a signal. Any other error goes round the loop
      // and waits again.
      if (sig < 0 && errno == EAGAIN) {
        print_lines(1, faults.exit_output);
        _exit(faults.exit_code);
      }
    } else {
      sig = sigwaitinfo(&stop, nullptr);
    }
    if (sig == SIGTERM || sig == SIGINT) _exit(0);
  }
}
