/*
 * Folds events into the view model and decides what a request to end does. `screen` steers both: a
 * Step resets the card while that page shows but opens the starting page from elsewhere, and on
 * the end page events change nothing. The card helpers keep the latest status in `status_kind`,
 * which request_end later reads to choose between asking the user and ending directly.
 */
#include "core/view/view.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/config/invite.h"
#include "core/util/dispatch.h"

namespace view {
namespace {

struct Split {
  std::string head, tail;
};

// The text around the first `separator`; all of it in the head when there is none.
Split split_at(std::string_view text, std::string_view separator) {
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + separator.size()))};
}

// Headline, detail and tone of the card for one status line.
void show_status(View& v, std::uint8_t kind, std::string_view text) {
  switch (kind) {
    case 0:
      v.headline = text;
      v.detail = "Pick what to share on the control page";
      v.tone = kMuted;
      break;
    case 1: {
      // "● Live  3 viewers" splits at the double space into the headline "Live" and the detail "3
      // viewers". `shown` points into `head`, so `head` must stay untouched until the headline is
      // assigned.
      auto [head, tail] = split_at(text, "  ");
      std::string_view shown = head;
      while (shown.starts_with("● ")) shown.remove_prefix(std::string_view("● ").size());
      v.headline = shown;
      v.detail = std::move(tail);
      v.tone = kLive;
      break;
    }
    case 2:
      v.headline = text;
      v.detail = "";
      v.tone = kWarning;
      break;
    default: {
      // The first ": " alone splits: "Lost: retry: 3" becomes "Lost" and "retry: 3".
      auto [head, tail] = split_at(text, ": ");
      v.headline = std::move(head);
      v.detail = std::move(tail);
      v.tone = kWarning;
      break;
    }
  }
  v.status_kind = kind;
}

// A card waiting for its next status: no texts but the headline, muted.
void reset_card(View& v, std::string headline) {
  v.headline = std::move(headline);
  v.detail = "";
  v.tone = kMuted;
  v.status_kind = kNoStatus;
  v.notice.reset();
}

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

void View::apply(Event event) {
  if (screen == kEnd) return;
  std::visit(util::overloaded{
                 [&](Event::Step& e) {
                   // The card page stays, with its old links, until the next Links event; the
                   // step's own text is dropped.
                   if (screen == kCard) {
                     reset_card(*this, "Creating a new link…");
                     return;
                   }
                   screen = kStarting;
                   starting_text = std::move(e.text);
                   progress.reset();
                 },
                 [&](Event::Progress& e) {
                   screen = kStarting;
                   starting_text = std::move(e.text);
                   progress = e.percent;
                 },
                 [&](Event::Ok& e) {
                   // The first Ok on the starting page stays as the check note, which nothing here
                   // clears; every other Ok just removes the notice.
                   if (screen == kStarting && check_note.empty()) {
                     check_note = std::move(e.text);
                   } else {
                     notice.reset();
                   }
                 },
                 [&](Event::Notice& e) { notice = std::move(e.text); },
                 [&](Event::Links& e) {
                   screen = kCard;
                   viewer_link = std::move(e.viewer);
                   control_link = std::move(e.control);
                   reset_card(*this, "Connecting…");
                 },
                 [&](Event::Status& e) {
                   show_status(*this, e.kind, e.text);
                   notice.reset();
                 },
                 [&](Event::Invite& e) {
                   screen = kInvite;
                   invite_error = std::move(e.error);
                   confirm_end = false;
                 },
                 [&](Event::Update& e) {
                   screen = kUpdate;
                   update_text = fmt::format("Version {} is available (you have {}).", e.offered, e.current);
                 },
                 [&](Event::Fatal& e) {
                   screen = kEnd;
                   end_text = std::move(e.text);
                   confirm_end = false;
                   // Left set, this would make request_end answer Refuse on the end page; cleared,
                   // the request gets to the page test and gives Leave.
                   ending = false;
                 },
             },
             event.value);
}

std::optional<std::string> View::submit_invite(std::string_view text) {
  auto invite = config::normalize_invite(text);
  if (!invite) {
    invite_error = std::string(kInviteError);
    return std::nullopt;
  }
  screen = kStarting;
  starting_text = "Connecting…";
  invite_error.reset();
  notice.reset();
  return invite;
}

void View::answer_update() {
  screen = kStarting;
  starting_text = "";
}

EndRequest request_end(View& view) {
  // Tested before the page, since an event can leave the card while `ending` is set and a repeated
  // request must still be refused.
  if (view.ending) return EndRequest::Refuse;
  if (view.screen != kCard) return EndRequest::Leave;
  // These two kinds ask first, and ask again on a repeated request; the others, kNoStatus among
  // them, end without a question.
  if (view.status_kind == 1 || view.status_kind == 2) {
    view.confirm_end = true;
    return EndRequest::Confirm;
  }
  view.ending = true;
  return EndRequest::End;
}

bool terminate_now(EndRequest decision) { return decision == EndRequest::Leave; }

std::string elide_middle(std::string_view text, std::size_t maximum) {
  // Byte offset of every character start, and the end.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!continuation(static_cast<unsigned char>(text[i]))) starts.push_back(i);
  }
  const std::size_t count = starts.size();
  if (maximum >= count) return std::string(text);
  // One place is reserved for "…", and the test for 0 keeps the unsigned subtraction from
  // wrapping. "abcdefghij" cut to 6 keeps 5, a head of 3 and a tail of 2: "abc…ij".
  const std::size_t keep = maximum == 0 ? 0 : maximum - 1;
  const std::size_t tail = keep / 2, head = keep - tail;
  // The end offset makes starts[count] valid, so a tail of 0 appends nothing.
  starts.push_back(text.size());
  std::string out(text.substr(0, starts[head]));
  out += "…";
  out += text.substr(starts[count - tail]);
  return out;
}

std::string panic_message(std::string_view text) {
  // Without a newline, find gives npos and substr takes the whole text. An empty first line counts
  // as "unknown" even when more lines follow.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return fmt::format("Something went wrong: {}", line.empty() ? std::string_view("unknown") : line);
}

bool panic_is_fatal(std::optional<std::string_view> thread, std::span<const std::string_view> ignored) {
  if (!thread || ignored.empty()) return true;
  return std::find(ignored.begin(), ignored.end(), *thread) == ignored.end();
}

}  // namespace view
