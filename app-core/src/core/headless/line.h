// One headless command line: a JSON object tagged by "type", read into the engine's command vocabulary.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/control/control.h"
#include "core/json/bind.h"
#include "core/protocol/enums.h"
#include "core/protocol/stream_config.h"
#include "core/util/result.h"

namespace headless {

/// A command line as read; converted at once into a `control::Command` and never stored.
struct Line {
  struct Configure {
    protocol::StreamConfig config;
  };
  struct Start {};
  struct Stop {};
  struct RefreshInventory {};
  struct Announce {
    protocol::AnnounceMode mode = protocol::AnnounceMode::off;
    bool remembered = false;
  };
  struct DiscordChannel {
    std::string guild;
    std::optional<std::string> channel;
  };
  std::variant<Configure, Start, Stop, RefreshInventory, Announce, DiscordChannel> kind;
};

constexpr auto json_shape(json::Tag<Line::Configure>) {
  return json::record<Line::Configure>("struct variant Line::Configure", json::ArrayForm::prefix,
                                       json::field("config", &Line::Configure::config));
}
constexpr auto json_shape(json::Tag<Line::Start>) {
  return json::record<Line::Start>("struct variant Line::Start", json::ArrayForm::prefix);
}
constexpr auto json_shape(json::Tag<Line::Stop>) {
  return json::record<Line::Stop>("struct variant Line::Stop", json::ArrayForm::prefix);
}
constexpr auto json_shape(json::Tag<Line::RefreshInventory>) {
  return json::record<Line::RefreshInventory>("struct variant Line::RefreshInventory", json::ArrayForm::prefix);
}
constexpr auto json_shape(json::Tag<Line::Announce>) {
  return json::record<Line::Announce>("struct variant Line::Announce", json::ArrayForm::prefix,
                                      json::field("mode", &Line::Announce::mode),
                                      json::field("remembered", &Line::Announce::remembered).or_default());
}
constexpr auto json_shape(json::Tag<Line::DiscordChannel>) {
  return json::record<Line::DiscordChannel>("struct variant Line::DiscordChannel", json::ArrayForm::prefix,
                                            json::field("guild", &Line::DiscordChannel::guild),
                                            json::field("channel", &Line::DiscordChannel::channel));
}
constexpr auto json_shape(json::Tag<Line>) {
  return json::tagged<Line>("internally tagged enum Line", "type", &Line::kind,
                            {"configure", "start", "stop", "refresh_inventory", "announce", "discord_channel"});
}

/// Reads one whole line as a command. The error is the reader's first problem with its place:
/// "{} at line {} column {}".
util::Result<control::Command> parse(std::string_view text);

}  // namespace headless
