// The window on the offscreen platform: which sub-trees exist in each state, where things are, what colour they
// are, and what clicks and keys reach the host.
#include <QAbstractAnimation>
#include <QElapsedTimer>
#include <QQuickItem>

#include <cmath>

#include "window_fixture.h"

namespace {

using window_testing::WindowTest;

// Only the screen differs from a default view, so whatever a test sees beyond that page comes from
// the defaults.
view::View on(std::uint8_t screen) {
  view::View v;
  v.screen = screen;
  return v;
}

view::View card(std::uint8_t tone) {
  view::View v = on(view::kCard);
  v.tone = tone;
  v.headline = "Live";
  v.detail = "H.265 · 1080p60 · 8 Mbit/s";
  v.viewer_link = "https://cindral.example/s/abc";
  v.status_kind = 1;
  return v;
}

using Pages = WindowTest;

// No view has been shown yet and no title was set, so these are the markup's own defaults. Equal
// minimum and maximum sizes are what keep the window from being resized.
TEST_F(Pages, ANewWindowShowsTheStartingPageAtItsFixedSize) {
  auto* win = w->window();
  EXPECT_EQ(win->size(), QSize(360, 320));
  EXPECT_EQ(win->minimumSize(), QSize(360, 320));
  EXPECT_EQ(win->maximumSize(), QSize(360, 320));
  EXPECT_EQ(win->title(), "Cindral");
  EXPECT_TRUE(present("starting_page"));
  EXPECT_FALSE(present("progress_bar"));
  EXPECT_FALSE(present("check_note"));
  EXPECT_FALSE(present("overlay"));
  // The blink property rests at true while its timer is stopped.
  EXPECT_EQ(w->root()->property("blink").toBool(), true);
  EXPECT_FALSE(object("blink_timer")->property("running").toBool());
  EXPECT_EQ(hex(pixel(180, 200)), "#0B0B0D");
  EXPECT_FALSE(win->icon().isNull());
}

TEST_F(Pages, OnePagePerScreenAndTheCheckNoteOnStartingAndCard) {
  // The order matters: the loop below uses the index as the screen's number, so a page belongs at
  // the position of its screen value.
  const char* pages[] = {"starting_page", "update_page", "invite_page", "card_page", "end_page"};
  for (std::uint8_t screen = 0; screen <= 5; ++screen) {  // 5 has no name: no page
    view::View v = on(screen);
    v.check_note = "Screen recording allowed";
    show(v);
    // Checks the absent pages as well as the present one. At 5 no index matches, so all five must
    // be absent.
    for (std::uint8_t p = 0; p < 5; ++p) EXPECT_EQ(present(pages[p]), p == screen) << pages[p] << " on " << int(screen);
    EXPECT_EQ(present("check_note"), screen == view::kStarting || screen == view::kCard) << int(screen);
    EXPECT_FALSE(present("overlay"));
  }
  view::View v = on(5);
  v.ending = true;
  show(v);
  EXPECT_TRUE(present("overlay")) << "the overlay shows even without a page";
}

TEST_F(Pages, ConditionalLinesFollowTheirProperties) {
  view::View v;
  show(v);
  auto* page = loaded("starting_page");
  auto* status = page->findChild<QQuickItem*>("starting_text");
  EXPECT_FALSE(present("progress_bar"));
  EXPECT_FALSE(present("notice"));
  v.notice = "09:00 slow";
  show(v);
  const double notice_y = scene_rect(loaded("notice")).y();
  // Without a progress bar the notice sits 8 px below the status text; this position is the
  // baseline for the next two checks.
  EXPECT_DOUBLE_EQ(notice_y, scene_rect(status).bottom() + 8);
  v.progress = 40;
  show(v);
  EXPECT_TRUE(present("progress_bar"));
  // The bar pushes the notice down by its own 6 px height and another 8 px gap, 14 in all.
  EXPECT_DOUBLE_EQ(scene_rect(loaded("notice")).y(), notice_y + 14);
  // An unset progress removes the bar and its gap, unlike a progress of 0, which shows an empty
  // bar.
  v.progress.reset();
  show(v);
  EXPECT_FALSE(present("progress_bar"));
  EXPECT_DOUBLE_EQ(scene_rect(loaded("notice")).y(), notice_y);

  show(card(view::kLive));
  EXPECT_TRUE(present("live_dot"));
  EXPECT_TRUE(present("detail"));
  auto with_dot = scene_rect(find("headline")).x();
  view::View warning = card(view::kWarning);
  warning.detail = "";
  show(warning);
  EXPECT_FALSE(present("live_dot"));
  EXPECT_FALSE(present("detail"));
  // Without the live dot the headline starts 18 px further left, so the dot and its gap leave no
  // hole in the row.
  EXPECT_DOUBLE_EQ(with_dot - scene_rect(find("headline")).x(), 18);
  // With an empty detail the panel shrinks to the headline plus 24 px, with no space kept for the
  // missing line.
  EXPECT_DOUBLE_EQ(find("panel")->height(), find("headline")->height() + 24);

  view::View invite = on(view::kInvite);
  show(invite);
  EXPECT_FALSE(present("invite_error"));
  invite.invite_error = "That doesn't look like an invite (26 letters and digits 2-7).";
  show(invite);
  EXPECT_TRUE(present("invite_error"));
}

// The panel keeps the page's width whatever the headline: a long one stays on one line and widens nothing, and
// the detail wraps within the row's 304 px.
TEST_F(Pages, ALongHeadlineWidensNothingAndTheDetailWraps) {
  const char* headlines[] = {"Live", "A headline far longer than the row has room for, all on one line"};
  for (const char* headline : headlines) {
    view::View v = card(view::kLive);
    v.headline = headline;
    v.detail = "H.265 · 1080p60 · 8 Mbit/s, and then enough more words that the line must wrap at least once";
    show(v);
    // 328 is the 360 px window less 16 px on each side; the row's 304 is that less another 12 px
    // on each side.
    EXPECT_EQ(find("panel")->width(), 328) << headline;
    EXPECT_EQ(find("headline_row")->width(), 304) << headline;
    EXPECT_EQ(find("headline")->property("lineCount").toInt(), 1) << headline;
    auto* detail = loaded("detail");
    ASSERT_NE(detail, nullptr);
    // The left edge 28 is 16 px of page margin plus 12 px of panel padding. The height is taken
    // from the item itself, since it depends on how the font wraps.
    EXPECT_EQ(scene_rect(detail), QRectF(28, scene_rect(find("headline_row")).bottom() + 4, 304, detail->height()))
        << headline;
    EXPECT_GT(detail->property("lineCount").toInt(), 1) << headline;
    EXPECT_EQ(find("viewer_row")->width(), 328) << headline;
  }
}

TEST_F(Pages, Geometry) {
  view::View end = on(view::kEnd);
  end.end_text = "The server refused the stream.";
  show(end);
  // The button is 76 by 30 px and ends at 344, 16 px from the window's right edge: 344 - 76 = 268.
  // Its top follows the measured text height, plus a 16 px margin above and a 12 px gap.
  EXPECT_EQ(scene_rect(find("close")), QRectF(268, 16 + find("end_text")->height() + 12, 76, 30));

  show(on(view::kInvite));
  EXPECT_EQ(scene_rect(find("field_box")).size(), QSizeF(328, 34));
  EXPECT_EQ(scene_rect(find("field_box")).x(), 16);
  // The input lies 10 px inside its box on both sides: 16 + 10 = 26, and 328 - 20 = 308.
  EXPECT_EQ(scene_rect(find("invite_input")).x(), 26);
  EXPECT_EQ(find("invite_input")->width(), 308);
  const QRectF next = scene_rect(find("continue"));
  EXPECT_EQ(next.right(), 344);
  // Only a lower bound: the label's width depends on the font, while 76 px is the least a button
  // takes.
  EXPECT_GE(next.width(), 76);

  show(on(view::kUpdate));
  const QRectF later = scene_rect(find("not_now")), now = scene_rect(find("update"));
  EXPECT_EQ(now.right(), 344);
  EXPECT_EQ(now.x() - later.right(), 8);
  EXPECT_GE(later.width(), 76);
  EXPECT_EQ(later.height(), 30);

  for (std::uint8_t percent : {0, 50, 100}) {
    view::View v;
    v.progress = percent;
    show(v);
    // Looked up again on each pass, after the view is shown, so the pointer belongs to the bar now
    // loaded.
    auto* fill = loaded("progress_bar")->findChild<QQuickItem*>("progress_fill");
    EXPECT_EQ(loaded("progress_bar")->width(), 328);
    EXPECT_EQ(loaded("progress_bar")->height(), 6);
    (void)QTest::qWaitFor([&] { return fill->width() == percent / 100.0 * 328; }, 2000);  // after the easing
    // The fill is that share of the 328 px bar: 0, 164 and 328 px. The wait above only allows time
    // for the easing; this line decides the result.
    EXPECT_DOUBLE_EQ(fill->width(), percent / 100.0 * 328) << int(percent);
  }

  // The check note sits at the bottom, 16 px above the lower edge.
  view::View noted;
  noted.check_note = "Screen recording allowed";
  show(noted);
  EXPECT_DOUBLE_EQ(scene_rect(loaded("check_note")).bottom(), 304);
  EXPECT_EQ(scene_rect(loaded("check_note")).width(), 328);
}

TEST_F(Pages, Colours) {
  show(on(view::kUpdate));
  auto* update = find("update");
  auto* not_now = find("not_now");
  // A point 4 px from the left edge and 15 px down is within the button's fill but clear of its
  // centred label, so the sampled pixel is the plain background.
  const QPoint inside = scene_rect(update).topLeft().toPoint() + QPoint(4, 15);
  const QPoint dark_inside = scene_rect(not_now).topLeft().toPoint() + QPoint(4, 15);
  EXPECT_EQ(hex(pixel(inside.x(), inside.y())), "#E11D48");
  EXPECT_EQ(hex(pixel(dark_inside.x(), dark_inside.y())), "#1C1C20");
  hover(update);
  EXPECT_EQ(hex(pixel(inside.x(), inside.y())), "#BE123C");
  // One move checks both halves: the first button returns to its resting colour and the second
  // takes its hover colour.
  hover(not_now);
  EXPECT_EQ(hex(pixel(inside.x(), inside.y())), "#E11D48");
  EXPECT_EQ(hex(pixel(dark_inside.x(), dark_inside.y())), "#2C2C32");

  const std::pair<std::uint8_t, const char*> tones[] = {
      {view::kLive, "#E11D48"}, {view::kWarning, "#F5A524"}, {view::kMuted, "#A1A1AA"}};
  for (const auto& [tone, colour] : tones) {
    show(card(tone));
    // Read from the property, because the edges of drawn glyphs are blended with the background
    // and no pixel is sure to have the exact colour.
    EXPECT_EQ(hex(find("headline")->property("color").value<QColor>()), colour) << colour;
  }
  w->set_tone("Live");  // exact comparison: grey
  settle();
  EXPECT_EQ(hex(find("headline")->property("color").value<QColor>()), "#A1A1AA");

  view::View veiled = card(view::kLive);
  show(veiled);
  // 3 px from the left lies within the panel's 12 px padding, so no text covers the sampled point.
  const QPoint panel = scene_rect(find("panel")).topLeft().toPoint() + QPoint(3, 30);
  EXPECT_EQ(hex(pixel(panel.x(), panel.y())), "#141417");
  veiled.ending = true;
  show(veiled);
  const QColor over_panel = pixel(panel.x(), panel.y());
  // For the red channel: (11 * 238 + 20 * 17) / 255 = 2958 / 255, which is 11 after integer
  // division. The tolerance of 1 also accepts a renderer that rounds 11.6 up to 12.
  const int blended = (0x0B * 0xEE + 0x14 * (255 - 0xEE)) / 255;  // #0B0B0D at alpha 0xEE over #141417
  EXPECT_NEAR(over_panel.red(), blended, 1);
  // Outside the panel the veil has the same colour as the background, so blending changes nothing
  // there.
  EXPECT_EQ(hex(pixel(2, 2)), "#0B0B0D");

  view::View links = card(view::kLive);
  show(links);
  // Both rows name their text item `link_text`, so the search has to start from the row and not
  // from the root.
  auto* viewer_text = find("viewer_row")->findChild<QQuickItem*>("link_text");
  auto* control_text = find("control_row")->findChild<QQuickItem*>("link_text");
  EXPECT_EQ(hex(viewer_text->property("color").value<QColor>()), "#22D3EE");
  EXPECT_EQ(hex(control_text->property("color").value<QColor>()), "#A1A1AA");
  EXPECT_EQ(control_text->property("text").toString(), "Keep it to yourself");
}

// Counts of each callback the host saw.
struct Calls {
  // Kept in order and unchanged, so tests can check the exact text as well as the number of calls.
  std::vector<std::string> invites;
  std::vector<bool> answers;
  int end = 0, keep = 0, close = 0, open = 0, copy_host = 0, copy_viewer = 0;
};

class Input : public WindowTest {
 protected:
  void SetUp() override {
    // The base creates the window, so it must run before handlers are installed. They capture the
    // fixture, which outlives the window because TearDown releases the window first.
    WindowTest::SetUp();
    w->on_submit_invite([this](std::string t) { calls.invites.push_back(std::move(t)); });
    w->on_answer_update([this](bool yes) { calls.answers.push_back(yes); });
    w->on_end_stream([this] { ++calls.end; });
    w->on_keep_streaming([this] { ++calls.keep; });
    w->on_close_end([this] { ++calls.close; });
    w->on_open_host([this] { ++calls.open; });
    // The comma operator counts the call, then returns `copy_result` as it is at the time of the
    // click, so a test can switch between failure and success without a new handler.
    w->on_copy_host([this] { return ++calls.copy_host, copy_result; });
    w->on_copy_viewer([this] { return ++calls.copy_viewer, copy_result; });
  }
  Calls calls;
  bool copy_result = true;
};

TEST_F(Input, InviteFieldHasFocusAndSubmitsOnReturnAndContinue) {
  // An item has active focus only in an active window, so the focus check below depends on this
  // request.
  w->window()->requestActivate();
  show(on(view::kInvite));
  auto* input = find("invite_input");
  ASSERT_TRUE(input->hasActiveFocus());
  // No vertical offset, so the point is on the top border line, whose colour shows whether the
  // field has focus.
  const QPoint edge = scene_rect(find("field_box")).topLeft().toPoint() + QPoint(100, 0);
  EXPECT_EQ(hex(pixel(edge.x(), edge.y())), "#E11D48");
  // The outer spaces show that the window hands over the text as typed, without trimming it.
  for (char c : std::string(" ABC ")) QTest::keyClick(w->window(), c);
  QTest::keyClick(w->window(), Qt::Key_Return);
  settle();
  EXPECT_EQ(calls.invites, std::vector<std::string>{" ABC "});
  EXPECT_EQ(input->property("text").toString(), " ABC ") << "Return inserts no line break and clears nothing";
  click(find("continue"));
  EXPECT_EQ(calls.invites, (std::vector<std::string>{" ABC ", " ABC "}));

  input->setFocus(false);
  settle();
  EXPECT_EQ(hex(pixel(edge.x(), edge.y())), "#2C2C32");

  // A new appearance starts empty and focused.
  show(on(view::kStarting));
  // Going to another page and back gives a new field, so neither the old text nor the lost focus
  // carries over.
  show(on(view::kInvite));
  EXPECT_EQ(find("invite_input")->property("text").toString(), "");
  EXPECT_TRUE(find("invite_input")->hasActiveFocus());
  QTest::keyClick(w->window(), Qt::Key_Return);
  settle();
  EXPECT_EQ(calls.invites.back(), "") << "an empty field still submits";
}

TEST_F(Input, UpdateButtonsAnswerAndKeysDoNothing) {
  show(on(view::kUpdate));
  QTest::keyClick(w->window(), Qt::Key_Return);
  QTest::keyClick(w->window(), Qt::Key_Escape);
  settle();
  // Neither Return nor Escape may stand for an answer; only the two buttons give one.
  EXPECT_TRUE(calls.answers.empty());
  click(find("not_now"));
  click(find("update"));
  EXPECT_EQ(calls.answers, (std::vector<bool>{false, true}));
}

TEST_F(Input, OverlaySwallowsClicksAndHoverAndAnswersWithItsButtons) {
  view::View v = card(view::kLive);
  v.confirm_end = true;
  show(v);
  // Despite its name, `open` is the control row's copy button. Its centre is stored so that the
  // same point can be clicked with and without the overlay.
  auto* open = find("control_row")->findChild<QQuickItem*>("copy_inner");
  ASSERT_NE(open, nullptr);
  const QPoint copy_at = scene_rect(open).center().toPoint();
  QTest::mouseMove(w->window(), copy_at);
  click_at(copy_at);
  EXPECT_EQ(calls.copy_host, 0);
  // Checked in addition to the click: the button must not light up under a pointer that rests on
  // the overlay.
  EXPECT_FALSE(open->property("hovered").toBool());

  click(find("keep_streaming"));
  click(find("end_stream"));
  EXPECT_EQ(calls.keep, 1);
  EXPECT_EQ(calls.end, 1);
  const QRectF keep = scene_rect(find("keep_streaming")), end = scene_rect(find("end_stream"));
  EXPECT_EQ(end.x() - keep.right(), 8);
  // 180 is half of the 360 px window width. The middle of the pair is measured from its outer
  // edges, so the buttons may differ in width.
  EXPECT_DOUBLE_EQ((keep.x() + end.right()) / 2, 180) << "the pair is centred";

  // The same overlay turns from the question into a plain message, without buttons to press a
  // second time.
  v.confirm_end = false;
  v.ending = true;
  show(v);
  EXPECT_FALSE(present("overlay_buttons"));
  EXPECT_EQ(find("overlay_text")->property("text").toString(), "Ending…");

  v.ending = false;
  show(v);
  EXPECT_FALSE(present("overlay"));
  // The control for the first click: the same point now reaches the button, so the earlier zero
  // was due to the overlay and not to a wrong position.
  click_at(copy_at);
  EXPECT_EQ(calls.copy_host, 1) << "the page reacts again once the overlay is gone";
}

TEST_F(Input, CardButtonsAndClose) {
  show(card(view::kMuted));
  auto* control = find("control_row");
  QQuickItem* open = nullptr;
  for (auto* b : control->findChildren<QQuickItem*>()) {
    // The row has more than one button, so this one is picked by its label. `open` stays null when
    // no label matches, which the assertion after the loop catches.
    if (b->property("label").toString() == "Open") open = b;
  }
  ASSERT_NE(open, nullptr);
  click(open);
  EXPECT_EQ(calls.open, 1);
  EXPECT_EQ(calls.copy_host, 0);
  click(find("viewer_row")->findChild<QQuickItem*>("copy_inner"));
  EXPECT_EQ(calls.copy_viewer, 1);

  show(on(view::kEnd));
  click(find("close"));
  // A second click counts again: the button does not disable itself and leaves repeats to the
  // handler.
  click(find("close"));
  EXPECT_EQ(calls.close, 2);
}

TEST_F(Pages, CallbacksWithoutHandlersDoNothing) {
  show(card(view::kMuted));
  auto* copy = find("viewer_row")->findChild<QQuickItem*>("copy_inner");
  click(copy);
  // The bridge answers false when no handler is stored, so the label does not turn into a
  // confirmation.
  EXPECT_EQ(copy->property("label").toString(), "Copy") << "no handler counts as a failed copy";
  show(on(view::kEnd));
  click(find("close"));
  EXPECT_TRUE(present("end_page"));
}

// The copy confirmation and the blink run on real timers (the toolkit's timers ignore animation drivers), so
// these checks sit well inside the 1000 and 2000 ms with wide margins.
TEST_F(Input, CopiedLastsTwoSecondsFromTheFirstClick) {
  show(card(view::kMuted));
  auto* copy = find("viewer_row")->findChild<QQuickItem*>("copy_inner");
  // The failing copy comes first, so the label is seen to stay as it was before a success changes
  // it.
  copy_result = false;
  click(copy);
  EXPECT_EQ(copy->property("label").toString(), "Copy");
  copy_result = true;
  const double before = find("viewer_row")->findChild<QQuickItem*>("link_text")->width();
  QElapsedTimer clock;
  click(copy);
  // Started after `click` has returned, so the clock runs slightly behind the window's timer. That
  // is why the lower bound below is 1900 and not 2000.
  clock.start();
  EXPECT_EQ(copy->property("label").toString(), "Copied ✓");
  EXPECT_EQ(hex(copy->property("text_color").value<QColor>()), "#4ADE80");
  // The wider label asks for more room, which the link text gives up.
  EXPECT_LT(find("viewer_row")->findChild<QQuickItem*>("link_text")->width(), before - 5);
  QTest::qWait(1200);
  click(copy);  // a second success while confirming does not lengthen it
  // One failed click and two successful ones: the handler still runs while the confirmation is
  // showing.
  EXPECT_EQ(calls.copy_viewer, 3);
  EXPECT_EQ(copy->property("label").toString(), "Copied ✓");
  // Past 1800 ms the label may be about to change back by itself, and the remaining timing checks
  // would prove nothing.
  if (clock.elapsed() > 1800) GTEST_SKIP() << "the machine was too slow to tell";
  (void)QTest::qWaitFor([&] { return copy->property("label").toString() == "Copy"; }, 5000);
  const qint64 back = clock.elapsed();
  EXPECT_GE(back, 1900);
  // A restart at the second click, at least 1200 ms in, would end no earlier than 3200 ms, so 3000
  // separates the two cases.
  EXPECT_LT(back, 3000) << "the second click must not restart the 2000 ms";
  EXPECT_EQ(hex(copy->property("text_color").value<QColor>()), "#F4F4F5");

  // A confirmation does not survive leaving the card.
  click(copy);
  EXPECT_EQ(copy->property("label").toString(), "Copied ✓");
  // Leaves and returns well within the 2000 ms, so the plain label at the end cannot come from the
  // timer running out.
  show(on(view::kEnd));
  show(card(view::kMuted));
  EXPECT_EQ(find("viewer_row")->findChild<QQuickItem*>("copy_inner")->property("label").toString(), "Copy");
}

TEST_F(Pages, BlinkRunsOnlyOnALiveCard) {
  // The timer is found before any card has been shown and the pointer is used throughout, so it
  // belongs to the window and not to a page.
  QObject* timer = object("blink_timer");
  view::View v;
  v.tone = view::kLive;
  show(v);
  EXPECT_FALSE(timer->property("running").toBool()) << "live tone off the card";
  show(card(view::kLive));
  EXPECT_TRUE(timer->property("running").toBool());
  // The test waits for a change from this value instead of a fixed state, so it does not depend on
  // the phase the blink is in.
  const bool before = w->root()->property("blink").toBool();
  (void)QTest::qWaitFor([&] { return w->root()->property("blink").toBool() != before; }, 3000);
  EXPECT_NE(w->root()->property("blink").toBool(), before);
  auto* dot = loaded("live_dot");
  // Compared with the current value of the property, since the timer keeps running and the phase
  // is not fixed: 1.0 when on, 0.3 when off.
  EXPECT_DOUBLE_EQ(dot->property("opacity").toDouble(), w->root()->property("blink").toBool() ? 1.0 : 0.3);
  show(card(view::kWarning));
  EXPECT_FALSE(timer->property("running").toBool());
}

// A manual animation clock: the fill's easing is sampled at exact times.
class ManualDriver final : public QAnimationDriver {
 public:
  qint64 now = 0;
  void advance_to(qint64 ms) {
    // Set before `advance`, which makes the animations read the time through `elapsed`.
    now = ms;
    advance();
  }
  qint64 elapsed() const override { return now; }
};

TEST_F(Pages, ProgressFillEasesOutOver300Ms) {
  view::View v;
  v.progress = 50;
  show(v);
  auto* fill = loaded("progress_bar")->findChild<QQuickItem*>("progress_fill");
  (void)QTest::qWaitFor([&] { return fill->width() == 164; }, 2000);
  // 164 is 50 % of the 328 px bar. The first easing has to finish on the normal clock, so that the
  // one under test starts from a known width.
  ASSERT_DOUBLE_EQ(fill->width(), 164);
  ManualDriver driver;
  driver.install();
  v.progress = 75;
  // Calls the library function and not the fixture's `show`, which would also settle the window
  // and render frames before the first check.
  window::show(*w, v);
  // The animation registers with the clock in posted steps.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_DOUBLE_EQ(fill->width(), 164) << "the change starts from the current width";
  // cubic-bezier(0, 0, 0.58, 1) has covered 16.2 % of the way after a tenth of the time and 68.4 % at half time
  // (linear would give 10 % and 50 %, a cubic ease-out 27 % and 87.5 %).
  driver.advance_to(30);
  // The way from 50 % to 75 % is 82 px, so a tenth of the time gives about 164 + 13.3 = 177.3 px.
  // Linear easing would give 172.2, outside the tolerance of 1.5.
  EXPECT_NEAR(fill->width(), 164 + 0.162 * 82, 1.5);
  driver.advance_to(150);
  // At half time the width is about 164 + 56.1 = 220.1 px.
  EXPECT_NEAR(fill->width(), 164 + 0.684 * 82, 1.5);
  driver.advance_to(290);
  // 290 and 310 enclose the 300 ms duration: not quite at 246 px, which is 75 % of 328, just
  // before it and exactly there just after.
  EXPECT_LT(fill->width(), 246);
  driver.advance_to(310);
  EXPECT_DOUBLE_EQ(fill->width(), 246);
  // The driver is a local object, so it is removed before it goes out of scope; the steps below
  // run on the default clock again.
  driver.uninstall();

  v.progress = 40;
  show(v);
  // The progress is cleared right after a change to 40, so the bar has to vanish even when its
  // fill may still be moving.
  v.progress.reset();
  show(v);
  EXPECT_FALSE(present("progress_bar")) << "the bar goes at once, without animation";
}

}  // namespace
