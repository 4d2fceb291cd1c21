// The program's entry: the `inventory` command, or the start-up sequence in the front end where the executable
// lies chooses.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/util/dispatch.h"
#include "mac/bundle.h"
#include "mac/console.h"
#include "mac/entry/mode.h"
#include "mac/entry/runtime.h"
#include "mac/job.h"
#include "mac/print_inventory.h"
#include "mac/run.h"
#include "core/runtime/runtime.h"
#include "mac/shell/env.h"
#include "mac/ui/ui.h"
#include "mac/util/inherited.h"
#include "mac/util/sigpipe.h"
#include "standin/dyld.h"
#include "core/util/stream_writer.h"

#if CINDRAL_HAS_WINDOW
#include "host.h"
#include "mac/window/steps.h"
#endif

namespace {

int inventory_command() {
  auto rt = entry::make_runtime();
  auto find_ffmpeg = [] { return shell::env([](std::string_view t) { ui::warn(t); }).ffmpeg; };
  return rt->block_on(print_inventory::run(find_ffmpeg, std::make_shared<job::Job>(), rt->blocking()));
}

int drive(std::optional<std::filesystem::path> bundle, Mode mode) {
  auto rt = entry::make_runtime();
  const int code = rt->block_on(run(*rt, std::move(bundle), mode, false));
  console::leave_to_signal_end();  // its exit, with code 0, must not race the runtime's teardown
  return code;
}

// Windowed mode: the event loop on this thread, the start-up sequence on the "core" thread.
int windowed(int& argc, char** argv, const std::filesystem::path& bundle) {
#if CINDRAL_HAS_WINDOW
  return window::run(argc, argv, window::steps(bundle));
#else
  // Built without the window: the terminal front end serves instead.
  (void)argc, (void)argv, (void)bundle;
  return drive(std::nullopt, Mode::Terminal);
#endif
}

int choose(int& argc, char** argv) {
  // The TLS client (OpenSSL 3) sets up its crypto provider on first use; nothing to install here.
  std::vector<std::string> args(argv, argv + argc);
  std::optional<std::filesystem::path> bundle;
  if (auto exe = standin::dyld::executable_path()) bundle = bundle::bundle_of(*exe);
  const auto choice = entry::choose(args, bundle.has_value(), std::getenv("TESSARO_HEADLESS") != nullptr);

  return std::visit(util::overloaded{
                        [](const entry::Inventory&) { return inventory_command(); },
                        [](const entry::Unknown& unknown) {
                          util::standard_error().write(fmt::format("unknown command {}\n", unknown.command));
                          return 2;
                        },
                        [&](const entry::Front& front) {
                          switch (front.mode) {
                            case Mode::Headless:
                              return drive(std::move(bundle), Mode::Headless);
                            case Mode::Window:
                              return windowed(argc, argv, *bundle);
                            case Mode::Terminal:
                              break;
                          }
                          return drive(std::nullopt, Mode::Terminal);
                        },
                    },
                    choice);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor or starts a thread or a child: whatever the starter left, the program runs
  // as if started with its standard streams open and SIGCHLD at its default.
  util::reserve_standard_descriptors();
  util::default_sigchld();
  util::ignore_sigpipe();
  int code = 1;
  try {
    // Before any thread exists, so that every thread inherits the blocked termination signals.
    console::watch_signals();
    code = choose(argc, argv);
  } catch (const std::exception& e) {
    util::standard_error().write(fmt::format("fatal: {}\n", e.what()));
  } catch (...) {
    util::standard_error().write("fatal: unknown error\n");
  }
  // Other threads (the stdin reader, the blocking pool) may still run: leave without static destructors, once the
  // readers of standard output and error have what was handed over.
  console::exit_when_written(code);
}
