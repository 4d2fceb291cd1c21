/*
 * Runs the windowed start in a fixed order, ending with the core thread, whose handle the caller
 * receives.
 */
#include "mac/window/start_step.h"

#include "core/util/stream_writer.h"
#include "mac/console.h"
#include "mac/quit.h"
#include "mac/window/log_file.h"

namespace window {

CoreThread start_step(StartHooks hooks) {
  if (hooks.steps.first_open && hooks.steps.first_open()) console::exit_now(0);
  // Must precede the core thread, which could otherwise write while the streams are being
  // redirected.
  log_to_file();
  if (hooks.show) hooks.show();
  set_quit_decision(std::move(hooks.decide));
  if (!quit::install(quit_now)) {
    util::standard_error().write("quit: applicationShouldTerminate: not added; Cmd+Q skips the confirm\n");
  }
  return CoreThread::start(std::move(hooks.steps.core), std::move(hooks.core_done));
}

}  // namespace window
