/*
 * Reads JSON texts into the audience and announcement records and compares what is written back,
 * mostly character by character. The tests go through two small readers, one that hands back the
 * error for texts that must be refused and one that reports a failure and carries on with an empty
 * record. A third helper writes a record's members behind a tag, the way they appear inside a
 * larger message. Together the cases pin down which members are required, how absent ones are
 * written, and where number limits, duplicates and unknown words are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/protocol/audience.h"

namespace {

using protocol::AnnounceState;
using protocol::HostCount;
using protocol::Viewer;

// Records of this kind arrive inside already-parsed messages.
template <class T>
util::Result<T, json::Error> read(std::string_view text) {
  // A text that is not JSON and a text that does not fit the record come back as the same kind of
  // error, so callers need to check only once.
  auto doc = json::parse(text);
  if (!doc) return util::Err{doc.error()};
  return json::read<T>(doc->root(), json::Mode::tree);
}

template <class T>
T must_read(std::string_view text) {
  // A failure is recorded together with the text, but does not stop the test; the caller goes on
  // with a default record, so T must have one.
  auto r = read<T>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : T{};
}

// What follows the caller's tag member, without the opening brace.
template <class T>
std::string fields_after_tag(const T& v) {
  std::string out;
  json::Writer w(out);
  // write_fields adds members to an object that is already open, so the object and its tag are
  // written here first.
  w.begin_object();
  w.key("type");
  w.string("x");
  json::write_fields(w, v);
  w.end_object();
  // Cuts off the eleven characters of the opening brace and tag. The result therefore starts with
  // the comma before the record's first member and keeps the closing brace.
  return out.substr(std::string(R"({"type":"x")").size());
}

TEST(HostCount, OnlyWatchingTakesDefaultsAndWritesEveryAlwaysMember) {
  auto count = must_read<HostCount>(R"({"watching":3})");
  EXPECT_EQ(count.watching, 3u);
  EXPECT_TRUE(count.advice.cannot_decode.empty());
  EXPECT_FALSE(count.advice.best_common);
  EXPECT_FALSE(count.ingest_mbps);
  EXPECT_FALSE(count.server);
  EXPECT_FALSE(count.upstream);
  // Two kinds of absence: bestCommon and ingestMbps are written as null, while server and upstream
  // are left out entirely.
  EXPECT_EQ(fields_after_tag(count),
            R"(,"watching":3,"cannotDecode":[],"failed":[],"unreachable":[],"bestCommon":null,"blocked":[],)"
            R"("ingestMbps":null})");
}

TEST(HostCount, ReadsFlattenedAdviceAndOptionalMembers) {
  // The advice has no object of its own in the JSON; its members lie beside "watching". They may
  // come in any order, and the unknown "foo" is skipped.
  auto count = must_read<HostCount>(
      R"({"failed":["b"],"watching":2,"bestCommon":"h265","blocked":[{"codec":"av1","names":["n"]}],)"
      R"("ingestMbps":12,"server":{},"upstream":{"b":1,"a":[1.5,-2]},"cannotDecode":["a"],"foo":{"x":1}})");
  EXPECT_EQ(count.advice.failed, std::vector<std::string>{"b"});
  EXPECT_EQ(count.advice.best_common, protocol::Codec::h265);
  ASSERT_EQ(count.advice.blocked.size(), 1u);
  EXPECT_EQ(count.advice.blocked[0].codec, protocol::Codec::av1);
  // Writing uses a fixed member order. The whole number 12 comes back as 12.0, an empty server
  // object stays present with null members, and the keys of upstream are sorted.
  EXPECT_EQ(fields_after_tag(count),
            R"(,"watching":2,"cannotDecode":["a"],"failed":["b"],"unreachable":[],"bestCommon":"h265",)"
            R"("blocked":[{"codec":"av1","names":["n"]}],"ingestMbps":12.0,"server":{"cpu":null,"discarded":null},)"
            R"("upstream":{"a":[1.5,-2],"b":1}})");
  // An explicit null for an optional member means the same as leaving it out.
  auto nulls = must_read<HostCount>(R"({"watching":0,"ingestMbps":null,"server":null,"upstream":null,"bestCommon":null})");
  EXPECT_EQ(fields_after_tag(nulls), fields_after_tag(must_read<HostCount>(R"({"watching":0})")));
  // The largest value of 32 bits; one more is among the unreadable bodies below.
  EXPECT_EQ(must_read<HostCount>(R"({"watching":4294967295})").watching, 4294967295u);
}

TEST(HostCount, UnreadableBodies) {
  // Null is refused for the count and the lists, although optional members accept it. A repeated
  // member is refused even when both values agree, and an unknown codec fails the whole record,
  // also deep inside a blocked entry.
  const char* cases[] = {
      "{}",
      R"({"watching":-1})",
      R"({"watching":4294967296})",
      R"({"watching":2.5})",
      R"({"watching":null})",
      R"({"watching":"3"})",
      R"({"watching":1,"watching":1})",
      R"({"watching":1,"failed":null})",
      R"({"watching":1,"blocked":null})",
      R"({"watching":1,"cannotDecode":"a"})",
      R"({"watching":1,"failed":[],"failed":[]})",
      R"({"watching":1,"bestCommon":"vp9"})",
      R"({"watching":1,"blocked":[{"codec":"vp9","names":[]}]})",
      R"({"watching":1,"blocked":[{"codec":"h264"}]})",
      R"({"watching":1,"server":{"discarded":-1}})",
      R"({"watching":1,"server":[1]})",
      "[1]",
  };
  for (const char* c : cases) EXPECT_FALSE(read<HostCount>(c).ok()) << c;
}

TEST(Viewer, DefaultsAndOnlyWhenPresentMembers) {
  // Unlike the host count, a viewer is written without its absent members, and a false "discord"
  // counts as absent.
  auto plain = must_read<Viewer>(R"({"id":"a","name":"Ann","watching":true})");
  EXPECT_FALSE(plain.discord);
  EXPECT_EQ(json::to_string(plain), R"({"id":"a","name":"Ann","watching":true})");
  auto full = must_read<Viewer>(
      R"({"cause":{"z":null,"a":true},"freezes":0,"discord":true,"id":"a","name":"Ann","watching":false,"freezeMs":18446744073709551615})");
  // Zero freezes are written, because what matters is that the member was given, not its value.
  // The largest 64-bit number survives unchanged, and the keys of "cause" are sorted.
  EXPECT_EQ(json::to_string(full),
            R"({"id":"a","name":"Ann","watching":false,"discord":true,"freezes":0,"freezeMs":18446744073709551615,)"
            R"("cause":{"a":true,"z":null}})");
  // A record may also be a list with its members in writing order. All seven places must be
  // filled, so six or eight entries are refused below.
  auto listed = must_read<Viewer>(R"(["a","Ann",true,false,null,null,null])");
  EXPECT_EQ(listed, plain);
  const char* bad[] = {
      R"({"id":1,"name":"Ann","watching":true})",
      R"({"id":"a","name":"Ann"})",
      R"({"id":"a","name":"Ann","watching":true,"discord":null})",
      R"({"id":"a","name":"Ann","watching":true,"freezes":1.0})",
      R"(["a","Ann",true,false,null,null])",
      R"(["a","Ann",true,false,null,null,null,null])",
  };
  for (const char* c : bad) EXPECT_FALSE(read<Viewer>(c).ok()) << c;
}

// The starting text for the announcement tests. They edit it by searching for exact pieces such as
// "idle" with its quotes, so a change of spelling or spacing here breaks those edits.
constexpr const char* kAnnounce =
    R"({"available":true,"mode":"off","status":"idle","paused":false,"configured":false,"login":true})";

// Puts the member just before the closing brace. It does not look for an existing one, which lets
// a test create a duplicate on purpose.
std::string announce_with(std::string_view member) {
  std::string text = kAnnounce;
  text.insert(text.size() - 1, std::string(",") + std::string(member));
  return text;
}

TEST(AnnounceState, CatchAllEnumerationsReadUnknownTextsAsTheirLastValue) {
  struct Case {
    const char* status;
    protocol::AnnounceStatus expected;
  } cases[] = {
      {R"("queued")", protocol::AnnounceStatus::other}, {R"("")", protocol::AnnounceStatus::other},
      {R"("IDLE")", protocol::AnnounceStatus::other},   {R"("failed")", protocol::AnnounceStatus::failed},
      {R"({"sent":null})", protocol::AnnounceStatus::sent}, {R"({"sent":{}})", protocol::AnnounceStatus::sent},
  };
  for (const auto& c : cases) {
    std::string text = kAnnounce;
    // Six characters are replaced, the word with both quotes, so a row can also put an object
    // there.
    text.replace(text.find(R"("idle")"), 6, c.status);
    auto state = must_read<AnnounceState>(text);
    EXPECT_EQ(state.status, c.expected) << c.status;
    // The original word is not kept: "queued" is read as other and written as "other". Matching is
    // exact, so "IDLE" ends up there too.
    if (c.expected == protocol::AnnounceStatus::other) {
      EXPECT_NE(json::to_string(state).find(R"("status":"other")"), std::string::npos);
    }
  }
  auto call = must_read<protocol::Call>(R"({"status":"ringing"})");
  EXPECT_EQ(call.status, protocol::CallStatus::unknown);
  EXPECT_EQ(json::to_string(call),
            R"({"status":"unknown","channel":null,"guild":null,"guildId":null,"channels":[],"chosen":null})");
  // An unknown place and a missing one stay apart: "voice" becomes other, while no "in" at all is
  // written as null.
  auto chat = must_read<protocol::Chat>(R"({"channel":"c","in":"voice"})");
  EXPECT_EQ(chat.in, protocol::ChatPlace::other);
  EXPECT_EQ(json::to_string(must_read<protocol::Chat>(R"({"channel":"c"})")), R"({"channel":"c","in":null})");
  EXPECT_EQ(must_read<protocol::Link>(R"({"status":"x"})").status, protocol::LinkStatus::other);
  // Without a user name or error the link still writes both members, as null (a read-back cannot tell).
  EXPECT_EQ(json::to_string(must_read<protocol::Link>(R"({"status":"pending"})")),
            R"({"status":"pending","username":null,"error":null})");
  EXPECT_EQ(json::to_string(must_read<protocol::Link>(R"({"status":"failed","error":"e"})")),
            R"({"status":"failed","username":null,"error":"e"})");
}

TEST(AnnounceState, WritesAbsentOptionalsAsNull) {
  auto state = must_read<AnnounceState>(kAnnounce);
  EXPECT_EQ(fields_after_tag(state),
            R"(,"available":true,"mode":"off","status":"idle","paused":false,"chat":null,"error":null,)"
            R"("configured":false,"login":true,"link":null,"call":null})");
  auto full = must_read<AnnounceState>(announce_with(
      R"("chat":{"channel":"general","in":"text","error":"e"},"link":{"status":"linked","username":"ann"},)"
      R"("call":{"status":"in","channels":[{"id":"1","name":"General"}],"chosen":"1"},"error":"oops")"));
  // Writing and reading again must give an equal record, with the nested chat, link and call
  // filled in.
  auto back = must_read<AnnounceState>(json::to_string(full));
  EXPECT_EQ(back, full);
  EXPECT_EQ(full.call->channels.size(), 1u);
}

TEST(AnnounceState, UnreadableBodies) {
  std::string no_login = kAnnounce;
  // Thirteen characters, the member together with the comma before it, so the text stays valid
  // JSON and fails only for the missing member.
  no_login.erase(no_login.find(R"(,"login":true)"), 13);
  std::string null_status = kAnnounce;
  null_status.replace(null_status.find(R"("idle")"), 6, "null");
  std::string numeric_status = kAnnounce;
  numeric_status.replace(numeric_status.find(R"("idle")"), 6, "3");
  std::string chat_mode = kAnnounce;
  // The mode has no catch-all value, so a capital letter is enough to refuse it, where an unknown
  // status would be accepted.
  chat_mode.replace(chat_mode.find(R"("off")"), 5, R"("Chat")");
  // The catch-all for the status covers only unknown words; null and numbers are still refused.
  // The last row repeats a member with the same value.
  const std::string cases[] = {
      no_login,
      null_status,
      numeric_status,
      chat_mode,
      announce_with(R"("call":{"status":"in","channels":null})"),
      announce_with(R"("chat":{"in":"text"})"),
      announce_with(R"("link":{"status":"linked","username":5})"),
      announce_with(R"("paused":false)"),
  };
  for (const auto& c : cases) EXPECT_FALSE(read<AnnounceState>(c).ok()) << c;
  // As a list the record needs ten entries, with null for the absent ones. Dropping the final null
  // leaves nine and is refused.
  EXPECT_TRUE(read<AnnounceState>(R"([true,"chat","sent",false,null,null,true,true,null,null])").ok());
  EXPECT_FALSE(read<AnnounceState>(R"([true,"chat","sent",false,null,null,true,true,null])").ok());
}

}  // namespace
