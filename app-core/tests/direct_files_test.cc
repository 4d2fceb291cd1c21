// The MediaMTX folder, file names, the private write and the removal guard.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/direct/files.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::TempDir;

TEST(DirectFolder, IsTheSettingsFolderOrAPrivateTemporaryOne) {
  EXPECT_EQ(direct::folder_for("/home/u/Library/Application Support/tessaro/config.json"),
            (direct::Folder{"/home/u/Library/Application Support/tessaro", false}));
  EXPECT_EQ(direct::folder_for("rel/config.json"), (direct::Folder{"rel", false}));
  for (const char* bare : {"config.json", ""}) {
    direct::Folder f = direct::folder_for(bare);
    EXPECT_TRUE(f.private_to_user) << bare;
    EXPECT_EQ(f.path.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(f.path.filename(), "cindral-mediamtx-" + std::to_string(geteuid()));
  }
  EXPECT_EQ(direct::config_file("/d", 123), "/d/mediamtx-123.yml");
  EXPECT_EQ(direct::pid_file("/d", 123), "/d/mediamtx-123.pid");
}

TEST(DirectFolder, CreatesMissingParents) {
  TempDir dir;
  direct::Folder f{dir.path() / "a" / "b", false};
  ASSERT_TRUE(direct::create_folder(f).ok());
  EXPECT_TRUE(fs::is_directory(f.path));
  EXPECT_TRUE(direct::create_folder(f).ok());  // an existing folder is fine

  test_support::write_file(dir.path() / "file", "x");
  auto blocked = direct::create_folder({dir.path() / "file" / "sub", false});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Not a directory");
}

TEST(DirectFolder, PrivateFolderIsMadeForThisUserAloneAndChecked) {
  TempDir dir;
  direct::Folder f{dir.path() / "private", true};
  ASSERT_TRUE(direct::create_folder(f).ok());
  EXPECT_EQ(mode_of(f.path), 0700u);
  EXPECT_TRUE(direct::trusted(f));

  // Left open to others, or a link planted in its place: refused, and its files are not trusted.
  chmod(f.path.c_str(), 0777);
  EXPECT_FALSE(direct::create_folder(f).ok());
  EXPECT_FALSE(direct::trusted(f));

  direct::Folder link{dir.path() / "link", true};
  fs::create_directory_symlink(f.path, link.path);
  chmod(f.path.c_str(), 0700);
  auto r = direct::create_folder(link);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("is not private to this user"), std::string::npos);
  EXPECT_FALSE(direct::trusted({dir.path() / "missing", true}));
  EXPECT_TRUE(direct::trusted({dir.path() / "missing", false}));
}

// With HOME unset the settings folder, and with it the MediaMTX files, lies inside a per-user folder of the shared
// temporary folder: that folder is made private (or found so) before anything is created below it.
TEST(DirectFolder, ASettingsFolderInsideAPrivateRootChecksTheRootFirst) {
  TempDir dir;
  const fs::path root = dir.path() / "cindral-1", support = root / "Library/Application Support/tessaro";
  const util::Trust trust{root, true};
  EXPECT_EQ(direct::folder_for((support / "config.json").string(), trust), (direct::Folder{support, false, trust}));
  EXPECT_EQ(direct::folder_for("/elsewhere/config.json", trust), (direct::Folder{"/elsewhere", false, {}}));

  const direct::Folder f = direct::folder_for((support / "config.json").string(), trust);
  ASSERT_TRUE(direct::create_folder(f).ok());
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_TRUE(fs::is_directory(support));
  EXPECT_TRUE(direct::trusted(f));

  fs::remove_all(root);
  fs::create_directory(root);
  chmod(root.c_str(), 0755);
  auto r = direct::create_folder(f);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("is not private to this user"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "Library")) << "nothing is made inside it";
  EXPECT_FALSE(direct::trusted(f));
}

// A settings folder inside the home below a folder that other users can write: nothing is made there, its files
// are not trusted, and the start's error says which folder and why.
TEST(DirectFolder, ASettingsFolderOthersCouldChangeIsNeitherMadeNorTrusted) {
  TempDir dir;
  const fs::path open = dir.path() / "Library", support = open / "Application Support/tessaro";
  fs::create_directory(open);
  chmod(open.c_str(), 0757);
  const direct::Folder f = direct::folder_for((support / "config.json").string(), util::Trust{dir.path(), false});
  const auto made = direct::create_folder(f);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "The folder " + fs::canonical(open).string() +
                              " can be written by other users; remove that write access (chmod go-w).");
  EXPECT_FALSE(fs::exists(open / "Application Support"));
  EXPECT_FALSE(direct::trusted(f));

  chmod(open.c_str(), 0755);
  ASSERT_TRUE(direct::create_folder(f).ok());
  EXPECT_TRUE(direct::trusted(f));
}

TEST(DirectWritePrivate, OwnerOnlyEvenOverAnExistingFile) {
  TempDir dir;
  const fs::path p = dir.path() / "mediamtx-1.yml";
  test_support::write_file(p, "an older and much longer content\n");
  chmod(p.c_str(), 0644);
  ASSERT_TRUE(direct::write_private(p, "new\n").ok());
  EXPECT_EQ(test_support::read_file(p), "new\n");
  EXPECT_EQ(mode_of(p), 0600u);

  const fs::path fresh = dir.path() / "fresh";
  ASSERT_TRUE(direct::write_private(fresh, "").ok());
  EXPECT_EQ(mode_of(fresh), 0600u);
}

// The configuration's name holds the application's pid, which whoever started it knows: a hard link planted there
// to another file is replaced by a file of our own, and the other name keeps its content and mode.
TEST(DirectWritePrivate, AHardLinkAtTheNameIsReplacedNotWrittenThrough) {
  TempDir dir;
  const test_support::OthersFile other(dir.path() / "someone else's");
  const fs::path p = dir.path() / "mediamtx-1.yml";
  other.link_at(p);
  ASSERT_TRUE(direct::write_private(p, "password: secret\n").ok());
  EXPECT_EQ(test_support::read_file(p), "password: secret\n");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(other.now(), other.made());
}

TEST(DirectWritePrivate, RefusesLinksFifosAndFolders) {
  TempDir dir;
  const fs::path target = dir.path() / "target";
  test_support::write_file(target, "keep");
  const fs::path link = dir.path() / "link";
  fs::create_symlink(target, link);
  auto r = direct::write_private(link, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Too many levels of symbolic links");
  EXPECT_EQ(test_support::read_file(target), "keep");

  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(direct::write_private(fifo, "x").ok());  // fails at once instead of waiting for a reader

  auto folder = direct::write_private(dir.path(), "x");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory");
  EXPECT_FALSE(direct::write_private(dir.path() / "missing" / "f", "x").ok());
}

TEST(DirectFiles, RemovesEachFileOnceWhenDropped) {
  TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  test_support::write_file(a, "1");
  {
    direct::Files files({a, b});  // b never existed: no failure
    direct::Files moved = std::move(files);
    test_support::write_file(b, "2");
    EXPECT_TRUE(files.paths().empty());
  }
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
}

}  // namespace
