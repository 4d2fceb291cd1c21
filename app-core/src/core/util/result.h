// A value or an error, for operations whose failures callers are expected to handle.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace util {

/// Wraps an error so that `Result<T, E>` can be built from it unambiguously, even when T and E are alike.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

inline Err<std::string> err(std::string message) { return {std::move(message)}; }

/// Either a `T` or an `E`. Passive value type; copyable when T and E are.
template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // REQUIRES: !ok()
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

/// Success without a value.
struct Unit {
  bool operator==(const Unit&) const = default;
};

}  // namespace util
