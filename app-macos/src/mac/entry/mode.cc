/*
 * Chooses the action from the first argument, or else the front end from the two flags.
 */
#include "mac/entry/mode.h"

namespace entry {

Choice choose(const std::vector<std::string>& args, bool in_bundle, bool headless) {
  if (args.size() > 1) {
    if (args[1] == "inventory") return Inventory{};
    return Unknown{args[1]};
  }
  if (!in_bundle) return Front{Mode::Terminal};
  return Front{headless ? Mode::Headless : Mode::Window};
}

}  // namespace entry
