// One running stream: what the engine can do with it between its start (`Platform::start_transmitter`) and its
// stop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace platform {

namespace net = boost::asio;

/// Owned by the engine, which holds at most one and stops it before starting another. Everything that happens
/// while it streams is reported on the status channel it was started with, never through this object.
class Transmitter {
 public:
  virtual ~Transmitter() = default;

  /// True when the new audio exclusions took effect without a restart; false (nothing changed) when the
  /// microphone setting differs from the running one and the stream must be restarted.
  virtual bool set_audio(std::vector<std::string> exclusions, bool microphone) = 0;

  /// Asks the stream to stop and returns at once; `stop` then waits for the end. Asking again does nothing more.
  virtual void request_stop() = 0;

  /// Asks the stream to stop, as `request_stop`, and completes when streaming has stopped and the background
  /// work has ended. Call once; the object is of no further use afterwards. The engine calls it through the free
  /// `stop`, which consumes the object.
  virtual net::awaitable<void> stop() = 0;
};

/// Stops the transmitter and destroys it: the engine's way of consuming one.
net::awaitable<void> stop(std::unique_ptr<Transmitter> transmitter);

}  // namespace platform
