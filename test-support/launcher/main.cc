// Starts a program in the state a supervisor, script or launcher may leave it in, which exec carries over:
//
//   launcher [--close FD]... [--ignore SIGNAL]... [--umask MASK] -- PROGRAM [ARG]...
//
// closes each FD, sets each SIGNAL (a number) to be ignored and the umask to MASK (octal), then replaces itself
// with PROGRAM (a path), so the program runs under this process's id. Exit codes: 2 for a usage error, 127 when
// PROGRAM cannot be run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

int usage() {
  std::fputs("usage: launcher [--close FD]... [--ignore SIGNAL]... [--umask MASK] -- PROGRAM [ARG]...\n", stderr);
  return 2;
}

bool number(const char* text, int& value, int base = 10) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, base);
  if (end == text || *end != '\0' || n < 0 || n > 1024) return false;
  value = static_cast<int>(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  for (; i + 1 < argc && std::string_view(argv[i]) != "--"; i += 2) {
    const std::string_view option(argv[i]);
    int value = 0;
    if (!number(argv[i + 1], value, option == "--umask" ? 8 : 10)) return usage();
    if (option == "--close") {
      ::close(value);  // already closed is fine: closed is what is asked for
    } else if (option == "--ignore") {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      if (::sigaction(value, &ignore, nullptr) != 0) return usage();
    } else if (option == "--umask") {
      if (value > 0777) return usage();
      ::umask(static_cast<mode_t>(value));
    } else {
      return usage();
    }
  }
  if (i + 1 >= argc || std::string_view(argv[i]) != "--") return usage();
  ::execv(argv[i + 1], argv + i + 1);
  // Standard error may be among the closed descriptors: the exit code alone tells.
  return 127;
}
