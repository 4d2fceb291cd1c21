// The settings file's record: what the program remembers between runs. The field table is also the file's key
// order; every key is optional on reading.
#pragma once

#include <optional>
#include <string>

#include "core/json/bind.h"
#include "core/protocol/enums.h"
#include "core/protocol/stream_config.h"

namespace config {

/// A chime setting the program only keeps and writes back.
struct Chime {
  bool on = true;
  float volume = 0.5f;
  bool operator==(const Chime&) const = default;
};

/// The settings record. Plain value; the default record is "nothing saved".
struct AppConfig {
  std::optional<std::string> invite;               // the invite the service accepted
  std::optional<protocol::StreamConfig> last;      // the last stream configuration set
  std::optional<protocol::Codec> last_codec;       // the codec effective for `last` when it was saved
  bool desktop_shortcut_asked = false;             // kept and written back
  std::optional<protocol::AnnounceMode> announce;  // the announcement mode last chosen
  Chime chime;
  bool operator==(const AppConfig&) const = default;
};

constexpr auto json_shape(json::Tag<Chime>) {
  return json::record<Chime>("struct Chime", json::ArrayForm::prefix,
                             json::field("on", &Chime::on).or_default(),
                             json::field("volume", &Chime::volume).or_default());
}

constexpr auto json_shape(json::Tag<AppConfig>) {
  using A = AppConfig;
  // Every member takes its default when missing, also from a short array form.
  return json::record<A>("struct AppConfig", json::ArrayForm::prefix,  //
                         json::field("invite", &A::invite).or_default(),
                         json::field("last", &A::last).or_default(),
                         json::field("last_codec", &A::last_codec).or_default(),
                         json::field("desktop_shortcut_asked", &A::desktop_shortcut_asked).or_default(),
                         json::field("announce", &A::announce).or_default().write_if_present(),
                         json::field("chime", &A::chime).or_default());
}

}  // namespace config
