// Screen permission through the stand-in layer, and the thumbnail holder that never sends a still.
#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "mac/screen.h"
#include "standin/machine.h"
#include "mac/thumbnail.h"

namespace {

namespace machine = standin::machine;

TEST(Screen, AccessAndRequestFollowThePermission) {
  for (bool granted : {true, false}) {
    auto s = machine::default_scenario();
    s.permissions.screen = granted;
    machine::load(s);
    EXPECT_EQ(screen::access(), granted);
    EXPECT_EQ(screen::request(), granted);
  }
  // The last pass leaves the permission denied in the machine state that the whole process shares,
  // so the default scenario is put back for whichever test runs next.
  machine::load(machine::default_scenario());
}

TEST(Thumbnails, WantIsRecordedAndNoStillEverArrives) {
  runtime::Runtime rt(1, 1);
  auto created = thumbnail::Thumbnails::create("/opt/homebrew/bin/ffmpeg", nullptr);
  auto& holder = static_cast<thumbnail::Thumbnails&>(*created.holder);
  EXPECT_FALSE(holder.wanted().has_value());

  rt.block_on(holder.want(protocol::Source::monitor(1)));
  EXPECT_EQ(holder.wanted(), std::optional(protocol::Source::monitor(1)));
  rt.block_on(holder.want(std::nullopt));
  EXPECT_FALSE(holder.wanted().has_value());

  // Checked after both calls of want: neither setting nor clearing a source published anything.
  // The channel must also stay open, because a closed one would tell a waiting reader that the
  // holder is gone, not that no still has come.
  EXPECT_FALSE(created.stills.has_changed());
  EXPECT_FALSE(created.stills.is_closed());
  EXPECT_FALSE(created.stills.borrow()->has_value());
}

}  // namespace
