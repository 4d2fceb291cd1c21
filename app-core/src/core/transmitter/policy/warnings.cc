/*
 * Picks the likely cause of a lagging stream and appends the matching user texts to the capture's
 * own.
 */
#include "core/transmitter/policy/warnings.h"

namespace transmitter::policy {

Slowness slowness(bool behind, const std::optional<protocol::Stats>& last_stats) {
  if (!behind) return Slowness::none;
  // Without statistics or a send wait, as when no relay runs, the cause falls to the encoder.
  if (last_stats && last_stats->send_wait && *last_stats->send_wait >= 0.25) return Slowness::upload;
  return Slowness::encoder;
}

std::vector<std::string> warnings(std::vector<std::string> extra, bool cpu, Slowness cause) {
  if (cpu) extra.emplace_back("Encoding on the CPU (libx264): expect high CPU use.");
  switch (cause) {
    case Slowness::upload:
      extra.emplace_back("Upload can't keep up: frames are being dropped. Lower the bitrate.");
      break;
    case Slowness::encoder:
      extra.emplace_back(
          "Encoder can't keep up: frames are being dropped. Lower the FPS or the resolution, or close what is using "
          "the GPU.");
      break;
    case Slowness::none:
      break;
  }
  return extra;
}

}  // namespace transmitter::policy
