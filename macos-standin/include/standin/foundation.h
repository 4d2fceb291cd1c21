#pragma once
// Foundation-like process information: activities that keep the system from throttling the process.
#include <cstdint>
#include <string>

namespace standin::foundation {

/// A begun activity; it lasts until ended or until the process exits.
struct Activity {
  std::uint64_t id = 0;
};

class ProcessInfo {
 public:
  static ProcessInfo& shared();
  Activity begin_activity(std::uint64_t options, const std::string& reason);
  void end_activity(Activity activity);
};

}  // namespace standin::foundation
