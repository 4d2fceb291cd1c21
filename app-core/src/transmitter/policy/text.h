// Small text helpers of the policy.
#pragma once

#include <string_view>

namespace transmitter::policy {

/// The text without ASCII white space (space, tab, line feed, carriage return, vertical tab, form feed) at
/// either end.
constexpr std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace transmitter::policy
