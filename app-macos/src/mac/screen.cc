/*
 * Forwards the permission check and the permission request to standin::cg, keeping no state.
 */
#include "mac/screen.h"

#include "standin/cg.h"

namespace screen {

bool access() { return standin::cg::preflight_screen_capture_access(); }

bool request() { return standin::cg::request_screen_capture_access(); }

}  // namespace screen
