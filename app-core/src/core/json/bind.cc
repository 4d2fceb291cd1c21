/*
 * Builds the wording of the record binder's type and length errors: what was found in the JSON,
 * and how many elements or variants were expected.
 */
#include "core/json/bind.h"

#include <fmt/format.h>

namespace json::detail {

// Scalars appear with their value, arrays and objects by kind alone, so nested contents stay out
// of the message.
std::string found(Node n) {
  switch (n.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return n.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return fmt::format("integer `{}`", n.unsigned_integer());
    case Kind::signed_integer: return fmt::format("integer `{}`", n.signed_integer());
    case Kind::floating: return fmt::format("floating point `{}`", format_f64(n.floating()));
    case Kind::string: return "string " + debug_quote(n.string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

// For "struct Chime" and 2 this gives "struct Chime with 2 elements".
std::string with_elements(std::string_view expected, std::size_t n) {
  return fmt::format("{} with {} {}", expected, n, n == 1 ? "element" : "elements");
}

std::string in_sequence(std::size_t n) { return fmt::format("{} {} in sequence", n, n == 1 ? "element" : "elements"); }

std::string variant_index(std::size_t n) { return fmt::format("variant index 0 <= i < {}", n); }

}  // namespace json::detail
