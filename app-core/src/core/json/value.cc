/*
 * Copies a parsed node tree into an owned tree and streams such a tree back out as JSON tokens.
 * Both directions recurse once per nesting level: from() copies strings out of the nodes, so the
 * result no longer depends on the Document, and write() hands each held value to the Writer, which
 * places commas and indentation. Member order and repeated names of the text are not kept.
 */
#include "core/json/value.h"

#include "core/util/dispatch.h"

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
        // A repeated name overwrites the earlier value: {"a":1,"b":2,"a":3} becomes a = 3, b = 2,
        // where a plain insert would keep a = 1.
        members.insert_or_assign(std::string(m.key()), from(m.value()));
      }
      return Value{std::move(members)};
    }
  }
  return Value{nullptr};
}

void Value::write(Writer& w) const {
  std::visit(util::overloaded{
                 [&w](std::nullptr_t) { w.null(); },
                 [&w](bool b) { w.boolean(b); },
                 [&w](std::uint64_t u) { w.integer(u); },
                 [&w](std::int64_t i) { w.integer(i); },
                 [&w](double f) { w.number(f); },
                 [&w](const std::string& s) { w.string(s); },
                 [&w](const Array& a) {
                   w.begin_array();
                   for (const auto& v : a) v.write(w);
                   w.end_array();
                 },
                 [&w](const Object& o) {
                   w.begin_object();
                   for (const auto& [k, v] : o) {
                     w.key(k);
                     v.write(w);
                   }
                   w.end_object();
                 },
             },
             data);
}

}  // namespace json
