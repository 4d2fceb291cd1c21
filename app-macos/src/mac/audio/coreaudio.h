// Which processes are playing sound, as Core Audio reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "standin/ca.h"

namespace audio::coreaudio {

/// Bundle identifiers of the other processes running output, sorted byte-wise, each once. Processes without an
/// identifier and this program are left out; any error reading the process list gives the empty list. Blocks.
std::vector<std::string> playing();

/// A string property (global scope, main element) of an audio object as UTF-8, invalid sequences replaced;
/// none when it cannot be read.
std::optional<std::string> string(standin::ca::ObjectID object, std::uint32_t selector);

}  // namespace audio::coreaudio
