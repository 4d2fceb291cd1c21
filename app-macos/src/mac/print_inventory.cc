/*
 * Runs one inventory collection from the permission check to an exit status. The JSON goes to
 * standard output while the timing and complaints go to standard error, so a script can parse the
 * output alone. Success depends on both the write being accepted and the output being drained.
 */
#include "mac/print_inventory.h"

#include <chrono>
#include <fmt/format.h>

#include "mac/inventory/inventory.h"
#include "core/protocol/messages.h"
#include "core/util/stream_writer.h"
#include "mac/screen.h"

namespace print_inventory {

std::string json_text(const protocol::Inventory& inventory) {
  return protocol::Outgoing{inventory}.serialize(json::Style::pretty) + "\n";
}

std::string timing_line(float seconds) { return fmt::format("inventory in {:.1f} s\n", seconds); }

net::awaitable<int> run(FindFfmpeg find_ffmpeg, std::shared_ptr<job::Job> job, runtime::BlockingPool pool) {
  if (!screen::access()) {
    screen::request();
    util::standard_error().write("Screen Recording is not granted to this terminal.\n");
    co_return 1;
  }
  // Started before FFmpeg is resolved, so the reported time includes that step; it is read before
  // the wait for the reader, which therefore does not count.
  const auto started = std::chrono::steady_clock::now();
  std::string ffmpeg = find_ffmpeg();
  const protocol::Inventory inventory = co_await inventory::collect(std::move(ffmpeg), std::move(job), pool);
  const bool taken = util::standard_output().write(json_text(inventory));
  const std::chrono::duration<float> elapsed = std::chrono::steady_clock::now() - started;
  util::standard_error().write(timing_line(elapsed.count()));
  // A script reads the whole JSON or learns that it did not get it: the reader is waited for while it reads.
  auto written = [] {
    auto& out = util::standard_output();
    return out.drain_while_read(util::kStalledReader, std::chrono::steady_clock::now()) && !out.failed();
  };
  // The await comes first in the condition, so the output is drained even when the write was
  // refused.
  const bool whole = co_await runtime::spawn_blocking(pool, std::move(written)) && taken;
  if (!whole) util::standard_error().write(std::string(kNotWhole));
  co_return whole ? 0 : 1;
}

}  // namespace print_inventory
