#include "core/util/lossy_utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(ReplaceInvalidUtf8, ReplacesEachMaximalInvalidPartOnce) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xFF\xFE", "\uFFFD\uFFFD"},
      {"\xC3(", "\uFFFD("},              // lead byte without its continuation
      {"\xE2\x82", "\uFFFD"},            // truncated at the end: one replacement
      {"\xE2\x82x", "\uFFFDx"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},      // overlong form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // UTF-16 surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80", "\uFFFD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::lossy_utf8(c.in), c.out) << c.in;
}

}  // namespace
