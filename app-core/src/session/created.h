// The service's answer to session creation, the check of its identifiers and the two links built from it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace session {

/// A created session: the service's answer to a successful creation request. Passive value.
struct Created {
  std::string id;            // last segment of the channel address and of both links
  std::string hostKey;       // written after "#" in the control page link
  std::string publishToken;  // the hello's secret and the RTSP password

  bool operator==(const Created&) const = default;
};

// True when id, hostKey and publishToken are each 1 to 64 bytes of ASCII letters, digits, "-" or "_".
bool well_formed(const Created& created);

/// The viewer link ("{base}/{id}") and the control page link ("{base}/{id}#{hostKey}").
struct Links {
  std::string viewer;
  std::string control;

  bool operator==(const Links&) const = default;
};

// The base URL is used exactly as given.
Links links(std::string_view base_url, const Created& created);

}  // namespace session
