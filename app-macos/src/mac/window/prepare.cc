/*
 * Clears leftovers for the places where the app may lie, then either warns or awaits the update
 * step.
 */
#include "mac/window/prepare.h"

#include <cstdlib>

#include "mac/bundle.h"
#include "core/update/update.h"

namespace window {

namespace fs = std::filesystem;

std::vector<fs::path> cleanup_targets(const std::optional<fs::path>& bundle) {
  const char* home = std::getenv("HOME");
  std::vector<fs::path> targets{"/Applications/Cindral.app",
                                (home ? fs::path(home) : fs::path()) / "Applications/Cindral.app"};
  // The running bundle may equal one of the two fixed paths; duplicates stay in the list and are
  // then cleaned twice.
  if (bundle) targets.push_back(*bundle);
  return targets;
}

boost::asio::awaitable<void> prepare(runtime::BlockingPool pool, platform::Platform& platform, platform::Ui& ui,
                                     const std::optional<fs::path>& bundle, bool translocated, std::string base_url) {
  // Comes before the translocation test, so a copy that cannot update still clears the leftovers.
  for (const auto& target : cleanup_targets(bundle)) bundle::cleanup(target);
  if (translocated) {
    ui.warn("Cindral can't update from here. Drag it to Applications.");
    co_return;
  }
  auto step = update::run(pool, platform, ui, std::move(base_url));
  co_await std::move(step);
}

}  // namespace window
