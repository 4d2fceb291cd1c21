/*
 * Checks the JSON parser and the document it fills: how numbers are classed, how members and
 * strings are stored, which byte offsets and positions are kept, and the exact error text for
 * malformed input. Most tests go through two helpers, one that expects a document and one that
 * turns the outcome into a string to compare. Offsets count from 0 and an end offset names the
 * last byte of a value, whereas lines and columns count from 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/json/document.h"

namespace {

// A failed parse is recorded without stopping the test, and an empty document is returned in place
// of the missing value.
json::Document must_parse(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.ok()) << text << ": " << doc.error().text();
  return doc.ok() ? std::move(doc).value() : json::Document{};
}

// Returns "parsed" on success, so input that should have been refused fails the comparison with a
// readable word.
std::string parse_error(std::string_view text) {
  auto doc = json::parse(text);
  return doc.ok() ? "parsed" : doc.error().text();
}

// The limits are those of 64-bit integers: 18446744073709551615 is the largest unsigned value, and
// one more falls back to floating. Below zero the same happens past -9223372036854775808. A
// fraction or an exponent makes a number floating even when its value is whole.
TEST(JsonParse, ClassesNumbersByTheirLiteral) {
  struct Case {
    const char* text;
    json::Kind kind;
  } cases[] = {
      {"0", json::Kind::unsigned_integer},
      {"18446744073709551615", json::Kind::unsigned_integer},
      {"18446744073709551616", json::Kind::floating},
      {"-1", json::Kind::signed_integer},
      {"-9223372036854775808", json::Kind::signed_integer},
      {"-9223372036854775809", json::Kind::floating},
      {"-0", json::Kind::floating},
      {"1080.0", json::Kind::floating},
      {"1e3", json::Kind::floating},
      {"1e-400", json::Kind::floating},
  };
  for (const auto& c : cases) {
    auto doc = must_parse(c.text);
    EXPECT_EQ(doc.root().kind(), c.kind) << c.text;
  }
  EXPECT_EQ(must_parse("18446744073709551615").root().unsigned_integer(), 18446744073709551615u);
  EXPECT_EQ(must_parse("-9223372036854775808").root().signed_integer(), INT64_MIN);
  // Negative zero is classed as floating because an integer would lose its sign; comparing with
  // 0.0 would not reveal that, so the sign bit is tested.
  EXPECT_TRUE(std::signbit(must_parse("-0").root().floating()));
}

TEST(JsonParse, KeepsMembersInOrderWithDuplicates) {
  auto doc = must_parse(R"({"b":1,"a":{"x":[true,null]},"b":"two"})");
  auto root = doc.root();
  // Both "b" members count, so the size is 3; the parser neither merges nor refuses duplicates.
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root.member(0).key(), "b");
  EXPECT_EQ(root.member(1).key(), "a");
  EXPECT_EQ(root.member(2).key(), "b");
  EXPECT_EQ(root.member(2).value().string(), "two");
  auto x = root.member(1).value().member(0).value();
  ASSERT_EQ(x.size(), 2u);
  EXPECT_TRUE(x.element(0).boolean());
  EXPECT_TRUE(x.element(1).is_null());
}

TEST(JsonParse, DecodesEscapes) {
  auto doc = must_parse(R"(["h\u0032\u00364", "\"\\\/\b\f\n\r\t", "\ud83d\ude00"])");
  EXPECT_EQ(doc.root().element(0).string(), "h264");
  EXPECT_EQ(doc.root().element(1).string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(doc.root().element(2).string(), "\xF0\x9F\x98\x80");
}

TEST(JsonParse, RecordsValueOffsets) {
  // 0123456789012345678901234567
  // {"a": 12, "bb" :[true ,"x"]}
  auto doc = must_parse(R"({"a": 12, "bb" :[true ,"x"]})");
  auto root = doc.root();
  EXPECT_EQ(root.start(), 0u);
  EXPECT_EQ(root.end(), 27u);
  EXPECT_EQ(root.member(0).key_end(), 3u);
  EXPECT_EQ(root.member(0).value().start(), 6u);
  // The end is inclusive: 12 occupies offsets 6 and 7. Likewise key_end() is the offset of the
  // key's closing quote.
  EXPECT_EQ(root.member(0).value().end(), 7u);
  EXPECT_EQ(root.member(1).key_end(), 13u);
  auto list = root.member(1).value();
  EXPECT_EQ(list.start(), 16u);
  EXPECT_EQ(list.end(), 26u);
  EXPECT_EQ(list.element(0).start(), 17u);
  EXPECT_EQ(list.element(0).end(), 20u);
  EXPECT_EQ(list.element(1).start(), 23u);
  EXPECT_EQ(list.element(1).end(), 25u);
  // A number that ends the text has no delimiter after it.
  auto lone = must_parse(" 42");
  EXPECT_EQ(lone.root().start(), 1u);
  EXPECT_EQ(lone.root().end(), 2u);
}

TEST(JsonParse, PositionsCountLinesAndBytes) {
  auto doc = must_parse("{\n  \"a\": 1,\n  \"b\": 2\n}");
  EXPECT_EQ(doc.position(0), (json::Position{1, 1}));
  // The last byte of the second value is the 2 on the third line, after two spaces, the quoted
  // key, the colon and a space: column 8.
  EXPECT_EQ(doc.position(doc.root().member(1).value().end()), (json::Position{3, 8}));
  EXPECT_EQ(doc.position(doc.root().end()), (json::Position{4, 1}));
}

TEST(JsonParse, NestingIsLimitedTo127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  // The error comes at the 128th opening bracket, before any closing one is read.
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string mixed;
  // Objects and arrays share one limit: 64 rounds open 128 levels. The text is never closed, yet
  // the depth error comes before the end of input is reached.
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_EQ(parse_error(mixed).substr(0, 24), "recursion limit exceeded");
}

// Where the text ends too soon, the column is the number of bytes read on that line, so empty
// input gives column 0. Other errors point at a byte: in "[1,]" it is the closing bracket, not the
// comma. A byte order mark and a form feed are refused as the start of a value.
TEST(JsonParse, RefusesWhatRfc8259Refuses) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"fps\":", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"tru", "expected ident at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\f{}", "expected value at line 1 column 1"},
      {"{}\n\n  ]", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, AcceptsTheFourWhiteSpaces) {
  EXPECT_TRUE(json::parse(" \t\r\n{ \"a\" \t:\r\n1 } \n").ok());
}

TEST(JsonParse, ReusesADocument) {
  json::Document doc;
  ASSERT_TRUE(json::parse(R"({"a":[1,2,3]})", doc).ok());
  ASSERT_TRUE(json::parse(R"(["x"])", doc).ok());
  // The second parse replaces the object with an array of one element, so nothing of the first may
  // remain.
  EXPECT_EQ(doc.root().size(), 1u);
  EXPECT_EQ(doc.root().element(0).string(), "x");
}

}  // namespace
