// The headless event printer: every engine event but thumbnails as one "event {}" line on standard output.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/control/control.h"
#include "core/runtime/channel.h"
#include "core/util/stream_writer.h"

namespace headless {

namespace net = boost::asio;

/// "event " and the event's compact JSON. Not for the thumbnail event, which has no line form.
std::string event_line(const control::Event& event);

/// Hands each event's line to `out` (never waiting on its reader) until the channel is closed and empty, or until
/// `out` has failed (its reader closed it, say): then the printer ends and lets go of the channel, whose later
/// events are discarded (the engine's sends just fail). `*out` must outlive the task.
net::awaitable<void> print_events(runtime::Receiver<control::Event> events,
                                  util::StreamWriter* out = &util::standard_output());

}  // namespace headless
