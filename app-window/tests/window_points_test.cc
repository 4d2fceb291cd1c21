// The points the end-to-end tests click and sample, checked against the window itself: each lies on its named
// item in every state those tests meet (texts of the lengths they can have), and a click there reaches the item's
// callback and no other.
#include <QQuickItem>

#include <functional>
#include <string>
#include <vector>

#include "window_fixture.h"
#include "window_points.h"

namespace {

using window_testing::WindowTest;
namespace points = window_points;

// Folds the events into an empty View in the order given, so a test's state comes from the same
// apply() steps throughout; no events would leave the default View.
view::View after(std::vector<view::Event> events) {
  view::View v;
  for (auto& e : events) v.apply(std::move(e));
  return v;
}

// A live card as the development service's session gives it, with the status line the program writes.
view::View live(const std::string& status) {
  return after({{view::Event::Links{"http://127.0.0.1:43211/Xk3pQ9aZ2mTb", "http://127.0.0.1:43211/Xk3pQ9aZ2mTb#k"}},
                {view::Event::Status{1, status}}});
}

// Registers a callback for each action, and each one only appends a name to calls. The tests
// compare the whole vector, so a wrong callback, an extra one or the same one firing twice fails
// just as a missing one does.
class Points : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // The returned lambda copies this and the name pointer, so it stays valid after SetUp returns;
    // the names passed in are literals, which outlive the fixture.
    const auto note = [this](const char* name) { return [this, name] { calls.emplace_back(name); }; };
    // The typed text is dropped here; the invite test reads it from the field instead.
    w->on_submit_invite([this](std::string) { calls.emplace_back("submit_invite"); });
    w->on_answer_update([this](bool yes) { calls.emplace_back(yes ? "update" : "not_now"); });
    w->on_end_stream(note("end_stream"));
    w->on_keep_streaming(note("keep_streaming"));
    w->on_close_end(note("close_end"));
    w->on_open_host(note("open_host"));
    // The comma operator records the name first and then makes true the callback's result.
    w->on_copy_host([this] { return calls.emplace_back("copy_host"), true; });
    w->on_copy_viewer([this] { return calls.emplace_back("copy_viewer"), true; });
  }

  // The topmost visible item under the point, as a click would find it.
  static QQuickItem* item_at(QQuickItem* item, QPointF scene) {
    // Children are searched before their parent, and the last sibling first, because later
    // siblings are painted over earlier ones of equal z. The first hit on this walk is therefore
    // the frontmost item.
    const auto children = item->childItems();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      // The child is tried even where this item does not contain the point, since a child may
      // reach outside its parent's bounds.
      if (auto* hit = item_at(*it, scene)) return hit;
    }
    const bool inside = item->isVisible() && item->contains(item->mapFromScene(scene));
    return inside ? item : nullptr;
  }
  // Whether the named item is the one under the target or holds it.
  bool lies_on(const points::Target& t) const {
    // The hit is often an inner part such as a label, so the walk goes up through the parents
    // until the name matches. An item covered by an overlay is not found this way, and a point
    // that hits nothing gives false.
    for (auto* at = item_at(w->window()->contentItem(), QPointF(t.x, t.y)); at; at = at->parentItem()) {
      if (at->objectName() == QString::fromUtf8(t.item)) return true;
    }
    return false;
  }

  std::vector<std::string> calls;
};

TEST_F(Points, InviteFieldTakesTheTypedInvite) {
  show(after({{view::Event::Invite{}}}));
  EXPECT_TRUE(lies_on(points::kInviteField));
  // The keys below are sent to the window, which passes them to the item with the focus, so the
  // click has to come first.
  click_at({points::kInviteField.x, points::kInviteField.y});
  for (char c : std::string("abc")) QTest::keyClick(w->window(), c);
  QTest::keyClick(w->window(), Qt::Key_Return);
  settle();
  EXPECT_EQ(calls, std::vector<std::string>{"submit_invite"});
  EXPECT_EQ(find("invite_input")->property("text").toString(), "abc");
}

TEST_F(Points, UpdateForEveryOfferLength) {
  for (const char* offered : {"0.6.0", "10.20.300", "0.6.0-rc.1"}) {
    // One window serves all turns of the loop; without the clear, the second turn would compare
    // {"update", "update"} with {"update"}.
    calls.clear();
    show(after({{view::Event::Update{"0.5.0", offered}}}));
    EXPECT_TRUE(lies_on(points::kUpdate)) << offered;
    click_at({points::kUpdate.x, points::kUpdate.y});
    EXPECT_EQ(calls, std::vector<std::string>{"update"}) << offered;
  }
}

TEST_F(Points, ViewerCopyOnEveryLiveStatus) {
  for (const char* status : {"● Live  H.264 · 720p30 · 2 Mbit/s", "● Live  H.265 · 2160p60 · 12.5 Mbit/s",
                             "● Live  AV1 · 1440p120 · 100 Mbit/s"}) {
    calls.clear();
    show(live(status));
    EXPECT_TRUE(lies_on(points::kViewerCopy)) << status;
    // lies_on compares object names only, which cannot tell two buttons named "copy_inner" apart;
    // the enclosing row does.
    EXPECT_TRUE(find("viewer_row")->isAncestorOf(item_at(w->window()->contentItem(),
                                                         QPointF(points::kViewerCopy.x, points::kViewerCopy.y))))
        << "the viewer link's button, not the control page's";
    click_at({points::kViewerCopy.x, points::kViewerCopy.y});
    EXPECT_EQ(calls, std::vector<std::string>{"copy_viewer"}) << status;
  }
}

TEST_F(Points, BothButtonsOfTheConfirmation) {
  // Each target's item name is also the name its callback records in SetUp, so target.item serves
  // for both the hit test and the expected call.
  for (const auto& target : {points::kEndStream, points::kKeepStreaming}) {
    calls.clear();
    view::View v = live("● Live  H.264 · 720p30 · 2 Mbit/s");
    // request_end changes the view as well as returning the answer, so it has to run before
    // show(v) for the confirmation to appear.
    ASSERT_EQ(view::request_end(v), view::EndRequest::Confirm);
    show(v);
    EXPECT_TRUE(lies_on(target)) << target.item;
    click_at({target.x, target.y});
    EXPECT_EQ(calls, std::vector<std::string>{target.item});
  }
}

// Every state the end-to-end tests pass through, by the name of the sign that must show in it (or none).
struct State {
  const char* sign;  // nullptr: no sign holds
  view::View view;
};

std::vector<State> states() {
  view::View confirm = live("● Live  H.264 · 720p30 · 2 Mbit/s");
  (void)view::request_end(confirm);
  view::View ending = live("● Live  H.264 · 720p30 · 2 Mbit/s");
  // Set directly on the view; the card's sign must no longer hold in this state, although the
  // links and the status are still there.
  ending.ending = true;
  view::View invalid = after({{view::Event::Invite{}}});
  (void)invalid.submit_invite("no");
  return {
      {nullptr, view::View{}},
      {nullptr, after({{view::Event::Step{"Checking for updates…"}}, {view::Event::Ok{"Screen recording allowed"}}})},
      {"progress", after({{view::Event::Progress{0, "Downloading 0.6.0… 0%"}}})},
      {"progress", after({{view::Event::Progress{40, "Downloading 0.6.0… 40%"}}})},
      {"update", after({{view::Event::Update{"0.5.0", "0.6.0"}}})},
      {"invite", after({{view::Event::Invite{}}})},
      {"invite", after({{view::Event::Invite{"That invite was not accepted. Paste it again."}}})},
      {"invite", invalid},
      {"card", after({{view::Event::Links{"http://127.0.0.1:1/a", "http://127.0.0.1:1/a#k"}}})},
      {"card", live("● Live  H.264 · 720p30 · 2 Mbit/s")},
      {"confirm", confirm},
      {nullptr, ending},
      {nullptr, after({{view::Event::Fatal{"This invite started a stream somewhere else; this one ended."}}})},
  };
}

// Checks every sign against every state, 13 × 5 = 65 comparisons, so a sign that also appears on a
// foreign page fails as surely as one missing from its own.
TEST_F(Points, EachSignHoldsOnItsPageOnly) {
  const points::Sign* signs[] = {&points::kInviteSign, &points::kUpdateSign, &points::kProgressSign,
                                 &points::kCardSign, &points::kConfirmSign};
  // The position in states(), counted from 0. Several states share a sign, so the name alone would
  // not tell which one failed: "invite" is wanted at 5, 6 and 7.
  int index = 0;
  for (const auto& state : states()) {
    show(state.view);
    // A click in an end-to-end run leaves the pointer somewhere, but the fills sampled here are
    // those without hover, so it is parked in a corner before the picture is taken.
    QTest::mouseMove(w->window(), QPoint(2, 2));
    settle();
    const QImage img = grab();
    for (const auto* sign : signs) {
      bool holds = true;
      // Both probes must match. One alone could match elsewhere: #1C1C20 belongs to the invite
      // field, "Not now" and the progress track alike.
      for (const auto& p : sign->probes) holds = holds && hex(img.pixelColor(p.x, p.y)) == p.colour;
      // The null test comes first because building a std::string from a null pointer is undefined;
      // the conversion makes == compare characters, not addresses.
      const bool want = state.sign != nullptr && std::string(state.sign) == sign->page;
      EXPECT_EQ(holds, want) << "sign " << sign->page << " in state " << index;
    }
    ++index;
  }
}

// The first run of rose rows in the column, as the end-to-end tests find "Close".
std::pair<int, int> rose_run(const QImage& img, int x) {
  const QColor rose(QString("#") + points::kRose);
  // Both stay -1 when the column has no rose pixel. With rose in rows 102 to 129 the result is
  // {102, 129}, both ends included.
  int first = -1, last = -1;
  for (int y = 0; y < img.height(); ++y) {
    // Only the exact colour counts, so rows blended at a rounded edge are not part of the run.
    if (img.pixelColor(x, y) == rose) {
      if (first < 0) first = y;
      last = y;
    } else if (first >= 0) {
      // Stops at the first other row after the run, so that a later rose area cannot stretch it.
      break;
    }
  }
  return {first, last};
}

TEST_F(Points, CloseIsTheFirstRoseRunInItsColumnWhateverTheEndText) {
  const char* texts[] = {
      "This invite started a stream somewhere else; this one ended.",
      "Allow Cindral in System Settings › Privacy & Security › Screen & System Audio Recording, then open Cindral "
      "again.",
      "Something went wrong: a failure text long enough to wrap over four lines of the end page, so that the button "
      "sits well below where it sits for a short text, and then some more.",
  };
  for (const char* text : texts) {
    calls.clear();
    show(after({{view::Event::Fatal{text}}}));
    QTest::mouseMove(w->window(), QPoint(2, 2));
    settle();
    const auto [first, last] = rose_run(grab(), points::kCloseColumn);
    // Ends the test here, since {-1, -1} would put the click below at y = -1, outside the window.
    ASSERT_GE(first, 0) << text;
    const QRectF close = scene_rect(find("close"));
    // The rounded corners take a few rows off both ends; the run's middle is the button's.
    EXPECT_GE(first, close.top()) << text;
    // last is a row index while bottom() is the edge after the final row, hence strictly less: a
    // button from 100 to 132 has 131 as its last row.
    EXPECT_LT(last, close.bottom()) << text;
    // A run shorter than half the button would mean the column meets something else first, such as
    // the label.
    EXPECT_GE(last - first, close.height() / 2) << text;
    // The rows cover first to last + 1, so the middle needs the 1: rows 102 to 129 give 232 / 2.0
    // = 116, the centre of a button from 100 to 132.
    EXPECT_NEAR((first + last + 1) / 2.0, close.center().y(), 1) << text;
    const points::Target centre{"close", points::kCloseColumn, (first + last) / 2};
    EXPECT_TRUE(lies_on(centre)) << text;
    click_at({centre.x, centre.y});
    EXPECT_EQ(calls, std::vector<std::string>{"close_end"}) << text;
  }
}

}  // namespace
