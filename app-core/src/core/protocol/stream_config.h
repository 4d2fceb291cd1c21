// What to stream and how: the stream configuration with its capture source and optional encoder tuning. The same
// JSON form travels on the control channel, in the settings file and in headless lines. Reading checks only each
// value's JSON kind and width; value rules belong to reconciliation with the inventory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/bind.h"
#include "core/protocol/enums.h"

namespace protocol {

/// What is captured: a display of the inventory by its index, or a window by its id. Tagged by "type".
struct Source {
  // No default member initialisers in the alternatives: the variant must see them default-constructible while
  // Source is still incomplete (value-initialisation zeroes `index`).
  struct Monitor {
    std::uint32_t index;
    bool operator==(const Monitor&) const = default;
  };
  struct Window {
    std::string id;
    bool operator==(const Window&) const = default;
  };

  std::variant<Monitor, Window> kind;

  static Source monitor(std::uint32_t index) { return Source{Monitor{index}}; }
  static Source window(std::string id) { return Source{Window{std::move(id)}}; }

  bool operator==(const Source&) const = default;
};

/// Optional encoder tuning; all five members are required when present.
struct Advanced {
  std::string preset;
  std::string tune;
  bool spatial_aq = false;
  std::string multipass;
  std::uint32_t keyframe_sec = 0;

  bool operator==(const Advanced&) const = default;
};

/// The whole stream configuration. Plain value; equality compares all ten fields (`exclusions` in order).
struct StreamConfig {
  Source source;
  CodecChoice codec = CodecChoice::automatic;
  std::uint32_t resolution = 0;  // picture height in lines
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool bitrate_from_table = false;  // the bitrate follows the bitrate table
  bool microphone = false;
  std::vector<std::string> exclusions;  // bundle identifiers whose sound is left out
  Transport transport = Transport::server;
  std::optional<Advanced> advanced;

  bool operator==(const StreamConfig&) const = default;
};

constexpr auto json_shape(json::Tag<Source::Monitor>) {
  return json::record<Source::Monitor>("struct variant Source::Monitor", json::ArrayForm::prefix,
                                       json::field("index", &Source::Monitor::index));
}
constexpr auto json_shape(json::Tag<Source::Window>) {
  return json::record<Source::Window>("struct variant Source::Window", json::ArrayForm::prefix,
                                      json::field("id", &Source::Window::id));
}
constexpr auto json_shape(json::Tag<Source>) {
  return json::tagged<Source>("internally tagged enum Source", "type", &Source::kind, {"monitor", "window"});
}

constexpr auto json_shape(json::Tag<Advanced>) {
  using A = Advanced;
  return json::record<A>("struct Advanced", json::ArrayForm::prefix,  //
                         json::field("preset", &A::preset),           //
                         json::field("tune", &A::tune),               //
                         json::field("spatialAq", &A::spatial_aq),    //
                         json::field("multipass", &A::multipass),     //
                         json::field("keyframeSec", &A::keyframe_sec));
}

constexpr auto json_shape(json::Tag<StreamConfig>) {
  using S = StreamConfig;
  return json::record<S>("struct StreamConfig", json::ArrayForm::prefix,
                         json::field("source", &S::source),                       //
                         json::field("codec", &S::codec),                         //
                         json::field("resolution", &S::resolution),               //
                         json::field("fps", &S::fps),                             //
                         json::field("bitrateKbps", &S::bitrate_kbps),            //
                         json::field("bitrateFromTable", &S::bitrate_from_table).or_default(),
                         json::field("microphone", &S::microphone),  //
                         json::field("exclusions", &S::exclusions),  //
                         json::field("transport", &S::transport).or_default().write_if_not_default(),
                         json::field("advanced", &S::advanced).or_default().write_if_present());
}

}  // namespace protocol
