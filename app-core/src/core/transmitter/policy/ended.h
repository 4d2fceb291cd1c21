// How one streaming attempt ended, how that is told from FFmpeg's exit and the relay's outcome, and the status a
// stream ends with when no restart follows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/tls_relay/relay.h"
#include "core/transmitter/status.h"

namespace transmitter::policy {

/// Passive value; alternatives in order.
struct Ended {
  struct Stopped {  // the engine stopped it
    bool operator==(const Stopped&) const = default;
  };
  struct SourceGone {  // the captured window or monitor is gone
    bool operator==(const SourceGone&) const = default;
  };
  struct CertificateMismatch {  // the relay met a server certificate other than the pinned one
    bool operator==(const CertificateMismatch&) const = default;
  };
  struct NetworkDown {  // the connection to the media server failed or the server closed it
    bool operator==(const NetworkDown&) const = default;
  };
  struct Crashed {  // FFmpeg or the capture failed; `text` says how
    std::string text;
    bool operator==(const Crashed&) const = default;
  };

  std::variant<Stopped, SourceGone, CertificateMismatch, NetworkDown, Crashed> kind;

  bool operator==(const Ended&) const = default;
};

/// `exit`: FFmpeg's exit code, absent when a signal ended it; `tail`: its stderr tail; `relay`: the relay
/// task's outcome when it has ended (absent while it runs or when no relay runs). A stop request wins; then a
/// relay failure or a server-side close; then exit code 0 is SourceGone; anything else Crashed with the trimmed
/// tail, or "FFmpeg exited with Some(N)" / "FFmpeg exited with None" when the tail is blank.
Ended classify(std::optional<int> exit, bool stopped, std::string_view tail,
               const std::optional<tls_relay::Outcome>& relay);

/// The status a stream ends with after `ended` when no restart follows; none for NetworkDown, which always gets
/// a restart. A crash text is masked with `password` (FFmpeg's output can hold the publish URL with it) before
/// "FFmpeg failed: {}" is cut to 1500 characters.
std::optional<Status> final_status(const Ended& ended, std::string_view password);

/// The failure text for a source that is gone (also reported when it cannot be found before the first attempt).
inline constexpr std::string_view kSourceGone = "The captured window or monitor is gone. Pick another source.";

}  // namespace transmitter::policy
