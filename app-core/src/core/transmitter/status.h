// The transmitter's reports to the engine, carried on an unbounded channel whose only receiver is the engine.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/protocol/enums.h"
#include "core/protocol/state.h"
#include "core/runtime/channel.h"

namespace transmitter {

/// One report. Passive value. A stream's sequence: per attempt `Warnings`, then (once frames flow) `Started`,
/// then `Stats` and `Warnings` at will; `Restarting` between attempts; exactly one `Stopped` or `Failed` at the
/// end, after which the transmitter drops its sender.
struct Status {
  /// Statistics of the running attempt, at most one every 2 seconds; `encoder` is the FFmpeg encoder name.
  using Stats = protocol::Stats;
  /// The first snapshot of an attempt with frames; the codec of the encoder the stream was started with.
  struct Started {
    protocol::Codec codec;
    bool operator==(const Started&) const = default;
  };
  /// An attempt ended and the transmitter waits before the next.
  struct Restarting {
    bool operator==(const Restarting&) const = default;
  };
  /// Ended because the engine asked it to stop.
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  /// Gave up; `message` is a sentence for the user.
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  /// The complete current list of user warnings (replaces the previous list).
  struct Warnings {
    std::vector<std::string> list;
    bool operator==(const Warnings&) const = default;
  };

  std::variant<Stats, Started, Restarting, Stopped, Failed, Warnings> kind;

  bool operator==(const Status&) const = default;
};

/// The transmitter's end of the status channel; cloned freely, a send to a gone engine is dropped silently.
using StatusSender = runtime::Sender<Status>;
using StatusReceiver = runtime::Receiver<Status>;

}  // namespace transmitter
