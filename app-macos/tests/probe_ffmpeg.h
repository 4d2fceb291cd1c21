// A scripted stand-in FFmpeg for encoder probes: it answers at once, whatever the machine's speed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testing_support {

/// Writes a shell script at `path` that appends the encoder it was asked for (the value after "-c:v") and "\n"
/// to `log`, then exits 1 for the encoders named in `failing` (separated by spaces) and 0 for the others.
inline std::filesystem::path write_probe_ffmpeg(const std::filesystem::path& path, const std::filesystem::path& log,
                                                const std::string& failing) {
  std::ofstream(path) << "#!/bin/sh\n"
                      << "while [ $# -gt 0 ]; do [ \"$1\" = -c:v ] && enc=\"$2\"; shift; done\n"
                      << "echo \"$enc\" >> '" << log.string() << "'\n"
                      << "case \" " << failing << " \" in *\" $enc \"*) exit 1;; esac\nexit 0\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace testing_support
