// The update flow's terminal pieces: the download progress line and the update question asked in a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/ui.h"

namespace update {

/// "Downloading {label}…  {bar}  {percent}%": a bar of 20 cells, min(percent, 100) / 5 of them full. Pure.
std::string download_line(std::string_view label, std::uint8_t percent);

/// The reading of an answer: none or anything but "", "y" or "yes" (trimmed, any case) means no.
bool answer(const std::optional<std::string>& line);

/// Asks whether to install `offered` over `current` in a terminal: yes at once when TESSARO_UPDATE is "yes", no
/// (with a warning naming the download page) when standard input is not a terminal, else the answer to a prompt
/// read from standard input. Blocks: call it on the blocking pool.
bool ask_in_terminal(platform::Ui& ui, std::string_view current, std::string_view offered);

}  // namespace update
