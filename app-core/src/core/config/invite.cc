/*
 * Trims, measures and then checks a pasted text byte by byte, so that an accepted invite has a
 * single lower-case spelling.
 */
#include "core/config/invite.h"

#include <cstdint>

#include "core/util/white_space.h"

namespace config {

namespace {

constexpr std::size_t kInviteLength = 26;

}  // namespace

std::optional<std::string> normalize_invite(std::string_view text) {
  std::string_view trimmed = util::trim_white_space(text);
  if (trimmed.size() != kInviteLength) return std::nullopt;
  std::string invite;
  for (char ch : trimmed) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // The digits 0, 1, 8 and 9 fail here, as do the bytes of non-ASCII characters.
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '2' && ch <= '7'))) return std::nullopt;
    invite.push_back(ch);
  }
  return invite;
}

}  // namespace config
