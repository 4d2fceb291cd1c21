// Channel addresses, the retry schedule, identifier checks and links.
#include "core/session/backoff.h"
#include "core/session/created.h"
#include "core/session/ws_url.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

// Holds a base address and the channel address expected from it. Where both strings are equal, the
// input must come back untouched.
struct UrlCase {
  std::string base;
  std::string expected;
};

// Only the exact lowercase prefixes change scheme. Host, port and path pass through, while other
// spellings, other schemes and empty text are returned as given rather than refused.
TEST(WsUrl, MapsOnlyExactHttpPrefixes) {
  const UrlCase cases[] = {
      {"https://example.com", "wss://example.com"},
      {"https://example.com:8443/x", "wss://example.com:8443/x"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080"},
      {"HTTPS://example.com", "HTTPS://example.com"},
      {"Http://example.com", "Http://example.com"},
      {"ftp://example.com", "ftp://example.com"},
      {"wss://example.com", "wss://example.com"},
      {"https:/example.com", "https:/example.com"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(session::ws_url(c.base), c.expected) << c.base;
}

TEST(WsUrl, ChannelAddressKeepsTheSeamAsGiven) {
  EXPECT_EQ(session::channel_url("https://example.com", "abc"), "wss://example.com/api/ws/abc");
  EXPECT_EQ(session::channel_url("http://h:1/", "abc"), "ws://h:1//api/ws/abc");
}

TEST(Backoff, DoublesUpToThirtySeconds) {
  // The wait is two to the power n in seconds, held at 30: n = 4 gives 16, and n = 5 would give 32
  // and is cut. The rows around 32 and 64 matter because shifting an integer by its full width or
  // more is undefined in C++, so the limit has to apply before such a shift.
  const std::pair<std::uint32_t, long> cases[] = {
      {0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {6, 30}, {31, 30}, {32, 30},
      {63, 30}, {64, 30}, {65, 30}, {std::numeric_limits<std::uint32_t>::max(), 30},
  };
  for (auto [n, seconds] : cases) EXPECT_EQ(session::backoff(n), std::chrono::seconds(seconds)) << n;
}

// Field order is id, host key, publish token. A new record is returned on each call, so a test can
// alter its copy without affecting another.
session::Created valid() { return {"abc-DEF_123", "key_1", "token-2"}; }

TEST(WellFormed, AcceptsLettersDigitsDashUnderscoreUpTo64) {
  EXPECT_TRUE(session::well_formed(valid()));
  // All three fields sit exactly on the limit of 64 characters; the next test refuses an id of 65.
  auto longest = valid();
  longest.id = std::string(64, 'a');
  longest.host_key = std::string(64, 'Z');
  longest.publish_token = std::string(64, '9');
  EXPECT_TRUE(session::well_formed(longest));
}

TEST(WellFormed, RefusesEachBadField) {
  struct Case {
    const char* what;
    // A lambda without captures converts to this plain function pointer. It takes the record by
    // reference because it edits it in place.
    void (*spoil)(session::Created&);
  };
  // The accented letter is two UTF-8 bytes, both outside the allowed set. The NUL row passes the
  // length 3 explicitly; without it the string would stop at the NUL and become the well-formed
  // "a".
  const Case cases[] = {
      {"65-character id", [](session::Created& c) { c.id = std::string(65, 'a'); }},
      {"empty id", [](session::Created& c) { c.id.clear(); }},
      {"empty host key", [](session::Created& c) { c.host_key.clear(); }},
      {"empty token", [](session::Created& c) { c.publish_token.clear(); }},
      {"token with a full stop", [](session::Created& c) { c.publish_token = "a.b"; }},
      {"token with a space", [](session::Created& c) { c.publish_token = "a b"; }},
      {"id with an accented letter", [](session::Created& c) { c.id = "caf\xc3\xa9"; }},
      {"host key with a slash", [](session::Created& c) { c.host_key = "a/b"; }},
      {"id with a NUL byte", [](session::Created& c) { c.id = std::string("a\0b", 3); }},
  };
  for (const auto& c : cases) {
    // Starting from a valid record each time leaves one bad field per row, so a refusal can only
    // come from that field.
    auto created = valid();
    c.spoil(created);
    EXPECT_FALSE(session::well_formed(created)) << c.what;
  }
}

TEST(Links, JoinBaseIdAndHostKeyUnchanged) {
  const session::Created created{"s1", "k1", "t1"};
  // The second link is the first plus "#" and the host key. The publish token must appear in
  // neither.
  EXPECT_EQ(session::links("https://example.com", created),
            (session::Links{"https://example.com/s1", "https://example.com/s1#k1"}));
  EXPECT_EQ(session::links("http://h:8/base/", created), (session::Links{"http://h:8/base//s1", "http://h:8/base//s1#k1"}));
}

TEST(CreatedRecord, ReadsTheThreeTextsAndIgnoresOtherMembers) {
  // Members are matched by name: they arrive in another order than the fields, with unknown ones
  // before and after, one of them nested.
  auto created = json::read_text<session::Created>(
      R"({"extra":[1,{"x":null}],"publishToken":"t","id":"i","hostKey":"k","more":true})");
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_EQ(*created, (session::Created{"i", "k", "t"}));
}

TEST(CreatedRecord, RefusesMissingRepeatedAndNonTextMembers) {
  // Each body breaks one rule: wrong type, missing member, repeated member, null, a top level that
  // is no object, an unclosed object or no input. A repeated id is refused even though both values
  // are texts.
  const char* bodies[] = {
      R"({"id":"i","hostKey":7,"publishToken":"t"})",
      R"({"id":"i","hostKey":"k"})",
      R"({"id":"i","id":"j","hostKey":"k","publishToken":"t"})",
      R"({"id":null,"hostKey":"k","publishToken":"t"})",
      R"({"id":"i","hostKey":"k","publishToken":["t"]})",
      R"(["i","k"])",
      R"("i")",
      R"({"id":"i","hostKey":"k","publishToken":"t")",
      "",
  };
  for (const char* body : bodies) EXPECT_FALSE(json::read_text<session::Created>(body).ok()) << body;
}

TEST(ErrorBodyRecord, MessageIsOptionalAndMayNotRepeat) {
  // An absent message and a null one read the same, as no value, so callers cannot tell them
  // apart.
  const std::pair<const char*, std::optional<std::string>> readable[] = {
      {R"({"message":"Too many streams"})", "Too many streams"},
      {R"({"message":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"code":429,"detail":{}})", std::nullopt},
  };
  for (const auto& [body, message] : readable) {
    auto read = json::read_text<session::ErrorBody>(body);
    ASSERT_TRUE(read.ok()) << body << ": " << read.error().text();
    EXPECT_EQ(read->message, message) << body;
  }
  // Optional does not mean lenient: a repeat fails although both values are texts, and the number
  // 5 is not turned into text.
  EXPECT_FALSE(json::read_text<session::ErrorBody>(R"({"message":"a","message":"b"})").ok());
  EXPECT_FALSE(json::read_text<session::ErrorBody>(R"({"message":5})").ok());
}

}  // namespace
