// A top-level window on a virtual display, seen and driven through the x-helper support program: every call is
// one short run of it with a bounded wait. Coordinates are the window's own.
#pragma once

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/process.h"
#include "window_points.h"
#include "test_support/build_paths.h"

namespace e2e {

/// What one run of the helper answered.
struct HelperRun {
  int code = -1;  // -1: it did not finish in time
  std::string out, err;
  bool ok() const { return code == 0; }
};

/// Runs `x-helper ARGS…` on `display`, waiting at most `limit` for it to end.
inline HelperRun x_helper(const std::string& display, std::vector<std::string> args,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  HelperRun run;
  auto out = util::make_pipe(), err = util::make_pipe();
  if (!out.ok() || !err.ok()) return run;
  util::SpawnOptions options{.argv = {std::string(CINDRAL_SUPPORT_BIN) + "/x-helper"},
                             .fds = {-1, out.value().write.get(), err.value().write.get()},
                             .env = {{"DISPLAY", display}, {"XAUTHORITY", std::nullopt}},
                             .die_with_parent = true};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto child = util::spawn_process(options);
  if (!child.ok()) {
    run.err = child.error().message();
    return run;
  }
  out.value().write.reset();
  err.value().write.reset();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (util::read_some(out.value().read.get(), deadline, run.out) == util::ReadOutcome::data) {
  }
  while (util::read_some(err.value().read.get(), deadline, run.err) == util::ReadOutcome::data) {
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (auto status = child.value().wait_for(std::max(left, std::chrono::milliseconds(0))); status && status->exited)
    run.code = status->code;
  return run;
}

class XWindow {
 public:
  /// The viewable top-level window named `name`, once it shows (waiting at most `limit`); none after that.
  static std::optional<XWindow> find(const std::string& display, const std::string& name,
                                     std::chrono::milliseconds limit) {
    const auto run = x_helper(display, {"find", name, std::to_string(limit.count())}, limit + std::chrono::seconds(5));
    if (!run.ok()) return std::nullopt;
    XWindow w(display);
    std::istringstream(run.out) >> w.id_ >> w.x >> w.y >> w.width >> w.height;
    return w;
  }

  HelperRun click(const window_points::Target& at) const { return call({"click", id_, num(at.x), num(at.y)}); }
  HelperRun type(const std::string& text) const { return call({"type", id_, text}); }
  HelperRun key(const std::string& name) const { return call({"key", id_, name}); }
  /// WM_DELETE_WINDOW, as the close button of a window manager sends it.
  HelperRun close() const { return call({"close", id_}); }
  HelperRun shot(const std::string& png) const { return call({"shot", id_, png}); }
  /// "#RRGGBB", or empty when it could not be read.
  std::string pixel(int px, int py) const {
    const auto run = call({"pixel", id_, num(px), num(py)});
    return run.ok() ? run.out.substr(0, run.out.find('\n')) : std::string();
  }
  /// The first run of rows of `rrggbb` in column `px`, as {first, last}.
  std::optional<std::pair<int, int>> column(int px, const std::string& rrggbb) const {
    const auto run = call({"column", id_, num(px), rrggbb});
    if (!run.ok()) return std::nullopt;
    std::pair<int, int> rows;
    std::istringstream(run.out) >> rows.first >> rows.second;
    return rows;
  }
  /// Waits at most `limit` until both of the sign's pixels show their colours at once.
  HelperRun wait(const window_points::Sign& sign, std::chrono::milliseconds limit) const {
    std::vector<std::string> args{"wait", id_, std::to_string(limit.count())};
    for (const auto& p : sign.probes) args.insert(args.end(), {num(p.x), num(p.y), std::string(p.colour + 1)});
    return x_helper(display_, std::move(args), limit + std::chrono::seconds(5));
  }
  /// True once the window is gone, waiting at most `limit`.
  bool gone(std::chrono::milliseconds limit) const {
    return x_helper(display_, {"gone", id_, std::to_string(limit.count())}, limit + std::chrono::seconds(5)).ok();
  }

  int x = 0, y = 0, width = 0, height = 0;

 private:
  explicit XWindow(std::string display) : display_(std::move(display)) {}
  static std::string num(int v) { return std::to_string(v); }
  HelperRun call(std::vector<std::string> args) const { return x_helper(display_, std::move(args)); }

  std::string display_, id_;
};

}  // namespace e2e
