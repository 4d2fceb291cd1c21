/*
 * Answers whether a URL is a translocated path, and what its original was, from the scenario's
 * scripted table; both calls share look_up and its failure result.
 */
#include "standin/security.h"

#include "machine_state.h"

namespace standin::security {
namespace {

using machine::detail::with_scenario;

struct Answer {
  bool failed = false;
  std::optional<std::string> original;
};

Answer look_up(cf::UrlRef url) {
  if (!url) return {true, std::nullopt};
  return with_scenario([&](machine::Scenario& s) -> Answer {
    if (machine::detail::take(s.faults.translocation_failures)) return {true, std::nullopt};
    for (const auto& [translocated, original] : s.translocated) {
      // Trailing slashes are dropped from the scripted key, so /a/b.app/ matches /a/b.app, while a
      // lone / stays.
      std::string key = translocated;
      while (key.size() > 1 && key.back() == '/') key.pop_back();
      if (key == url->path()) return {false, original};
    }
    return {false, std::nullopt};
  });
}

Error failure() { return Error{"NSOSStatusErrorDomain", -67028, "The translocation query failed"}; }

}  // namespace

bool translocate_is_translocated_url(cf::UrlRef url, bool* is_translocated, Error* error) {
  const Answer a = look_up(url);
  if (a.failed || !is_translocated) {
    if (error) *error = failure();
    return false;
  }
  *is_translocated = a.original.has_value();
  return true;
}

// Unlike the query above, a URL that is not translocated counts as a failure. The caller owns the
// returned object.
cf::UrlRef translocate_create_original_path_for_url(cf::UrlRef url, Error* error) {
  const Answer a = look_up(url);
  if (a.failed || !a.original) {
    if (error) *error = failure();
    return nullptr;
  }
  return new cf::Url(*a.original, url->is_directory());
}

}  // namespace standin::security
