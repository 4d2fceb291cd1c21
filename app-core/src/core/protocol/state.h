// The stream state report and the stream statistics, sent to the service and to the headless front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/bind.h"
#include "core/protocol/enums.h"
#include "core/protocol/stream_config.h"

namespace protocol {

/// Where the stream stands. The engine keeps the index.
enum class StreamState : std::uint8_t { stopped, streaming, restarting, error };

constexpr auto json_shape(json::Tag<StreamState>) {
  return json::enumeration<StreamState>({"stopped", "streaming", "restarting", "error"});
}

/// The stream state report.
struct State {
  StreamState state = StreamState::stopped;
  std::optional<Codec> codec;
  std::optional<std::string> message;
  std::vector<std::string> warnings;
  StreamConfig config;

  /// Writes the members into an object the caller has opened (after its own "type" member).
  void serialize(json::Writer& w) const;

  bool operator==(const State&) const = default;
};

/// One statistics report of the transmitter; absent values are left out when written.
struct Stats {
  std::string encoder;
  double fps = 0;
  std::uint64_t dropped = 0;
  std::optional<double> speed;
  std::optional<std::uint32_t> sent_kbps;
  std::optional<double> send_wait;
  std::optional<double> encoder_use;
  std::optional<double> encoder_others;

  bool operator==(const Stats&) const = default;
};

constexpr auto json_shape(json::Tag<State>) {
  return json::record<State>("struct State", json::ArrayForm::prefix,  //
                             json::field("state", &State::state),       //
                             json::field("codec", &State::codec).or_default().write_if_present(),
                             json::field("message", &State::message).or_default().write_if_present(),
                             json::field("warnings", &State::warnings),  //
                             json::field("config", &State::config));
}

constexpr auto json_shape(json::Tag<Stats>) {
  using S = Stats;
  return json::record<S>("struct Stats", json::ArrayForm::prefix,  //
                         json::field("encoder", &S::encoder),       //
                         json::field("fps", &S::fps),               //
                         json::field("dropped", &S::dropped),       //
                         json::field("speed", &S::speed).or_default().write_if_present(),
                         json::field("sentKbps", &S::sent_kbps).or_default().write_if_present(),
                         json::field("sendWait", &S::send_wait).or_default().write_if_present(),
                         json::field("encoderUse", &S::encoder_use).or_default().write_if_present(),
                         json::field("encoderOthers", &S::encoder_others).or_default().write_if_present());
}

inline void State::serialize(json::Writer& w) const { json::write_fields(w, *this); }

}  // namespace protocol
