#include <cstdio>

#include "util/version.h"

int main() {
  std::printf("Cindral %s: the application shell is not built yet.\n", app::VERSION);
  return 0;
}
