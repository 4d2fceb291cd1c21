// The check that turns a pasted text into an invite. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace config {

/// The invite in its stored form (26 characters a–z, 2–7): `text` (UTF-8) trimmed of Unicode white space at both
/// ends, ASCII letters lower-cased. None when the result is anything else.
std::optional<std::string> normalize_invite(std::string_view text);

}  // namespace config
