// Per-application audio exclusions: which running processes the audio stream's filter leaves out, the rule
// that folds auxiliary processes into their application, and the warning about sound that cannot be separated.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace audio::exclusions {

/// Bundle identifiers whose sound stays out of the stream, in the configuration's order.
using List = std::vector<std::string>;
/// A running application as (bundle identifier, process id).
using Process = std::pair<std::string, std::int32_t>;
/// Running applications in the capture framework's order.
using Running = std::vector<Process>;
/// The processes a filter excludes, ordered by bundle identifier (byte-wise), then by process id.
using ProcessSet = std::set<Process>;
using Warnings = std::vector<std::string>;

/// The running pairs whose bundle identifier equals one of `list`, in the running list's order.
Running matching(const Running& running, const List& list);

/// The candidate that owns `bundle_id`: among the candidates equal to it or a proper prefix of it followed by
/// ".", the longest, the last of the longest on a tie; none when nothing matches.
std::optional<std::string> owner(std::string_view bundle_id, const std::vector<std::string>& candidates);

/// One warning per excluded identifier (in `list`'s order) that is in `playing` but not in `listed` (the
/// identifiers the capture framework lists as running applications).
Warnings unseparable(const List& list, const std::vector<std::string>& playing, const std::vector<std::string>& listed);

/// Decides when the stream's filter must change. Used by one thread (the exclusion follower).
class Follower {
 public:
  explicit Follower(List list = {}) : list_(std::move(list)) {}

  /// Replaces the exclusion list; the current set and the dirty flag stay.
  void set(List list) { list_ = std::move(list); }
  /// The set the filter should now exclude, or none when the filter need not change (the set is unchanged
  /// and no update failed since).
  std::optional<ProcessSet> next(const Running& running);
  /// The last filter update failed: the next `next` offers its set again.
  void failed() { dirty_ = true; }
  /// Nothing to follow: no exclusions, nothing excluded, no update to retry.
  bool idle() const { return list_.empty() && current_.empty() && !dirty_; }
  const List& list() const { return list_; }

 private:
  List list_;
  ProcessSet current_;
  bool dirty_ = false;
};

}  // namespace audio::exclusions
