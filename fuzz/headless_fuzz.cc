// The headless line reader end to end: bytes read from a descriptor in blocks of 8 KiB, split into lines, queued
// for prompts or read as commands, and the reports of dropped lines. The first two input bytes choose where the
// first 8 KiB boundary falls in the rest (a blank line in front shifts it there), so that lines are cut by the
// reader's buffer at every place. For every input:
// - queue mode hands out exactly the input's lines ("\n" and a "\r" before it removed, a last line without a
//   line end kept), except those that are not UTF-8, each reported once;
// - command mode sends exactly the commands of the lines that parse, in order, ignores blank lines silently and
//   reports each other line once, with at most its first 80 characters quoted, no control character, and the
//   reader's error with a place inside the line;
// - every command writes back to a command line that reads back to the same command.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "core/headless/line.h"
#include "core/headless/stdin.h"
#include "core/json/bind.h"
#include "core/util/lossy_utf8.h"
#include "core/util/white_space.h"

namespace {

using fuzz::check;
using control::Command;

constexpr size_t kBlock = 8192;
constexpr std::string_view kNotUtf8 = "ignored stdin line: stream did not contain valid UTF-8";

// The lines of `bytes` as the reader delivers them, valid or not.
std::vector<std::string_view> lines_of(std::string_view bytes) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (size_t end; (end = bytes.find('\n', from)) != std::string_view::npos; from = end + 1)
    out.push_back(bytes.substr(from, end - from));
  if (from < bytes.size()) out.push_back(bytes.substr(from));
  for (auto& line : out)
    if (line.ends_with('\r')) line.remove_suffix(1);
  return out;
}

bool valid_utf8(std::string_view bytes) { return util::lossy_utf8(bytes) == bytes; }

// A descriptor reading `bytes` from the start; regular-file reads fill the reader's whole buffer each time.
int file_of(std::string_view bytes) {
  int fd = memfd_create("headless-fuzz", MFD_CLOEXEC);
  check(fd >= 0, "memfd_create");
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    check(n > 0, "write to the memory file");
    done += static_cast<size_t>(n);
  }
  check(::lseek(fd, 0, SEEK_SET) == 0, "rewind the memory file");
  return fd;
}

headless::Line line_of(const Command& command) {
  return std::visit(
      [](const auto& c) -> headless::Line {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Command::Configure>) return {headless::Line::Configure{c.config}};
        if constexpr (std::is_same_v<C, Command::Start>) return {headless::Line::Start{}};
        if constexpr (std::is_same_v<C, Command::Stop>) return {headless::Line::Stop{}};
        if constexpr (std::is_same_v<C, Command::RefreshInventory>) return {headless::Line::RefreshInventory{}};
        if constexpr (std::is_same_v<C, Command::Announce>) return {headless::Line::Announce{c.mode, c.remembered}};
        if constexpr (std::is_same_v<C, Command::DiscordChannel>)
          return {headless::Line::DiscordChannel{c.guild, c.channel}};
        check(false, "a command line gives only the six kinds");
        return {};
      },
      command.command);
}

// A control character (C0, DEL or C1) written as it is.
bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// A report of a line that did not parse: `ignored stdin line "{first 80}": {error}`, where the error ends in a
// place inside the line.
void check_report(std::string_view report, std::string_view line, const std::string& error) {
  constexpr std::string_view kPrefix = "ignored stdin line \"";
  check(report.starts_with(kPrefix), "a report names the dropped line");
  check(report.ends_with("\": " + error), "a report ends with the reader's error");
  check(!has_control(report), "a report holds no control character");
  const size_t from = kPrefix.size() - 1;
  const std::string_view quoted = report.substr(from, report.size() - from - error.size() - 2);
  // Each of the 80 characters takes at most 6 bytes, as an escape like \u{7f} or as UTF-8.
  check(quoted.size() <= 2 + 80 * 6, "a report quotes at most 80 characters");
  std::string_view trimmed = util::trim_white_space(line);
  if (util::first_chars(trimmed, 80).size() == trimmed.size() && !has_control(trimmed) &&
      trimmed.find_first_of("\"\\") == std::string_view::npos)
    check(quoted == "\"" + std::string(trimmed) + "\"", "a short plain line is quoted whole");

  auto at = error.rfind(" at line ");
  check(at != std::string::npos, "a reader error carries its place");
  unsigned long place_line = 0, column = 0;
  check(std::sscanf(error.c_str() + at, " at line %lu column %lu", &place_line, &column) == 2, "a place reads");
  check(place_line == 1, "a line has one line");
  check(column >= 1 && column <= line.size(), "the error's column lies inside the line");
}

void queue_mode(std::string_view bytes, const std::vector<std::string_view>& lines) {
  std::vector<std::string> reports;
  headless::Stdin in([&](std::string_view r) { reports.emplace_back(r); });
  int fd = file_of(bytes);
  in.reading(fd);
  ::close(fd);
  size_t invalid = 0;
  for (auto line : lines) {
    if (!valid_utf8(line)) {
      ++invalid;
      continue;
    }
    auto got = in.next_line();
    check(got && *got == line, "queue mode hands out each line as it was");
  }
  check(!in.next_line(), "queue mode hands out nothing more after the end");
  check(reports.size() == invalid, "each line that is not UTF-8 is reported once");
  for (const auto& r : reports) check(r == kNotUtf8, "the report of a line that is not UTF-8");
}

void command_mode(std::string_view bytes, const std::vector<std::string_view>& lines) {
  std::vector<std::string> reports;
  headless::Stdin in([&](std::string_view r) { reports.emplace_back(r); });
  auto rx = in.commands();
  int fd = file_of(bytes);
  in.reading(fd);
  ::close(fd);
  size_t report = 0;
  for (auto line : lines) {
    if (!valid_utf8(line)) {
      check(report < reports.size() && reports[report++] == kNotUtf8, "a line that is not UTF-8 is reported");
      continue;
    }
    std::string_view trimmed = util::trim_white_space(line);
    if (trimmed.empty()) continue;
    auto parsed = headless::parse(trimmed);
    if (!parsed) {
      check(report < reports.size(), "a line that does not parse is reported");
      check_report(reports[report++], line, parsed.error());
      continue;
    }
    auto got = rx.try_recv();
    check(got && *got == *parsed, "command mode sends each command in order");
    auto again = headless::parse(json::to_string(line_of(*got)));
    check(again.ok() && *again == *got, "a command written as a line and read back");
  }
  check(!rx.try_recv(), "command mode sends nothing else");
  check(report == reports.size(), "nothing else is reported");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const size_t cut = (data[0] | size_t(data[1]) << 8) % kBlock;
  std::string bytes;
  if (cut != 0) bytes = std::string(kBlock - cut - 1, ' ') + "\n";  // the input's byte `cut` starts the 2nd block
  bytes.append(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto lines = lines_of(bytes);
  queue_mode(bytes, lines);
  command_mode(bytes, lines);
  return 0;
}
