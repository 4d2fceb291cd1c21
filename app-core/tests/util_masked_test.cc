// Credential masking of output texts.
#include <gtest/gtest.h>

#include "core/util/masked.h"

namespace {

TEST(UtilMasked, ReplacesEachSecretEverywhere) {
  EXPECT_EQ(util::masked("pass tok and sec, tok again", {"tok", "sec"}), "pass *** and ***, *** again");
  EXPECT_EQ(util::masked("tokentok", {"tok"}), "***en***");
  EXPECT_EQ(util::masked("no secrets here", {"", ""}), "no secrets here");  // an empty secret masks nothing
  EXPECT_EQ(util::masked("aaaa", {"aa"}), "******");
  EXPECT_EQ(util::masked("", {"x"}), "");
}

}  // namespace
