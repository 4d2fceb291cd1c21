#include "mac/print_inventory.h"

#include <chrono>
#include <cstdio>
#include <fmt/format.h>

#include "mac/inventory/inventory.h"
#include "core/protocol/messages.h"
#include "mac/screen.h"

namespace print_inventory {
namespace {

void write_to(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string json_text(const protocol::Inventory& inventory) {
  return protocol::Outgoing{inventory}.serialize(json::Style::pretty) + "\n";
}

std::string timing_line(float seconds) { return fmt::format("inventory in {:.1f} s\n", seconds); }

net::awaitable<int> run(FindFfmpeg find_ffmpeg, std::shared_ptr<job::Job> job, runtime::BlockingPool pool) {
  if (!screen::access()) {
    screen::request();
    write_to(stderr, "Screen Recording is not granted to this terminal.\n");
    co_return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  std::string ffmpeg = find_ffmpeg();
  const protocol::Inventory inventory = co_await inventory::collect(std::move(ffmpeg), std::move(job), pool);
  write_to(stdout, json_text(inventory));
  const std::chrono::duration<float> elapsed = std::chrono::steady_clock::now() - started;
  write_to(stderr, timing_line(elapsed.count()));
  co_return 0;
}

}  // namespace print_inventory
