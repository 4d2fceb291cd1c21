// A process-ownership checker over a table of pretend processes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/job.h"

namespace fakes {

/// Knows the processes a test adds; `kill_if_ours` ends one (removes it) only when it was added with exactly
/// the asked configuration path. Records every request. Safe from any thread.
class Job final : public platform::Job {
 public:
  /// A live process; with `mediamtx_config` it is our MediaMTX started with that configuration file.
  void add(std::uint32_t pid, std::string mediamtx_config = {});

  void kill_if_ours(std::uint32_t pid, std::string_view config_path) const override;
  bool alive(std::uint32_t pid) const override;

  /// Every kill_if_ours request (pid, path), in order, and the pids it terminated.
  std::vector<std::pair<std::uint32_t, std::string>> kill_requests() const;
  std::vector<std::uint32_t> killed() const;

 private:
  mutable std::mutex mu_;
  mutable std::map<std::uint32_t, std::string> processes_;
  mutable std::vector<std::pair<std::uint32_t, std::string>> requests_;
  mutable std::vector<std::uint32_t> killed_;
};

}  // namespace fakes
