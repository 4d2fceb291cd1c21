// Dispatch over a std::variant in one of two shapes, each of which stops compiling when the variant gains an
// alternative that the dispatch does not handle:
//
// - A visitor with one overload per alternative, never a generic `auto` one (which would take a new alternative
//   silently):
//     std::visit(util::overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, v);
// - Where a branch must co_await or co_return (a visitor's lambda cannot), a switch without `default` over an
//   enum that names the alternatives in variant order, then `last` for the final one (an alias, so that no case
//   is owed for it). `alternative` checks the enum against the variant's size, and the project compiles with
//   -Werror=switch, so a missing case is an error:
//     enum Kind : std::size_t { a, b, last = b };
//     switch (util::alternative<Kind>(v)) { case Kind::a: ...; case Kind::b: ...; }
//   The selects name their arms the same way (`runtime::select`).
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>

namespace util {

/// The overload set of the given lambdas, for `std::visit`.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

/// The alternative `v` holds, as an enumerator of `Kind` (unscoped or scoped, with `Kind::last`).
template <class Kind, class V>
constexpr Kind alternative(const V& v) {
  static_assert(std::is_enum_v<Kind>);
  static_assert(std::variant_size_v<std::remove_cvref_t<V>> == static_cast<std::size_t>(Kind::last) + 1,
                "one enumerator per alternative, in variant order");
  return static_cast<Kind>(v.index());
}

}  // namespace util
