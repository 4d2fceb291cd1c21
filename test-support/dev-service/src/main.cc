// The development service as a program. Prints one line with its addresses, then serves until standard input
// closes, its parent process ends, or SIGINT, SIGTERM or SIGHUP arrives. Tests script it through /_dev/.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "service.h"

namespace {

// Printed to standard output for --help, and to standard error after a mistake on the command
// line.
constexpr std::string_view kUsage =
    "usage: dev-service [--port N] [--ingest-port N] [--ingest-output FILE | --ingest-forward PORT]\n"
    "                   [--cert PEM] [--key PEM] [--ffmpeg PATH] [--hello answer|manual] [--ignore-stdin]\n"
    "                   [--update-package ZIP --update-version VERSION]\n"
    "Serves session creation, the control channel and (with --ingest-output or --ingest-forward) the TLS media\n"
    "ingest on 127.0.0.1, and prints \"dev-service http=URL [ingest=HOST:PORT]\" once it listens.\n";

// Accepts plain decimal digits only: from_chars takes no sign or leading space, and the end check
// refuses trailing text. "8080" gives 8080, while "80a", "70000" and empty text give nothing. "0"
// passes and, when bound, lets the system choose a port.
std::optional<std::uint16_t> port_number(std::string_view text) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Status 2 marks a bad command line, 1 a service that could not start, and 0 a normal end.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "dev-service: " << message << "\n" << kUsage;
  std::exit(2);
}

// The hello mode and ignore_stdin stay outside devsvc::Options because main applies them itself
// once the service exists.
struct Flags {
  devsvc::Options options;
  devsvc::Hello hello = devsvc::Hello::answer;
  bool ignore_stdin = false;
};

// The ingest and update settings gather in locals and move into the options only when asked for
// and complete. The certificate, key and ffmpeg flags do not ask for an ingest by themselves. A
// repeated flag keeps its last value.
Flags parse(int argc, char** argv) {
  Flags f;
  devsvc::IngestOptions ingest;
  bool want_ingest = false;
  devsvc::UpdateOptions update;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (flag == "--ignore-stdin") {
      f.ignore_stdin = true;
      continue;
    }
    // Checked before the value is read, so an unknown flag at the end is reported as unknown and
    // not as lacking a value. The last branch below relies on this list: whatever matches no other
    // branch must be --hello.
    static constexpr std::string_view kValued[] = {"--port", "--ingest-port", "--ingest-output", "--ingest-forward",
                                                   "--cert", "--key", "--ffmpeg", "--hello",
                                                   "--update-package", "--update-version"};
    if (std::find(std::begin(kValued), std::end(kValued), flag) == std::end(kValued))
      usage_error("unknown flag " + std::string(flag));
    if (i + 1 >= argc) usage_error("missing value after " + std::string(flag));
    std::string_view value = argv[++i];
    // Called only by the branches that want a port, so a file name is not checked as a number.
    auto port = [&] {
      auto p = port_number(value);
      if (!p) usage_error("not a port number: " + std::string(value));
      return *p;
    };
    if (flag == "--port") {
      f.options.port = port();
    } else if (flag == "--ingest-port") {
      ingest.port = port();
      want_ingest = true;
    } else if (flag == "--ingest-output") {
      ingest.output = std::string(value);
      want_ingest = true;
    } else if (flag == "--ingest-forward") {
      ingest.forward_port = port();
      want_ingest = true;
    } else if (flag == "--cert") {
      ingest.cert = std::string(value);
    } else if (flag == "--key") {
      ingest.key = std::string(value);
    } else if (flag == "--ffmpeg") {
      ingest.ffmpeg = std::string(value);
    } else if (flag == "--update-package") {
      update.package = std::string(value);
    } else if (flag == "--update-version") {
      update.version = std::string(value);
    } else {  // --hello
      if (value != "answer" && value != "manual") usage_error("--hello takes answer or manual");
      f.hello = value == "answer" ? devsvc::Hello::answer : devsvc::Hello::manual;
    }
  }
  // Both empty means no offer and both set means an offer; one without the other is refused.
  if (update.package.empty() != update.version.empty())
    usage_error("an update offer needs both --update-package and --update-version");
  if (!update.package.empty()) f.options.update = std::move(update);
  if (want_ingest) {
    // The two sides are equal when both targets are missing or both are given. A forward port of 0
    // counts as missing.
    if (ingest.output.empty() == (ingest.forward_port == 0))
      usage_error("the ingest needs exactly one of --ingest-output and --ingest-forward");
    f.options.ingest = std::move(ingest);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags = parse(argc, argv);

  // End with the parent; it may already have gone before the request took effect.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;

  // Every thread starts with these blocked, so only the sigwait below sees them.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, s);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Held in an optional so that it can be destroyed by hand at the end, since _exit runs no
  // destructors.
  std::optional<devsvc::Service> service;
  try {
    service.emplace(std::move(flags.options));
  } catch (const std::exception& e) {
    std::cerr << "dev-service: " << e.what() << "\n";
    return 1;
  }
  // Set before the address line goes out, so a client that waits for that line meets the chosen
  // mode.
  service->set_hello(flags.hello);

  std::string line = "dev-service http=" + service->base_url();
  if (auto p = service->ingest_port()) line += " ingest=127.0.0.1:" + std::to_string(*p);
  // The flush matters: through a pipe, the line would otherwise sit in the buffer while the
  // program runs on.
  std::cout << line << std::endl;

  if (!flags.ignore_stdin) {
    // Input is read and thrown away; only its end or an error counts. The resulting SIGTERM is
    // blocked in every thread, so it reaches the sigwait and takes the same way out as an outside
    // signal. The thread is detached because it may still be blocked in read at exit.
    std::thread([] {
      char buf[256];
      for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        ::kill(::getpid(), SIGTERM);
        return;
      }
    }).detach();
  }

  int sig = 0;
  ::sigwait(&stop, &sig);
  service.reset();  // ends receivers and connections
  // _exit skips the flush that a normal exit would do.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}
