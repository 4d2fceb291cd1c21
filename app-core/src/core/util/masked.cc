/*
 * Masks secrets one after another, each over the text the earlier ones left.
 */
#include "core/util/masked.h"

#include <string_view>

namespace util {

std::string masked(std::string text, const std::vector<std::string>& secrets) {
  static constexpr std::string_view kMask = "***";
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // Resumes after the mask, so a secret like "*" cannot match its own replacement forever.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
      text.replace(at, secret.size(), kMask);
  }
  return text;
}

}  // namespace util
