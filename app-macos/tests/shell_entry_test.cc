// How `main` chooses what to run: the command line first, then where the executable lies.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mac/bundle.h"
#include "core/util/dispatch.h"
#include "mac/entry/mode.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Turns a choice into one string so that the table can compare all kinds alike. An unknown command
// is quoted, which keeps the empty one visible as ''.
std::string describe(const entry::Choice& c) {
  return std::visit(util::overloaded{
                        [](const entry::Inventory&) -> std::string { return "inventory"; },
                        [](const entry::Unknown& u) { return "unknown '" + u.command + "'"; },
                        [](const entry::Front& f) -> std::string {
                          switch (f.mode) {
                            case Mode::Window:
                              return "window";
                            case Mode::Headless:
                              return "headless";
                            case Mode::Terminal:
                              return "terminal";
                          }
                          // Reached only by a value outside the three modes. The switch has no
                          // default, so a compiler can point out a mode added later.
                          return "?";
                        },
                    },
                    c);
}

TEST(EntryChoose, Table) {
  struct Case {
    std::vector<std::string> args;
    bool bundle, headless;
    std::string want;
  };
  // The first argument after the program name decides, by exact spelling, and later ones are
  // ignored. An empty argument still counts as a command. Without a command, a bare executable
  // gives the terminal whatever the headless flag says. Only inside a bundle does that flag choose
  // between headless and window.
  const Case cases[] = {
      {{"cindral", "inventory"}, false, false, "inventory"},
      {{"cindral", "inventory", "--extra", "x"}, true, true, "inventory"},
      {{"cindral", "Inventory"}, false, false, "unknown 'Inventory'"},
      {{"cindral", ""}, false, false, "unknown ''"},
      {{"cindral", "run", "inventory"}, true, false, "unknown 'run'"},
      {{"cindral"}, false, false, "terminal"},
      {{"cindral"}, false, true, "terminal"},  // a bare executable keeps the terminal front end
      {{"cindral"}, true, true, "headless"},
      {{"cindral"}, true, false, "window"},
      {{}, false, false, "terminal"},  // no program name at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(entry::choose(c.args, c.bundle, c.headless)), c.want)
        << ::testing::PrintToString(c.args) << " bundle=" << c.bundle << " headless=" << c.headless;
  }
}

TEST(EntryBundle, OnlyTheExactFolderNamesMakeABundle) {
  const test_support::TempDir dir("cindral-entry");
  struct Case {
    const char* exe;
    bool bundle;
  };
  const Case cases[] = {
      {"A.app/Contents/MacOS/cindral", true},
      {"A.APP/Contents/MacOS/cindral", false},
      {"B.app/contents/MacOS/cindral", false},
      {"C.app/Contents/macos/cindral", false},
      {"D.app/Contents/MacOS/sub/cindral", false},
      {"bin/cindral", false},
  };
  for (const auto& c : cases) {
    const fs::path exe = dir.path() / c.exe;
    // The folders and the file are really created, so a refusal comes from the names or the depth
    // and not from something missing.
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "";
    const auto found = bundle::bundle_of(exe);
    EXPECT_EQ(found.has_value(), c.bundle) << c.exe;
    if (c.bundle && found) {
      // Three steps up from the executable: MacOS, Contents, then the .app folder.
      EXPECT_EQ(*found, exe.parent_path().parent_path().parent_path()) << c.exe;
    }
  }
}

}  // namespace
