// The readers report and the WHEP value checks.
#include <gtest/gtest.h>

#include "core/direct/answers.h"

namespace {

using direct::PathInfo;
using direct::Readers;
using direct::SessionList;

// Path and session lists are reduced to one readers report, and the values used in WHEP requests
// are checked for form. stream_info picks the path entry by name and readers_from combines it with
// the session list. The lists are built by hand, so no server is involved.
TEST(DirectReaders, CountsOnlyReadingSessionsOfTheStream) {
  direct::PathList paths{{{"other", true, 5}, {"sess", true, 1234}, {"sess", false, 1}}};
  auto stream = direct::stream_info(paths, "sess");
  ASSERT_TRUE(stream);
  EXPECT_EQ(*stream, (PathInfo{"sess", true, 1234}));  // the first match

  // Only "a" and "f" count: state and path are compared exactly, so "Read", "sess/" and
  // "sess-other" all fall out.
  SessionList sessions{{{"a", "read", "sess"},
                        {"b", "read", "sess-other"},
                        {"c", "new", "sess"},
                        {"d", "Read", "sess"},
                        {"e", "read", "sess/"},
                        {"f", "read", "sess"}}};
  EXPECT_EQ(direct::readers_from(stream, sessions, "sess"), (Readers{{"a", "f"}, 1234, true}));
}

TEST(DirectReaders, WithoutTheStreamBytesAreZeroAndNotReady) {
  direct::PathList paths{{{"other", true, 5}}};
  auto stream = direct::stream_info(paths, "sess");
  EXPECT_FALSE(stream);
  SessionList sessions{{{"a", "read", "sess"}}};
  // Reader ids come from the sessions alone, so "a" is still reported when the path entry is
  // absent.
  EXPECT_EQ(direct::readers_from(stream, sessions, "sess"), (Readers{{"a"}, 0, false}));
}

TEST(DirectReaders, ReportsTheFirst64Of70) {
  SessionList sessions;
  for (int k = 0; k < 70; ++k) sessions.items.push_back({"id" + std::to_string(k), "read", "sess"});
  Readers r = direct::readers_from(std::nullopt, sessions, "sess");
  // The list is capped at 64 in its original order, so id64 to id69 are dropped.
  ASSERT_EQ(r.ids.size(), 64u);
  EXPECT_EQ(r.ids.front(), "id0");
  EXPECT_EQ(r.ids.back(), "id63");
}

TEST(DirectWhep, ValidSession) {
  EXPECT_TRUE(direct::valid_session("5e1f"));
  // 64 characters is the longest accepted id; 65 is refused below.
  EXPECT_TRUE(direct::valid_session(std::string(64, 'a')));
  EXPECT_TRUE(direct::valid_session("0daf2314-9b8a-4d64-55d6-79dd977790ec"));
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("a_b"), std::string("a/b"),
                          std::string("a b"), std::string("..")})
    EXPECT_FALSE(direct::valid_session(bad)) << bad;
}

// The id is whatever follows the last slash, or the whole text when there is none, and it must
// still pass the length limit, so a trailing slash gives nothing.
TEST(DirectWhep, SessionFromLocation) {
  EXPECT_EQ(direct::session_from_location("/sess/whep/5e1f"), "5e1f");
  EXPECT_EQ(direct::session_from_location("5e1f"), "5e1f");
  EXPECT_EQ(direct::session_from_location("/sess/whep/" + std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(direct::session_from_location("/sess/whep/"), std::nullopt);
  EXPECT_EQ(direct::session_from_location("/sess/whep/" + std::string(65, 'x')), std::nullopt);
  EXPECT_EQ(direct::session_from_location(""), std::nullopt);
}

TEST(DirectWhep, HeaderChecks) {
  // Tab is accepted although it is a control character; line breaks, which could start another
  // header, and non-ASCII bytes are not.
  EXPECT_TRUE(direct::printable_header("a b\t~"));
  EXPECT_FALSE(direct::printable_header("a\r\nb"));
  EXPECT_FALSE(direct::printable_header("caf\xC3\xA9"));
  EXPECT_EQ(direct::answer_id("7"), "7");
  EXPECT_EQ(direct::answer_id(""), std::nullopt);
  EXPECT_EQ(direct::answer_id(std::string(65, 'b')), std::nullopt);
  EXPECT_EQ(direct::answer_id("a\x01"), std::nullopt);
}

}  // namespace
