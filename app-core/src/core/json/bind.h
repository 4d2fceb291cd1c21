// The record binder: one declarative description per record, from which reading and writing follow.
//
// How to declare a record
// -----------------------
// Write the record as a plain struct (default member initialisers are the defaults) and, in the record's own
// namespace, a constexpr `json_shape` overload taking `json::Tag<Record>`; the binder finds it by argument-
// dependent lookup:
//
//   struct Chime {
//     bool on = true;
//     float volume = 0.5f;
//     bool operator==(const Chime&) const = default;
//   };
//   constexpr auto json_shape(json::Tag<Chime>) {
//     return json::record<Chime>("struct Chime", json::ArrayForm::prefix,
//                                json::field("on", &Chime::on).or_default(),
//                                json::field("volume", &Chime::volume).or_default());
//   }
//
//   auto chime = json::read_text<Chime>(R"({"on":false})");         // one-pass reading (files)
//   auto same = json::read<Chime>(doc.root().element(0), json::Mode::tree);  // from a parsed message
//   std::string text = json::to_string(*chime, json::Style::pretty);
//
// Fields, in declaration order (the order written and the order of the array form):
//   json::field(key, &R::m)     required, or for std::optional members optional (missing or null: absent)
//     .or_default()             missing: keep the default member initialiser's value
//     .write_if_present()       optional members: left out when absent (otherwise written as null)
//     .write_if_true()          flags: written only when true
//     .write_if_not_default()   written only when it differs from the default-constructed record's value
//   json::flatten(&R::m)        a nested record whose members stand in this object (members this record does
//                               not know are offered to it once the object is closed)
// The first argument of json::record is the "expected" text of errors ("struct X", or "struct variant U::V"
// for the alternatives of a union). Array forms: prefix (up to the field count; missing trailing fields take
// their defaults where they have one), exact (exactly the field count), none.
//
// Enumerations:  json::enumeration<E>({"a", "b"}) (closed: other names fail) or
//                json::enumeration_with_catch_all<E>({"a", "b", "other"}) (the last value takes every other text);
//                the enumerators must be 0, 1, ... in the order of the names.
// Tagged unions: a struct holding a std::variant member, each alternative a declared record (an empty record for
//                a tag without fields):
//                json::tagged<U>("internally tagged enum U", "type", &U::kind, {"a", "b"}) or
//                json::tagged_with_catch_all<U>(..., {"a", "b", "other"}) (the last alternative takes every
//                other tag). Written as {"type":"a", ...the alternative's fields}.
// Types bound without declaration: bool, integers (by width), double and float (finite after narrowing),
// std::string, std::vector<T>, std::optional<T>, json::Value (a free JSON value).
//
// Reading modes and positions
// ---------------------------
// Mode::tree reads a value of an already-parsed message: no position in errors, a union tag may also be its
// variant index, an array form with extra values gives "invalid length {n}, expected {N} elements in sequence".
// Mode::text reads a whole document in one pass (the settings file): union tags are texts only, extra array values
// are refused as "trailing characters", enumerations take the strict one-pass object form, and every error gets
// " at line {} column {}" where a streaming reader would have stopped:
//   - a bad value (wrong kind, out of range, unknown name): at the value's last character (for an array or object,
//     its closing bracket; for an enumeration object form's name, the name's closing quote);
//   - a repeated key: at that key's closing quote;
//   - a missing field: at the object's closing brace;
//   - an array form of the wrong length: at the closing bracket; extra values: at the first extra value;
//   - malformed JSON: where the lexer stopped. The whole text is parsed before any record rule applies, so
//     malformed JSON anywhere in it is reported before a record error earlier in the text.
// The fields of a union alternative are always read with tree rules (they are buffered behind the tag); in
// one-pass reading their errors are placed where a streaming reader stops after buffering the union's value: at
// its closing brace or bracket (of the outermost union when they nest). read_message reads a top-level tagged message: tag errors as in one-pass
// reading (positioned, texts only), the alternative's fields in tree mode without positions.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/document.h"
#include "core/json/error.h"
#include "core/json/value.h"
#include "core/json/write.h"
#include "core/util/result.h"

namespace json {

template <class T>
struct Tag {};

enum class Mode { text, tree };

enum class Need : std::uint8_t { required, defaulted, optional };
enum class Emit : std::uint8_t { always, if_present, if_true, if_not_default, flattened };
enum class ArrayForm : std::uint8_t { prefix, exact, none };

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

/// One member of a record: its key, where it lives, how it is read and how it is written.
template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;

  std::string_view key;
  M R::*member;
  Need need;
  Emit emit;

  constexpr Field or_default() const { return with(Need::defaulted, emit); }
  constexpr Field write_if_present() const {
    static_assert(is_optional_v<M>, "write_if_present needs a std::optional member");
    return with(need, Emit::if_present);
  }
  constexpr Field write_if_true() const {
    static_assert(std::is_same_v<M, bool>, "write_if_true needs a bool member");
    return with(need, Emit::if_true);
  }
  constexpr Field write_if_not_default() const { return with(need, Emit::if_not_default); }

 private:
  constexpr Field with(Need n, Emit e) const { return Field{key, member, n, e}; }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{key, member, is_optional_v<M> ? Need::optional : Need::required, Emit::always};
}

template <class R, class M>
constexpr Field<R, M> flatten(M R::*member) {
  return Field<R, M>{{}, member, Need::defaulted, Emit::flattened};
}

template <class R, class... F>
struct RecordShape {
  std::string_view expected;
  ArrayForm array;
  std::tuple<F...> fields;
};

template <class R, class... F>
constexpr RecordShape<R, F...> record(std::string_view expected, ArrayForm array, F... fields) {
  static_assert(sizeof...(F) <= 64, "at most 64 fields");
  static_assert((std::is_same_v<typename F::record_type, R> && ...), "fields of another record");
  return {expected, array, std::tuple<F...>{fields...}};
}

template <class E, std::size_t N>
struct EnumShape {
  std::array<std::string_view, N> names;
  bool catch_all;
};

template <class E, std::size_t N>
constexpr EnumShape<E, N> enumeration(const std::string_view (&names)[N]) {
  return {std::to_array(names), false};
}
template <class E, std::size_t N>
constexpr EnumShape<E, N> enumeration_with_catch_all(const std::string_view (&names)[N]) {
  return {std::to_array(names), true};
}

template <class U, class V, std::size_t N>
struct UnionShape {
  std::string_view expected;
  std::string_view tag;
  V U::*member;
  std::array<std::string_view, N> names;
  bool catch_all;
};

template <class U, class V, std::size_t N>
constexpr UnionShape<U, V, N> tagged(std::string_view expected, std::string_view tag, V U::*member,
                                     const std::string_view (&names)[N]) {
  static_assert(std::variant_size_v<V> == N, "one tag per alternative");
  return {expected, tag, member, std::to_array(names), false};
}
template <class U, class V, std::size_t N>
constexpr UnionShape<U, V, N> tagged_with_catch_all(std::string_view expected, std::string_view tag,
                                                    V U::*member, const std::string_view (&names)[N]) {
  static_assert(std::variant_size_v<V> == N, "one tag per alternative");
  return {expected, tag, member, std::to_array(names), true};
}

template <class T>
concept Shaped = requires { json_shape(Tag<T>{}); };

template <Shaped T>
inline constexpr auto shape_of = json_shape(Tag<T>{});

namespace detail {

template <class S>
inline constexpr int shape_kind = 0;  // 1 record, 2 enumeration, 3 union
template <class R, class... F>
inline constexpr int shape_kind<RecordShape<R, F...>> = 1;
template <class E, std::size_t N>
inline constexpr int shape_kind<EnumShape<E, N>> = 2;
template <class U, class V, std::size_t N>
inline constexpr int shape_kind<UnionShape<U, V, N>> = 3;

template <class T>
inline constexpr int kind_of = shape_kind<std::remove_cvref_t<decltype(shape_of<T>)>>;

/// State of one read: where errors go and which rules apply.
struct Reader {
  static constexpr std::uint32_t kNowhere = std::numeric_limits<std::uint32_t>::max();

  const Document* doc;
  Error* error;
  bool tree_rules;      // already-parsed value (see the header comment)
  bool positions;       // errors carry the position
  bool body_positions;  // positions inside union alternatives
  // Inside a union alternative: where a streaming reader stopped, the end of the outermost buffered union value.
  // Errors there are placed at it, not at the value they concern.
  std::uint32_t stopped_at = kNowhere;

  bool fail(std::string message, std::uint32_t offset) const {
    if (stopped_at != kNowhere) offset = stopped_at;
    *error = Error{std::move(message), positions ? std::optional<Position>(doc->position(offset)) : std::nullopt};
    return false;
  }
  /// The reader for the fields of a union alternative buffered up to `end`.
  Reader body(std::uint32_t end) const {
    return Reader{doc, error, true, body_positions, body_positions, stopped_at != kNowhere ? stopped_at : end};
  }
};

/// What was found, for "invalid type" and "invalid value" errors.
std::string found(Node n);
std::string with_elements(std::string_view expected, std::size_t n);  // "{expected} with {n} element(s)"
std::string in_sequence(std::size_t n);                               // "{n} element(s) in sequence"
std::string variant_index(std::size_t n);                             // "variant index 0 <= i < {n}"

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

/// Members of an object, optionally without one of them (the tag of a union).
struct ObjectMembers {
  Node object;
  std::uint32_t skip = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t size() const { return object.size() - (skip < object.size() ? 1 : 0); }
  Member operator[](std::uint32_t i) const { return object.member(i < skip ? i : i + 1); }
};

/// Members set aside for a flattened record.
struct AsideMembers {
  const std::vector<Member>& members;
  std::uint32_t size() const { return static_cast<std::uint32_t>(members.size()); }
  Member operator[](std::uint32_t i) const { return members[i]; }
};

}  // namespace detail

/// How a type is read and written. Specialised below for the built-in types and for shaped types.
template <class T, class = void>
struct Bind;

template <>
struct Bind<bool> {
  static bool read(const detail::Reader& r, Node n, bool& out) {
    if (n.kind() != Kind::boolean) return r.fail(invalid_type(detail::found(n), "a boolean"), n.end());
    out = n.boolean();
    return true;
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class I>
struct Bind<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static bool read(const detail::Reader& r, Node n, I& out) {
    constexpr auto name = detail::integer_name<I>();
    if (n.kind() == Kind::unsigned_integer) {
      std::uint64_t v = n.unsigned_integer();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(v);
        return true;
      }
      return r.fail(invalid_value(detail::found(n), name), n.end());
    }
    if (n.kind() == Kind::signed_integer) {
      std::int64_t v = n.signed_integer();
      if constexpr (std::is_signed_v<I>) {
        if (v >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(v);
          return true;
        }
      }
      return r.fail(invalid_value(detail::found(n), name), n.end());
    }
    return r.fail(invalid_type(detail::found(n), name), n.end());
  }
  static void write(Writer& w, I v) { w.integer(v); }
};

template <class F>
struct Bind<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static bool read(const detail::Reader& r, Node n, F& out) {
    constexpr std::string_view name = sizeof(F) == 4 ? "f32" : "f64";
    switch (n.kind()) {
      case Kind::unsigned_integer: out = static_cast<F>(n.unsigned_integer()); break;
      case Kind::signed_integer: out = static_cast<F>(n.signed_integer()); break;
      case Kind::floating: out = static_cast<F>(n.floating()); break;
      default: return r.fail(invalid_type(detail::found(n), name), n.end());
    }
    // A number beyond the type's range narrows to infinity, which the writer can only put down as null: the
    // record would not read back.
    if (!std::isfinite(out)) return r.fail(invalid_value(detail::found(n), name), n.end());
    return true;
  }
  static void write(Writer& w, F v) {
    if constexpr (sizeof(F) == 4) {
      w.number_f32(v);
    } else {
      w.number(static_cast<double>(v));
    }
  }
};

template <>
struct Bind<std::string> {
  static bool read(const detail::Reader& r, Node n, std::string& out) {
    if (n.kind() != Kind::string) return r.fail(invalid_type(detail::found(n), "a string"), n.end());
    out.assign(n.string());
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Bind<Value> {
  static bool read(const detail::Reader&, Node n, Value& out) {
    out = Value::from(n);
    return true;
  }
  static void write(Writer& w, const Value& v) { v.write(w); }
};

template <class T>
struct Bind<std::vector<T>> {
  static bool read(const detail::Reader& r, Node n, std::vector<T>& out) {
    if (n.kind() != Kind::array) return r.fail(invalid_type(detail::found(n), "a sequence"), n.end());
    out.clear();
    out.resize(n.size());
    for (std::uint32_t i = 0; i < n.size(); ++i) {
      if (!Bind<T>::read(r, n.element(i), out[i])) return false;
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) Bind<T>::write(w, item);
    w.end_array();
  }
};

template <class T>
struct Bind<std::optional<T>> {
  static bool read(const detail::Reader& r, Node n, std::optional<T>& out) {
    if (n.is_null()) {
      out.reset();
      return true;
    }
    return Bind<T>::read(r, n, out.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Bind<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

namespace detail {

template <class T>
const T& default_record() {
  static const T value{};
  return value;
}

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<decltype(shape_of<T>.fields)>;

template <class T, std::size_t I>
constexpr const auto& field_at = std::get<I>(shape_of<T>.fields);

template <class T, std::size_t I>
using member_t = typename std::remove_cvref_t<decltype(field_at<T, I>)>::member_type;

enum class Match { none, ok, failed };

// Reads member `m` into field I when the key is I's.
template <class T, std::size_t I>
bool match_field(const Reader& r, const Member& m, std::uint64_t& seen, T& out, Match& result) {
  constexpr const auto& f = field_at<T, I>;
  if constexpr (f.emit == Emit::flattened) {
    return false;
  } else {
    if (m.key() != f.key) return false;
    if (seen & (std::uint64_t{1} << I)) {
      result = Match::failed;
      r.fail(duplicate_field(f.key), m.key_end());
      return true;
    }
    seen |= std::uint64_t{1} << I;
    result = Bind<member_t<T, I>>::read(r, m.value(), out.*(f.member)) ? Match::ok : Match::failed;
    return true;
  }
}

template <class T>
constexpr bool has_flattened() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return ((field_at<T, I>.emit == Emit::flattened) || ...);
  }(std::make_index_sequence<field_count<T>>{});
}

template <class T, class Members>
bool read_members(const Reader& r, const Members& members, std::uint32_t close, T& out);

// At the closing brace, in declaration order: flattened records read from the set-aside members, then the
// first required field not seen.
template <class T, std::size_t I>
bool finish_field(const Reader& r, std::uint64_t seen, const std::vector<Member>& aside, std::uint32_t close,
                  T& out) {
  constexpr const auto& f = field_at<T, I>;
  if constexpr (f.emit == Emit::flattened) {
    return read_members(r, AsideMembers{aside}, close, out.*(f.member));
  } else if constexpr (f.need == Need::required) {
    if (!(seen & (std::uint64_t{1} << I))) return r.fail(missing_field(f.key), close);
  }
  return true;
}

template <class T, class Members>
bool read_members(const Reader& r, const Members& members, std::uint32_t close, T& out) {
  constexpr std::size_t n_fields = field_count<T>;
  constexpr bool flattens = has_flattened<T>();
  std::uint64_t seen = 0;
  std::vector<Member> aside;
  const std::uint32_t n = members.size();
  for (std::uint32_t i = 0; i < n; ++i) {
    Member m = members[i];
    Match result = Match::none;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(match_field<T, I>(r, m, seen, out, result) || ...);
    }(std::make_index_sequence<n_fields>{});
    if (result == Match::failed) return false;
    if constexpr (flattens) {
      if (result == Match::none) aside.push_back(m);
    }
  }
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (finish_field<T, I>(r, seen, aside, close, out) && ...);
  }(std::make_index_sequence<n_fields>{});
}

template <class T, std::size_t I>
bool read_element(const Reader& r, Node array, std::uint32_t first, T& out) {
  constexpr const auto& f = field_at<T, I>;
  static_assert(f.emit != Emit::flattened, "a record with a flattened member has no array form");
  constexpr std::size_t n_fields = field_count<T>;
  std::uint32_t present = array.size() - first;
  if (I < present) return Bind<member_t<T, I>>::read(r, array.element(first + I), out.*(f.member));
  if constexpr (f.need == Need::defaulted) return true;
  return r.fail(invalid_length(I, with_elements(shape_of<T>.expected, n_fields)), array.end());
}

template <class T>
bool read_element_values(const Reader& r, Node array, std::uint32_t first, T& out);

// The array form: field values in declaration order, starting at element `first`.
template <class T>
bool read_elements(const Reader& r, Node array, std::uint32_t first, T& out) {
  constexpr const auto& shape = shape_of<T>;
  if constexpr (shape.array == ArrayForm::none) {
    return r.fail(invalid_type("sequence", shape.expected), array.end());
  } else {
    return read_element_values(r, array, first, out);
  }
}

template <class T>
bool read_element_values(const Reader& r, Node array, std::uint32_t first, T& out) {
  constexpr const auto& shape = shape_of<T>;
  constexpr std::size_t n_fields = field_count<T>;
  std::uint32_t present = array.size() - first;
  if (shape.array == ArrayForm::exact && present != n_fields) {
    return r.fail(invalid_length(present, with_elements(shape.expected, n_fields)), array.end());
  }
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (read_element<T, I>(r, array, first, out) && ...);
  }(std::make_index_sequence<n_fields>{});
  if (!ok) return false;
  if (present > n_fields) {
    if (r.tree_rules) return r.fail(invalid_length(present, in_sequence(n_fields)), array.end());
    return r.fail("trailing characters", array.element(first + n_fields).start());
  }
  return true;
}

template <class T>
void write_fields_of(Writer& w, const T& v);

template <class T, std::size_t I>
void write_field(Writer& w, const T& v) {
  constexpr const auto& f = field_at<T, I>;
  using M = member_t<T, I>;
  const M& value = v.*(f.member);
  if constexpr (f.emit == Emit::flattened) {
    write_fields_of(w, value);
  } else if constexpr (f.emit == Emit::if_present) {
    if (value) {
      w.key(f.key);
      Bind<typename M::value_type>::write(w, *value);
    }
  } else if constexpr (f.emit == Emit::if_true) {
    if (value) {
      w.key(f.key);
      w.boolean(true);
    }
  } else {
    if constexpr (f.emit == Emit::if_not_default) {
      if (value == default_record<T>().*(f.member)) return;
    }
    w.key(f.key);
    Bind<M>::write(w, value);
  }
}

template <class T>
void write_fields_of(Writer& w, const T& v) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (write_field<T, I>(w, v), ...); }(
      std::make_index_sequence<field_count<T>>{});
}

template <class T>
bool read_record(const Reader& r, Node n, T& out) {
  constexpr const auto& shape = shape_of<T>;
  if (n.kind() == Kind::object) return read_members(r, ObjectMembers{n}, n.end(), out);
  if (n.kind() == Kind::array && shape.array != ArrayForm::none) return read_elements(r, n, 0, out);
  return r.fail(invalid_type(found(n), shape.expected), n.end());
}

template <class E>
bool read_enum(const Reader& r, Node n, E& out) {
  constexpr const auto& shape = shape_of<E>;
  auto lookup = [&](std::string_view name, std::uint32_t at) {
    for (std::size_t i = 0; i < shape.names.size(); ++i) {
      if (shape.names[i] == name) {
        out = static_cast<E>(i);
        return true;
      }
    }
    if (shape.catch_all) {
      out = static_cast<E>(shape.names.size() - 1);
      return true;
    }
    return r.fail(unknown_variant(name, shape.names), at);
  };
  if (n.kind() == Kind::string) return lookup(n.string(), n.end());
  if (n.kind() == Kind::object && r.tree_rules) {
    if (n.size() != 1) return r.fail(invalid_value("map", "map with a single key"), n.end());
    Member m = n.member(0);
    if (!lookup(m.key(), m.key_end())) return false;
    Node v = m.value();
    if (v.is_null() || (v.kind() == Kind::object && v.size() == 0)) return true;
    return r.fail(invalid_type(found(v), "unit"), v.end());
  }
  if (n.kind() == Kind::object) {
    // One pass: '{', a name, ':', null, '}' and nothing else.
    if (n.size() == 0) return r.fail("expected value", n.end());
    Member m = n.member(0);
    if (!lookup(m.key(), m.key_end())) return false;
    Node v = m.value();
    if (!v.is_null()) return r.fail(invalid_type(found(v), "unit"), v.end());
    if (n.size() > 1) return r.fail("expected value", v.end());
    return true;
  }
  if (r.tree_rules) return r.fail(invalid_type(found(n), "string or map"), n.end());
  return r.fail("expected value", n.start());
}

template <class U>
bool read_tag(const Reader& r, Node n, std::size_t& alternative) {
  constexpr const auto& shape = shape_of<U>;
  constexpr std::size_t count = shape.names.size();
  if (n.kind() == Kind::string) {
    std::string_view name = n.string();
    for (std::size_t i = 0; i < count; ++i) {
      if (shape.names[i] == name) {
        alternative = i;
        return true;
      }
    }
    if (shape.catch_all) {
      alternative = count - 1;
      return true;
    }
    return r.fail(unknown_variant(name, shape.names), n.end());
  }
  if (n.kind() == Kind::unsigned_integer && r.tree_rules) {
    if (n.unsigned_integer() < count) {
      alternative = static_cast<std::size_t>(n.unsigned_integer());
      return true;
    }
    if (shape.catch_all) {
      alternative = count - 1;
      return true;
    }
    return r.fail(invalid_value(found(n), variant_index(count)), n.end());
  }
  return r.fail(invalid_type(found(n), "variant identifier"), n.end());
}

// Emplaces alternative `index` and reads its fields, either from members or from array elements after the tag.
template <class U, std::size_t I = 0, class Read>
bool read_alternative(std::size_t index, U& out, const Read& read) {
  using V = std::remove_cvref_t<decltype(out.*(shape_of<U>.member))>;
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) return read((out.*(shape_of<U>.member)).template emplace<I>());
    return read_alternative<U, I + 1>(index, out, read);
  } else {
    return false;
  }
}

template <class U>
bool read_union(const Reader& r, Node n, U& out) {
  constexpr const auto& shape = shape_of<U>;
  std::size_t alternative = 0;
  if (n.kind() == Kind::object) {
    std::uint32_t tag_at = std::numeric_limits<std::uint32_t>::max();
    for (std::uint32_t i = 0; i < n.size(); ++i) {
      Member m = n.member(i);
      if (m.key() != shape.tag) continue;
      if (tag_at != std::numeric_limits<std::uint32_t>::max()) {
        return r.fail(duplicate_field(shape.tag), m.key_end());
      }
      tag_at = i;
      if (!read_tag<U>(r, m.value(), alternative)) return false;
    }
    if (tag_at == std::numeric_limits<std::uint32_t>::max()) return r.fail(missing_field(shape.tag), n.end());
    Reader body = r.body(n.end());
    return read_alternative(alternative, out, [&](auto& alt) {
      return read_members(body, ObjectMembers{n, tag_at}, n.end(), alt);
    });
  }
  if (n.kind() == Kind::array) {
    if (n.size() == 0) return r.fail(missing_field(shape.tag), n.end());
    if (!read_tag<U>(r, n.element(0), alternative)) return false;
    Reader body = r.body(n.end());
    return read_alternative(alternative, out, [&](auto& alt) { return read_elements(body, n, 1, alt); });
  }
  return r.fail(invalid_type(found(n), shape.expected), n.end());
}

}  // namespace detail

template <Shaped T>
struct Bind<T> {
  static bool read(const detail::Reader& r, Node n, T& out) {
    if constexpr (detail::kind_of<T> == 1) {
      return detail::read_record(r, n, out);
    } else if constexpr (detail::kind_of<T> == 2) {
      return detail::read_enum(r, n, out);
    } else {
      return detail::read_union(r, n, out);
    }
  }
  static void write(Writer& w, const T& v) {
    if constexpr (detail::kind_of<T> == 2) {
      w.string(shape_of<T>.names[static_cast<std::size_t>(v)]);
    } else {
      w.begin_object();
      write_fields(w, v);
      w.end_object();
    }
  }
  static void write_fields(Writer& w, const T& v) {
    if constexpr (detail::kind_of<T> == 1) {
      detail::write_fields_of(w, v);
    } else {
      static_assert(detail::kind_of<T> == 3, "an enumeration has no fields");
      const auto& alternatives = v.*(shape_of<T>.member);
      w.key(shape_of<T>.tag);
      w.string(shape_of<T>.names[alternatives.index()]);
      std::visit([&](const auto& alt) { detail::write_fields_of(w, alt); }, alternatives);
    }
  }
};

/// Reads a T from a value of a parsed document.
template <class T>
util::Result<T, Error> read(Node node, Mode mode) {
  Error error;
  bool text = mode == Mode::text;
  detail::Reader r{&node.document(), &error, !text, text, text};
  T out{};
  if (!Bind<T>::read(r, node, out)) return util::Err{std::move(error)};
  return out;
}

/// Parses `text` and reads it as a T in one-pass mode (documents such as the settings file).
template <class T>
util::Result<T, Error> read_text(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return util::Err{std::move(doc).error()};
  return read<T>(doc->root(), Mode::text);
}

/// Parses `text` and reads a top-level tagged message: the tag as in one-pass reading (a text, errors
/// positioned), the rest as an already-parsed value (errors without position).
template <class T>
util::Result<T, Error> read_message(std::string_view text, Document& scratch) {
  auto parsed = parse(text, scratch);
  if (!parsed) return util::Err{std::move(parsed).error()};
  Error error;
  detail::Reader r{&scratch, &error, false, true, false};
  T out{};
  if (!Bind<T>::read(r, scratch.root(), out)) return util::Err{std::move(error)};
  return out;
}
template <class T>
util::Result<T, Error> read_message(std::string_view text) {
  Document scratch;
  return read_message<T>(text, scratch);
}

/// Writes `v` as one JSON value.
template <class T>
void write(Writer& w, const T& v) {
  Bind<T>::write(w, v);
}

/// Writes the members of record or union `v` into an object the caller has opened (and will close).
template <Shaped T>
void write_fields(Writer& w, const T& v) {
  Bind<T>::write_fields(w, v);
}

template <class T>
std::string to_string(const T& v, Style style = Style::compact) {
  std::string out;
  Writer w(out, style);
  Bind<T>::write(w, v);
  return out;
}

}  // namespace json
