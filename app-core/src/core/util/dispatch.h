// Dispatch over a std::variant in one of two shapes, each of which stops compiling when the variant gains an
// alternative that the dispatch does not handle:
//
// - A visitor with one overload per alternative, never a generic `auto` one (which would take a new alternative
//   silently):
//     std::visit(util::overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, v);
// - Where a branch must co_await or co_return (a visitor's lambda cannot), a switch without `default` over an
//   enum that names the alternatives, then `last` for the final one (an alias, so that no case is owed for it).
//   The variant is declared from its cases, each an enumerator beside its type (`util::Alternatives`), so the
//   name of every alternative is written once, next to it, and an enum whose order differs from the cases' (two
//   enumerators swapped, one inserted) fails to compile, naming the enumerator at the wrong place. The project
//   compiles with -Werror=switch, so a missing case is an error:
//     enum Kind : std::size_t { a, b, last = b };
//     util::Alternatives<util::Case<a, A>, util::Case<b, B>> v;
//     switch (util::alternative<Kind>(v)) { case Kind::a: ...; case Kind::b: ...; }
//   The selects name their arms the same way: each arm beside its enumerator (`runtime::as`), checked by the
//   same rule (`util::NamedInOrder`).
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

/// The overload set of the given lambdas, for `std::visit`.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

namespace detail {

// One instance per position, so that a failure names the enumerator and the position it is listed at.
template <std::size_t Position, auto Name>
struct ListedAt {
  static_assert(static_cast<std::size_t>(Name) == Position,
                "this enumerator is listed at another position than its value: the enum's order differs from the "
                "order of the alternatives (or arms) it names");
  static constexpr bool ok = true;
};

template <auto... Names, std::size_t... I>
constexpr bool listed_at_values(std::index_sequence<I...>) {
  return (ListedAt<I, Names>::ok && ...);
}

}  // namespace detail

/// Checks that `Names`, listed beside the alternatives or arms they name, are the enumerators of one enum in order:
/// the n-th is the enumerator of value n, and the last is the enum's `last`.
template <auto First, auto... Rest>
struct NamedInOrder {
  using Kind = decltype(First);
  static_assert(std::is_enum_v<Kind>, "the names are enumerators");
  static_assert((std::is_same_v<decltype(Rest), Kind> && ...), "the names are enumerators of one enum");
  static_assert(detail::listed_at_values<First, Rest...>(std::make_index_sequence<sizeof...(Rest) + 1>{}));
  static_assert(static_cast<std::size_t>(Kind::last) == sizeof...(Rest),
                "one name per enumerator: the enum's `last` is the last one listed");
};

/// One alternative of a variant: the enumerator that names it, and its type.
template <auto Name, class T>
struct Case {
  static constexpr auto name = Name;
  using type = T;
};

namespace detail {

template <class... Cases>
struct AlternativesOf {
  static_assert(sizeof(NamedInOrder<Cases::name...>) > 0);
  using type = std::variant<typename Cases::type...>;
};

}  // namespace detail

/// The variant of the cases' types, in their order, each named by its case's enumerator (checked).
template <class... Cases>
using Alternatives = typename detail::AlternativesOf<Cases...>::type;

/// The alternative `v` holds, as an enumerator of `Kind` (unscoped or scoped, with `Kind::last`).
template <class Kind, class V>
constexpr Kind alternative(const V& v) {
  static_assert(std::is_enum_v<Kind>);
  static_assert(std::variant_size_v<std::remove_cvref_t<V>> == static_cast<std::size_t>(Kind::last) + 1,
                "one enumerator per alternative, in variant order");
  return static_cast<Kind>(v.index());
}

}  // namespace util
