// Shared by every test binary and test fixture: a private temporary folder, whole-file reads and writes, and
// another program's file to plant hard links to.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace test_support {

/// A fresh folder of its own under the system's temporary folder (named after `prefix`), removed with everything
/// in it on destruction. Throws when it cannot be made. Not copyable.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "cindral-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// The path of `name` inside the folder.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// The permission bits of what stands at `p` (a link's own, not followed); 0 when nothing is there.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

/// Replaces the file's content with `text`.
inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

/// The file's whole content; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}

/// The user id that plays another user of the machine: what a test gives it (chown, setpriv) is not the test's.
inline constexpr unsigned kOtherUser = 4242;

/// A file of someone else's at `path`, made with a content and mode of its own, to plant hard links to at names the
/// code under test writes: `now()` gives its mode, size and first bytes as they are, `made()` as they were made, and
/// the two stay equal unless something wrote through a link.
class OthersFile {
 public:
  explicit OthersFile(std::filesystem::path path) : path_(std::move(path)) {
    write_file(path_, kContent);
    std::filesystem::permissions(path_, static_cast<std::filesystem::perms>(kMode));
  }

  /// Another name of the file at `at`.
  void link_at(const std::filesystem::path& at) const { std::filesystem::create_hard_link(path_, at); }

  std::string now() const { return describe(mode_of(path_), read_file(path_)); }
  static std::string made() { return describe(kMode, kContent); }

 private:
  static constexpr unsigned kMode = 0640;
  static constexpr std::string_view kContent = "someone else's\n";
  static std::string describe(unsigned mode, std::string_view content) {
    std::ostringstream o;
    o << "mode " << std::oct << mode << std::dec << ", " << content.size() << " bytes: " << content.substr(0, 64);
    return o.str();
  }
  std::filesystem::path path_;
};

}  // namespace test_support
