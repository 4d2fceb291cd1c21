// Settling a stream configuration against the machine's inventory: what the machine cannot do or the system does
// not offer is replaced, silently. Pure functions; any thread; none fails.
#pragma once

#include <string>
#include <vector>

#include "core/config/app_config.h"
#include "core/protocol/enums.h"
#include "core/protocol/inventory.h"
#include "core/protocol/stream_config.h"

namespace config {

/// The codecs of the inventory's encoders, without repeats, in order of first appearance.
std::vector<protocol::Codec> approved(const protocol::Inventory& inventory);

/// Whether the inventory lists the source: a monitor by `index`, a window by `id` (byte for byte).
bool source_exists(const protocol::Source& source, const protocol::Inventory& inventory);

/// The configuration made acceptable for this inventory: codec, resolution, frame rate, bitrate, microphone,
/// source and encoder tuning. `exclusions` and `transport` are kept.
protocol::StreamConfig reconcile(protocol::StreamConfig config, const protocol::Inventory& inventory);

/// The configuration used when none was saved: monitor 0, "auto", 1080 lines at 60 fps with the table bitrate.
protocol::StreamConfig default_config(const std::vector<protocol::Codec>& codecs,
                                      const std::vector<std::string>& exclusions);

/// The configuration to start a session with: the saved `last`, reconciled, its bitrate re-derived from the
/// table when it follows the table or was chosen for another codec; the default with `exclusions` when nothing
/// was saved.
protocol::StreamConfig restore(const AppConfig& saved, const protocol::Inventory& inventory,
                               const std::vector<std::string>& exclusions);

}  // namespace config
