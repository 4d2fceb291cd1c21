// The machine reads its scenario from the file named by its own variable, once, at first use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support.h"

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
  return testing::exit_code({.argv = {"/proc/self/exe", "--gtest_filter=ScenarioFromEnvironment.Child"},
                             .env = {{machine::kScenarioVariable, scenario_path}}});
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
