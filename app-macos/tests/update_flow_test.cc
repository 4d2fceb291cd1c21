// The windowed start-up's update steps against the development service: the signed manifest and the package it
// serves, the download and the bundle swap; the translocated warning, the report after a relaunch and the clean-up
// of leftover work folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "mac/platform.h"
#include "mac/restart.h"
#include "mac/window/prepare.h"
#include "core/runtime/runtime.h"
#include "service.h"
#include "standin_tools_fixture.h"
#include "zip_writer.h"

namespace {

namespace fs = std::filesystem;

// The user as the update step sees them: always agrees; records what it was told.
class Ui final : public platform::Ui {
 public:
  void step(std::string_view t) override { add(steps, t); }
  void ok(std::string_view) override {}
  void warn(std::string_view t) override { add(warns, t); }
  void prompt(std::string_view) override {}
  void download(std::string_view, std::uint8_t percent) override {
    std::lock_guard lock(m_);
    percents.push_back(percent);
  }
  bool ask_update(std::string_view current, std::string_view offered) override {
    add(questions, std::string(current) + " -> " + std::string(offered));
    return true;
  }
  void status(std::uint8_t, std::uint8_t, const protocol::StreamConfig&, const std::optional<std::string>&) override {}
  std::string status_text(std::uint8_t, std::uint8_t, const protocol::StreamConfig&,
                          const std::optional<std::string>&) override {
    return {};
  }

  std::vector<std::string> steps, warns, questions;
  std::vector<std::uint8_t> percents;

 private:
  void add(std::vector<std::string>& to, std::string_view t) {
    std::lock_guard lock(m_);
    to.emplace_back(t);
  }
  std::mutex m_;
};

// The macOS platform whose swap is the real one; the relaunch would end this process, so it is reported as not
// restarted instead.
class SwappingMac : public platform::MacOs {
 public:
  using MacOs::MacOs;
  ApplyFailure apply_update(const fs::path& target, const fs::path& download) override {
    if (auto swapped = restart::swap_bundle(target, download); !swapped.ok()) return swapped.error();
    return {ApplyFailure::NotRestarted{"no relaunch in tests"}};
  }
  std::unique_ptr<platform::Transmitter> start_transmitter(std::shared_ptr<const transmitter::Settings>,
                                                           std::shared_ptr<platform::Job>, protocol::StreamConfig,
                                                           protocol::Encoder, transmitter::StatusSender) override {
    return nullptr;
  }
};

// With the installed bundle as the update target, whatever program runs.
class UpdatingMac final : public SwappingMac {
 public:
  UpdatingMac(runtime::BlockingPool pool, fs::path installed) : SwappingMac(pool), installed_(std::move(installed)) {}
  fs::path update_target(const fs::path&) override { return installed_; }

 private:
  fs::path installed_;
};

// Run from the program inside the bundle in the Applications folder, named as macOS names it.
class RunFromApplications final : public SwappingMac {
 public:
  using SwappingMac::SwappingMac;
  std::optional<fs::path> executable_path() override { return "/Applications/Cindral.app/Contents/MacOS/cindral"; }
};

class UpdateFlow : public testing_support::StandinTools {
 protected:
  void SetUp() override {
    StandinTools::SetUp();
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("TESSARO_UPDATED_FROM");
    installed_ = make_bundle(root_ / "Applications/Cindral.app", "old", true, "0.5.0");
  }

  // Offers a signed 0.6.0 package from the development service.
  std::unique_ptr<devsvc::Service> serve_update() {
    const fs::path zip = zip_of({make_bundle(root_ / "new/Cindral.app", "new", true, "0.6.0")});
    const fs::path package = root_ / "Cindral-0.6.0.zip";
    fs::rename(zip, package);
    devsvc::Options options;
    options.update = devsvc::UpdateOptions{.package = package, .version = "0.6.0"};
    return std::make_unique<devsvc::Service>(std::move(options));
  }

  // Offers a signed 0.6.0 package of `members`.
  std::unique_ptr<devsvc::Service> serve_package(const std::vector<testing_support::ZipMember>& members) {
    const fs::path package = root_ / "Cindral-0.6.0.zip";
    testing_support::write_zip(package, members);
    devsvc::Options options;
    options.update = devsvc::UpdateOptions{.package = package, .version = "0.6.0"};
    return std::make_unique<devsvc::Service>(std::move(options));
  }

  void prepare(const std::string& base, bool translocated) {
    runtime::Runtime rt(2, 4);
    UpdatingMac mac(rt.blocking(), installed_);
    rt.block_on(window::prepare(rt.blocking(), mac, ui_, installed_, translocated, base));
  }

  // The new program is in the bundle, its restart is left to the user (tests relaunch nothing), and nothing is
  // left beside the bundle: no download, no work folder, no old copy.
  void expect_swapped_in() {
  EXPECT_EQ(ui_.warns,
            std::vector<std::string>{"Updated to 0.6.0 but couldn't restart (no relaunch in tests). Open the app again."});
  EXPECT_EQ(test_support::read_file(installed_ / "Contents/MacOS/cindral"), "new");
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(root_ / "Applications")) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"Cindral.app"});
  }

  fs::path installed_;
  Ui ui_;
};

TEST_F(UpdateFlow, ASignedOfferIsDownloadedVerifiedAndSwappedIn) {
  auto svc = serve_update();
  prepare(svc->base_url(), false);
  EXPECT_EQ(ui_.questions, std::vector<std::string>{"0.5.0 -> 0.6.0"});
  EXPECT_EQ(ui_.steps, std::vector<std::string>{"Downloading 0.6.0…"});
  ASSERT_FALSE(ui_.percents.empty());
  EXPECT_EQ(ui_.percents.back(), 100);
  expect_swapped_in();
}

// Every path the step takes is the macOS one (the program's, its bundle, the download and the leftovers beside
// it); the platform's calls reach the bundle where the Applications folder lies on this machine.
TEST_F(UpdateFlow, TheProgramInTheApplicationsFolderIsUpdatedWhereItLies) {
  auto svc = serve_update();
  test_support::write_file(root_ / "Applications/Cindral.app.77.new", "left over");
  test_support::write_file(root_ / "Applications/Cindral.app.old", "swapped out");
  {
    runtime::Runtime rt(2, 4);
    RunFromApplications mac(rt.blocking());
    const fs::path bundle = "/Applications/Cindral.app";
    rt.block_on(window::prepare(rt.blocking(), mac, ui_, bundle, false, svc->base_url()));
  }
  EXPECT_EQ(ui_.questions, std::vector<std::string>{"0.5.0 -> 0.6.0"});
  expect_swapped_in();
}

// A package whose signed manifest and digest hold, but which unpacks through a link it makes into the installed
// program's folder: the update is refused and nothing of the installed bundle changed, not a byte nor a mode.
TEST_F(UpdateFlow, ARefusedPackageLeavesTheInstalledBundleAsItWas) {
  const fs::path made = make_bundle(root_ / "new/Cindral.app", "new", true, "0.6.0");
  auto members = testing_support::members_of(made, "Cindral.app");
  members.push_back(
      {.name = "Cindral.app/x", .data = (installed_ / "Contents/MacOS").string(), .mode = S_IFLNK | 0755});
  members.push_back({.name = "Cindral.app/x/cindral", .data = "planted", .mode = S_IFREG | 07777});
  auto svc = serve_package(members);
  const auto before = testing_support::listing(installed_);
  prepare(svc->base_url(), false);
  EXPECT_EQ(ui_.questions, std::vector<std::string>{"0.5.0 -> 0.6.0"});
  ASSERT_EQ(ui_.warns.size(), 1u);
  EXPECT_EQ(ui_.warns[0].rfind("Couldn't update (/usr/bin/ditto: ", 0), 0u) << ui_.warns[0];
  EXPECT_EQ(testing_support::listing(installed_), before);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(root_ / "Applications")) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"Cindral.app"});
}

TEST_F(UpdateFlow, ATranslocatedCopyOnlyWarns) {
  auto svc = serve_update();
  prepare(svc->base_url(), true);
  EXPECT_EQ(ui_.warns, std::vector<std::string>{"Cindral can't update from here. Drag it to Applications."});
  EXPECT_TRUE(ui_.questions.empty());
  EXPECT_EQ(test_support::read_file(installed_ / "Contents/MacOS/cindral"), "old");
}

TEST_F(UpdateFlow, AfterARelaunchTheUpdateIsReportedAndNothingChecked) {
  auto svc = serve_update();
  ::setenv("TESSARO_UPDATED_FROM", "0.4.0", 1);
  prepare(svc->base_url(), false);
  EXPECT_EQ(ui_.steps, std::vector<std::string>{"Updated from 0.4.0 to 0.5.0"});
  EXPECT_TRUE(ui_.questions.empty());
}

TEST_F(UpdateFlow, WorkFoldersOfTheThreeBundlesAreCleared) {
  const fs::path home_apps = root_ / "home/Applications";
  const fs::path elsewhere = root_ / "elsewhere/Cindral.app";
  for (const fs::path& leftover : {root_ / "Applications/Cindral.app.12.dir", home_apps / "Cindral.app.13.dir",
                                   root_ / "elsewhere/Cindral.app.14.dir"})
    fs::create_directories(leftover / "Cindral.app");
  fs::create_directories(home_apps / "Cindral.app.x.dir");
  installed_ = make_bundle(elsewhere, "old", true, "0.5.0");
  prepare("http://127.0.0.1:1", false);  // nothing listens there: the check ends quietly
  EXPECT_FALSE(fs::exists(root_ / "Applications/Cindral.app.12.dir"));
  EXPECT_FALSE(fs::exists(home_apps / "Cindral.app.13.dir"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere/Cindral.app.14.dir"));
  EXPECT_TRUE(fs::exists(home_apps / "Cindral.app.x.dir"));
  EXPECT_TRUE(ui_.warns.empty());
}

TEST(WindowedStart, CleanupTargetsInOrder) {
  ::setenv("HOME", "/Users/me", 1);
  EXPECT_EQ(window::cleanup_targets(fs::path("/x/Cindral.app")),
            (std::vector<fs::path>{"/Applications/Cindral.app", "/Users/me/Applications/Cindral.app", "/x/Cindral.app"}));
  ::unsetenv("HOME");
  EXPECT_EQ(window::cleanup_targets(std::nullopt),
            (std::vector<fs::path>{"/Applications/Cindral.app", "Applications/Cindral.app"}));
}

}  // namespace
