/*
 * Checks that normalize_invite trims surrounding white space, ASCII or Unicode, and lower-cases
 * the rest, giving back a value only for exactly 26 characters. Everything refused must come back
 * as nullopt rather than as a repaired string.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/config/invite.h"

namespace {

constexpr const char* kInvite = "abcdefghijklmnopqrstuvwxyz";

TEST(NormalizeInvite, TrimsUnicodeWhiteSpaceAndLowerCases) {
  for (std::string text : std::vector<std::string>{
           kInvite,
           "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
           "  AbCdEfGhIjKlMnOpQrStUvWxYz\r\n",
           "\t\v\f abcdefghijklmnopqrstuvwxyz \n\n",
           "\u00a0abcdefghijklmnopqrstuvwxyz\u3000",             // no-break space, ideographic space
           "\u2028\u200a abcdefghijklmnopqrstuvwxyz\u0085\u202f",  // line separator, hair space, NEL
       }) {
    EXPECT_EQ(config::normalize_invite(text), kInvite) << text;
  }
  // Six digits and twenty letters make 26: with the refusals of 0, 1, 8 and 9 below, this fixes
  // the digits at 2 to 7.
  EXPECT_EQ(config::normalize_invite(" 234567abcdefghijklmnopqrst "), "234567abcdefghijklmnopqrst");
}

// White space inside the text is refused, since only the ends are trimmed. The accented rows keep
// length counted in bytes from letting a non-ASCII letter through.
TEST(NormalizeInvite, RefusesAnythingElse) {
  for (std::string text : std::vector<std::string>{
           "",
           " \n\t",
           "abcdefghijklmnopqrstuvwxy",    // 25
           "abcdefghijklmnopqrstuvwxyza",  // 27
           "abcdefghijklmnopqrstuvwxy0",
           "abcdefghijklmnopqrstuvwxy1",
           "abcdefghijklmnopqrstuvwxy8",
           "abcdefghijklmnopqrstuvwxy9",
           "abcdefghijklm-opqrstuvwxyz",
           "abcdefghijklm opqrstuvwxyz",
           "abcdefghijklmnopqrstuvwxy\u00e9",  // a non-ASCII letter
           "abcdefghijklmnopqrstuvwx\u00e9",   // 26 bytes, 25 characters
           "\u200babcdefghijklmnopqrstuvwxyz",  // zero-width space is not white space
           "abcdefghijklmnopqrstuvwxyz\xc0\xa0",  // an overlong space is not a space
           "abcdefghijklmnopqrstuvwxyz\xa0",
       }) {
    EXPECT_EQ(config::normalize_invite(text), std::nullopt) << text;
  }
}

}  // namespace
