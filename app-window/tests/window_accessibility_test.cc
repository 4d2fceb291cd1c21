// What assistive technology sees: every text element in the text role with its text as its name, the invite
// field as a text input, and nothing else (rectangles, touch areas and layouts are not exposed).
#include <QAccessible>

#include "window_fixture.h"

namespace {

using window_testing::WindowTest;

// Copies of what a check needs, so that results stay usable after the page and its accessible
// objects change.
struct Node {
  QAccessible::Role role;
  QString name;
};

// Depth first, parent before children, so `out` has the order the expected lists are written in.
// An invisible child is skipped together with all below it. `node` itself is not recorded.
void walk(QAccessibleInterface* node, std::vector<Node>& out) {
  for (int i = 0; i < node->childCount(); ++i) {
    QAccessibleInterface* child = node->child(i);
    if (child == nullptr || child->state().invisible) continue;
    out.push_back({child->role(), child->text(QAccessible::Name)});
    walk(child, out);
  }
}

class Accessibility : public WindowTest {
 protected:
  std::vector<Node> tree() {
    // Qt keeps accessibility off until a client asks for it; no client does so in a test run.
    QAccessible::setActive(true);
    std::vector<Node> out;
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(w->window());
    if (top) walk(top, out);
    return out;
  }
  static std::vector<QString> texts(const std::vector<Node>& nodes) {
    std::vector<QString> out;
    for (const auto& n : nodes) {
      if (n.role == QAccessible::StaticText) out.push_back(n.name);
    }
    return out;
  }
  // True for an empty list as well, so the tests pair it with an exact list of texts. `with_input`
  // permits an editable field but does not require one.
  static bool only_texts(const std::vector<Node>& nodes, bool with_input = false) {
    for (const auto& n : nodes) {
      if (n.role == QAccessible::StaticText) continue;
      if (with_input && n.role == QAccessible::EditableText) continue;
      return false;
    }
    return true;
  }
};

TEST_F(Accessibility, EveryPageExposesItsTextsOnly) {
  view::View v;
  v.starting_text = "Checking displays";
  v.check_note = "Screen recording allowed";
  show(v);
  auto nodes = tree();
  EXPECT_TRUE(only_texts(nodes));
  // The dot and the tick are text elements too, so they appear under their own characters.
  EXPECT_EQ(texts(nodes), (std::vector<QString>{"●", "Cindral", "Checking displays", "✓", "Screen recording allowed"}));

  v.screen = view::kInvite;
  show(v);
  nodes = tree();
  EXPECT_TRUE(only_texts(nodes, true));
  EXPECT_EQ(texts(nodes), (std::vector<QString>{"●", "Cindral", "Paste your invite", "Continue"}));

  v.screen = view::kEnd;
  v.end_text = "The server refused the stream.";
  // The overlay is opened and closed again before the tree is read: the two texts expected below
  // show that none of its elements stay exposed.
  v.confirm_end = true;
  show(v);
  v.confirm_end = false;
  show(v);
  nodes = tree();
  EXPECT_TRUE(only_texts(nodes));
  EXPECT_EQ(texts(nodes), (std::vector<QString>{"The server refused the stream.", "Close"}));

  // A fresh view, so no note or end text carries over. Its detail stays unset and adds no entry to
  // the list.
  view::View card;
  card.screen = view::kCard;
  card.headline = "Live";
  card.tone = view::kLive;
  card.viewer_link = "https://v/s/1";
  card.confirm_end = true;
  show(card);
  nodes = tree();
  EXPECT_TRUE(only_texts(nodes));
  // The page under the overlay stays exposed, and the overlay's question and buttons follow it.
  // The control row shows a fixed sentence in place of its link, and both rows have a "Copy".
  EXPECT_EQ(texts(nodes), (std::vector<QString>{"Live", "Viewer link", "https://v/s/1", "Copy", "Control page",
                                                "Keep it to yourself", "Open", "Copy",
                                                "End the stream? Your friends will be disconnected.",
                                                "Keep streaming", "End stream"}));
}

}  // namespace
