// A thumbnail of the chosen source and its conversion into the "thumbnail" message for the service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/protocol/messages.h"
#include "core/protocol/stream_config.h"

namespace preview {

/// One thumbnail still: the source it shows and its JPEG bytes, shared read-only between the holders of a still
/// (null when there is no picture). Cheap to copy.
struct Still {
  protocol::Source source;
  std::shared_ptr<const std::vector<std::uint8_t>> jpeg;

  /// Compares the sources and the pictures' bytes (not who holds them).
  bool operator==(const Still& other) const;
};

/// The longest Base64 text a "thumbnail" message carries, and so the largest JPEG in bytes.
inline constexpr std::size_t kMaxJpegBase64 = 262'144;
inline constexpr std::size_t kMaxJpegBytes = kMaxJpegBase64 / 4 * 3;

/// The "thumbnail" message for `still`: the picture in standard padded Base64, or `minimized` true when there
/// is none; none when the picture's Base64 text would exceed kMaxJpegBase64 characters.
std::optional<protocol::Outgoing> to_page(const Still& still);

}  // namespace preview
