// What the program does, from its command line and from where its executable lies.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

/// The front end `main` hands to `run`.
enum class Mode : std::uint8_t { Window = 0, Headless = 1, Terminal = 2 };

namespace entry {

/// The first argument is "inventory": print the inventory.
struct Inventory {};
/// Any other first argument, the empty one included: "unknown command {}" and exit code 2.
struct Unknown {
  std::string command;
};
/// No argument: run the start-up sequence with this front end.
struct Front {
  Mode mode;
};
using Choice = std::variant<Inventory, Unknown, Front>;

/// `args` as the process got them (program name first); only the first argument after it counts. A bare
/// executable runs the terminal front end whatever `headless` says; a bundle runs headless when `headless` (the
/// variable's presence) is set, else in its window. Pure.
Choice choose(const std::vector<std::string>& args, bool in_bundle, bool headless);

}  // namespace entry
