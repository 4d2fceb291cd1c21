// The small text parsers: a window id of the configuration, the media server's host and port, a pid file's and a
// configuration file name's process id, and `ps` output tested for a MediaMTX of ours. The input's first line is
// the expected configuration path, the rest the `ps` output; every parser also reads the whole input.
// For every input: a number that parses lies in range and is the decimal text it was read from (one "+" and
// leading zeros aside); host and port put back together are the value; `ps` output is taken for ours only when
// it ends in a MediaMTX program and that exact path, and the command line that the application starts MediaMTX
// with is taken for ours whenever the path can be recognised at all.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mac/capture/window_id.h"
#include "check.h"
#include "core/direct/orphans.h"
#include "mac/relocate/version.h"
#include "mac/shell/env.h"
#include "core/util/lossy_utf8.h"
#include "core/util/white_space.h"

namespace {

using fuzz::check;

// The canonical decimal text of what a u32 parser read: no "+", no leading zeros.
std::string canonical(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  size_t first = text.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(text.substr(first));
}

void u32_text(std::optional<std::uint32_t> value, std::string_view text, const char* what) {
  if (!value) return;
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  check(!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }),
        what);
  check(std::to_string(*value) == canonical(text), what);
}

void media_server(std::string_view value) {
  auto [host, port] = shell::media_server(value);
  const size_t colon = value.rfind(':');
  check(host == value.substr(0, colon), "the host is all before the last colon");
  if (port == 8322 || colon == std::string_view::npos) {
    check(colon != std::string_view::npos || port == 8322, "no colon: the default port");
    return;
  }
  std::string_view rest = value.substr(colon + 1);
  check(std::to_string(port) == canonical(rest), "a port that is not the default is the text after the colon");
}

void ownership(std::string_view command_line, std::string_view path) {
  const bool ours = direct::command_is_ours(command_line, path);
  const std::string expected = util::lossy_utf8(path);
  const std::string_view line = util::trim_white_space_end(command_line);
  if (ours) {
    check(!expected.empty() && line.ends_with(" " + expected), "ours ends with a space and the path");
    std::string_view program = line.substr(0, line.size() - expected.size() - 1);
    program = program.substr(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1);
    check(program.size() >= 8 && program.starts_with("mediamtx"), "ours is a MediaMTX program");
  }
  // How the application starts MediaMTX: its program path, then the configuration file; ps adds a line end.
  const bool recognisable = !expected.empty() && util::trim_white_space_end(expected).size() == expected.size();
  for (std::string_view program : {"/opt/homebrew/bin/mediamtx", "mediamtx", "./mediamtx_v1.9"}) {
    // ps output is read as text with invalid UTF-8 replaced, as the ownership check reads it.
    const std::string ps = util::lossy_utf8(std::string(program) + " " + std::string(path) + "\n");
    check(direct::command_is_ours(ps, path) == recognisable,
          "a MediaMTX started with the path is ours");
  }
  check(!direct::command_is_ours("/usr/bin/mediamt " + std::string(path), path), "another program is not ours");
}

}  // namespace

// A version that parses is the trimmed text's dot-separated parts, each the decimal text of its number.
void version_text(std::string_view text) {
  const auto numbers = relocate::parse_version(text);
  if (!numbers) return;
  check(util::lossy_utf8(text) == text, "a version is read only from UTF-8 text");
  std::string_view rest = util::trim_white_space(text);
  for (std::size_t i = 0; i < numbers->size(); ++i) {
    const std::size_t dot = rest.find('.');
    check((dot == std::string_view::npos) == (i + 1 == numbers->size()), "a version has one number per part");
    const std::string_view part = rest.substr(0, dot);
    u32_text((*numbers)[i], part, "a version part is a decimal u32");
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view path = newline == std::string_view::npos ? input : input.substr(0, newline);
  const std::string_view rest = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  for (std::string_view text : {input, path}) {
    u32_text(capture::video::parse_window_id(text), text, "a window id is a decimal u32");
    u32_text(direct::parse_pid(text), text, "a pid is a decimal u32");
    if (auto owner = direct::owner_of(text)) {
      check(text.starts_with("mediamtx-") && text.ends_with(".yml"), "an owner comes from a configuration file name");
      u32_text(owner, text.substr(9, text.size() - 13), "an owner is a decimal u32");
    }
    media_server(text);
    version_text(text);
  }
  ownership(rest, path);
  ownership(input, path);
  return 0;
}
