// Packages the update step must refuse, fed to the tools as the step runs them (ditto unpacking into the work
// folder, codesign's strict check, open for the relaunch) and to the bundle swap: nothing outside the work folder
// is created, written or followed, modes lose their special bits under the umask, a member's declared size takes
// no memory, and a refused package leaves the installed bundle as it was.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "mac/bundle.h"
#include "mac/restart.h"
#include "standin_tools_fixture.h"
#include "zip_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::listing;
using testing_support::ZipMember;

constexpr std::uint32_t kLink = S_IFLNK | 0755;

ZipMember link_member(std::string name, const fs::path& target) {
  return {.name = std::move(name), .data = target.string(), .mode = kLink};
}

class Packages : public testing_support::StandinTools {
 protected:
  void SetUp() override {
    StandinTools::SetUp();
    installed_ = make_bundle(root_ / "Applications/Cindral.app", "old");
    fs::create_directories(outside_);
    test_support::write_file(outside_ / "kept", "kept");
  }

  // The new version as a package's members below "Cindral.app/": a signed bundle whose program is "new".
  std::vector<ZipMember> signed_bundle() const {
    const fs::path made = make_bundle(root_ / "pkg/Cindral.app", "new");
    auto members = testing_support::members_of(made, "Cindral.app");
    fs::remove_all(root_ / "pkg");
    return members;
  }

  fs::path package(const std::vector<ZipMember>& members) const {
    const fs::path zip = root_ / "download.zip";
    testing_support::write_zip(zip, members);
    return zip;
  }

  // Unpacks as the update step does: ditto into the step's work folder.
  util::Result<util::Unit> unpack(const std::vector<ZipMember>& members) const {
    return bundle::tool("/usr/bin/ditto", {"-x", "-k", package(members).string(), work().string()});
  }

  fs::path work() const { return bundle::work_dir(installed_, ::getpid()); }

  // Everything in the stand-in root but the work folder, the package and the tools' log.
  std::vector<std::string> around_work() const {
    std::vector<std::string> out;
    const std::string work_name = work().lexically_relative(root_).generic_string();
    for (auto& line : listing(root_)) {
      if (line.starts_with(work_name) || line.starts_with("download.zip ") || line.starts_with("tools.log ")) continue;
      out.push_back(std::move(line));
    }
    return out;
  }

  fs::path installed_;
  const fs::path outside_ = root_ / "outside";
};

TEST_F(Packages, HostileArchivesAreRefusedAndNothingOutsideTheWorkFolderChanges) {
  const ZipMember planted{.name = "", .data = "planted", .mode = S_IFREG | 0755};
  const auto named = [&](std::string name, ZipMember m) {
    m.name = std::move(name);
    return m;
  };
  const ZipMember tiny{.name = "Cindral.app/Contents/Resources/data", .data = "tiny"};
  struct Case {
    const char* what;
    std::vector<ZipMember> added;  // after the signed bundle's members
  };
  const Case cases[] = {
      {"a link to the installed program's folder, then a file through it",
       {link_member("Cindral.app/x", installed_ / "Contents/MacOS"), named("Cindral.app/x/cindral", planted)}},
      {"a link to a folder outside, then a file through it",
       {link_member("Cindral.app/out", outside_), named("Cindral.app/out/planted", planted)}},
      {"a link to a folder outside, then a folder through it",
       {link_member("Cindral.app/out", outside_),
        ZipMember{.name = "Cindral.app/out/made/", .mode = S_IFDIR | 0755}}},
      {"a relative link climbing out, then a file through it",
       {link_member("Cindral.app/up", "../../../outside"), named("Cindral.app/up/planted", planted)}},
      {"an absolute name", {named((outside_ / "planted").string(), planted)}},
      {"a name climbing out with ..", {named("Cindral.app/../../../outside/planted", planted)}},
      {"a deflated member declaring 4 GiB with a tiny body",
       {[&] {
         ZipMember m = tiny;
         m.deflated = true;
         m.size = 0xFFFFFFFEu;
         return m;
       }()}},
      {"a member whose data runs past the archive's end",
       {[&] {
         ZipMember m = tiny;
         m.compressed = 1u << 30;
         return m;
       }()}},
      {"a member whose CRC does not match",
       {[&] {
         ZipMember m = tiny;
         m.crc = testing_support::zip_crc32(m.data) ^ 1u;
         return m;
       }()}},
      {"a deflated member whose CRC does not match",
       {[&] {
         ZipMember m = tiny;
         m.deflated = true;
         m.crc = testing_support::zip_crc32(m.data) ^ 1u;
         return m;
       }()}},
      {"a stored member declaring more than it holds",
       {[&] {
         ZipMember m = tiny;
         m.size = std::uint32_t(m.data.size() + 1);
         return m;
       }()}},
  };
  const auto before = around_work();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto members = signed_bundle();
    members.insert(members.end(), c.added.begin(), c.added.end());
    const auto r = unpack(members);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("/usr/bin/ditto: ", 0), 0u) << r.error();
    EXPECT_EQ(around_work(), before);
    fs::remove_all(work());
  }
}

// Runs ditto as the update step does, unpacking `zip` into `work`: its exit status and its peak resident memory in
// KiB as the system counts it, which takes in this process's own (the child shares it until its exec).
struct Peak {
  int status = -1;
  long kib = -1;
};
Peak ditto_peak(const fs::path& zip, const fs::path& work) {
  const std::string program = standin::paths::host("/usr/bin/ditto").string();
  std::vector<std::string> args{"/usr/bin/ditto", "-x", "-k", zip.string(), work.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  return {.status = status, .kib = usage.ru_maxrss};
}

// A member's declared size is no allocation: the package whose member declares 4 GiB is refused by a tool that grew
// no larger than it does unpacking the sound bundle alone.
TEST_F(Packages, ADeclaredSizeTakesNoMemory) {
  auto members = signed_bundle();
  const Peak sound = ditto_peak(package(members), work());
  ASSERT_EQ(sound.status, 0);
  fs::remove_all(work());
  members.push_back(
      {.name = "Cindral.app/Contents/Resources/data", .data = "tiny", .deflated = true, .size = 0xFFFFFFFEu});
  const Peak declared = ditto_peak(package(members), work());
  ASSERT_GT(declared.kib, 0);
  EXPECT_NE(declared.status, 0);
  EXPECT_LT(declared.kib, sound.kib + 16 * 1024) << "KiB, against " << sound.kib << " KiB for the sound bundle";
}

// What a member's mode becomes once unpacked: its permission bits under the umask, never setuid, setgid or sticky.
TEST_F(Packages, UnpackedFilesKeepNoSpecialBitsAndTheUmaskApplies) {
  struct Case {
    std::uint32_t mode;
    mode_t umask;
    unsigned expected;
  };
  const Case cases[] = {{04777, 022, 0755}, {02755, 022, 0755}, {01777, 022, 0755}, {06755, 0, 0755},
                        {0777, 022, 0755},  {0777, 077, 0700},  {0640, 0, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "mode " << c.mode << ", umask " << c.umask);
    auto members = signed_bundle();
    members.push_back({.name = "Cindral.app/Contents/Resources/tool", .data = "#!/bin/sh\n", .mode = S_IFREG | c.mode});
    const mode_t was = ::umask(c.umask);
    const auto r = unpack(members);
    ::umask(was);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(test_support::mode_of(work() / "Cindral.app/Contents/Resources/tool"), c.expected);
    fs::remove_all(work());
  }
}

// Bundles as they lie unpacked, each judged by the three checks the update step relies on: codesign's strict
// check, the open that relaunches it, and the swap's look for the program.
TEST_F(Packages, HostileBundlesAreRefused) {
  const fs::path other = make_bundle(outside_ / "Other.app", "other");
  test_support::write_file(outside_ / "program", "outside");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    bool strict_passes, opens, holds_program;
  };
  const Case cases[] = {
      {"a sound bundle", [](const fs::path&) {}, true, true, true},
      {"Contents a link to the bundle itself",
       [](const fs::path& b) {
         for (const auto& e : fs::directory_iterator(b / "Contents")) fs::rename(e.path(), b / e.path().filename());
         fs::remove(b / "Contents");
         fs::create_symlink(b, b / "Contents");
       },
       false, true, false},
      {"Contents a link to another signed bundle outside",
       [&](const fs::path& b) {
         fs::remove_all(b / "Contents");
         fs::create_symlink(other / "Contents", b / "Contents");
       },
       false, true, false},
      {"a link inside to a folder outside",
       [&](const fs::path& b) { fs::create_symlink(outside_, b / "Contents/Resources"); }, false, true, true},
      {"links inside that climb out together",
       [](const fs::path& b) {
         fs::create_symlink(".", b / "Contents/here");
         fs::create_symlink("here/../..", b / "Contents/up");
       },
       false, true, true},
      {"the program missing", [](const fs::path& b) { fs::remove(b / "Contents/MacOS/cindral"); }, true, false, false},
      {"the program a link to one outside",
       [&](const fs::path& b) {
         fs::remove(b / "Contents/MacOS/cindral");
         fs::create_symlink(outside_ / "program", b / "Contents/MacOS/cindral");
       },
       false, true, false},
      {"the program a link inside",
       [](const fs::path& b) {
         fs::rename(b / "Contents/MacOS/cindral", b / "Contents/real");
         fs::create_symlink("../real", b / "Contents/MacOS/cindral");
       },
       true, true, false},
      {"the program a FIFO",
       [](const fs::path& b) {
         fs::remove(b / "Contents/MacOS/cindral");
         ASSERT_EQ(::mkfifo((b / "Contents/MacOS/cindral").c_str(), 0755), 0);
       },
       true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path b = make_bundle(work() / "Cindral.app", "new");
    c.spoil(b);
    EXPECT_EQ(bundle::tool("/usr/bin/codesign", {"--verify", "--strict", b.string()}).ok(), c.strict_passes);
    EXPECT_EQ(bundle::tool("/usr/bin/open", {"-n", "--env", "TESSARO_UPDATED_FROM=0.5.0", b.string()}).ok(), c.opens);
    EXPECT_EQ(bundle::holds_program(b).ok(), c.holds_program);
    fs::remove_all(work());
  }
}

// The swap itself, with packages that unpack cleanly into bundles it must not install: each is refused as not
// applied, the installed bundle stays as it was, and the work folder and the package are gone.
TEST_F(Packages, TheSwapInstallsOnlyABundleHoldingItsProgram) {
  const fs::path other = make_bundle(outside_ / "Other.app", "other");
  const auto without = [](std::vector<ZipMember> members, const std::string& prefix) {
    std::erase_if(members, [&](const ZipMember& m) { return m.name.starts_with(prefix); });
    return members;
  };
  // The signed bundle with Contents's members at its top and Contents a link to `target`.
  const auto flattened = [&](const fs::path& target) {
    auto members = signed_bundle();
    std::vector<ZipMember> out;
    for (ZipMember m : members) {
      if (m.name == "Cindral.app/Contents/") continue;
      if (m.name.starts_with("Cindral.app/Contents/")) m.name.replace(0, 21, "Cindral.app/");
      out.push_back(std::move(m));
    }
    out.push_back(link_member("Cindral.app/Contents", target));
    return out;
  };
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
  };
  const Case cases[] = {
      {"Contents a link to the bundle itself as unpacked", flattened(work() / "Cindral.app")},
      {"Contents a link to another signed bundle outside",
       [&] {
         auto members = without(signed_bundle(), "Cindral.app/Contents");
         members.push_back(link_member("Cindral.app/Contents", other / "Contents"));
         return members;
       }()},
      {"the program missing", without(signed_bundle(), "Cindral.app/Contents/MacOS/cindral")},
      {"the program a link inside",
       [&] {
         auto members = signed_bundle();
         for (auto& m : members)
           if (m.name == "Cindral.app/Contents/MacOS/cindral") m.name = "Cindral.app/Contents/real";
         members.push_back(link_member("Cindral.app/Contents/MacOS/cindral", "../real"));
         return members;
       }()},
      {"the bundle a link to another signed bundle outside", {link_member("Cindral.app", other)}},
  };
  const auto before = listing(installed_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path zip = package(c.members);
    const auto r = restart::swap_bundle(installed_, zip);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(std::holds_alternative<ApplyFailure::NotApplied>(r.error().kind)) << r.error().text();
    EXPECT_EQ(listing(installed_), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(work())));
    EXPECT_FALSE(fs::exists(zip));
  }
}

}  // namespace
