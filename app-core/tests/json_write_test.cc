/*
 * Pins the exact text that the JSON writer, its float formatting and its string quoting produce.
 * Each writer case appends to a local string through begin, key, value and end calls in document
 * order, then compares the whole string, so one changed digit, escape or space fails. Parsing is
 * used to show that floats survive a round trip and to build the Value that is written out again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/document.h"
#include "core/json/value.h"
#include "core/json/write.h"

namespace {

// Among these cases 1e20 and 1e-6 are still plain decimals, while 1e21 and 1e-7 switch to an
// exponent. Whole numbers keep ".0" and negative zero keeps its sign.
TEST(JsonWrite, FloatsInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {30.0, "30.0"},       {0.0, "0.0"},          {-0.0, "-0.0"},         {2.5, "2.5"},
      {0.1, "0.1"},         {12.0, "12.0"},        {1e20, "100000000000000000000.0"},
      {1e21, "1e21"},       {1.5e21, "1.5e21"},    {1e-6, "0.000001"},     {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"}, {-1234.5, "-1234.5"},  {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},   {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_f64(c.value), c.text);
  // Every written float reads back as the same double.
  for (double v : {0.1, 1.0 / 3, 2.0 / 3e200, 123456.789e-30, 9007199254740993.0}) {
    auto doc = json::parse(json::format_f64(v));
    ASSERT_TRUE(doc.ok());
    // The comparison is exact. The literal 9007199254740993 is 2^53 + 1, which a double cannot
    // hold, so v is already 9007199254740992 before it is written.
    EXPECT_EQ(doc->root().floating(), v);
  }
}

TEST(JsonWrite, F32InShortestForm) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  w.number_f32(0.5f);
  // Widened to double, 0.1f would print as 0.10000000149011612, so the shortest form must be found
  // at float precision.
  w.number_f32(0.1f);
  w.number_f32(1.0f);
  w.end_array();
  EXPECT_EQ(out, "[0.5,0.1,1.0]");
}

TEST(JsonWrite, NonFiniteNumbersAreNull) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  w.number(std::numeric_limits<double>::quiet_NaN());
  w.number(std::numeric_limits<double>::infinity());
  w.number_f32(-std::numeric_limits<float>::infinity());
  w.end_array();
  EXPECT_EQ(out, "[null,null,null]");
}

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControls) {
  std::string out;
  json::append_quoted(out, "a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f\xC3\xA9");
  EXPECT_EQ(out, "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"");
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
  auto write = [](json::Style style) {
    std::string out;
    json::Writer w(out, style);
    w.begin_object();
    w.key("a");
    w.integer(1);
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("none");
    w.begin_object();
    w.end_object();
    w.key("list");
    w.begin_array();
    w.integer(-2);
    w.begin_object();
    w.key("k");
    w.string("v");
    w.end_object();
    w.end_array();
    w.end_object();
    return out;
  };
  EXPECT_EQ(write(json::Style::compact), R"({"a":1,"empty":[],"none":{},"list":[-2,{"k":"v"}]})");
  EXPECT_EQ(write(json::Style::pretty),
            "{\n"
            "  \"a\": 1,\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"list\": [\n"
            "    -2,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonValue, HoldsObjectsByNameAndNumbersByClass) {
  auto doc = json::parse(R"({"b":[1,-1,1.0,"x",null,false],"a":{"z":1,"y":2,"z":3}})");
  ASSERT_TRUE(doc.ok());
  // Value orders members by name and keeps the last duplicate: "b" before "a" comes out as "a"
  // before "b", and "z" is 3, not 1.
  auto value = json::Value::from(doc->root());
  std::string out;
  json::Writer w(out);
  value.write(w);
  EXPECT_EQ(out, R"({"a":{"y":2,"z":3},"b":[1,-1,1.0,"x",null,false]})");
  auto copy = value;
  EXPECT_EQ(copy, value);
  std::get<json::Value::Object>(copy.data).erase("a");
  EXPECT_NE(copy, value);
}

}  // namespace
