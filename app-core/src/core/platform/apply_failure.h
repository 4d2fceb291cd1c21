// How applying a downloaded update fails: the platform's update swap returns only on failure.
#pragma once

#include <string>
#include <variant>

/// Passive value; each alternative carries the reason text.
struct ApplyFailure {
  /// Nothing was replaced: the old version stays in place and keeps running.
  struct NotApplied {
    std::string text;
    bool operator==(const NotApplied&) const = default;
  };
  /// The new version is in place but was not started.
  struct NotRestarted {
    std::string text;
    bool operator==(const NotRestarted&) const = default;
  };

  std::variant<NotApplied, NotRestarted> kind;

  const std::string& text() const {
    return std::visit([](const auto& k) -> const std::string& { return k.text; }, kind);
  }
  bool operator==(const ApplyFailure&) const = default;
};
