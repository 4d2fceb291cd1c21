/*
 * Formats download progress as text, and settles consent to an update from the environment first,
 * then from one line of standard input read by `answer`.
 */
#include "core/update/terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fmt/format.h>
#include <iostream>

#include "core/build_settings.h"
#include "core/util/white_space.h"

namespace update {

std::string download_line(std::string_view label, std::uint8_t percent) {
  // Rounds down, so 99 fills 19 cells and the bar is full only from 100; the printed number is not
  // capped.
  const int filled = std::min<int>(percent, 100) / 5;
  std::string bar;
  for (int i = 0; i < 20; ++i) bar += i < filled ? "█" : "░";
  return fmt::format("Downloading {}…  {}  {}%", label, bar, percent);
}

bool answer(const std::optional<std::string>& line) {
  if (!line) return false;
  std::string word(util::trim_white_space(*line));
  if (word.empty()) return true;
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');  // ASCII only, whatever the locale
  return word == "y" || word == "yes";
}

bool ask_in_terminal(platform::Ui& ui, std::string_view current, std::string_view offered) {
  const std::string question = fmt::format("Version {} is available (you have {}).", offered, current);
  // Tested before the terminal check, so a run without a terminal can still accept.
  if (const char* v = std::getenv("TESSARO_UPDATE"); v && std::string_view(v) == "yes") {
    ui.step(question);
    return true;
  }
  if (::isatty(STDIN_FILENO) == 0) {
    ui.warn(fmt::format("Version {} is available (you have {}); download it at {}", offered, current,
                        build::download_page));
    return false;
  }
  ui.prompt(fmt::format("{} Update now? [Y/n]", question));
  std::string line;
  // End of input must not reach `answer` as an empty line, which would count as yes.
  if (!std::getline(std::cin, line)) return false;
  return answer(line);
}

}  // namespace update
