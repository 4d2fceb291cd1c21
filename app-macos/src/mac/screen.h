// The screen-recording permission.
#pragma once

namespace screen {

/// Whether screen recording is permitted now, without asking.
bool access();

/// Asks the user for screen recording; the answer tells whether it is permitted now.
bool request();

}  // namespace screen
