/*
 * Creates the runtime with a core count of at least 2, as hardware_concurrency may return 0.
 */
#include "mac/entry/runtime.h"

#include <algorithm>
#include <thread>

namespace entry {

std::unique_ptr<runtime::Runtime> make_runtime() {
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  return std::make_unique<runtime::Runtime>(cores, 16);
}

}  // namespace entry
