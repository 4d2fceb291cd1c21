// Process ownership: liveness and stopping only a MediaMTX started with the expected configuration file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "core/direct/files.h"
#include "core/direct/orphans.h"
#include "mac/job.h"
#include "standin_fixture.h"

namespace {

using namespace standin_test;

// Running after `ms`: the child neither exited nor was signalled.
bool still_running(Standin& s, int ms = 300) { return s.exit_code(ms) == -1 && ::kill(s.pid(), 0) == 0; }

TEST(JobAlive, ProbesWithoutSignalling) {
  job::Job job;
  EXPECT_TRUE(job.alive(static_cast<uint32_t>(getpid())));
  EXPECT_TRUE(job.alive(1));  // init: ours when root, another user's (EPERM) otherwise

  // The child leaves through _exit so that it runs none of the test program's exit handlers and
  // flushes none of its copied output. The waitpid matters as much: until it is reaped, an exited
  // child is a zombie whose id kill(pid, 0) still finds.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  int status;
  waitpid(gone, &status, 0);
  EXPECT_FALSE(job.alive(static_cast<uint32_t>(gone)));
}

// Cast to a signed 32-bit pid_t, the three values become 0, -2147483648 and -1. The list is
// uint64_t so that INT32_MAX + 1 is computed without overflowing an int.
TEST(JobAlive, RefusesIdsThatNameGroups) {
  job::Job job;
  // kill(0, 0) probes our own group and kill(-1, 0) every process: both would succeed.
  for (uint64_t pid : {uint64_t{0}, uint64_t{INT32_MAX} + 1, uint64_t{UINT32_MAX}})
    EXPECT_FALSE(job.alive(static_cast<uint32_t>(pid))) << pid;
}

TEST(JobCommandLine, IsWhatPsPrints) {
  auto self = job::command_line(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_NE(self->find("macos-tests"), std::string::npos) << *self;
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  int status;
  waitpid(gone, &status, 0);
  // A process that is gone gives an empty string; nullopt is kept for a ps that could not be run,
  // as the PATH test below expects.
  EXPECT_EQ(job::command_line(static_cast<uint32_t>(gone)), "");
}

TEST(JobKillIfOurs, StopsTheMediaMtxOfThatConfigurationOnly) {
  job::Job job;
  Standin ours;
  Standin other;
  ASSERT_TRUE(ours.ready());
  ASSERT_TRUE(other.ready());

  // Each call is wrong in one respect: another server's pid, a path one character too long, and an
  // empty path, which a plain substring search would find in any command line.
  job.kill_if_ours(static_cast<uint32_t>(other.pid()), ours.config_path());
  job.kill_if_ours(static_cast<uint32_t>(ours.pid()), ours.config_path() + "x");
  job.kill_if_ours(static_cast<uint32_t>(ours.pid()), "");
  // Waits up to 300 ms for an exit, so a signal sent by mistake has time to show.
  EXPECT_TRUE(still_running(ours));
  EXPECT_TRUE(still_running(other));

  job.kill_if_ours(static_cast<uint32_t>(ours.pid()), ours.config_path());
  EXPECT_EQ(ours.exit_code(), 0);  // the stand-in exits 0 on SIGTERM
  EXPECT_TRUE(still_running(other, 50));
  EXPECT_EQ(other.stop(), 0);
}

TEST(JobKillIfOurs, DoesNothingWhenPsCannotBeRun) {
  Standin ours;
  ASSERT_TRUE(ours.ready());
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string saved = getenv("PATH") ? getenv("PATH") : "";
  // PATH belongs to the whole process, so the checks before it is restored are EXPECTs: a failing
  // ASSERT would return early and leave later tests without ps.
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(job::command_line(static_cast<uint32_t>(ours.pid())), std::nullopt);
  job::Job().kill_if_ours(static_cast<uint32_t>(ours.pid()), ours.config_path());
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(still_running(ours));
  EXPECT_EQ(ours.stop(), 0);
}

TEST(JobKillIfOurs, LeavesAProgramOfAnotherNameWithTheSamePathAlone) {
  TempDir dir;
  const std::string config = dir.file("mediamtx-1.yml");
  // The same program under a name that does not begin with "mediamtx".
  const std::string server = dir.file("media-server");
  std::filesystem::copy_file(support_program("mediamtx-standin"), server);
  std::filesystem::permissions(server, std::filesystem::perms::owner_all);
  auto started = start_ready(
      [&](const Ports& p) {
        test_support::write_file(config, config_text(p, Standin::kToken, Standin::kSecret));
        return std::vector<std::string>{server, config};
      },
      dir.file("out"), dir.file("err"));
  ASSERT_TRUE(started) << test_support::read_file(dir.file("out"));
  Child& child = started->child;
  // Without the path in the command line the server would be spared for that reason, and the test
  // would say nothing about its name.
  ASSERT_NE(job::command_line(static_cast<uint32_t>(child.pid()))->find(config), std::string::npos);

  job::Job().kill_if_ours(static_cast<uint32_t>(child.pid()), config);
  EXPECT_EQ(child.wait_for(300), std::nullopt);
  // The exit code 0 shows that the server had been left running and able to answer SIGTERM.
  child.signal(SIGTERM);
  auto status = child.wait_for(5000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (util::ExitStatus{.exited = true, .code = 0}));
}

TEST(JobWithOrphans, ADeadInstancesMediaMtxIsStoppedAndItsFilesRemoved) {
  // A dead owner: a process id that was just reaped.
  pid_t owner = fork();
  if (owner == 0) _exit(0);
  int status;
  waitpid(owner, &status, 0);

  TempDir dir;
  const direct::Folder folder{dir.path(), false};
  // Both files carry the dead owner's id in their names, while the pid file's content is the id of
  // the server still running.
  const auto config = direct::config_file(dir.path(), static_cast<uint32_t>(owner));
  auto started = start_ready(
      [&](const Ports& p) {
        test_support::write_file(config, config_text(p, Standin::kToken, Standin::kSecret));
        return std::vector<std::string>{support_program("mediamtx-standin"), config.string()};
      },
      dir.file("out"), dir.file("err"));
  ASSERT_TRUE(started) << test_support::read_file(dir.file("out"));
  Child& left_behind = started->child;
  test_support::write_file(direct::pid_file(dir.path(), static_cast<uint32_t>(owner)),
                           std::to_string(left_behind.pid()));
  // Our own files stay.
  const auto own = direct::config_file(dir.path(), static_cast<uint32_t>(getpid()));
  // Empty is enough, as only the file's existence is checked at the end.
  test_support::write_file(own, "");

  direct::clean_orphans(folder, job::Job(), static_cast<uint32_t>(getpid()));
  auto exited = left_behind.wait_for(5000);
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(*exited, (util::ExitStatus{.exited = true, .code = 0}));  // SIGTERM, which the stand-in answers with 0
  EXPECT_FALSE(std::filesystem::exists(config));
  EXPECT_FALSE(std::filesystem::exists(direct::pid_file(dir.path(), static_cast<uint32_t>(owner))));
  EXPECT_TRUE(std::filesystem::exists(own));
}

}  // namespace
