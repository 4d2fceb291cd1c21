// The multi-thread runtime of the terminal, headless and inventory modes and of the windowed core thread.
#pragma once

#include <memory>

#include "core/runtime/runtime.h"

namespace entry {

/// One worker per core (at least two) and a blocking pool of 16 threads.
std::unique_ptr<runtime::Runtime> make_runtime();

}  // namespace entry
