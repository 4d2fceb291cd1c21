// The exclusion rules: owners of auxiliary processes, matching, the follower's decisions and the warnings.
#include <gtest/gtest.h>

#include "mac/audio/exclusions.h"

namespace {

using namespace audio::exclusions;

// Checks the exclusion rules as plain functions over lists, without a stream or a thread. Running
// processes are matched against the list, and a `Follower` remembers the set it last offered, so
// that `next` returns one only when there is something to apply. A failed update has to be
// reported through `failed`, or the same set would not be offered again.
TEST(AudioExclusions, OwnerTable) {
  struct Case {
    const char* id;
    std::vector<std::string> candidates;
    std::optional<std::string> owner;
  };
  // The longest candidate wins, whatever its place in the list, and it must end at a dot or at the
  // end of the id: com.example.app does not own com.example.apple, so com.example does.
  const std::vector<Case> cases = {
      {"com.example.app.agent", {"com.example.app", "com.example"}, "com.example.app"},
      {"com.example.app.agent", {"com.example", "com.example.app"}, "com.example.app"},
      {"com.example.apple", {"com.example.app", "com.example"}, "com.example"},
      {"com.example.app", {"com.example.app"}, "com.example.app"},
      {"com.example", {"com.example.app"}, std::nullopt},
      {"com.examplex", {"com.example"}, std::nullopt},
      {"com.example.", {"com.example"}, "com.example"},
      {"a.b.c", {"a.b", "a.b.c", "a"}, "a.b.c"},
      {"x.y", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(owner(c.id, c.candidates), c.owner) << c.id;
}

TEST(AudioExclusions, MatchingKeepsRunningOrderAndExactBytes) {
  const Running running = {{"com.b", 2}, {"com.a", 1}, {"com.A", 3}, {"com.b", 4}, {"com.a.agent", 5}};
  // Both com.b processes are kept, in running order. com.a.agent is left out, since matching
  // compares whole identifiers and does not look for owners.
  EXPECT_EQ(matching(running, {"com.a", "com.b"}), (Running{{"com.b", 2}, {"com.a", 1}, {"com.b", 4}}));
  EXPECT_TRUE(matching(running, {}).empty());
}

TEST(AudioExclusions, FollowerOffersASetOnlyOnChangeOrAfterAFailure) {
  Follower f({"com.a"});
  const Running running = {{"com.a", 1}, {"com.b", 2}};
  EXPECT_EQ(f.next(running), (ProcessSet{{"com.a", 1}}));
  EXPECT_EQ(f.next(running), std::nullopt) << "unchanged set";
  f.set({"com.a", "com.zzz"});
  EXPECT_EQ(f.next(running), std::nullopt) << "new list, same set";
  f.failed();
  EXPECT_EQ(f.next(running), (ProcessSet{{"com.a", 1}})) << "retry after a failed update";
  EXPECT_EQ(f.next(running), std::nullopt);
  EXPECT_EQ(f.next({{"com.a", 1}, {"com.a", 7}}), (ProcessSet{{"com.a", 1}, {"com.a", 7}})) << "app started";
  // An emptied list is not idle yet: the empty set still has to be handed out once to lift the old
  // exclusion.
  f.set({});
  EXPECT_FALSE(f.idle()) << "something is still excluded";
  EXPECT_EQ(f.next(running), ProcessSet{});
  EXPECT_TRUE(f.idle());
}

TEST(AudioExclusions, FollowerStartsIdleWithoutExclusions) {
  Follower f;
  EXPECT_TRUE(f.idle());
  EXPECT_EQ(f.next({{"com.a", 1}}), std::nullopt);
  // After a failure the applied set is unknown, so even a follower without exclusions has work to
  // do.
  f.failed();
  EXPECT_FALSE(f.idle());
}

TEST(AudioExclusions, UnseparableWarningsTable) {
  const std::string tail = " plays sound but macOS does not list it as an app; its audio stays in the stream";
  struct Case {
    const char* name;
    List list;
    std::vector<std::string> playing, listed;
    Warnings warnings;
  };
  // Warnings follow the order of the exclusion list, not of the playing one, and com.c gets none
  // because it is silent.
  const std::vector<Case> cases = {
      {"playing and not listed", {"com.ghost"}, {"com.ghost"}, {"com.a"}, {"com.ghost" + tail}},
      {"listed apps can be separated", {"com.a"}, {"com.a"}, {"com.a"}, {}},
      {"not playing", {"com.ghost"}, {}, {}, {}},
      {"empty listed set warns every playing exclusion", {"com.b", "com.a", "com.c"}, {"com.a", "com.b"}, {},
       {"com.b" + tail, "com.a" + tail}},
      {"byte-equal only", {"com.Ghost"}, {"com.ghost"}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(unseparable(c.list, c.playing, c.listed), c.warnings) << c.name;
}

}  // namespace
