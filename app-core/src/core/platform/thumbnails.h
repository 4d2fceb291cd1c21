// The holder of thumbnail stills of the chosen source, created by `Platform::new_thumbnails`.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/preview/still.h"
#include "core/protocol/stream_config.h"
#include "core/runtime/watch.h"

namespace platform {

namespace net = boost::asio;

/// Owned by the engine for one session. Stills, if the platform makes any, arrive on the watch channel handed
/// out at creation (it starts with no still); the platform keeps its sending side.
class Thumbnails {
 public:
  using Stills = runtime::WatchReceiver<std::optional<preview::Still>>;
  /// The holder and the receiving end of its stills.
  struct Created {
    std::unique_ptr<Thumbnails> holder;
    Stills stills;
  };

  virtual ~Thumbnails() = default;

  /// From now on stills, if any, are of `source`; none stops them.
  virtual net::awaitable<void> want(std::optional<protocol::Source> source) = 0;
};

}  // namespace platform
