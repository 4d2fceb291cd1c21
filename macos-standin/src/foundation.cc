#include "standin/foundation.h"

#include <fmt/format.h>

#include <atomic>

#include "standin/machine.h"

namespace standin::foundation {

ProcessInfo& ProcessInfo::shared() {
  static ProcessInfo info;
  return info;
}

Activity ProcessInfo::begin_activity(std::uint64_t options, const std::string& reason) {
  static std::atomic<std::uint64_t> next{1};
  const Activity a{next++};
  machine::note("activity_begin", {std::to_string(a.id), fmt::format("{:#x}", options), reason});
  return a;
}

void ProcessInfo::end_activity(Activity activity) { machine::note("activity_end", {std::to_string(activity.id)}); }

}  // namespace standin::foundation
