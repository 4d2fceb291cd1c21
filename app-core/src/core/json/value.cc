#include "core/json/value.h"

namespace json {

Value Value::from(Node node) {
  switch (node.kind()) {
    case Kind::null: return Value{nullptr};
    case Kind::boolean: return Value{node.boolean()};
    case Kind::unsigned_integer: return Value{node.unsigned_integer()};
    case Kind::signed_integer: return Value{node.signed_integer()};
    case Kind::floating: return Value{node.floating()};
    case Kind::string: return Value{std::string(node.string())};
    case Kind::array: {
      Array items;
      items.reserve(node.size());
      for (std::uint32_t i = 0; i < node.size(); ++i) items.push_back(from(node.element(i)));
      return Value{std::move(items)};
    }
    case Kind::object: {
      Object members;
      for (std::uint32_t i = 0; i < node.size(); ++i) {
        Member m = node.member(i);
        members.insert_or_assign(std::string(m.key()), from(m.value()));
      }
      return Value{std::move(members)};
    }
  }
  return Value{nullptr};
}

void Value::write(Writer& w) const {
  struct Visit {
    Writer& w;
    void operator()(std::nullptr_t) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(std::uint64_t u) const { w.integer(u); }
    void operator()(std::int64_t i) const { w.integer(i); }
    void operator()(double f) const { w.number(f); }
    void operator()(const std::string& s) const { w.string(s); }
    void operator()(const Array& a) const {
      w.begin_array();
      for (const auto& v : a) v.write(w);
      w.end_array();
    }
    void operator()(const Object& o) const {
      w.begin_object();
      for (const auto& [k, v] : o) {
        w.key(k);
        v.write(w);
      }
      w.end_object();
    }
  };
  std::visit(Visit{w}, data);
}

}  // namespace json
