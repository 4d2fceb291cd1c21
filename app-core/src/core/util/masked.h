// Masking of credentials in text that is shown, logged or sent on (child process output, failure texts).
#pragma once

#include <string>
#include <vector>

namespace util {

/// The text with every occurrence of each non-empty secret, in order, replaced by "***". An empty secret masks
/// nothing (it would otherwise match everywhere).
std::string masked(std::string text, const std::vector<std::string>& secrets);

}  // namespace util
