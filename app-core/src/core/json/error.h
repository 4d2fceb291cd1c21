// Reading failures of the JSON layer: one line of text, optionally with the place where reading stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace json {

/// A place in a JSON text: 1-based line, and the count of bytes read on that line (the column of the last byte
/// the reader took), as a streaming reader reports it.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

/// A reading failure. Passive value. `position` is set only where the reading mode reports positions.
struct Error {
  std::string message;
  std::optional<Position> position;

  /// The message, followed by " at line {} column {}" when a position is known.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

// The message templates every reader uses.
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
/// The name is read from outside: its control characters appear escaped as in `debug_quote`, nothing else.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

/// The expected names in backquotes: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

/// A text between double quotes with `"`, `\`, tab, CR, LF and NUL escaped by a backslash and other
/// control characters (C0, DEL and C1) as \u{..} (lower-case hexadecimal); everything else unchanged.
std::string debug_quote(std::string_view text);

}  // namespace json
