// Running and examining programs by their macOS paths: what the stand-in's execve, execvpe and access find.
#include "standin/posix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/util/process.h"
#include "core/util/regular_file.h"
#include "standin/paths.h"
#include "test_support/temp_dir.h"

namespace standin {
namespace {

namespace fs = std::filesystem;

// What one start gave: the printed text, or the error that kept the program from starting. An
// error of -1 stands for a pipe that could not be made, and no errno has that value.
struct Started {
  std::string out{};
  int error = 0;  ///< the errno of a start that failed
};

// Runs `argv` with `exec` in the child and gives what it printed.
Started run_with(util::Exec exec, std::vector<std::string> argv) {
  auto out = util::make_pipe();
  if (!out) return {.error = -1};
  // The child's standard output is the pipe's write end. `exec` is the function under test, called
  // in the child in place of the system's.
  auto child = util::spawn_process({.argv = std::move(argv), .fds = {-1, out->write.get()}, .exec = exec});
  // The parent's copy of the write end must go before the reading starts. While it stays open the
  // pipe has no end, and `read_all` would wait forever.
  out->write.reset();
  if (!child) return {.error = child.error().value()};
  // Reading comes before waiting, since a child that fills the pipe would otherwise block and
  // never exit.
  auto printed = util::read_all(out->read.get());
  (void)child->wait_for(std::chrono::seconds(10));
  return {.out = printed ? *printed : std::string()};
}

// Sets up a root folder with small scripts in it. The root is a setting of the whole process, so
// the earlier one is saved before a test and put back after it.
class MacPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = paths::root();
    paths::set_root(root_);
    // Each program says which one ran; the ones at unmapped places must not be the ones that run.
    program("usr/bin/open", "open");
    program("opt/homebrew/bin/ffmpeg", "ffmpeg");
    program("Applications/Tool.app/Contents/MacOS/tool", "tool");
    program("usr/bin/env", "the root's env");
    program("Applications2/x", "the root's Applications2");
  }
  void TearDown() override { paths::set_root(saved_); }

  void program(const std::string& below_root, const std::string& says) const {
    const fs::path p = root_ / below_root;
    fs::create_directories(p.parent_path());
    // The kernel looks up the `/bin/sh` of the first line itself, so the script runs with the
    // machine's shell whatever the root holds.
    test_support::write_file(p, "#!/bin/sh\necho '" + says + "'\n");
    fs::permissions(p, fs::perms::owner_all);
  }

  // Must be declared before `root_`, which is initialised from its path.
  test_support::TempDir dir_{"standin-posix"};
  const fs::path root_ = dir_.path() / "root";
  fs::path saved_;
};

TEST_F(MacPaths, ExecRunsAMappedProgramFromTheRootAndAnyOtherAsGiven) {
  // The root holds no usr/lib, so `/usr/lib/../bin/open` is found only if the path is simplified
  // before it is joined to the root. `/usr/bin/env` and `/Applications2/x` exist in the root but
  // are not mapped: the first runs the machine's own program, the second is not found.
  const struct {
    std::vector<std::string> argv;
    Started ran;
    bool searched;  ///< a name without "/": only execvpe takes it
  } cases[] = {
      {{"/usr/bin/open"}, {.out = "open\n"}, false},
      {{"/usr/bin//./open"}, {.out = "open\n"}, false},
      {{"/usr/lib/../bin/open"}, {.out = "open\n"}, false},
      {{"/opt/homebrew/bin/ffmpeg"}, {.out = "ffmpeg\n"}, false},
      {{"/Applications/Tool.app/Contents/MacOS/tool"}, {.out = "tool\n"}, false},
      {{"/Applications/Gone.app/Contents/MacOS/gone"}, {.error = ENOENT}, false},
      {{"/usr/bin/env", "echo", "the machine's env"}, {.out = "the machine's env\n"}, false},
      {{"/Applications2/x"}, {.error = ENOENT}, false},
      {{"sh", "-c", "echo found in PATH"}, {.out = "found in PATH\n"}, true},
  };
  for (const auto& c : cases) {
    for (const util::Exec exec : {util::Exec(posix::execvpe), util::Exec(posix::execve)}) {
      // `execve` does not search PATH, so a bare name is tried with `execvpe` alone.
      if (c.searched && exec == util::Exec(posix::execve)) continue;
      const Started ran = run_with(exec, c.argv);
      EXPECT_EQ(ran.out, c.ran.out) << c.argv[0];
      EXPECT_EQ(ran.error, c.ran.error) << c.argv[0];
    }
  }
}

TEST_F(MacPaths, AccessLooksWhereTheProgramWouldRun) {
  // `/usr/bin/pbcopy` was not created in the root, so it is missing. `/Applications2/x` does exist
  // there, and ENOENT shows that a shared prefix of the name is not enough to be mapped.
  const struct {
    const char* path;
    int mode;
    int error;  ///< 0 for an access granted
  } cases[] = {
      {"/usr/bin/open", X_OK, 0},
      {"/opt/homebrew/bin/ffmpeg", X_OK, 0},
      {"/Applications/Tool.app", F_OK, 0},
      {"/Applications/Gone.app", F_OK, ENOENT},
      {"/usr/bin/pbcopy", F_OK, ENOENT},
      {"/Applications2/x", F_OK, ENOENT},
      {"/bin/sh", X_OK, 0},
  };
  for (const auto& c : cases) {
    errno = 0;
    const int result = posix::access(c.path, c.mode);
    EXPECT_EQ(result, c.error == 0 ? 0 : -1) << c.path;
    // errno has a meaning only after a failure, so a granted access counts as 0 here.
    EXPECT_EQ(result == 0 ? 0 : errno, c.error) << c.path;
  }
}

}  // namespace
}  // namespace standin
