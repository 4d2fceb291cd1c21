// The headless event printer: every engine event but thumbnails as one "event {}" line on standard output.
#pragma once

#include <cstdio>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/control/control.h"
#include "core/runtime/channel.h"

namespace headless {

namespace net = boost::asio;

/// "event " and the event's compact JSON. Not for the thumbnail event, which has no line form.
std::string event_line(const control::Event& event);

/// Prints each event as a line, flushed one by one, until the channel is closed and empty.
net::awaitable<void> print_events(runtime::Receiver<control::Event> events, std::FILE* out = stdout);

}  // namespace headless
