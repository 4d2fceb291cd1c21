// JSON text writer: compact (no white space outside texts) or pretty (two spaces per level, ": " after keys,
// empty containers as {} and []). Appends to a caller's string; never fails. Texts are written as given (they
// must be UTF-8), escaping only '"', '\' and characters below U+0020.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

enum class Style { compact, pretty };

/// Streams JSON tokens into `out`. The caller keeps the nesting balanced; keys only inside objects.
/// Not thread-safe; `out` must outlive the writer.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void integer(I v) {
    if constexpr (std::is_signed_v<I>) {
      signed_integer(v);
    } else {
      unsigned_integer(v);
    }
  }
  /// Shortest text that reads back as the same double, ".0" on whole values; null when not finite.
  void number(double v);
  /// Shortest text that reads back as the same float; null when not finite.
  void number_f32(float v);
  void string(std::string_view s);

  Style style() const { return style_; }

 private:
  void signed_integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();

  std::string& out_;
  Style style_;
  std::vector<std::uint32_t> counts_;  // items written so far at each open level
  bool after_key_ = false;
};

/// Writes `v` (finite) into `buf` (at least 32 bytes) in the shortest round-trip form; returns the length.
std::size_t format_f64(double v, char* buf);
std::size_t format_f32(float v, char* buf);
/// The same as text, for messages.
std::string format_f64(double v);

/// Appends `s` as a JSON string, quotes included.
void append_quoted(std::string& out, std::string_view s);

}  // namespace json
