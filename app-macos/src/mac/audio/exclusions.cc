/*
 * Compares the exclusion list with the running applications. The matching pairs become a set,
 * which the Follower offers only when it differs from the last set offered or a failed update is
 * pending. Separately, an auxiliary identifier can be folded into the candidate that owns it, and
 * excluded identifiers that play sound without being listed become warnings.
 */
#include "mac/audio/exclusions.h"

#include <algorithm>

namespace audio::exclusions {

namespace {

constexpr std::string_view kUnseparable = "plays sound but macOS does not list it as an app; its audio stays in the stream";

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

Running matching(const Running& running, const List& list) {
  Running out;
  for (const auto& p : running)
    if (contains(list, p.first)) out.push_back(p);
  return out;
}

std::optional<std::string> owner(std::string_view bundle_id, const std::vector<std::string>& candidates) {
  const std::string* best = nullptr;
  for (const auto& c : candidates) {
    // The dot must follow the prefix: "com.app" owns "com.app.helper" but not "com.apple". The
    // size test keeps the index in range.
    const bool owns = c == bundle_id || (bundle_id.size() > c.size() && bundle_id.starts_with(c) &&
                                         bundle_id[c.size()] == '.');
    if (owns && (!best || c.size() >= best->size())) best = &c;
  }
  if (!best) return std::nullopt;
  return *best;
}

Warnings unseparable(const List& list, const std::vector<std::string>& playing, const std::vector<std::string>& listed) {
  Warnings out;
  for (const auto& id : list)
    if (contains(playing, id) && !contains(listed, id)) out.push_back(id + " " + std::string(kUnseparable));
  return out;
}

std::optional<ProcessSet> Follower::next(const Running& running) {
  const auto found = matching(running, list_);
  ProcessSet wanted(found.begin(), found.end());
  if (wanted == current_ && !dirty_) return std::nullopt;
  dirty_ = false;
  // Recorded before the caller applies it, so unless failed() follows a failed update, the same
  // set is not offered again.
  current_ = wanted;
  return wanted;
}

}  // namespace audio::exclusions
