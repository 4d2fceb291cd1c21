// The folders the program makes, and the judgement of a path another user of the machine could have written.
// Another user is a second uid, given its files with chown (the tests run as root).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/util/trusted.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::TempDir;
using test_support::write_file;

using test_support::kOtherUser;

/// A home with the support folder and a settings file in it, all this user's and closed to others, inside a test
/// folder that plays the rest of the machine. With a private top, the home is the per-user folder (0700).
struct Tree {
  explicit Tree(bool private_top)
      : home(dir.path() / (private_top ? "cindral-0" : "home")),
        library(home / "Library"),
        support(library / "Application Support/tessaro"),
        file(support / "config.json"),
        trust{home, private_top} {
    fs::create_directories(support);
    for (const auto& folder : {library, library / "Application Support", support}) ::chmod(folder.c_str(), 0755);
    ::chmod(home.c_str(), private_top ? 0700 : 0755);
    write_file(file, "{}");
    ::chmod(file.c_str(), 0600);
  }

  /// A folder of the machine beside the home, open to all like the temporary folder (mode 1777).
  fs::path shared() const {
    const fs::path s = dir.path() / "shared";
    fs::create_directories(s);
    ::chmod(s.c_str(), 01777);
    return s;
  }

  TempDir dir;
  fs::path home, library, support, file;
  util::Trust trust;
};

std::string real(const fs::path& p) { return fs::weakly_canonical(p).string(); }
std::string others_own(const char* noun, const fs::path& p) {
  return std::string("The ") + noun + " " + real(p) + " belongs to another user; remove it or make it yours (chown).";
}
std::string open_to_others(const char* noun, const fs::path& p) {
  return std::string("The ") + noun + " " + real(p) +
         " can be written by other users; remove that write access (chmod go-w).";
}
std::string not_private(const fs::path& p) { return "The folder " + p.string() + " is not private to this user."; }

struct TrustCase {
  const char* name;
  bool private_top;
  bool other_user;                                // the case gives files to another uid (chown: root only)
  std::function<void(Tree&)> change;              // from the tree of this user's own
  std::function<fs::path(const Tree&)> judged;    // the path judged: none given, the settings file
  std::function<std::string(const Tree&)> want;   // none given: trusted
};

TEST(TrustProblem, JudgesThePathAndEveryFolderUpToTheTop) {
  const auto chown_to_other = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0); };
  const TrustCase cases[] = {
      {"ours and closed", false, false, {}, {}, {}},
      {"a missing file", false, false, [](Tree& t) { fs::remove(t.file); }, {}, {}},
      {"missing folders below the top", false, false, [](Tree& t) { fs::remove_all(t.library); }, {}, {}},
      {"a folder of another user", false, true, [&](Tree& t) { chown_to_other(t.support); }, {},
       [](const Tree& t) { return others_own("folder", t.support); }},
      {"the file of another user", false, true, [&](Tree& t) { chown_to_other(t.file); }, {},
       [](const Tree& t) { return others_own("file", t.file); }},
      {"group write", false, false, [](Tree& t) { ::chmod(t.library.c_str(), 0775); }, {},
       [](const Tree& t) { return open_to_others("folder", t.library); }},
      {"others' write on the file", false, false, [](Tree& t) { ::chmod(t.file.c_str(), 0602); }, {},
       [](const Tree& t) { return open_to_others("file", t.file); }},
      {"sticky and open to all", false, false, [](Tree& t) { ::chmod(t.support.c_str(), 01777); }, {},
       [](const Tree& t) { return open_to_others("folder", t.support); }},
      {"the top itself open", false, false, [](Tree& t) { ::chmod(t.home.c_str(), 0777); }, {},
       [](const Tree& t) { return open_to_others("folder", t.home); }},
      {"a link out to a shared folder", false, false,
       [](Tree& t) {
         const fs::path out = t.shared() / "tessaro";
         fs::rename(t.support, out);
         fs::create_directory_symlink(out, t.support);
       },
       {}, [](const Tree& t) { return open_to_others("folder", t.shared()); }},
      {"a link to nothing in a shared folder", false, false,
       [](Tree& t) {
         fs::remove(t.file);
         fs::create_symlink(t.shared() / "planted.json", t.file);
       },
       {}, [](const Tree& t) { return open_to_others("folder", t.shared()); }},
      {"a link within the home", false, false,
       [](Tree& t) {
         fs::rename(t.support, t.home / "kept");
         fs::create_directory_symlink(t.home / "kept", t.support);
       },
       {}, {}},
      {"a link within the home to an open folder", false, false,
       [](Tree& t) {
         fs::rename(t.support, t.home / "kept");
         ::chmod((t.home / "kept").c_str(), 0757);
         fs::create_directory_symlink(t.home / "kept", t.support);
       },
       {}, [](const Tree& t) { return open_to_others("folder", t.home / "kept"); }},
      {"outside the top: the user's own choice", false, false, {},
       [](const Tree& t) { return t.shared() / "config.json"; }, {}},
      {"a private top of ours", true, false, {}, {}, {}},
      {"a private top open to others", true, false, [](Tree& t) { ::chmod(t.home.c_str(), 0755); }, {},
       [](const Tree& t) { return not_private(t.home); }},
      {"a private top of another user", true, true, [&](Tree& t) { chown_to_other(t.home); }, {},
       [](const Tree& t) { return not_private(t.home); }},
      {"a private top that is a link", true, false,
       [](Tree& t) {
         fs::rename(t.home, t.dir.path() / "real");
         fs::create_directory_symlink(t.dir.path() / "real", t.home);
       },
       {}, [](const Tree& t) { return not_private(t.home); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_user && ::geteuid() != 0) continue;  // another user's files need chown
    Tree tree(c.private_top);
    if (c.change) c.change(tree);
    const fs::path judged = c.judged ? c.judged(tree) : tree.file;
    EXPECT_EQ(util::trust_problem(judged, tree.trust), c.want ? c.want(tree) : "");
  }
}

// Sets the effective user for a scope (root only), so that "ours" means that user's.
class AsUser {
 public:
  explicit AsUser(uid_t uid) { EXPECT_EQ(::seteuid(uid), 0); }
  ~AsUser() { EXPECT_EQ(::seteuid(0), 0); }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
};

TEST(TrustProblem, RootsFoldersAreTrustedLikeOurOwnAndNobodyElses) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  Tree tree(false);
  ::chmod(tree.dir.path().c_str(), 0755);  // the other user reaches the home
  for (const auto& p : {tree.home, tree.support, tree.file}) ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
  {
    AsUser other(kOtherUser);
    EXPECT_EQ(util::trust_problem(tree.file, tree.trust), "") << "Library belongs to root";
  }
  ASSERT_EQ(::chown(tree.library.c_str(), kOtherUser + 1, kOtherUser + 1), 0);
  AsUser other(kOtherUser);
  EXPECT_EQ(util::trust_problem(tree.file, tree.trust), others_own("folder", tree.library));
}

// Sets the umask for a scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

TEST(MakeFolders, EveryLevelMadeIsClosedToOthersWhateverTheUmask) {
  TempDir dir;
  const fs::path open = dir.path() / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  Umask none(0);
  ASSERT_FALSE(util::make_folders(open / "a/b/c/"));
  for (const auto& made : {open / "a", open / "a/b", open / "a/b/c"}) EXPECT_EQ(mode_of(made), 0755u) << made;
  EXPECT_EQ(mode_of(open), 0777u) << "what exists is left as it is";
  EXPECT_FALSE(util::make_folders(open / "a/b")) << "an existing folder is fine";

  write_file(dir.path() / "file", "x");
  EXPECT_EQ(util::make_folders(dir.path() / "file/sub"), std::errc::not_a_directory);
  EXPECT_EQ(util::make_folders(dir.path() / "file"), std::errc::not_a_directory);
}

}  // namespace
