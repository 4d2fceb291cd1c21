#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/build_settings.h"
#include "mac/shell/carried.h"
#include "mac/shell/env.h"
#include "mac/shell/paths.h"
#include "standin/paths.h"
#include "test_support/bounded_thread.h"
#include "test_support/env_guard.h"
#include "test_support/poll.h"
#include "test_support/temp_dir.h"

namespace {
namespace fs = std::filesystem;

using test_support::EnvGuard;
using test_support::TempDir;
using test_support::write_file;

// The value is cut at its last colon, which keeps "A:B" and "[::1]" whole as hosts.
TEST(ShellEnv, MediaServerSplit) {
  struct Case {
    const char* value;
    const char* host;
    std::uint16_t port;
  };
  // A port is digits with at most one plus sign, from 0 to 65535. Anything else after the colon,
  // such as "-80", "8a", "++1" or 70000, gives the default 8322, but the host is still cut at the
  // colon: "H:70000" becomes H and 8322.
  const Case cases[] = {{"H:443", "H", 443},        {"A:B:99", "A:B", 99}, {"[::1]:8322", "[::1]", 8322},
                        {"H:", "H", 8322},          {"H:-80", "H", 8322},  {"H:70000", "H", 8322},
                        {"H:+80", "H", 80},         {"H", "H", 8322},      {"", "", 8322},
                        {"H:+", "H", 8322},         {"H:65535", "H", 65535}, {"H:0", "H", 0},
                        {"H:8a", "H", 8322},        {"H:++1", "H", 8322}};
  for (const auto& c : cases) {
    auto [host, port] = shell::media_server(c.value);
    EXPECT_EQ(host, c.host) << c.value;
    EXPECT_EQ(port, c.port) << c.value;
  }
}

TEST(ShellEnv, Variables) {
  TempDir dir;
  EnvGuard g;
  // Set but empty is not the same as unset: the server stays "" and the built-in one is not used.
  g.set("TESSARO_SERVER", "");
  g.set("TESSARO_RTSPS", "media.example:443");
  // An FFmpeg named here is taken as given, even though it does not exist. A missing MediaMTX is
  // dropped instead, which is why the two expectations below differ.
  g.set("TESSARO_FFMPEG", "/missing/ffmpeg");
  g.set("TESSARO_MEDIAMTX", "/missing/mediamtx");
  g.set("TESSARO_CONFIG", "/x/settings.json");
  // Being set is what counts, so the empty value turns it on.
  g.set("TESSARO_DIRECT_LOOPBACK", "");
  std::vector<std::string> warnings;
  auto e = shell::env([&](std::string_view w) { warnings.emplace_back(w); });
  EXPECT_EQ(e.server, "");
  EXPECT_EQ(e.media_host, "media.example");
  EXPECT_EQ(e.media_port, 443);
  EXPECT_EQ(e.ffmpeg, "/missing/ffmpeg");
  EXPECT_EQ(e.mediamtx, std::nullopt);
  EXPECT_EQ(e.config_path, "/x/settings.json");
  EXPECT_TRUE(e.direct_loopback);
  EXPECT_FALSE(e.certificate.empty());
  EXPECT_TRUE(warnings.empty());

  // These bytes are not valid UTF-8. The variable is treated as unset and the built-in server is
  // used.
  g.set("TESSARO_SERVER", "\xff\xfe");
  g.set("TESSARO_RTSPS", nullptr);
  // It is enough that the path exists: even a folder is accepted.
  g.set("TESSARO_MEDIAMTX", dir.path().c_str());
  g.set("TESSARO_DIRECT_LOOPBACK", nullptr);
  e = shell::env([](std::string_view) {});
  EXPECT_EQ(e.server, build::server);
  EXPECT_EQ(e.media_host, build::media_host);
  EXPECT_EQ(e.media_port, 8322);
  EXPECT_EQ(e.mediamtx, dir.path().string());
  EXPECT_FALSE(e.direct_loopback);
}

TEST(ShellPaths, SupportFolderAndSettings) {
  TempDir temp;
  EnvGuard g;
  g.set("TMPDIR", temp.path().c_str());  // with HOME unset the program makes its folder there
  g.set("HOME", "/home/someone");
  g.set("TESSARO_CONFIG", nullptr);
  EXPECT_EQ(paths::support_dir(), "/home/someone/Library/Application Support/tessaro");
  EXPECT_EQ(paths::config_path(), "/home/someone/Library/Application Support/tessaro/config.json");
  // With HOME set no private folder is needed, so the path is empty.
  EXPECT_TRUE(paths::private_root().empty());
  // Keeps env from writing the carried image under the made-up home folder.
  g.set("TESSARO_FFMPEG", "/missing/ffmpeg");
  EXPECT_EQ(shell::env([](std::string_view) {}).trust, (util::Trust{"/home/someone", false}));
  g.set("HOME", nullptr);
  fs::path root = paths::private_root();
  EXPECT_EQ(shell::env([](std::string_view) {}).trust, (util::Trust{root, true})) << "every write under it checks it";
  // The user id in the name keeps the folders of different users apart in a shared temporary
  // folder.
  EXPECT_EQ(root.filename(), "cindral-" + std::to_string(::getuid()));
  EXPECT_EQ(paths::support_dir(), root / "Library/Application Support/tessaro");
  // The variable wins over the support folder, and a relative path is returned unchanged.
  g.set("TESSARO_CONFIG", "rel.json");
  EXPECT_EQ(paths::config_path(), "rel.json");
}

// Makes a repeatable pattern that wraps at 256: seed 1 gives 1, 8, 15 and so on. Two images with
// the seeds 1 and 9 differ in every byte, though their sizes are equal.
std::vector<unsigned char> image_of(size_t n, unsigned char seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed + i * 7);
  return v;
}

TEST(ShellCarried, WritesOutOnceAndCleansUp) {
  TempDir dir;
  fs::path folder = dir.path() / "a/b";
  // 3145733 bytes, five more than 3 MiB, so reading or writing in blocks ends with a partial one.
  // The size becomes part of the file name, ffmpeg-3145733.
  auto image = image_of(3 * 1024 * 1024 + 5, 1);
  auto target = carried::extract(image, folder, "ffmpeg");
  ASSERT_TRUE(target.ok()) << target.error();
  EXPECT_EQ(*target, folder / ("ffmpeg-" + std::to_string(image.size())));
  EXPECT_TRUE(carried::same(*target, image));
  EXPECT_EQ(fs::status(*target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // Present and identical: not rewritten (its inode stays).
  struct stat before {}, after {};
  ::stat(target->c_str(), &before);
  // Planted between the two calls, so the second has to clean up even though it finds its target
  // in place and writes nothing.
  for (const char* name : {"ffmpeg-1000", "ffmpeg-", "ffmpeg-22355152.123.tmp", "ffmpeg", "ffmpeg-old", "ffmpeg-1.x"}) {
    write_file(folder / name, "x");
  }
  ASSERT_TRUE(carried::extract(image, folder, "ffmpeg").ok());
  ::stat(target->c_str(), &after);
  // A rewrite goes through a temporary file and a rename, which would have given the target
  // another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // The first three names are gone. In byte order the target stands between "ffmpeg-1.x" and
  // "ffmpeg-old", as 1 sorts before 3 and digits before letters.
  EXPECT_EQ(left, (std::vector<std::string>{"ffmpeg", "ffmpeg-1.x", target->filename().string(), "ffmpeg-old"}));

  // Same size, other bytes: rewritten.
  auto other = image_of(image.size(), 9);
  // Equal sizes give equal names, so only comparing the bytes can tell that the file on disk is
  // another image.
  EXPECT_FALSE(carried::same(*target, other));
  ASSERT_TRUE(carried::extract(other, folder, "ffmpeg").ok());
  EXPECT_TRUE(carried::same(*target, other));
}

TEST(ShellCarried, CleanUpNames) {
  struct Case {
    const char* file;
    bool stale;
  };
  // After "ffmpeg-" a stale name has either nothing but digits, possibly none, or any text ending
  // in ".tmp". So "ffmpeg-tmp" stays for want of the dot, and "ffmpeg--1" because of the second
  // hyphen. The name alone is judged: a current copy such as "ffmpeg-22355152" matches too, and
  // extract has to spare its own target.
  const Case cases[] = {
      {"ffmpeg-1000", true},     {"ffmpeg-", true},          {"ffmpeg-22355152.123.tmp", true},
      {"ffmpeg-.tmp", true},     {"ffmpeg-x.tmp", true},     {"ffmpeg-22355152", true},
      {"ffmpeg", false},         {"ffmpeg-old", false},      {"ffmpeg-1.x", false},
      {"ffmpeg-tmp", false},     {"ffmpeg-12a", false},      {"ffmpeg_1000", false},
      {"ffmpegx-1000", false},   {"FFMPEG-1000", false},     {"mediamtx-1000", false},
      {"ffmpeg-1.tmp.old", false}, {"ffmpeg--1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(carried::stale_copy(c.file, "ffmpeg"), c.stale) << c.file;
  EXPECT_TRUE(carried::stale_copy("mediamtx-1000", "mediamtx"));
}

TEST(ShellCarried, FailureWarnsAndFallsBack) {
  TempDir dir;
  // A regular file where a folder is needed makes creating the folder fail, whatever rights the
  // user running the test has.
  write_file(dir.path() / "file", "x");
  auto failed = carried::extract(image_of(10, 0), dir.path() / "file/sub", "ffmpeg");
  ASSERT_FALSE(failed.ok());

  EnvGuard g;
  g.set("TESSARO_FFMPEG", nullptr);
  g.set("HOME", (dir.path() / "file").c_str());  // the support folder cannot be created under a file
  // The fallbacks after the write-out: "ffmpeg" beside the executable (none beside the test program), then the
  // Homebrew path (under a stand-in root of this test's own), then the plain name.
  ASSERT_FALSE(fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "ffmpeg"));
  // The root is shared by the whole process, so it is kept here and put back at the end.
  const fs::path saved_root = standin::paths::root();
  standin::paths::set_root(dir.path() / "root");
  std::vector<std::string> warnings;
  auto e = shell::env([&](std::string_view w) { warnings.emplace_back(w); });
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start is compared, because the system's reason follows it.
  EXPECT_EQ(warnings[0].rfind("Could not write ffmpeg to " + (dir.path() / "file").string() +
                                  "/Library/Application Support/tessaro: ",
                              0),
            0u)
      << warnings[0];
  EXPECT_EQ(e.ffmpeg, "ffmpeg") << "nothing else exists: the plain name";

  const fs::path homebrew = standin::paths::host("/opt/homebrew/bin/ffmpeg");
  // Stops the test before it could create anything at a real Homebrew path outside the temporary
  // folder.
  ASSERT_TRUE(homebrew.string().starts_with((dir.path() / "root").string())) << homebrew;
  fs::create_directories(homebrew.parent_path());
  write_file(homebrew, "x");
  // The write-out fails again, but now the search finds a file before it gets down to the plain
  // name.
  e = shell::env([](std::string_view) {});
  EXPECT_EQ(e.ffmpeg, "/opt/homebrew/bin/ffmpeg") << "the Homebrew program, by its macOS name";
  standin::paths::set_root(saved_root);
}

// What another program may have put at a name the write-out uses. Nothing there is followed, written through or
// waited on (a FIFO is one that nobody opens): the temporary file is created anew whatever stood at its name, and
// the rename replaces whatever stands at the target (a link itself, not what it names) except a folder, whose
// refusal is the rename's own error.
struct PlantedCase {
  const char* name;
  bool at_temporary;  // at "{file}.{pid}.tmp" rather than at the target
  enum class Kind { fifo, dangling_link, link_to_file, hard_link, folder } kind;
  const char* error;  // none: the image is written out
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failing case would be printed
// as raw bytes.
void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class CarriedPlanted : public ::testing::TestWithParam<PlantedCase> {
 protected:
  // Puts the case's kind of file at `at`: a dangling link names `nothing_`, the other links `other_`.
  void plant(const PlantedCase& c, const fs::path& at) {
    switch (c.kind) {
      case PlantedCase::Kind::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); return;
      case PlantedCase::Kind::dangling_link: fs::create_symlink(nothing_, at); return;
      case PlantedCase::Kind::link_to_file: fs::create_symlink(dir_.path() / "elsewhere", at); return;
      case PlantedCase::Kind::hard_link: other_.link_at(at); return;
      case PlantedCase::Kind::folder: fs::create_directory(at); return;
    }
  }

  // Must stay the first member: the two below build their paths from it, and members are
  // initialised in the order they are declared.
  TempDir dir_;
  // Only a path. If a file appears here, something was written through the dangling link.
  const fs::path nothing_ = dir_.path() / "nothing";
  const test_support::OthersFile other_{dir_.path() / "elsewhere"};
};

TEST_P(CarriedPlanted, IsNeitherFollowedNorWaitedOn) {
  const auto& c = GetParam();
  const auto image = image_of(1000, 3);
  const fs::path target = dir_.path() / "ffmpeg-1000";
  // The write-out runs in this process, so its temporary name can be worked out beforehand and
  // occupied.
  const fs::path temporary = dir_.path() / ("ffmpeg-1000." + std::to_string(::getpid()) + ".tmp");
  plant(c, c.at_temporary ? temporary : target);
  if (!c.at_temporary) {
    // Opening a FIFO that has no other end could block for good. The time limit turns that into a
    // failed test instead of a hanging one.
    EXPECT_FALSE(test_support::call_within([&] { return carried::same(target, image); }, test_support::kPatience,
                                           "comparing with what is at the target"));
  }
  auto written = test_support::call_within([&] { return carried::extract(image, dir_.path(), "ffmpeg"); },
                                           test_support::kPatience, "writing out the image");
  // Holds for the hard link too, which shares its inode with the other file: writing into it in
  // place would have changed that file.
  EXPECT_EQ(other_.now(), other_.made());
  EXPECT_FALSE(fs::exists(fs::symlink_status(nothing_)));
  // Checked before the two outcomes part, so a failed rename must not leave the temporary file
  // behind either.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  if (c.error != nullptr) {
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), c.error);
    EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::directory);
    return;
  }
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, target);
  // symlink_status looks at the link and not at what it names, so "regular" proves that the link
  // itself was replaced.
  EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
  EXPECT_TRUE(carried::same(target, image));
  EXPECT_EQ(test_support::mode_of(target), 0755u);
}

// The names double as test name suffixes, for which GoogleTest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CarriedPlanted,
    ::testing::Values(PlantedCase{"fifo_at_target", false, PlantedCase::Kind::fifo, nullptr},
                      PlantedCase{"dangling_link_at_target", false, PlantedCase::Kind::dangling_link, nullptr},
                      PlantedCase{"link_to_a_file_at_target", false, PlantedCase::Kind::link_to_file, nullptr},
                      PlantedCase{"hard_link_at_target", false, PlantedCase::Kind::hard_link, nullptr},
                      PlantedCase{"folder_at_target", false, PlantedCase::Kind::folder, "Is a directory"},
                      PlantedCase{"fifo_at_temporary", true, PlantedCase::Kind::fifo, nullptr},
                      PlantedCase{"dangling_link_at_temporary", true, PlantedCase::Kind::dangling_link, nullptr},
                      PlantedCase{"link_to_a_file_at_temporary", true, PlantedCase::Kind::link_to_file, nullptr},
                      PlantedCase{"hard_link_at_temporary", true, PlantedCase::Kind::hard_link, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// At the start: a FIFO at the carried FFmpeg's name in the support folder is replaced and the carried FFmpeg used;
// a folder there cannot be, and the start goes on past it with the write-out's warning and the fallback chain.
TEST(ShellCarried, WhatStandsAtTheTargetIsReplacedOrWarnsAndFallsBack) {
  struct Case {
    const char* name;
    bool folder;  // else a FIFO
    fs::file_type left;
  };
  for (const Case& c : {Case{"FIFO", false, fs::file_type::regular}, Case{"folder", true, fs::file_type::directory}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EnvGuard g;
    g.set("TESSARO_FFMPEG", nullptr);
    g.set("HOME", dir.path().c_str());
    const fs::path saved_root = standin::paths::root();
    // An empty root, so that no Homebrew program is found and the folder case ends at the plain
    // name.
    standin::paths::set_root(dir.path() / "root");
    const fs::path support = paths::support_dir();
    fs::create_directories(support);
    // The size of the real carried image gives the very name that env will try to write.
    const fs::path target = support / ("ffmpeg-" + std::to_string(carried::ffmpeg().size()));
    if (c.folder) {
      fs::create_directory(target);
    } else {
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    }
    std::vector<std::string> warnings;
    auto e = test_support::call_within(
        [&] { return shell::env([&](std::string_view w) { warnings.emplace_back(w); }); }, test_support::kPatience,
        "reading the environment");
    if (c.folder) {
      EXPECT_EQ(warnings,
                std::vector<std::string>{"Could not write ffmpeg to " + support.string() + ": Is a directory"});
      EXPECT_EQ(e.ffmpeg, "ffmpeg");
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{});
      EXPECT_EQ(e.ffmpeg, target.string());
      EXPECT_TRUE(carried::same(target, carried::ffmpeg()));
    }
    // The FIFO has become a regular file, while the folder is still there, since a rename cannot
    // put a file over a folder.
    EXPECT_EQ(fs::symlink_status(target).type(), c.left);
    standin::paths::set_root(saved_root);
  }
}

TEST(ShellCarried, EmbeddedImageIsTheConfiguredProgram) {
  EXPECT_GT(carried::ffmpeg().size(), 1000u);
  // An ELF file starts with the byte 0x7f, so the letter E stands at index 1.
  EXPECT_EQ(carried::ffmpeg()[1], 'E');  // an ELF executable on this machine
}

}  // namespace
