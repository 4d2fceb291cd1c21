/*
 * Turns the outcome of a failed start into the user's text, with a fixed sentence when an exit or
 * a timeout left no output.
 */
#include "core/direct/output.h"

#include "core/util/lossy_utf8.h"

namespace direct {
namespace {

constexpr size_t kMaxChars = 1500;

std::string cut(const std::string& text) { return std::string(util::first_chars(text, kMaxChars)); }

}  // namespace

// The prefix counts towards the limit: its 17 characters leave 1483 for the text.
std::string failed(std::string_view text) { return cut("MediaMTX failed: " + std::string(text)); }

std::string Failure::message() const {
  switch (kind) {
    case Kind::Exited:
      return text.empty() ? "MediaMTX exited without any output." : failed(text);
    case Kind::NoAnswer:
      return text.empty() ? "MediaMTX did not answer in 5 s." : cut("MediaMTX did not answer in 5 s: " + text);
    case Kind::Other:
      break;
  }
  return text;
}

}  // namespace direct
