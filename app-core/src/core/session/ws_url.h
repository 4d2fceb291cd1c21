// Addresses of the control channel, built from the service's base URL.
#pragma once

#include <string>
#include <string_view>

namespace session {

// The channel base: "https://" becomes "wss://" and "http://" becomes "ws://" (prefixes compared exactly, case
// included); any other text comes back unchanged.
std::string ws_url(std::string_view base_url);

// The channel address of one session: "{ws_url}/api/ws/{session_id}", with nothing trimmed at the seam.
std::string channel_url(std::string_view base_url, std::string_view session_id);

}  // namespace session
