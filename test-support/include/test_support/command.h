// A shell command's standard output, for tests that check what a program (ffprobe, ffmpeg) says about a file.
#pragma once

#include <cstdio>
#include <string>

namespace test_support {

/// Standard output of `command` run by the shell, read to its end (bounded by what the command prints); empty when
/// it cannot be started.
inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace test_support
