// Whether a command line is a MediaMTX started with a given configuration file.
#include <gtest/gtest.h>

#include "core/direct/orphans.h"

namespace {

TEST(DirectCommandIsOurs, Table) {
  const std::string path = "/x/mediamtx-123.yml";
  struct Case {
    std::string line;
    bool ours;
  } cases[] = {
      {"/opt/bin/mediamtx /x/mediamtx-123.yml", true},
      {"/opt/bin/mediamtx /x/mediamtx-123.yml\n", true},
      {"/opt/bin/mediamtx /x/mediamtx-123.yml \t\r\n", true},
      {"mediamtx /x/mediamtx-123.yml", true},                  // no folder in front of the program
      {"/b/mediamtx-standin /x/mediamtx-123.yml", true},
      {"/opt/bin/media-server /x/mediamtx-123.yml", false},
      {"/x/mediamtx-123.yml", false},                          // the path alone
      {" /x/mediamtx-123.yml", false},                         // nothing before the space
      {"/opt/bin/mediamtx /x/mediamtx-1234.yml", false},
      {"/opt/bin/mediamtx /y/x/mediamtx-123.yml", false},      // a longer path that ends the same way
      {"/opt/bin/mediamt /x/mediamtx-123.yml", false},         // 7 bytes
      {"/opt/mediamtx/bin/server /x/mediamtx-123.yml", false}, // only a folder is named so
      {"/opt/bin/mediamtx\t/x/mediamtx-123.yml", false},
      {"/opt/bin/mediamtx /x/mediamtx-123.yml.old", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(direct::command_is_ours(c.line, path), c.ours) << c.line;
}

TEST(DirectCommandIsOurs, ComparesAPathWithInvalidUtf8AsReplacedText) {
  // ps prints the path with the invalid byte replaced; the expected path is replaced the same way.
  EXPECT_TRUE(direct::command_is_ours("/opt/mediamtx /x/\xEF\xBF\xBD/mediamtx-1.yml", "/x/\xFF/mediamtx-1.yml"));
  EXPECT_FALSE(direct::command_is_ours("/opt/mediamtx /x/mediamtx-1.yml", ""));
}

}  // namespace
