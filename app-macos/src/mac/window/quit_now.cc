/*
 * Turns a quit request into a yes or no for the caller, asking the installed decision unless the
 * system itself is shutting down. Where the stream must end first, the answer is no and a separate
 * thread later exits the process.
 */
#include "mac/window/quit_now.h"

#include <system_error>
#include <thread>

#include "mac/console.h"
#include "mac/failure.h"
#include "mac/quit.h"
#include "standin/appkit.h"

namespace window {
namespace {

QuitDecision& decision() {
  static auto* d = new QuitDecision;  // main thread only
  return *d;
}

}  // namespace

void set_quit_decision(QuitDecision d) { decision() = std::move(d); }

bool quit_now() {
  if (quit::system_quit()) {
    console::end_and_wait();
    return true;
  }
  // An absent decision and one that finds no window both give nullopt, which means terminate.
  const auto follow_up = decision() ? decision()() : std::nullopt;
  if (!follow_up) return true;
  switch (*follow_up) {
    case QuitFollowUp::terminate:
      return true;
    case QuitFollowUp::confirm:
      raise_windows();
      return false;
    case QuitFollowUp::end:
      end();
      return false;
    case QuitFollowUp::cancel:
      break;
  }
  return false;
}

void raise_windows() {
  auto& app = standin::appkit::Application::shared();
  for (auto& w : app.windows()) {
    w.deminiaturize(nullptr);
    w.make_key_and_order_front(nullptr);
  }
  app.activate_ignoring_other_apps(true);
}

void end() {
  try {
    // The wait blocks, so it gets its own thread and the event loop keeps running.
    std::thread([] {
      console::end_and_wait();
      console::exit_now(0);
    }).detach();
  } catch (const std::system_error&) {
    failure::stop("failed to spawn thread");
  }
}

}  // namespace window
