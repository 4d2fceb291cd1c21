// A thumbnail still of the chosen source, as the platform's thumbnail holder publishes it.
#pragma once

#include <memory>
#include <string>

#include "protocol/stream_config.h"

namespace preview {

/// One thumbnail: the source it shows and its JPEG bytes, shared read-only between the still's holders; no
/// bytes (a null pointer) means there is no picture (the window is minimized).
struct Still {
  protocol::Source source;
  std::shared_ptr<const std::string> jpeg;

  bool operator==(const Still& other) const {
    if (source != other.source || !jpeg != !other.jpeg) return false;
    return !jpeg || *jpeg == *other.jpeg;
  }
};

}  // namespace preview
