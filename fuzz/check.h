// What every fuzz target uses to state an invariant: a broken one stops the run with its text, so libFuzzer
// keeps the input as a crash.
#pragma once

#include <cstdio>

namespace fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    __builtin_trap();
  }
}

}  // namespace fuzz
