/*
 * Swaps the base URL's HTTP scheme for its WebSocket counterpart and appends the session path.
 */
#include "core/session/ws_url.h"

#include <fmt/format.h>

namespace session {

std::string ws_url(std::string_view base_url) {
  constexpr std::string_view https = "https://";
  constexpr std::string_view http = "http://";
  // The two tests cannot both match: after "http" one needs "s", the other ":".
  if (base_url.starts_with(https)) return fmt::format("wss://{}", base_url.substr(https.size()));
  if (base_url.starts_with(http)) return fmt::format("ws://{}", base_url.substr(http.size()));
  return std::string(base_url);
}

std::string channel_url(std::string_view base_url, std::string_view session_id) {
  return fmt::format("{}/api/ws/{}", ws_url(base_url), session_id);
}

}  // namespace session
