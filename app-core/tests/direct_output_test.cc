// The failure texts of a Direct start.
#include <gtest/gtest.h>

#include "core/direct/direct.h"

namespace {

using direct::Failure;

// Failure texts are built from a kind and the captured output: Exited and NoAnswer wrap the output
// in a sentence and change wording when it is empty, while Other passes its text through
// unchanged. The second test covers the length limit on the wrapped kinds.
TEST(DirectFailure, Messages) {
  struct Case {
    Failure failure;
    std::string message;
  } cases[] = {
      {{Failure::Kind::Exited, ""}, "MediaMTX exited without any output."},
      {{Failure::Kind::Exited, "ERR: bad"}, "MediaMTX failed: ERR: bad"},
      {{Failure::Kind::NoAnswer, ""}, "MediaMTX did not answer in 5 s."},
      {{Failure::Kind::NoAnswer, "line"}, "MediaMTX did not answer in 5 s: line"},
      {{Failure::Kind::Other, "No free port for MediaMTX: x"}, "No free port for MediaMTX: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure.message(), c.message);
}

TEST(DirectFailure, CutsOutputTextsTo1500CharactersNotBytes) {
  const std::string prefix = "MediaMTX failed: ";
  std::string accented;
  for (int k = 0; k < 2000; ++k) accented += "\xC3\xA9";  // two bytes each
  std::string cut = direct::failed(accented);
  // The prefix is 17 characters and counts towards the limit, leaving 1483 accented ones: 17 +
  // 1483 * 2 = 2983 bytes.
  EXPECT_EQ(cut.size(), prefix.size() + (1500 - prefix.size()) * 2);
  EXPECT_EQ(cut.substr(0, prefix.size()), prefix);

  std::string no_answer = Failure{Failure::Kind::NoAnswer, std::string(3000, 'x')}.message();
  EXPECT_EQ(no_answer.size(), 1500u);
  std::string other = Failure{Failure::Kind::Other, std::string(3000, 'x')}.message();
  EXPECT_EQ(other.size(), 3000u);  // complete messages are never cut
  // 17 + 1483 is exactly 1500, so nothing is cut.
  EXPECT_EQ(direct::failed(std::string(1483, 'y')).size(), 1500u);
}

}  // namespace
