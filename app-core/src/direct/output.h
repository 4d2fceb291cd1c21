// Texts built from MediaMTX's output: credential masking and the failure texts of a Direct start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace direct {

/// The text with every occurrence of each non-empty secret, in order, replaced by "***". An empty secret masks
/// nothing (it would otherwise match everywhere).
std::string masked(std::string text, const std::vector<std::string>& secrets);

/// "MediaMTX failed: {}" with the text, the whole cut to its first 1500 characters.
std::string failed(std::string_view text);

/// Why one start attempt failed.
struct Failure {
  enum class Kind {
    Exited,    // the process had exited when the readiness poll gave up; `text` is its masked output
    NoAnswer,  // no success status within 5 seconds while it ran; `text` is its masked output
    Other,     // an earlier step failed; `text` is the complete message
  };
  Kind kind;
  std::string text;

  /// The text for the user.
  std::string message() const;
};

}  // namespace direct
