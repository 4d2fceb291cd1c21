// The failure texts of a Direct start, built from MediaMTX's output (masked with `util::masked`).
#pragma once

#include <string>
#include <string_view>

namespace direct {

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
