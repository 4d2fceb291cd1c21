/*
 * Answers display and screen-capture permission queries straight from the scenario.
 */
#include "standin/cg.h"

#include <algorithm>

#include "machine_state.h"

namespace standin::cg {

using machine::detail::with_scenario;

bool display_is_builtin(DirectDisplayID display) {
  return with_scenario([&](machine::Scenario& s) {
    return std::any_of(s.displays.begin(), s.displays.end(), [&](auto& d) { return d.id == display && d.built_in; });
  });
}

bool preflight_screen_capture_access() {
  return with_scenario([](machine::Scenario& s) { return s.permissions.screen; });
}

// Asking never changes the permission: it returns the current state and leaves a note that the
// request was made.
bool request_screen_capture_access() {
  const bool granted = preflight_screen_capture_access();
  machine::note("screen_capture_request");
  return granted;
}

}  // namespace standin::cg
