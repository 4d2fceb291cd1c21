/*
 * Runs util::parse_u32 over a table of texts and compares each result with the expected number, or
 * with nullopt where the text must be refused.
 */
#include "core/util/decimal.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* text;
  std::optional<std::uint32_t> value;
};

TEST(Decimal, ReadsDigitsAfterAtMostOnePlusWithinU32) {
  // 4294967295 is 2^32 - 1, the largest value that fits; one more must give nullopt, not wrap to
  // 0.
  const Case cases[] = {{"0", 0u},          {"007", 7u},           {"+42", 42u},          {"4294967295", 4294967295u},
                        {"", std::nullopt}, {"+", std::nullopt},   {"++1", std::nullopt}, {"-1", std::nullopt},
                        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"4294967296", std::nullopt},
                        {"99999999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(util::parse_u32(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
