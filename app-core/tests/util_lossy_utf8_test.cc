/*
 * Checks that util::lossy_utf8 puts U+FFFD in place of malformed bytes, that util::valid_utf8
 * agrees with it, and that util::first_chars counts characters, not bytes.
 */
#include <gtest/gtest.h>

#include "core/util/lossy_utf8.h"

namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(LossyUtf8, Table) {
  // A sequence that is valid until it breaks off, such as E2 82, gives one R; in E0 80 AF the 80
  // may not follow E0, so each byte gives its own.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},              // overlong lead byte
      {"\xE0\x80\xAF", R + R + R},      // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},      // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE2\x82", R},                  // truncated at the end: one replacement
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98", R},
      {"\x80", R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::lossy_utf8(c.in), c.out) << c.in;
    // Only malformed input is changed, so comparing in with out yields the expected validity.
    EXPECT_EQ(util::valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(LossyUtf8, FirstChars) {
  EXPECT_EQ(util::first_chars("abc", 2), "ab");
  EXPECT_EQ(util::first_chars("abc", 5), "abc");
  // Each character here takes two bytes, so a limit of 2 keeps four bytes.
  EXPECT_EQ(util::first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(util::first_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(util::first_chars("x", 0), "");
}

}  // namespace
