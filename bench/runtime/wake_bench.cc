// What one thread wake-up costs on this machine, in CPU time of the woken thread: a thread that sleeps until a
// deadline 1,000 times a second, and a thread woken by a 1400-byte message on a local socket 1,000 times a
// second (an RTP packet's size). The product's threads wake this way for every audio block, frame and packet, so
// these two figures bound what its cost per frame can come down to.
// Run: wake-bench [--count=2000]
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double thread_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

double timer_wake_us(int count) {
  const auto start = Clock::now();
  const double before = thread_cpu_us();
  for (int n = 1; n <= count; ++n) std::this_thread::sleep_until(start + std::chrono::milliseconds(n));
  return (thread_cpu_us() - before) / count;
}

double socket_wake_us(int count) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  constexpr long kMessage = 1400;
  double per_wake = -1;
  std::thread reader([&] {
    char buffer[4096];
    long got = 0;
    const double before = thread_cpu_us();
    while (got < kMessage * count) {
      const ssize_t n = ::recv(sv[0], buffer, sizeof buffer, 0);
      if (n <= 0) return;
      got += n;
    }
    per_wake = (thread_cpu_us() - before) / count;
  });
  char message[kMessage];
  std::memset(message, 'x', sizeof message);
  const auto start = Clock::now();
  for (int n = 1; n <= count; ++n) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(n));
    if (::send(sv[1], message, sizeof message, MSG_NOSIGNAL) != kMessage) break;
  }
  ::shutdown(sv[1], SHUT_WR);
  reader.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return per_wake;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 2000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--count=", 8) == 0 && std::atoi(argv[i] + 8) > 0) {
      count = std::atoi(argv[i] + 8);
    } else {
      std::fprintf(stderr, "usage: %s [--count=2000]\n", argv[0]);
      return 2;
    }
  }
  std::printf("figure-info: CPU of one timer wake-up (sleep until a deadline): %.1f us\n", timer_wake_us(count));
  std::printf("figure-info: CPU of one socket wake-up (block in recv, one 1400-byte message): %.1f us\n",
              socket_wake_us(count));
  return 0;
}
