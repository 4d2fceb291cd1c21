// A free JSON value owned by a record: any JSON, held so that it can be compared and written back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/json/document.h"
#include "core/json/write.h"

namespace json {

/// An owned JSON tree. Objects are maps ordered by member name in ascending byte order with one value per name
/// (of a repeated name the value read last is kept); numbers keep their parsed class. Plain value; deep copy.
struct Value {
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data;

  static Value from(Node node);
  /// Writes the value as held: arrays in order, objects in name order, integers as integers, floats as floats.
  void write(Writer& w) const;

  bool operator==(const Value&) const = default;
};

}  // namespace json
