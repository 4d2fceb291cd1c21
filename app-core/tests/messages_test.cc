/*
 * Checks the JSON form of control messages in both directions: Incoming::deserialize turns text
 * into one alternative of a variant, and Outgoing::serialize turns an alternative into text.
 * Reading cases go through small helpers that unwrap the result or test for failure; writing cases
 * compare exact text, so member order counts as well as content. The tests share only a constant
 * config text and a function that builds a fresh sample inventory on each call. A closing test
 * reads written messages back and expects equal values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/protocol/messages.h"

namespace {

using protocol::Codec;
using protocol::Incoming;
using protocol::Outgoing;

// A complete config object, spliced into configure messages as text. One test replaces its source
// member by length, so a change to that part must be carried over there.
constexpr const char* kMessageConfig =
    R"({"source":{"type":"monitor","index":0},"codec":"auto","resolution":1080,"fps":60,"bitrateKbps":6000,)"
    R"("microphone":false,"exclusions":[]})";

// Reads text and returns the wanted alternative. Failures are recorded with EXPECT, and a default
// Alt is returned, so the caller can go on reading fields without touching an empty result. A call
// whose result is dropped still checks that the tag selected Alt.
template <class Alt>
Alt incoming_as(std::string_view text) {
  auto r = Incoming::deserialize(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text());
  if (!r.ok()) return Alt{};
  // get_if gives null when the message holds another alternative; the index in the failure text
  // then tells which one was chosen.
  auto* alt = std::get_if<Alt>(&r->message);
  EXPECT_TRUE(alt) << text << " read as alternative " << r->message.index();
  return alt ? *alt : Alt{};
}

// True for any failure, whatever its cause; tests that care about the error text call deserialize
// themselves.
bool unreadable(std::string_view text) { return !Incoming::deserialize(text).ok(); }

TEST(Incoming, ReadsEachTag) {
  incoming_as<Incoming::HelloOk>(R"({"type":"hello_ok"})");
  EXPECT_EQ(incoming_as<Incoming::Configure>(std::string(R"({"type":"configure","config":)") + kMessageConfig + "}")
                .config.resolution,
            1080u);
  incoming_as<Incoming::Start>(R"({"type":"start"})");
  incoming_as<Incoming::Stop>(R"({"type":"stop"})");
  incoming_as<Incoming::RefreshInventory>(R"({"type":"refresh_inventory"})");
  // Codec order is kept as sent, and the comparison with a vector depends on it.
  EXPECT_EQ(incoming_as<Incoming::Audience>(R"({"type":"audience","codecs":["h264","av1"]})").codecs,
            (std::vector<Codec>{Codec::h264, Codec::av1}));
  EXPECT_EQ(incoming_as<Incoming::Ended>(R"({"type":"ended","reason":"replaced"})").reason, "replaced");
  auto offer = incoming_as<Incoming::WhepOffer>(R"({"type":"whep_offer","rid":"r1","sdp":"v=0"})");
  EXPECT_EQ(offer.rid, "r1");
  EXPECT_EQ(offer.sdp, "v=0");
  EXPECT_EQ(incoming_as<Incoming::WhepDelete>(R"({"type":"whep_delete","session":"s"})").session, "s");
  EXPECT_TRUE(incoming_as<Incoming::Hosts>(R"({"type":"hosts","open":true})").open);
  EXPECT_EQ(incoming_as<Incoming::Count>(R"({"type":"count","watching":3})").watching, 3u);
  EXPECT_EQ(incoming_as<Incoming::Viewers>(R"({"type":"viewers","viewers":[{"id":"a","name":"A","watching":true}]})")
                .viewers.size(),
            1u);
  auto announce = incoming_as<Incoming::AnnounceState>(
      R"({"type":"announce_state","available":true,"mode":"chat","status":"sent","paused":false,)"
      R"("configured":true,"login":false})");
  EXPECT_EQ(announce.status, protocol::AnnounceStatus::sent);
}

TEST(Incoming, TagMayStandAnywhereAndExtraMembersAreIgnored) {
  // The tag stands between two members named "a", one of them nested. Unknown members may repeat
  // and may hold any value, as long as the whole text is valid JSON.
  incoming_as<Incoming::Start>(R"({"a":{"b":[1,2]},"type":"start","a":null})");
  EXPECT_EQ(incoming_as<Incoming::Ended>(R"({"reason":"app_closed","type":"ended"})").reason, "app_closed");
  // Tags match byte for byte: case, surrounding spaces and hyphen versus underscore all count. A
  // string tag that matches nothing gives Other instead of an error, so an unknown message type is
  // still readable.
  incoming_as<Incoming::Other>(R"({"type":"Start"})");
  incoming_as<Incoming::Other>(R"({"type":" start"})");
  incoming_as<Incoming::Other>(R"({"type":"start "})");
  incoming_as<Incoming::Other>(R"({"type":"refresh-inventory"})");
  incoming_as<Incoming::Other>(R"({"type":"","x":1,"x":2})");
  // Whitespace after the closing brace is accepted; a second value there is not, as the next test
  // shows.
  incoming_as<Incoming::Start>("{\"type\":\"start\"} \t\r\n");
}

// Covers three kinds of failure: text that is not one complete JSON value, a tag that is missing,
// repeated or not a string, and a known tag whose members are missing, repeated or of the wrong
// type. Unlike an unknown tag, an unknown codec such as "vp9" makes the whole message unreadable.
TEST(Incoming, UnreadableMessages) {
  const char* cases[] = {
      R"({"open":true})",
      R"({"type":"start","type":"start"})",
      R"({"type":1})",
      R"({"type":null})",
      R"({"type":["start"]})",
      R"("start")",
      "42",
      "null",
      "[]",
      "[1]",
      R"({"type":"start"}{"type":"stop"})",
      R"({"type":"start"},)",
      R"({"type":"start")",
      R"({"type":"audience","codecs":["h264","vp9"]})",
      R"({"type":"audience","codecs":"h264"})",
      R"({"type":"hosts","open":"true"})",
      R"({"type":"hosts"})",
      R"({"type":"ended"})",
      R"({"type":"ended","reason":"a","reason":"a"})",
      R"({"type":"whep_offer","rid":"r"})",
      R"({"type":"configure","config":null})",
      R"({"type":"configure"})",
      R"({"type":"configure","config":{"source":{"type":"monitor","index":0}}})",
      R"({"type":"count"})",
      R"({"type":"count","watching":-1})",
      R"({"type":"viewers","viewers":[{"id":1,"name":"A","watching":true}]})",
      R"({"type":"viewers","viewers":[{"id":"a","name":"A"}]})",
  };
  for (const char* c : cases) EXPECT_TRUE(unreadable(c)) << c;
  // Nothing is remembered between messages.
  incoming_as<Incoming::Stop>(R"({"type":"stop"})");
}

// Absent and null both read as no list, while [] reads as a list with no entries. Code that uses
// codecs must test for presence before looking at the size.
TEST(Incoming, AudienceDistinguishesAbsentFromEmpty) {
  EXPECT_FALSE(incoming_as<Incoming::Audience>(R"({"type":"audience"})").codecs);
  EXPECT_FALSE(incoming_as<Incoming::Audience>(R"({"type":"audience","codecs":null})").codecs);
  auto empty = incoming_as<Incoming::Audience>(R"({"type":"audience","codecs":[]})").codecs;
  // ASSERT stops the test here, since the next line dereferences the optional.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Incoming, ReadsRecordsAsAlreadyParsedValues) {
  // A numeric Source tag is accepted inside a control message.
  std::string config = kMessageConfig;
  // The 28 is the length of the replaced source object, from its opening to its closing brace. The
  // new one has the number 1 as its tag and must read as a window source; as the tag of a message,
  // a number is refused.
  config.replace(config.find(R"({"type":"monitor","index":0})"), 28, R"({"type":1,"id":"7"})");
  auto c = incoming_as<Incoming::Configure>(R"({"type":"configure","config":)" + config + "}");
  EXPECT_EQ(c.config.source, protocol::Source::window("7"));
  // Record errors carry no position; tag errors are positioned like one-pass reading.
  auto bad = Incoming::deserialize(R"({"type":"configure","config":{}})");
  ASSERT_FALSE(bad.ok());
  // The config is present but empty, so the error names the first field found missing and gives no
  // line or column.
  EXPECT_EQ(bad.error().text(), "missing field `source`");
  auto no_tag = Incoming::deserialize(R"({"x":1})");
  ASSERT_FALSE(no_tag.ok());
  // The missing tag is known only once the object ends: {"x":1} has 7 characters, and column 7 is
  // its closing brace.
  EXPECT_EQ(no_tag.error().text(), "missing field `type` at line 1 column 7");
  auto numeric = Incoming::deserialize(R"({"type":5})");
  ASSERT_FALSE(numeric.ok());
  // Columns count from 1, so the 5 in {"type":5} is at column 9.
  EXPECT_EQ(numeric.error().text(), "invalid type: integer `5`, expected variant identifier at line 1 column 9");
}

// A message may also be an array whose first element is the tag and whose other elements are the
// fields by position. Reordering the fields of a message therefore changes what such an array
// means.
TEST(Incoming, ArrayFormGivesFieldsInOrder) {
  EXPECT_EQ(incoming_as<Incoming::Configure>(std::string(R"(["configure",)") + kMessageConfig + "]").config.fps, 60u);
  incoming_as<Incoming::Start>(R"(["start"])");
  EXPECT_EQ(incoming_as<Incoming::Ended>(R"(["ended","replaced"])").reason, "replaced");
  EXPECT_EQ(incoming_as<Incoming::WhepOffer>(R"(["whep_offer","r","s"])").sdp, "s");
  // The second field of the offer is missing, and an array has no way to name what it leaves out.
  EXPECT_TRUE(unreadable(R"(["whep_offer","r"])"));
  // The object form with "watching" alone is read in an earlier test, yet the array with the same
  // single value is refused, so the two forms are not interchangeable.
  EXPECT_TRUE(unreadable(R"(["count",3])"));
  incoming_as<Incoming::Other>(R"(["whatever"])");
}

// The deep value sits in the unknown member "x", so the limit holds even for content that is
// otherwise ignored.
TEST(Incoming, NestingIsLimitedTo127Levels) {
  // With levels = 127 the object counts as one and 126 nested arrays make up the rest.
  auto nested = [](int levels) {
    // The message object is the first level.
    return R"({"type":"start","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  incoming_as<Incoming::Start>(nested(127));
  EXPECT_TRUE(unreadable(nested(128)));
}

// An absent optional is left out in stats, whep_answer and thumbnail, but written as null for the
// channel and username of the two discord messages. A NaN fps is also null, because the field is
// required and JSON has no NaN. The byte count is 2^64 - 1, which must come out in full digits and
// not pass through a double.
TEST(Outgoing, WritesEachMessageCompactly) {
  // The messages are filled by position, so {} stands for an absent optional and the order of the
  // initialisers follows the order of the fields.
  struct Case {
    Outgoing message;
    const char* text;
  } cases[] = {
      {{Outgoing::Hello{"host", "k", true}}, R"({"type":"hello","role":"host","secret":"k","host":true})"},
      {{Outgoing::Stats{"libx264", 30.0, 2, {}, {}, {}, {}, {}}},
       R"({"type":"stats","encoder":"libx264","fps":30.0,"dropped":2})"},
      {{Outgoing::Stats{"e", NAN, 0, 1.5, 4000, {}, 0.25, 7.0}},
       R"({"type":"stats","encoder":"e","fps":null,"dropped":0,"speed":1.5,"sentKbps":4000,"encoderUse":0.25,)"
       R"("encoderOthers":7.0})"},
      {{Outgoing::WhepAnswer{"r", 201, "v=0", "s1", {}}},
       R"({"type":"whep_answer","rid":"r","status":201,"sdp":"v=0","session":"s1"})"},
      {{Outgoing::WhepAnswer{"r", 500, {}, {}, "x"}}, R"({"type":"whep_answer","rid":"r","status":500,"id":"x"})"},
      {{Outgoing::Readers{true, {"a", "b"}, 18446744073709551615u}},
       R"({"type":"readers","ready":true,"ids":["a","b"],"bytesReceived":18446744073709551615})"},
      {{Outgoing::Readers{false, {}, 0}}, R"({"type":"readers","ready":false,"ids":[],"bytesReceived":0})"},
      {{Outgoing::Thumbnail{protocol::Source::window("4711"), {}, true}},
       R"({"type":"thumbnail","source":{"type":"window","id":"4711"},"minimized":true})"},
      {{Outgoing::Thumbnail{protocol::Source::monitor(0), "AAAA", {}}},
       R"({"type":"thumbnail","source":{"type":"monitor","index":0},"jpeg":"AAAA"})"},
      {{Outgoing::Announce{protocol::AnnounceMode::chat, false}},
       R"({"type":"announce","mode":"chat","remembered":false})"},
      {{Outgoing::DiscordChannel{"123", {}}}, R"({"type":"discord_channel","guild":"123","channel":null})"},
      {{Outgoing::DiscordChannel{"123", "9"}}, R"({"type":"discord_channel","guild":"123","channel":"9"})"},
      {{Outgoing::DiscordLink{}}, R"({"type":"discord_link","username":null})"},
      {{Outgoing::DiscordLink{"ann"}}, R"({"type":"discord_link","username":"ann"})"},
      {{Outgoing::End{}}, R"({"type":"end"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.serialize(), c.text);
}

// Leaves direct unset, so that tests can tell absent from false. The quotes in a window title
// exercise escaping, and the width of -1 shows that sizes are written as signed numbers.
protocol::Inventory sample_inventory() {
  protocol::Inventory inv;
  inv.monitors = {{0, "Built-in Retina Display", 3024, 1964}, {1, "LG", -1, 0}};
  inv.windows = {{"7", "Notes \"draft\"", "Notes"}, {"9", "Safari", "Safari"}};
  inv.apps = {{"com.spotify.client", "Spotify"}};
  inv.encoders = {{Codec::h265, "hevc_videotoolbox"}, {Codec::h264, "h264_videotoolbox"}};
  inv.microphone = true;
  inv.process_loopback = true;
  return inv;
}

TEST(Outgoing, WritesStateAndInventoryFieldsBesideTheTag) {
  protocol::State state;
  state.config.source = protocol::Source::monitor(1);
  // An unset codec and message are omitted, while an empty warnings list is still written as [].
  EXPECT_EQ(Outgoing{state}.serialize(),
            R"({"type":"state","state":"stopped","warnings":[],"config":{"source":{"type":"monitor","index":1},)"
            R"("codec":"auto","resolution":0,"fps":0,"bitrateKbps":0,"bitrateFromTable":false,"microphone":false,)"
            R"("exclusions":[]}})");
  state.state = protocol::StreamState::error;
  state.codec = Codec::h265;
  state.message = "boom";
  state.warnings = {"w"};
  // The first 83 characters end just inside the "config" key, so this looks only at the members
  // that changed.
  EXPECT_EQ(Outgoing{state}.serialize().substr(0, 83),
            R"({"type":"state","state":"error","codec":"h265","message":"boom","warnings":["w"],"c)");
  // Event lines write the same members after their own tag.
  std::string event;
  json::Writer w(event);
  w.begin_object();
  w.key("type");
  w.string("state");
  // State writes its members into the object already open and adds no braces of its own; the
  // caller must open the object, write the tag and close it.
  state.serialize(w);
  w.end_object();
  EXPECT_EQ(event, Outgoing{state}.serialize());

  EXPECT_EQ(Outgoing{sample_inventory()}.serialize(),
            R"({"type":"inventory","monitors":[{"index":0,"name":"Built-in Retina Display","width":3024,)"
            R"("height":1964},{"index":1,"name":"LG","width":-1,"height":0}],"windows":[{"id":"7",)"
            R"("title":"Notes \"draft\"","exe":"Notes"},{"id":"9","title":"Safari","exe":"Safari"}],)"
            R"("apps":[{"exe":"com.spotify.client","name":"Spotify"}],"encoders":[{"codec":"h265",)"
            R"("encoder":"hevc_videotoolbox"},{"codec":"h264","encoder":"h264_videotoolbox"}],)"
            R"("microphone":true,"processLoopback":true})");
}

// Empty lists stay on one line even in the indented style. Setting direct to false makes it appear
// as the last member, where an unset one is omitted.
TEST(Outgoing, IndentedInventory) {
  auto inv = sample_inventory();
  inv.windows.clear();
  inv.monitors.resize(1);
  inv.apps.clear();
  inv.encoders.resize(1);
  inv.direct = false;
  EXPECT_EQ(Outgoing{inv}.serialize(json::Style::pretty),
            "{\n"
            "  \"type\": \"inventory\",\n"
            "  \"monitors\": [\n"
            "    {\n"
            "      \"index\": 0,\n"
            "      \"name\": \"Built-in Retina Display\",\n"
            "      \"width\": 3024,\n"
            "      \"height\": 1964\n"
            "    }\n"
            "  ],\n"
            "  \"windows\": [],\n"
            "  \"apps\": [],\n"
            "  \"encoders\": [\n"
            "    {\n"
            "      \"codec\": \"h265\",\n"
            "      \"encoder\": \"hevc_videotoolbox\"\n"
            "    }\n"
            "  ],\n"
            "  \"microphone\": true,\n"
            "  \"processLoopback\": true,\n"
            "  \"direct\": false\n"
            "}");
}

// Lists compare in order, so swapping two windows makes inventories unequal. An unset direct
// differs from false, although both might seem to mean no. The last lines show that a copy owns
// its lists.
TEST(Inventory, EqualityCountsOrderAndDirectAbsence) {
  auto a = sample_inventory();
  auto b = a;
  EXPECT_EQ(a, b);
  std::swap(b.windows[0], b.windows[1]);
  EXPECT_NE(a, b);
  auto c = a;
  c.direct = false;
  EXPECT_NE(a, c);
  auto d = a;
  d.windows[1].title += " ";
  EXPECT_NE(a, d);
  auto copy = a;
  copy.apps[0].name = "changed";
  EXPECT_EQ(a.apps[0].name, "Spotify");
}

// An omitted optional and a null username must both read back as absent for the values to be
// equal. A NaN fps could not take part, since it is written as null and its value is lost.
TEST(Outgoing, ReadsBackWhatItWrites) {
  // The development service reads these messages.
  Outgoing messages[] = {{sample_inventory()},
                         {Outgoing::Stats{"e", 29.97, 1, {}, 3000, 0.5, {}, {}}},
                         {Outgoing::Thumbnail{protocol::Source::window("1"), {}, true}},
                         {Outgoing::DiscordLink{}},
                         {Outgoing::End{}}};
  for (const auto& m : messages) {
    auto back = json::read_message<Outgoing>(m.serialize());
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(back.ok()) << m.serialize() << ": " << back.error().text();
    EXPECT_EQ(*back, m);
  }
}

}  // namespace
