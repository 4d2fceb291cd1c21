// The binder's own rules on small records declared here, as another module would declare them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/bind.h"

namespace bindtest {

// The example of the binder's header.
struct Chime {
  bool on = true;
  float volume = 0.5f;
  bool operator==(const Chime&) const = default;
};
// With the prefix form an array may stop early: "[false]" sets on and leaves volume at 0.5, and
// "[]" leaves both defaults.
constexpr auto json_shape(json::Tag<Chime>) {
  return json::record<Chime>("struct Chime", json::ArrayForm::prefix, json::field("on", &Chime::on).or_default(),
                             json::field("volume", &Chime::volume).or_default());
}

// A settings-like record: every member optional or defaulted, absent ones written as null or left out.
struct Settings {
  std::optional<std::string> name;
  bool asked = false;
  std::optional<std::uint16_t> port;
  Chime chime;
  bool operator==(const Settings&) const = default;
};
// The two optionals differ when empty: name is written as null, while port is left out of the
// output.
constexpr auto json_shape(json::Tag<Settings>) {
  return json::record<Settings>("struct Settings", json::ArrayForm::prefix,
                                json::field("name", &Settings::name).or_default(),
                                json::field("asked", &Settings::asked).or_default(),
                                json::field("port", &Settings::port).or_default().write_if_present(),
                                json::field("chime", &Settings::chime).or_default());
}

struct Inner {
  std::vector<std::string> tags;
  std::optional<std::int32_t> level;
  bool operator==(const Inner&) const = default;
};
constexpr auto json_shape(json::Tag<Inner>) {
  return json::record<Inner>("struct Inner", json::ArrayForm::none, json::field("tags", &Inner::tags).or_default(),
                             json::field("level", &Inner::level));
}

struct Outer {
  std::uint8_t id = 0;
  Inner inner;
  bool flag = false;
  bool operator==(const Outer&) const = default;
};
// Flattening puts the members of Inner beside id and flag in one JSON object, written in the order
// listed here: id, tags, level, flag.
constexpr auto json_shape(json::Tag<Outer>) {
  return json::record<Outer>("struct Outer", json::ArrayForm::none, json::field("id", &Outer::id),
                             json::flatten(&Outer::inner),
                             json::field("flag", &Outer::flag).or_default().write_if_true());
}

struct Pair {
  std::string a;
  std::int32_t b = 0;
  bool operator==(const Pair&) const = default;
};
// The exact form takes an array of two elements and refuses a shorter or longer one, unlike the
// prefix form of Chime.
constexpr auto json_shape(json::Tag<Pair>) {
  return json::record<Pair>("struct Pair", json::ArrayForm::exact, json::field("a", &Pair::a),
                            json::field("b", &Pair::b));
}

}  // namespace bindtest

namespace {

using namespace std::string_literals;
using bindtest::Chime;
using bindtest::Outer;
using bindtest::Pair;
using bindtest::Settings;

// Reads in tree mode, where error texts carry no line and column. A parse error is returned as it
// is, and success gives an empty string, so a wrongly accepted input shows up as a mismatch.
template <class T>
std::string tree_error(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error().text();
  auto r = json::read<T>(doc->root(), json::Mode::tree);
  return r.ok() ? "" : r.error().text();
}

TEST(Binder, HeaderExampleWorksAsDocumented) {
  auto chime = json::read_text<Chime>(R"({"on":false})");
  ASSERT_TRUE(chime.ok());
  EXPECT_EQ(*chime, (Chime{false, 0.5f}));
  EXPECT_EQ(json::to_string(*chime, json::Style::pretty), "{\n  \"on\": false,\n  \"volume\": 0.5\n}");
  EXPECT_EQ(*json::read_text<Chime>(R"({"volume":0.25})"), (Chime{true, 0.25f}));
  EXPECT_EQ(*json::read_text<Chime>("[]"), Chime{});
  EXPECT_EQ(*json::read_text<Chime>("[false]"), (Chime{false, 0.5f}));
}

TEST(Binder, DefaultedAndOptionalMembers) {
  auto empty = json::read_text<Settings>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Settings{});
  EXPECT_EQ(json::to_string(*empty), R"({"name":null,"asked":false,"chime":{"on":true,"volume":0.5}})");
  Settings s;
  s.name = "x";
  s.port = 8322;
  EXPECT_EQ(json::to_string(s), R"({"name":"x","asked":false,"port":8322,"chime":{"on":true,"volume":0.5}})");
  // Writing and reading back must give an equal record, with the nested chime included.
  EXPECT_EQ(*json::read_text<Settings>(json::to_string(s)), s);
  // A default stands in for an absent member only; an explicit null is still checked against the
  // type. Column 13 is the last byte of the null, not its first.
  EXPECT_EQ(json::read_text<Settings>(R"({"asked":null})").error().text(),
            "invalid type: null, expected a boolean at line 1 column 13");
  // 65536 is one more than a u16 can hold.
  EXPECT_EQ(json::read_text<Settings>(R"({"port":65536})").error().text(),
            "invalid value: integer `65536`, expected u16 at line 1 column 13");
  // The record has four members, so the fifth element, at column 21, is already too much. The
  // nested "[false]" is itself a valid short form of Chime.
  EXPECT_EQ(json::read_text<Settings>(R"(["n",true,1,[false],5])").error().text(),
            "trailing characters at line 1 column 21");
}

TEST(Binder, FlattenedMembersAreOfferedTheRestAfterTheObjectCloses) {
  // The members of Inner stand on both sides of those of Outer, and "other" belongs to neither and
  // is ignored.
  auto doc = json::parse(R"({"tags":["a"],"id":7,"other":[1],"flag":true,"level":-3})");
  auto outer = json::read<Outer>(doc->root(), json::Mode::tree);
  ASSERT_TRUE(outer.ok()) << outer.error().text();
  EXPECT_EQ(outer->id, 7);
  EXPECT_EQ(outer->inner.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(outer->inner.level, -3);
  EXPECT_EQ(json::to_string(*outer), R"({"id":7,"tags":["a"],"level":-3,"flag":true})");
  // The outer record's own members are settled before the flattened ones see anything, so the
  // missing id is reported and the repeated level is not. Once id is present, as in the next
  // check, the duplicate comes out.
  EXPECT_EQ(tree_error<Outer>(R"({"level":1,"level":2})"), "missing field `id`");
  EXPECT_EQ(tree_error<Outer>(R"({"id":1,"level":1,"level":2})"), "duplicate field `level`");
  // The same order decides here: level is wrong and comes first in the text, but the error names
  // id, which is read earlier.
  EXPECT_EQ(tree_error<Outer>(R"({"level":"x","id":256})"), "invalid value: integer `256`, expected u8");
  // 2147483648 is one past the largest i32.
  EXPECT_EQ(tree_error<Outer>(R"({"id":1,"level":2147483648})"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(tree_error<Outer>("[1]"), "invalid type: sequence, expected struct Outer");
}

TEST(Binder, ExactArrayForm) {
  auto doc = json::parse(R"(["x",-1])");
  auto pair = json::read<Pair>(doc->root(), json::Mode::tree);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(*pair, (Pair{"x", -1}));
  EXPECT_EQ(tree_error<Pair>(R"(["x"])"), "invalid length 1, expected struct Pair with 2 elements");
  // The length reported is that of the whole array, 3, not the place where the surplus begins.
  EXPECT_EQ(tree_error<Pair>(R"(["x",1,2])"), "invalid length 3, expected struct Pair with 2 elements");
}

TEST(Binder, ReadsAnInnerNodeOfADocument) {
  auto doc = json::parse("{\n  \"pair\": [\n    \"x\"\n  ]\n}");
  auto inner = doc->root().member(0).value();
  EXPECT_EQ(json::read<Pair>(inner, json::Mode::text).error().text(),
            "invalid length 1, expected struct Pair with 2 elements at line 4 column 3");
  EXPECT_EQ(json::read<Pair>(inner, json::Mode::tree).error().text(),
            "invalid length 1, expected struct Pair with 2 elements");
}

TEST(Binder, FloatsThatNarrowToInfinityAreRefused) {
  // 3.4e38 lies just below the largest finite float, about 3.4028e38, so it is accepted. 1e39 is
  // finite as a double but would become infinity as a float.
  EXPECT_EQ(*json::read_text<Chime>(R"({"volume":3.4e38})"), (Chime{true, 3.4e38f}));
  EXPECT_EQ(json::read_text<Chime>(R"({"volume":1e39})").error().text(),
            "invalid value: floating point `1e39`, expected f32 at line 1 column 14");
  // The array form applies the same check, and column 11 is again the last digit of the number.
  EXPECT_EQ(json::read_text<Chime>(R"([true,-1e39])").error().text(),
            "invalid value: floating point `-1e39`, expected f32 at line 1 column 11");
}

TEST(Binder, ErrorHelpers) {
  std::string_view three[] = {"a", "b", "c"};
  // The wording depends on the count: one name stands alone, two are joined by "or", and three
  // become a list after "one of".
  EXPECT_EQ(json::one_of(std::span(three).first(1)), "`a`");
  EXPECT_EQ(json::one_of(std::span(three).first(2)), "`a` or `b`");
  EXPECT_EQ(json::one_of(three), "one of `a`, `b`, `c`");
  EXPECT_EQ(json::debug_quote("a\"b\\\t\r\n\0\x01\x7f\xC3\xA9"s), "\"a\\\"b\\\\\\t\\r\\n\\0\\u{1}\\u{7f}\xC3\xA9\"");
  // C1 controls (a terminal takes U+009B for the start of a control sequence) are escaped like C0 ones; the
  // characters beside them in UTF-8 (U+00A0, U+00FF) and a lone lead byte at the end are not.
  EXPECT_EQ(json::debug_quote("\xC2\x80\xC2\x9B[31m\xC2\x9F\xC2\xA0\xC3\xBF\xC2"s),
            "\"\\u{80}\\u{9b}[31m\\u{9f}\xC2\xA0\xC3\xBF\xC2\"");
}

}  // namespace
