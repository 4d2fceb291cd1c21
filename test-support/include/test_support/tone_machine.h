// A scripted machine for streaming runs: one 1080p display and two apps each playing a tone, so that a recording
// shows which app's sound was kept.
#pragma once

#include <cstdint>
#include <string>

#include "standin/machine.h"

namespace test_support {

inline constexpr const char* kPlayerApp = "com.example.player";
inline constexpr const char* kChatApp = "com.example.chat";

/// Frames and sound in real time; the player plays `player_hz`, the chat app `chat_hz`.
inline standin::machine::Scenario two_tone_machine(double player_hz, double chat_hz) {
  const auto playing = [](std::string bundle_id, std::int32_t pid, double tone_hz) {
    standin::machine::SoundProcessSpec p;
    p.bundle_id = std::move(bundle_id);
    p.pid = pid;
    p.tone_hz = tone_hz;
    return p;
  };
  standin::machine::Scenario s = standin::machine::default_scenario();
  s.delivery = standin::machine::Delivery::realtime;
  s.displays = {{1, 1920, 1080, true}};
  s.apps = {{kPlayerApp, "Player", 601}, {kChatApp, "Chat", 602}};
  s.sound = {playing(kPlayerApp, 601, player_hz), playing(kChatApp, 602, chat_hz)};
  return s;
}

}  // namespace test_support
