/*
 * Drains the event channel into a writer, one line per event, until either side ends.
 */
#include "core/headless/events.h"

#include <stdexcept>

namespace headless {

std::string event_line(const control::Event& event) {
  auto json = event.serialize();
  if (!json) throw std::logic_error("events serialize");
  std::string line;
  line.reserve(json->size() + 6);
  line.append("event ").append(*json);
  return line;
}

net::awaitable<void> print_events(runtime::Receiver<control::Event> events, util::StreamWriter* out) {
  while (auto event = co_await events.recv()) {
    // Checked only once an event has arrived, so a failed writer is noticed at the next event,
    // which is dropped.
    if (out->failed()) co_return;
    if (std::holds_alternative<control::Event::Thumbnail>(event->event)) continue;
    std::string line = event_line(*event);
    line.push_back('\n');
    out->write(std::move(line));
  }
}

}  // namespace headless
