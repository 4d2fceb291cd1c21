/*
 * Checks the exact JSON text of control events and of page thumbnails, and the channels that link
 * a controller to its commands and events. Events go through written(), which turns a failed
 * serialization into a test failure plus an empty string, and are compared with literal JSON or
 * with the service message carrying the same record. Stills take another path: preview::to_page
 * turns one into an optional outgoing message, and thumbnail_of() unwraps that for the size and
 * base64 checks. The tests share no changing state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/control/control.h"
#include "core/preview/still.h"

namespace {

using control::Command;
using control::Event;
using preview::Still;

// EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure the
// empty string lets the caller's comparison fail as well, without reading a value that is not
// there.
std::string written(const Event& e) {
  auto text = e.serialize();
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error());
  return text.ok() ? *text : "";
}

// The record's own object with "type" first: what the matching service message carries.
template <class T>
std::string tagged(std::string_view tag, const T& record) {
  // The body's opening brace is cut off and replaced by the tag: {"a":1} with tag "count" gives
  // {"type":"count","a":1}. An empty object has no member to follow, so it gets just the closing
  // brace, as a comma there would be invalid JSON.
  std::string body = json::to_string(record);
  return "{\"type\":\"" + std::string(tag) + "\"" + (body == "{}" ? "}" : "," + body.substr(1));
}

// Each call gives an equal, independent value, which lets the channel test send one copy and
// compare what arrives with another.
protocol::StreamConfig sample_config() {
  protocol::StreamConfig c;
  c.source = protocol::Source::monitor(1);
  c.resolution = 720;
  c.fps = 30;
  c.bitrate_kbps = 4000;
  c.exclusions = {"com.hnc.Discord"};
  return c;
}

TEST(Event, SmallEventForms) {
  protocol::Viewer ann;
  ann.id = "v1";
  ann.name = "Ann";
  ann.watching = true;
  struct Case {
    Event event;
    std::string json;
  };
  for (const Case& c : std::vector<Case>{
           {{Event::Online{false}}, R"({"type":"online","online":false})"},
           {{Event::Online{true}}, R"({"type":"online","online":true})"},
           {{Event::Ended{"replaced"}}, R"({"type":"ended","reason":"replaced"})"},
           {{Event::DiscordLogin{true}}, R"({"type":"discord_login","ok":true})"},
           {{Event::Viewers{}}, R"({"type":"viewers","viewers":[]})"},
           {{Event::Viewers{{ann}}}, R"({"type":"viewers","viewers":[)" + json::to_string(ann) + "]}"},
       }) {
    EXPECT_EQ(written(c.event), c.json);
  }
}

TEST(Event, StatsLeaveOutAbsentMembers) {
  // 59.5 and 0.25 are exact in binary, so their shortest decimal text is certain. The first
  // comparison sets neither sent_kbps nor encoder_use and expects their keys to be missing, not
  // null.
  protocol::Stats stats;
  stats.encoder = "libx264";
  stats.fps = 59.5;
  stats.dropped = 3;
  EXPECT_EQ(written({stats}), R"({"type":"stats","encoder":"libx264","fps":59.5,"dropped":3})");
  stats.sent_kbps = 4200;
  stats.encoder_use = 0.25;
  EXPECT_EQ(written({stats}),
            R"({"type":"stats","encoder":"libx264","fps":59.5,"dropped":3,"sentKbps":4200,"encoderUse":0.25})");
  EXPECT_EQ(written({stats}), protocol::Outgoing{stats}.serialize());
}

TEST(Event, CarriedRecordsMatchTheirServiceMessages) {
  protocol::State state;
  state.state = protocol::StreamState::streaming;
  state.codec = protocol::Codec::h264;
  state.warnings = {"slow"};
  state.config = sample_config();
  EXPECT_EQ(written({state}), protocol::Outgoing{state}.serialize());

  protocol::Inventory inv;
  inv.monitors = {{0, "Built-in", 1920, 1080}};
  inv.encoders = {{protocol::Codec::h264, "libx264"}};
  inv.direct = true;
  EXPECT_EQ(written({inv}), protocol::Outgoing{inv}.serialize());

  protocol::HostCount count;
  count.watching = 2;
  count.ingest_mbps = 1.5;
  // The expected text comes from the record's own JSON, so a new member of the record needs no
  // change here, but the tag and its place at the front stay fixed.
  EXPECT_EQ(written({count}), tagged("count", count));

  protocol::AnnounceState announce;
  announce.mode = protocol::AnnounceMode::chat;
  EXPECT_EQ(written({announce}), tagged("announce_state", announce));
}

TEST(Event, ThumbnailCannotBeWritten) {
  // A Still converts to an event like the other records, but serializing it must give an error
  // value, even when it holds no picture.
  auto text = Event{Still{protocol::Source::monitor(0), nullptr}}.serialize();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "the enum variant Event::Thumbnail cannot be serialized");
}

TEST(Control, ChannelsCarryCommandsAndDropEventsWhenNobodyListens) {
  auto [command_tx, command_rx] = runtime::unbounded<Command>();
  auto [event_tx, event_rx] = runtime::unbounded<Event>();
  // The command receiver is moved into the link while the event sender is copied, so event_tx
  // stays open in this scope. The later failed send therefore comes from the missing receiver
  // alone.
  control::Control link{std::move(command_rx), event_tx};
  ASSERT_TRUE(command_tx.send({Command::Announce{protocol::AnnounceMode::chat, false}}));
  ASSERT_TRUE(command_tx.send({Command::Configure{sample_config()}}));
  EXPECT_EQ(link.commands.try_recv(), (Command{Command::Announce{protocol::AnnounceMode::chat, false}}));
  EXPECT_EQ(link.commands.try_recv(), (Command{Command::Configure{sample_config()}}));
  // The command sender is still open here: an empty queue gives nullopt at once instead of waiting
  // for more.
  EXPECT_EQ(link.commands.try_recv(), std::nullopt);

  EXPECT_TRUE(link.events.send({Event::Online{true}}));
  { auto gone = std::move(event_rx); }
  EXPECT_FALSE(link.events.send({Event::Online{false}}));  // dropped, never blocks
}

// Fills the picture with a repeatable pattern, 3, 10, 17 and so on, wrapping at 256 (index 37
// gives 262, stored as 6). Equal sizes give equal contents in separate allocations.
std::shared_ptr<const std::vector<std::uint8_t>> jpeg_of(std::size_t n) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(n);
  for (std::size_t i = 0; i < n; ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// The result refers into the page passed in, so it must not be used after that page is gone. The
// static fallback keeps the reference valid when there is no message or it is of another kind.
const protocol::Outgoing::Thumbnail& thumbnail_of(const std::optional<protocol::Outgoing>& page) {
  static const protocol::Outgoing::Thumbnail none{};
  EXPECT_TRUE(page.has_value());
  if (!page) return none;
  auto* t = std::get_if<protocol::Outgoing::Thumbnail>(&page->message);
  EXPECT_TRUE(t);
  return t ? *t : none;
}

TEST(ToPage, SizeLimit) {
  struct Case {
    std::size_t bytes;
    std::optional<std::size_t> chars;  // none: no message
  };
  // Base64 turns each started group of 3 bytes into 4 characters. 196,607 and 196,608 bytes both
  // make 65,536 groups and so 262,144 characters, the longest text accepted; one byte more would
  // need 262,148 and gives no message. Zero bytes still give a message, with an empty text.
  for (const Case& c : std::vector<Case>{{0, 0},
                                         {1, 4},
                                         {3, 4},
                                         {4, 8},
                                         {196'607, 262'144},
                                         {196'608, 262'144},
                                         {196'609, std::nullopt},
                                         {400'000, std::nullopt}}) {
    auto page = preview::to_page(Still{protocol::Source::monitor(0), jpeg_of(c.bytes)});
    // This must end the test on a mismatch, because the expected length is read further down
    // without another check.
    ASSERT_EQ(page.has_value(), c.chars.has_value()) << c.bytes;
    if (!page) continue;
    const auto& t = thumbnail_of(page);
    ASSERT_TRUE(t.jpeg) << c.bytes;
    EXPECT_EQ(t.jpeg->size(), *c.chars) << c.bytes;
    EXPECT_FALSE(t.minimized) << c.bytes;
  }
}

TEST(ToPage, StandardPaddedBase64) {
  struct Case {
    std::string bytes;
    const char* base64;
  };
  // The first rows cover two, one and no padding characters. The last row's bits split into 62,
  // 63, 62, 63, the two values whose characters differ between the standard alphabet and the
  // URL-safe one.
  for (const Case& c : std::vector<Case>{{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
                                         {"\xfb\xff\xbf", "+/+/"}}) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(thumbnail_of(preview::to_page(Still{protocol::Source::monitor(0), bytes})).jpeg, c.base64);
  }
}

TEST(ToPage, MessageForms) {
  // A null picture means minimized and leaves out the jpeg member. The empty but non-null picture
  // further down must stay distinct from it, as "jpeg":"" without a minimized member.
  auto minimized = preview::to_page(Still{protocol::Source::window("4711"), nullptr});
  ASSERT_TRUE(minimized);
  EXPECT_EQ(minimized->serialize(), R"({"type":"thumbnail","source":{"type":"window","id":"4711"},"minimized":true})");

  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'a', 'b'});
  auto picture = preview::to_page(Still{protocol::Source::monitor(0), bytes});
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->serialize(), R"({"type":"thumbnail","source":{"type":"monitor","index":0},"jpeg":"YWI="})");

  auto empty = preview::to_page(Still{protocol::Source::monitor(0), jpeg_of(0)});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->serialize(), R"({"type":"thumbnail","source":{"type":"monitor","index":0},"jpeg":""})");
}

TEST(Still, EqualityComparesPictures) {
  // The two pictures are separate allocations, so comparing the shared pointers alone would fail
  // here.
  EXPECT_EQ((Still{protocol::Source::monitor(0), jpeg_of(5)}), (Still{protocol::Source::monitor(0), jpeg_of(5)}));
  EXPECT_NE((Still{protocol::Source::monitor(0), jpeg_of(5)}), (Still{protocol::Source::monitor(0), nullptr}));
  EXPECT_NE((Still{protocol::Source::monitor(0), jpeg_of(5)}), (Still{protocol::Source::monitor(1), jpeg_of(5)}));
}

}  // namespace
