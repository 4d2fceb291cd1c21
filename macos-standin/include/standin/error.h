#pragma once
// Errors as the platform reports them: a domain, a code and a description, handed back as values.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace standin {

/// A platform error (NSError-like). Passive value.
struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};

/// Absent on success; the error otherwise (the shape of a completion handler's error argument).
using MaybeError = std::optional<Error>;

/// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

/// Four-character code as the platform packs it (first character in the highest byte).
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

/// Platform status code of the C interfaces (0 = no error).
using OSStatus = std::int32_t;

}  // namespace standin
