/*
 * Recognises a MediaMTX process from its command line alone, matching from the end backwards: the
 * configuration path, one space, then the program's file name.
 */
#include "core/direct/ownership.h"

#include <string>

#include "core/util/lossy_utf8.h"
#include "core/util/white_space.h"

namespace direct {

bool command_is_ours(std::string_view command_line, std::string_view config_path) {
  const std::string_view line = util::trim_white_space_end(command_line);
  const std::string path = util::lossy_utf8(config_path);
  if (line.size() <= path.size() || !line.ends_with(path)) return false;
  // Cannot wrap, as the line is longer than the path: "mediamtx /tmp/a.yml" gives 19 - 10 - 1 = 8.
  const size_t space = line.size() - path.size() - 1;
  if (line[space] != ' ') return false;
  std::string_view program = line.substr(0, space);
  size_t slash = program.rfind('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  return program.size() >= 8 && program.starts_with("mediamtx");
}

}  // namespace direct
