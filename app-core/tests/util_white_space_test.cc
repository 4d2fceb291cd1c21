#include "core/util/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WhiteSpace, TheUnicodePropertyWithoutALocale) {
  // Every White_Space code point, among them the no-break spaces a locale's table may leave out.
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2007, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(util::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Look-alikes that are not white space.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x7F, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0xE9}) {
    EXPECT_FALSE(util::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, TrimsBothEndsOfUtf8Text) {
  const std::pair<std::string, std::string> cases[] = {
      {"\u3000\u00a0 a b\t\u2029", "a b"},
      {" \u2003 ", ""},
      {"\u2007x\u202f", "x"},
      {"é", "é"},
      {"\u200bx\u200b", "\u200bx\u200b"},     // a zero-width space stays
      {"\xa0x\xc2", "\xa0x\xc2"},              // stray bytes are never white space
      {"\xc0\xa0x", "\xc0\xa0x"},              // nor an overlong form of a space
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::trim_white_space(in), out) << in;
  EXPECT_EQ(util::trim_white_space_end(" a\u00a0\r\n"), " a");
}

}  // namespace
