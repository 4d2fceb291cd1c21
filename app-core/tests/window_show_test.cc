// window::show: every property, in order, with the values the window compares with; and the blocking channel
// that carries the window's answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/util/blocking_channel.h"
#include "core/window/show.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"

namespace {

// Records each property write as "name=value".
class Recording final : public window::Properties {
 public:
  // Kept in call order with repeats, so comparing the whole list also catches a write that is
  // missing, doubled or out of place.
  std::vector<std::string> writes;
  void set_screen(std::string_view v) override { put("screen", v); }
  void set_starting_text(std::string_view v) override { put("starting_text", v); }
  // The general format gives six significant digits without trailing zeros, so the float nearest
  // to 0.42 reads "0.42" and whole values read "-1", "0" or "1".
  void set_progress(float v) override { put("progress", fmt::format("{:g}", v)); }
  void set_check_note(std::string_view v) override { put("check_note", v); }
  void set_invite_error(std::string_view v) override { put("invite_error", v); }
  void set_update_text(std::string_view v) override { put("update_text", v); }
  void set_headline(std::string_view v) override { put("headline", v); }
  void set_detail(std::string_view v) override { put("detail", v); }
  void set_tone(std::string_view v) override { put("tone", v); }
  void set_viewer_link(std::string_view v) override { put("viewer_link", v); }
  void set_notice(std::string_view v) override { put("notice", v); }
  void set_end_text(std::string_view v) override { put("end_text", v); }
  void set_confirm_end(bool v) override { put("confirm_end", v ? "true" : "false"); }
  void set_ending(bool v) override { put("ending", v ? "true" : "false"); }

 private:
  void put(std::string_view name, std::string_view value) { writes.push_back(fmt::format("{}={}", name, value)); }
};

TEST(WindowShow, InitialModelInTableOrder) {
  Recording w;
  window::show(w, view::View{});
  // All fourteen properties are written even when there is nothing to show: an absent progress
  // becomes -1 and an absent text becomes empty, which clears whatever the window displayed
  // before.
  const std::vector<std::string> want = {
      "screen=starting", "starting_text=", "progress=-1", "check_note=", "invite_error=", "update_text=",
      "headline=",       "detail=",        "tone=muted",  "viewer_link=", "notice=",     "end_text=",
      "confirm_end=false", "ending=false"};
  EXPECT_EQ(w.writes, want);
}

TEST(WindowShow, FilledModel) {
  view::View v;
  v.screen = view::kCard;
  v.starting_text = "s";
  v.progress = 42;
  v.check_note = "c";
  v.invite_error = "e";
  v.update_text = "u";
  v.headline = "h";
  v.detail = "d";
  v.tone = view::kLive;
  // At 41 characters the link is one too long, so the expected value has its middle replaced by an
  // ellipsis.
  v.viewer_link = "https://cindral.example/abcdefghijklmnopq";
  // No property exists for the control link; comparing the full list would reveal this text if it
  // reached any other one.
  v.control_link = "never shown";
  v.notice = "n";
  v.end_text = "x";
  v.confirm_end = true;
  v.ending = true;
  Recording w;
  window::show(w, v);
  const std::vector<std::string> want = {
      "screen=card", "starting_text=s", "progress=0.42", "check_note=c", "invite_error=e", "update_text=u",
      "headline=h",  "detail=d",        "tone=live",     "viewer_link=https://cindral.exam…e/abcdefghijklmnopq",
      "notice=n",    "end_text=x",      "confirm_end=true", "ending=true"};
  EXPECT_EQ(w.writes, want);
}

TEST(WindowShow, PageAndToneNames) {
  const char* screens[] = {"starting", "update", "invite", "card", "end"};
  // The names are looked up by number, so reordering the page constants without the names breaks
  // this check.
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(window::screen_name(i), screens[i]);
  EXPECT_EQ(window::tone_name(0), "muted");
  EXPECT_EQ(window::tone_name(1), "live");
  EXPECT_EQ(window::tone_name(2), "warning");
  // The two ends of the percentage range. 0 must be written as 0, distinct from the -1 that stands
  // for no progress.
  for (std::uint8_t p : {0, 100}) {
    view::View v;
    v.progress = p;
    Recording w;
    window::show(w, v);
    // Progress is the third write, hence index 2.
    EXPECT_EQ(w.writes[2], p == 0 ? "progress=0" : "progress=1");
  }
}

// The next value, or the end, within the shared patience: a receive that never ends fails the test.
template <class T>
std::optional<T> next(util::BlockingReceiver<T>& rx) {
  return test_support::call_within([&rx] { return rx.recv(); }, test_support::kPatience, "the receive");
}

TEST(BlockingChannel, DeliversInOrderAndClosesWithTheLastSender) {
  auto [tx, rx] = util::blocking_channel<std::string>();
  // The sender is moved into the closure, which leaves no open sender in the test itself;
  // otherwise the last receive would wait until its patience ran out.
  test_support::BoundedThread sender([tx = std::move(tx)] {
    for (int i = 0; i < 100; ++i) tx.send(std::to_string(i));
  }, "the sender");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(next(rx), std::to_string(i));
  sender.join_within(test_support::kPatience);
  EXPECT_EQ(next(rx), std::nullopt);  // the only sender is gone
}

TEST(BlockingChannel, SendFailsWithoutReceiver) {
  auto [tx, rx] = util::blocking_channel<bool>();
  // The block below moves the receiver into a local that is destroyed at its closing brace. After
  // that the original sender and this copy must both report failure.
  auto copy = tx;
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(true));
  EXPECT_FALSE(copy.send(false));
}

TEST(BlockingChannel, ACopyKeepsItOpen) {
  auto [tx, rx] = util::blocking_channel<int>();
  // Held in an optional so that the test can destroy the copy at a chosen moment.
  std::optional<util::BlockingSender<int>> copy(tx);
  { auto gone = std::move(tx); }
  // The original sender is gone, yet the channel still accepts and delivers through the copy.
  EXPECT_TRUE(copy->send(7));
  EXPECT_EQ(next(rx), 7);
  // This destroys the last sender, so the next receive reports the end.
  copy.reset();
  EXPECT_EQ(next(rx), std::nullopt);
}

}  // namespace
