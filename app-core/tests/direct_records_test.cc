// MediaMTX's API answers as the readers poll reads them: every listed member required, others ignored.
#include <gtest/gtest.h>

#include "core/direct/answers.h"
#include "core/json/bind.h"

namespace {

// JSON texts are read into the typed path and session lists, and a Readers value is written back
// out as a message. Reading skips members the records do not name but fails as a whole when a
// named one is missing, repeated or of the wrong kind. The tests cover accepted input, refused
// input and then the output.
TEST(DirectRecords, ReadsListsAndIgnoresUnknownMembers) {
  auto paths = json::read_text<direct::PathList>(
      R"({"pageCount":1,"items":[{"name":"s","confName":"all_others","ready":true,"bytesReceived":18446744073709551615,"tracks":[]}]})");
  ASSERT_TRUE(paths) << paths.error().message;
  ASSERT_EQ(paths->items.size(), 1u);
  // The largest 64-bit value must survive exactly; reading it through a double would round it to
  // 2^64, which no longer fits.
  EXPECT_EQ(paths->items[0], (direct::PathInfo{"s", true, UINT64_MAX}));

  auto sessions = json::read_text<direct::SessionList>(
      R"({"items":[{"id":"a","created":"x","state":"read","path":"s","bytesSent":3}],"itemCount":1})");
  ASSERT_TRUE(sessions) << sessions.error().message;
  ASSERT_EQ(sessions->items.size(), 1u);
  EXPECT_EQ(sessions->items[0].id, "a");
  EXPECT_EQ(sessions->items[0].state, "read");
  EXPECT_EQ(sessions->items[0].path, "s");
}

TEST(DirectRecords, RefusesMissingRepeatedOrWrongMembers) {
  for (const char* bad : {
           R"({"items":[{"name":"s","ready":true}]})",                                  // bytesReceived missing
           R"({"items":[{"name":"s","ready":true,"bytesReceived":1,"bytesReceived":2}]})",  // repeated
           R"({"items":[{"name":"s","ready":"yes","bytesReceived":1}]})",               // wrong kind
           R"({"items":[{"name":"s","ready":true,"bytesReceived":-1}]})",               // out of range
           R"({"pageCount":1})",                                                        // no items
           R"([[["s",true,1]]])",                                                       // arrays are no records
           R"({"items":[)",                                                             // cut
       }) {
    // One bad item refuses the entire list instead of being skipped.
    EXPECT_FALSE(json::read_text<direct::PathList>(bad)) << bad;
  }
  // The session lacks its state, without which reading sessions could not be told from others.
  EXPECT_FALSE(json::read_text<direct::SessionList>(R"({"items":[{"id":"a","path":"s"}]})"));
}

TEST(DirectRecords, ReadersBecomeTheReadersMessage) {
  direct::Readers r{{"a", "b"}, 77, true};
  auto text = r.message().serialize();
  // Each fragment is searched for separately, so the order of members in the text is not fixed.
  EXPECT_NE(text.find(R"("type":"readers")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("ids":["a","b"])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("bytesReceived":77)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("ready":true)"), std::string::npos) << text;
}

}  // namespace
