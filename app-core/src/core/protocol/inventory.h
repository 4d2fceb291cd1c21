// What the machine offers for streaming, as reported to the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/bind.h"
#include "core/protocol/enums.h"

namespace protocol {

/// A display that can be captured; `index` is what a monitor Source names.
struct Monitor {
  std::uint32_t index = 0;
  std::string name;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Monitor&) const = default;
};

/// A window that can be captured; `id` (its number in decimal) is what a window Source names.
struct Window {
  std::string id;
  std::string title;
  std::string exe;  // the owning application's name
  bool operator==(const Window&) const = default;
};

/// An application whose sound can be left out; `exe` is its bundle identifier.
struct App {
  std::string exe;
  std::string name;
  bool operator==(const App&) const = default;
};

/// A usable video encoder: its codec and FFmpeg encoder name.
struct Encoder {
  Codec codec = Codec::h264;
  std::string encoder;
  bool operator==(const Encoder&) const = default;
};

/// The machine's inventory. Equality: every list element by element in order, the flags, and `direct`
/// including its absence.
struct Inventory {
  std::vector<Monitor> monitors;
  std::vector<Window> windows;
  std::vector<App> apps;
  std::vector<Encoder> encoders;  // in the platform's order
  bool microphone = false;
  bool process_loopback = false;
  std::optional<bool> direct;

  /// Writes the members into an object the caller has opened (after its own "type" member).
  void serialize(json::Writer& w) const;

  bool operator==(const Inventory&) const = default;
};

constexpr auto json_shape(json::Tag<Monitor>) {
  return json::record<Monitor>("struct Monitor", json::ArrayForm::exact,  //
                               json::field("index", &Monitor::index),      //
                               json::field("name", &Monitor::name),        //
                               json::field("width", &Monitor::width),      //
                               json::field("height", &Monitor::height));
}
constexpr auto json_shape(json::Tag<Window>) {
  return json::record<Window>("struct Window", json::ArrayForm::exact,  //
                              json::field("id", &Window::id),            //
                              json::field("title", &Window::title),      //
                              json::field("exe", &Window::exe));
}
constexpr auto json_shape(json::Tag<App>) {
  return json::record<App>("struct App", json::ArrayForm::exact,  //
                           json::field("exe", &App::exe),          //
                           json::field("name", &App::name));
}
constexpr auto json_shape(json::Tag<Encoder>) {
  return json::record<Encoder>("struct Encoder", json::ArrayForm::exact,  //
                               json::field("codec", &Encoder::codec),      //
                               json::field("encoder", &Encoder::encoder));
}
constexpr auto json_shape(json::Tag<Inventory>) {
  using I = Inventory;
  return json::record<I>("struct Inventory", json::ArrayForm::prefix,  //
                         json::field("monitors", &I::monitors),         //
                         json::field("windows", &I::windows),           //
                         json::field("apps", &I::apps),                 //
                         json::field("encoders", &I::encoders),         //
                         json::field("microphone", &I::microphone),     //
                         json::field("processLoopback", &I::process_loopback),
                         json::field("direct", &I::direct).or_default().write_if_present());
}

inline void Inventory::serialize(json::Writer& w) const { json::write_fields(w, *this); }

}  // namespace protocol
