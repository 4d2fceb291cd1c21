/*
 * Checks a created session's identifiers against one shared character rule and joins the base URL
 * with them into links; building links does not run the check.
 */
#include "core/session/created.h"

#include <fmt/format.h>

#include <algorithm>

namespace session {

namespace {

bool identifier(std::string_view text) {
  auto allowed = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  // The empty test is needed because all_of accepts an empty range. Length counts bytes: 64
  // passes, 65 fails.
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), allowed);
}

}  // namespace

bool well_formed(const Created& created) {
  return identifier(created.id) && identifier(created.host_key) && identifier(created.publish_token);
}

Links links(std::string_view base_url, const Created& created) {
  return {fmt::format("{}/{}", base_url, created.id), fmt::format("{}/{}#{}", base_url, created.id, created.host_key)};
}

}  // namespace session
