// A platform that records the engine's requests, answers as scripted, and starts fake transmitters and
// thumbnail holders.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/thumbnails.h"
#include "fakes/transmitter.h"
#include "core/os/exec.h"
#include "core/platform/platform.h"

namespace fakes {

namespace net = boost::asio;

/// Safe from any thread. `transmitters` and `thumbnails` are the scripts behind start_transmitter and
/// new_thumbnails.
class Platform final : public platform::Platform {
 public:
  Transmitters transmitters;
  Thumbnails thumbnails;

  /// Scripting. Defaults: executable_path gives "/fake/cindral"; files are this machine's (platform::PosixFiles);
  /// exec is this machine's own (os::exec_searching_path); apply_update fails NotApplied "fake"; update_target gives the
  /// executable itself; copy_text succeeds; refresh_inventory gives the inventory it was given. `files` must
  /// outlive its use.
  void answer_executable(std::optional<std::filesystem::path> executable);
  void answer_files(platform::Files& files);
  void answer_exec(util::Exec exec);
  void answer_apply(ApplyFailure failure);
  void answer_target(std::filesystem::path target);
  void answer_copy(bool ok);
  void answer_inventory(protocol::Inventory inventory);

  std::optional<std::filesystem::path> executable_path() override;
  platform::Files& files() override;
  util::Exec exec() override;
  ApplyFailure apply_update(const std::filesystem::path& target, const std::filesystem::path& download) override;
  std::filesystem::path update_target(const std::filesystem::path& executable) override;
  void open_url(const std::string& url) override;
  bool copy_text(const std::string& text) override;
  net::awaitable<protocol::Inventory> refresh_inventory(protocol::Inventory current) override;
  std::unique_ptr<platform::Transmitter> start_transmitter(std::shared_ptr<const transmitter::Settings> settings,
                                                           std::shared_ptr<platform::Job> job,
                                                           protocol::StreamConfig config, protocol::Encoder encoder,
                                                           transmitter::StatusSender status) override;
  platform::Thumbnails::Created new_thumbnails(std::string ffmpeg, std::shared_ptr<platform::Job> job) override;

  /// What was asked, in order.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> applied() const;
  std::vector<std::filesystem::path> targets_asked() const;
  std::vector<std::string> opened() const;
  std::vector<std::string> copied() const;
  std::vector<protocol::Inventory> refreshed() const;  // the inventories given

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> executable_answer_{"/fake/cindral"};
  platform::PosixFiles posix_files_;
  platform::Files* files_answer_ = &posix_files_;
  util::Exec exec_answer_ = os::exec_searching_path;
  ApplyFailure apply_answer_{ApplyFailure::NotApplied{"fake"}};
  std::optional<std::filesystem::path> target_answer_;
  bool copy_answer_ = true;
  std::optional<protocol::Inventory> inventory_answer_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> applied_;
  std::vector<std::filesystem::path> targets_;
  std::vector<std::string> opened_;
  std::vector<std::string> copied_;
  std::vector<protocol::Inventory> refreshed_;
};

}  // namespace fakes
