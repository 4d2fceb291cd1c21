// Whether a process is a MediaMTX that this application started with a given configuration file.
#pragma once

#include <string_view>

namespace direct {

/// True only when the command line, with trailing white space removed, is longer than the path, ends with a space
/// and then the path, and the last "/"-separated segment of what precedes that space is at least 8 bytes long and
/// begins with "mediamtx". `config_path` may hold invalid UTF-8; it is compared with it replaced.
bool command_is_ours(std::string_view command_line, std::string_view config_path);

}  // namespace direct
