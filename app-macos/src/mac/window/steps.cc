/*
 * Packs the bundle's facts into two closures that copy what they need, so they can run later on
 * other threads.
 */
#include "mac/window/steps.h"

#include <optional>

#include "mac/entry/runtime.h"
#include "mac/relocate/relocate.h"
#include "mac/run.h"

namespace window {

Steps steps(const std::filesystem::path& bundle) {
  const auto original = relocate::original(bundle);
  const bool translocated = !relocate::same_path(original, bundle);
  return {.first_open = [bundle, original] { return relocate::first_open(bundle, original); },
          .core = [bundle, translocated] {
            auto rt = entry::make_runtime();
            const int code = rt->block_on(::run(*rt, bundle, Mode::Window, translocated));
            // Tears the runtime down on the core thread, before the step counts as finished.
            rt.reset();
            return code;
          }};
}

}  // namespace window
