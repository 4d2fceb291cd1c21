// The machine reads its scenario from the file named by its own variable, once, at first use.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "support.h"

extern char** environ;

namespace standin {
namespace {

// Runs only in the child the test below starts with the variable set.
TEST(ScenarioFromEnvironment, Child) {
  if (!std::getenv(machine::kScenarioVariable)) GTEST_SKIP() << "run by ScenarioFromEnvironment.IsReadAtFirstUse";
  auto c = testing::content();
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.value().displays.size(), 2u);
  EXPECT_EQ(c.value().displays[1].display_id, 12u);
}

int run_child(const std::string& scenario_path) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(machine::kScenarioVariable) + "=" + scenario_path);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=ScenarioFromEnvironment.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ScenarioFromEnvironment, IsReadAtFirstUse) {
  const std::string path = ::testing::TempDir() + "standin-env-scenario.json";
  std::ofstream(path) << R"({"displays": [{"id": 11}, {"id": 12}]})";
  EXPECT_EQ(run_child(path), 0);
  std::ofstream(path) << R"({"displays": [{"idd": 11}]})";
  EXPECT_NE(run_child(path), 0) << "a bad scenario file must stop the program";
  std::remove(path.c_str());
}

}  // namespace
}  // namespace standin
