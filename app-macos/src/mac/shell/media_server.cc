/*
 * Parses the media server setting by hand, so a malformed port falls back to the default instead
 * of failing.
 */
#include "mac/shell/env.h"

namespace shell {

std::pair<std::string, std::uint16_t> media_server(std::string_view value) {
  constexpr std::uint16_t kDefault = 8322;
  size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return {std::string(value), kDefault};
  std::string host(value.substr(0, colon));
  std::string_view port = value.substr(colon + 1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return {host, kDefault};
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return {host, kDefault};
    number = number * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the number stays below 655360 and cannot wrap: "70000" ends
    // here and gives 8322.
    if (number > 65535) return {host, kDefault};
  }
  return {host, static_cast<std::uint16_t>(number)};
}

}  // namespace shell
