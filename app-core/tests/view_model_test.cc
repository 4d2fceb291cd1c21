// The window's view model: each event on each page, the status texts, the user's two answers, the end-request
// decision, and the small text helpers.
#include <gtest/gtest.h>

#include <functional>

#include "core/view/view.h"

namespace {

using view::Event;
using view::View;

// A model with every field set apart from its initial value, on the given page; the check note as given.
View filled(std::uint8_t screen, const char* check_note = "note") {
  // The comparisons below look at the whole model, so a handler that resets or overwrites a field
  // it should leave alone shows up as a difference from these values; initial values would hide a
  // stray reset.
  View v;
  v.starting_text = "start";
  v.check_note = check_note;
  v.update_text = "offer";
  v.headline = "head";
  v.detail = "detail";
  v.viewer_link = "https://v/1";
  v.control_link = "https://v/1#k";
  v.end_text = "end";
  v.invite_error = "bad";
  v.notice = "12:00 careful";
  v.progress = 7;
  v.confirm_end = true;
  v.ending = true;
  v.tone = view::kWarning;
  v.screen = screen;
  v.status_kind = 3;
  return v;
}

// One event and its expected effect. `expect` edits a fresh filled model in place, so whatever it
// does not touch must also come out of `apply` unchanged.
struct Row {
  const char* name;
  Event event;
  std::function<void(View&, std::uint8_t screen)> expect;  // the change from `filled(screen, note)`
};

// The card before any status has arrived for its link. It is shared by the links row and by the
// step row on the card page, and leaves the page and both links to the caller.
void card_reset(View& v, const char* headline) {
  v.headline = headline;
  v.detail = "";
  v.tone = view::kMuted;
  v.status_kind = view::kNoStatus;
  v.notice.reset();
}

// A status event: the card's texts, its kind, and the notice cleared, on whichever page.
Row status_row(const char* name, std::uint8_t kind, const char* text, const char* headline, const char* detail,
               std::uint8_t tone) {
  // Captured by copy because the lambda runs after this function has returned; the pointers stay
  // valid since the callers pass string literals.
  return {name, Event{Event::Status{kind, text}}, [=](View& v, std::uint8_t) {
            v.headline = headline;
            v.detail = detail;
            v.tone = tone;
            v.status_kind = kind;
            v.notice.reset();
          }};
}

// Builds two equal models for each combination of check note, page and row, applies the event to
// one and the row's expected edit to the other, then compares them whole.
TEST(ViewApply, EveryEventOnEveryPage) {
  const Row rows[] = {
      {"step", Event{Event::Step{"Checking…"}},
       [](View& v, std::uint8_t s) {
         // On the card page a step keeps the page and shows a fixed headline: the event says
         // "Checking…" but that text appears nowhere in the result.
         if (s == view::kCard) return card_reset(v, "Creating a new link…");
         v.screen = view::kStarting;
         v.starting_text = "Checking…";
         // A step carries no percentage, so the value left by an earlier download has to go.
         v.progress.reset();
       }},
      {"progress", Event{Event::Progress{42, "Downloading 1.2… 42%"}},
       [](View& v, std::uint8_t) {
         // Unlike a step, progress leaves the card page too and goes back to the starting page.
         v.screen = view::kStarting;
         v.starting_text = "Downloading 1.2… 42%";
         v.progress = 42;
       }},
      {"ok", Event{Event::Ok{"Ready"}},
       [](View& v, std::uint8_t s) {
         // Both conditions are needed for the text to be kept. Otherwise the text is dropped and
         // the event's one effect is to clear the notice.
         if (s == view::kStarting && v.check_note.empty()) {
           v.check_note = "Ready";  // the notice stays
         } else {
           v.notice.reset();
         }
       }},
      {"notice", Event{Event::Notice{"13:05 slow"}}, [](View& v, std::uint8_t) { v.notice = "13:05 slow"; }},
      {"notice none", Event{Event::Notice{std::nullopt}}, [](View& v, std::uint8_t) { v.notice.reset(); }},
      {"links", Event{Event::Links{"https://a/b", "https://a/b#c"}},
       [](View& v, std::uint8_t) {
         v.screen = view::kCard;
         v.viewer_link = "https://a/b";
         v.control_link = "https://a/b#c";
         // New links start the card afresh, so the status and notice of the old link do not carry
         // over.
         card_reset(v, "Connecting…");
       }},
      status_row("status stopped", 0, "■ Stopped", "■ Stopped", "Pick what to share on the control page",
                 view::kMuted),
      status_row("status live", 1, "● Live  H.265", "Live", "H.265", view::kLive),
      status_row("status restarting", 2, "↻ Restarting…", "↻ Restarting…", "", view::kWarning),
      status_row("status error", 3, "! Error: exit 1", "! Error", "exit 1", view::kWarning),
      {"invite", Event{Event::Invite{"That invite was not accepted. Paste it again."}},
       [](View& v, std::uint8_t) {
         v.screen = view::kInvite;
         v.invite_error = "That invite was not accepted. Paste it again.";
         // The question about ending is asked on the card, so moving to the invite page withdraws
         // it. `ending` keeps its value here, unlike in the fatal row.
         v.confirm_end = false;
       }},
      {"invite without error", Event{Event::Invite{std::nullopt}},
       [](View& v, std::uint8_t) {
         v.screen = view::kInvite;
         // An invite event without an error also removes the error of an earlier attempt.
         v.invite_error.reset();
         v.confirm_end = false;
       }},
      {"update", Event{Event::Update{"0.5.0", "0.6.1"}},
       [](View& v, std::uint8_t) {
         v.screen = view::kUpdate;
         // The event holds the installed version first and the offered one second; the sentence
         // names them the other way round.
         v.update_text = "Version 0.6.1 is available (you have 0.5.0).";
       }},
      {"fatal", Event{Event::Fatal{"ffmpeg not found: /x"}},
       [](View& v, std::uint8_t) {
         v.screen = view::kEnd;
         v.end_text = "ffmpeg not found: /x";
         v.confirm_end = false;
         // With `ending` cleared, a later end request on this page is answered with Leave, as the
         // Decisions table below shows.
         v.ending = false;
       }},
  };
  // With a check note and without one: only the first success of the start-up becomes the note.
  for (const char* note : {"note", ""}) {
    // Stepping through the pages relies on their constants being consecutive from kStarting to
    // kEnd.
    for (std::uint8_t screen = view::kStarting; screen <= view::kEnd; ++screen) {
      for (const auto& row : rows) {
        View got = filled(screen, note);
        got.apply(row.event);
        View want = filled(screen, note);
        if (screen != view::kEnd) row.expect(want, screen);  // the end page ignores everything
        // The page is cast to int because a std::uint8_t would be printed as a character.
        EXPECT_EQ(got, want) << row.name << " on page " << int(screen) << " with check note \"" << note << "\"";
      }
    }
  }
}

TEST(ViewApply, FirstOkOnTheStartingPageBecomesTheCheckNote) {
  // A default model is on the starting page with an empty check note, so the first Ok meets both
  // conditions for becoming the note.
  View v;
  v.notice = "09:00 slow";
  v.apply(Event{Event::Ok{"Screen recording allowed"}});
  EXPECT_EQ(v.check_note, "Screen recording allowed");
  EXPECT_EQ(v.notice, "09:00 slow");  // the notice stays with the first one

  // The note is taken now, so this success only clears the notice.
  v.apply(Event{Event::Ok{"Second"}});
  EXPECT_EQ(v.check_note, "Screen recording allowed");
  EXPECT_EQ(v.notice, std::nullopt);

  // An empty note alone is not enough: away from the starting page the text of a success is not
  // kept.
  View invite;
  invite.screen = view::kInvite;
  invite.apply(Event{Event::Ok{"Elsewhere"}});
  EXPECT_EQ(invite.check_note, "");
}

TEST(ViewApply, StatusTexts) {
  // `kind` and `text` are the event's input; the rest is what the card must show for them.
  struct Case {
    std::uint8_t kind;
    const char* text;
    const char* headline;
    const char* detail;
    std::uint8_t tone;
  };
  // For kind 1, "● Live  H.265 · 1080p60 · 8 Mbit/s" loses its leading "● " and is cut at the
  // first double space into "Live" and the rest. For kind 3 the cut is at the first ": ", so "!
  // Error: FFmpeg failed: exit 1" keeps its second colon in the detail. Kind 0 has a fixed detail
  // and kind 2 an empty one, whatever the text holds. Kind 9 comes out like kind 3, with the same
  // separator and the warning tone.
  const Case cases[] = {
      {0, "■ Stopped", "■ Stopped", "Pick what to share on the control page", view::kMuted},
      {1, "● Live  H.265 · 1080p60 · 8 Mbit/s", "Live", "H.265 · 1080p60 · 8 Mbit/s", view::kLive},
      {1, "● ● Live  a  b", "Live", "a  b", view::kLive},  // every leading dot goes; split at the first pair
      {1, "Live", "Live", "", view::kLive},
      {1, "●Live  x", "●Live", "x", view::kLive},  // a dot without its space stays
      {1, "● Live ● 2  a ● b", "Live ● 2", "a ● b", view::kLive},  // only leading dots go, and only the headline's
      {1, "● Live: x  y", "Live: x", "y", view::kLive},             // two spaces split, not ": "
      // Only kinds 1 and 3 split, each at its own separator.
      {0, "■ Stopped: by host  now", "■ Stopped: by host  now", "Pick what to share on the control page",
       view::kMuted},
      {0, "● Stopped", "● Stopped", "Pick what to share on the control page", view::kMuted},
      {2, "↻ Restarting…", "↻ Restarting…", "", view::kWarning},
      {2, "↻ Restarting: encoder  again", "↻ Restarting: encoder  again", "", view::kWarning},
      {3, "! Error: FFmpeg failed: exit 1", "! Error", "FFmpeg failed: exit 1", view::kWarning},
      {3, "! Error  x: y", "! Error  x", "y", view::kWarning},
      {3, "! Error", "! Error", "", view::kWarning},
      {9, "x: y", "x", "y", view::kWarning},
  };
  for (const auto& c : cases) {
    // A new model for each case, so that no text or tone of the case before can satisfy a check.
    View v;
    v.apply(Event{Event::Status{c.kind, c.text}});
    EXPECT_EQ(v.headline, c.headline) << c.text;
    EXPECT_EQ(v.detail, c.detail) << c.text;
    EXPECT_EQ(v.tone, c.tone) << c.text;
    EXPECT_EQ(v.status_kind, c.kind) << c.text;
    EXPECT_EQ(v.screen, view::kStarting) << "a status before the links keeps the page";
  }
}

// The end page is final: a second fatal event does not replace the message the user is reading,
// and links that arrive late do not bring up the card.
TEST(ViewApply, EndPageKeepsTheFirstMessage) {
  View v;
  v.apply(Event{Event::Fatal{"first"}});
  v.apply(Event{Event::Fatal{"second"}});
  v.apply(Event{Event::Links{"a", "b"}});
  EXPECT_EQ(v.screen, view::kEnd);
  EXPECT_EQ(v.end_text, "first");
}

TEST(ViewAnswers, SubmitInvite) {
  View v = filled(view::kInvite);
  // One character short, so nothing is returned; the page stays and the earlier error "bad" is
  // replaced.
  EXPECT_EQ(v.submit_invite("abcdefghijklmnopqrstuvwxy"), std::nullopt);  // 25 characters
  View want = filled(view::kInvite);
  want.invite_error = std::string(view::kInviteError);
  EXPECT_EQ(v, want);
  // The comparison above uses the same constant as the model and would pass with other wording;
  // this line pins the sentence itself.
  EXPECT_EQ(*v.invite_error, "That doesn't look like an invite (26 letters and digits 2-7).");

  // Surrounding spaces and the newline are trimmed and capitals lowered before the answer is
  // returned. The 24 letters A to X plus "23" make the required 26 characters.
  EXPECT_EQ(v.submit_invite("  ABCDEFGHIJKLMNOPQRSTUVWX23 \n"), "abcdefghijklmnopqrstuvwx23");
  // `want` still holds the refused state, so these lines show what acceptance changes: the page,
  // its text, and the error and notice, which are both cleared.
  want.screen = view::kStarting;
  want.starting_text = "Connecting…";
  want.invite_error.reset();
  want.notice.reset();
  EXPECT_EQ(v, want);
}

TEST(ViewAnswers, AnswerUpdate) {
  View v = filled(view::kUpdate);
  v.answer_update();
  View want = filled(view::kUpdate);
  want.screen = view::kStarting;
  // The text is emptied so that the starting page does not show an old step until the next event.
  // The notice and progress stay, whereas an accepted invite clears the notice.
  want.starting_text = "";
  EXPECT_EQ(v, want);
}

TEST(ViewEndRequest, Decisions) {
  // The first three fields set up the model; the others are the returned decision, the two flags
  // afterwards and whether the program may terminate at once.
  struct Case {
    std::uint8_t screen, status_kind;
    bool ending;
    view::EndRequest decision;
    bool confirm_end, ending_after, terminate;
  };
  using R = view::EndRequest;
  // `ending` is decided first: with it set, both the card and the starting page refuse. Otherwise
  // the other pages may simply leave. On the card, kinds 1 and 2 ask for confirmation, while kinds
  // 0, 3 and 255 end without asking and set `ending`, so that a repeated request is then refused.
  const Case cases[] = {
      {view::kCard, 1, true, R::Refuse, false, true, false},
      {view::kStarting, 1, true, R::Refuse, false, true, false},
      {view::kStarting, 255, false, R::Leave, false, false, true},
      {view::kUpdate, 1, false, R::Leave, false, false, true},
      {view::kInvite, 1, false, R::Leave, false, false, true},
      {view::kEnd, 1, false, R::Leave, false, false, true},
      {view::kCard, 1, false, R::Confirm, true, false, false},
      {view::kCard, 2, false, R::Confirm, true, false, false},
      {view::kCard, 0, false, R::End, false, true, false},
      {view::kCard, 3, false, R::End, false, true, false},
      {view::kCard, 255, false, R::End, false, true, false},
  };
  for (const auto& c : cases) {
    View v;
    v.screen = c.screen;
    v.status_kind = c.status_kind;
    v.ending = c.ending;
    // The request both returns a decision and changes the model, so the flags are checked as well
    // as the answer.
    const auto decision = view::request_end(v);
    EXPECT_EQ(decision, c.decision) << int(c.screen) << "/" << int(c.status_kind);
    EXPECT_EQ(v.confirm_end, c.confirm_end) << int(c.screen) << "/" << int(c.status_kind);
    EXPECT_EQ(v.ending, c.ending_after) << int(c.screen) << "/" << int(c.status_kind);
    // Of the four decisions in the table, Leave alone permits immediate termination; End has set
    // `ending` and must wait.
    EXPECT_EQ(view::terminate_now(decision), c.terminate);
  }
}

TEST(ViewText, ElideMiddleCountsCharacters) {
  const std::string forty(40, 'a');
  // A text exactly as long as the limit is returned whole.
  EXPECT_EQ(view::elide_middle(forty, 40), forty);
  const std::string link = "https://cindral.example/abcdefghijklmnopq";  // 41 characters
  ASSERT_EQ(link.size(), 41u);
  // The ellipsis counts towards the limit: 40 leaves 39 characters, 20 from the front and 19 from
  // the back, so the odd one goes to the front. Of the 41 characters only "pl" is lost.
  EXPECT_EQ(view::elide_middle(link, 40), "https://cindral.exam…e/abcdefghijklmnopq");
  // A limit of 1 has room for the ellipsis alone, but a text that already fits is not replaced by
  // it.
  EXPECT_EQ(view::elide_middle("ab", 1), "…");
  EXPECT_EQ(view::elide_middle("a", 1), "a");
  // A limit of 0 still gives the ellipsis for a text that is not empty, so the result can be one
  // character longer than the limit.
  EXPECT_EQ(view::elide_middle("abc", 0), "…");
  EXPECT_EQ(view::elide_middle("", 0), "");
  // Multi-byte characters count once and are never cut apart.
  EXPECT_EQ(view::elide_middle("ééééé", 4), "éé…é");
  // Five characters in ten bytes: a limit applied to bytes would shorten this.
  EXPECT_EQ(view::elide_middle("ééééé", 5), "ééééé");
  // Six characters with a limit of 5 leave four to keep, two on each side of the ellipsis.
  EXPECT_EQ(view::elide_middle("a✓b✓c✓", 5), "a✓…c✓");
}

TEST(ViewText, PanicMessage) {
  // Only the first line reaches the user; the lines after it are dropped.
  EXPECT_EQ(view::panic_message("boom\nat frame 2\n"), "Something went wrong: boom");
  // The carriage return before the newline is removed as well.
  EXPECT_EQ(view::panic_message("boom\r\nmore"), "Something went wrong: boom");
  EXPECT_EQ(view::panic_message(""), "Something went wrong: unknown");
  // An empty first line counts as no message, even when text follows it.
  EXPECT_EQ(view::panic_message("\nlater"), "Something went wrong: unknown");
  EXPECT_EQ(view::panic_message("plain"), "Something went wrong: plain");
}

// A panic is fatal unless its name is given and equals an entry of the list; a missing name or an
// empty list therefore means fatal.
TEST(ViewText, PanicIsFatal) {
  const std::string_view none[] = {"x"};
  const std::string_view ignored[] = {"stdin", "core"};
  EXPECT_TRUE(view::panic_is_fatal(std::nullopt, ignored));
  EXPECT_TRUE(view::panic_is_fatal("core", std::span<const std::string_view>{}));
  EXPECT_FALSE(view::panic_is_fatal("core", ignored));
  EXPECT_FALSE(view::panic_is_fatal("stdin", ignored));
  EXPECT_TRUE(view::panic_is_fatal("cor", ignored));  // whole names only
  EXPECT_TRUE(view::panic_is_fatal("core2", ignored));
  EXPECT_TRUE(view::panic_is_fatal("core", none));
}

}  // namespace
