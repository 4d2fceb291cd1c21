// The engine's front-end vocabulary: commands a front end gives the engine and events the engine reports, over
// two unbounded channels.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/bind.h"
#include "core/json/write.h"
#include "core/preview/still.h"
#include "core/protocol/audience.h"
#include "core/protocol/enums.h"
#include "core/protocol/inventory.h"
#include "core/protocol/state.h"
#include "core/protocol/stream_config.h"
#include "core/runtime/channel.h"
#include "core/util/dispatch.h"
#include "core/util/result.h"

namespace control {

/// What a front end (or the service, for the first four) asks of the engine. Plain value.
struct Command {
  struct Configure {
    protocol::StreamConfig config;
    bool operator==(const Configure&) const = default;
  };
  struct Start {
    bool operator==(const Start&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct RefreshInventory {
    bool operator==(const RefreshInventory&) const = default;
  };
  /// `remembered` marks a mode that is already saved; false marks a new choice, which the engine saves.
  struct Announce {
    protocol::AnnounceMode mode = protocol::AnnounceMode::off;
    bool remembered = false;
    bool operator==(const Announce&) const = default;
  };
  struct DiscordChannel {
    std::string guild;
    std::optional<std::string> channel;
    bool operator==(const DiscordChannel&) const = default;
  };
  struct DiscordUnlink {
    bool operator==(const DiscordUnlink&) const = default;
  };
  struct DiscordLogin {
    bool operator==(const DiscordLogin&) const = default;
  };
  /// Thumbnails wanted even without an open control page and while live.
  struct WantThumbnails {
    bool want = false;
    bool operator==(const WantThumbnails&) const = default;
  };

  /// The alternatives of `command` by name, for a switch (`util::alternative`); each is named beside it below.
  enum Kind : std::size_t {
    configure, start, stop, refresh_inventory, announce, discord_channel, discord_unlink, discord_login,
    want_thumbnails, last = want_thumbnails
  };
  util::Alternatives<util::Case<configure, Configure>, util::Case<start, Start>, util::Case<stop, Stop>,
                     util::Case<refresh_inventory, RefreshInventory>, util::Case<announce, Announce>,
                     util::Case<discord_channel, DiscordChannel>, util::Case<discord_unlink, DiscordUnlink>,
                     util::Case<discord_login, DiscordLogin>, util::Case<want_thumbnails, WantThumbnails>>
      command;

  bool operator==(const Command&) const = default;
};

/// What the engine tells a front end. Plain value. Every event but `Thumbnail` has a JSON form: an object whose
/// first member is "type", followed by the payload's members.
struct Event {
  using Inventory = protocol::Inventory;
  using State = protocol::State;
  using Count = protocol::HostCount;
  using AnnounceState = protocol::AnnounceState;
  using Stats = protocol::Stats;
  using Thumbnail = preview::Still;

  struct Viewers {
    std::vector<protocol::Viewer> viewers;
    bool operator==(const Viewers&) const = default;
  };
  struct Online {
    bool online = false;
    bool operator==(const Online&) const = default;
  };
  struct Ended {
    std::string reason;
    bool operator==(const Ended&) const = default;
  };
  struct DiscordLogin {
    bool ok = false;
    bool operator==(const DiscordLogin&) const = default;
  };

  std::variant<Inventory, State, Count, Viewers, AnnounceState, Stats, Online, Ended, DiscordLogin, Thumbnail>
      event;

  /// The event as one JSON object (compact unless asked otherwise). Fails only for `Thumbnail`, with "the enum
  /// variant Event::Thumbnail cannot be serialized".
  util::Result<std::string> serialize(json::Style style = json::Style::compact) const;

  bool operator==(const Event&) const = default;
};

/// The engine's ends of the two channels for one session. Events sent after the front end is gone are dropped.
struct Control {
  runtime::Receiver<Command> commands;
  runtime::Sender<Event> events;
};

constexpr auto json_shape(json::Tag<Event::Viewers>) {
  return json::record<Event::Viewers>("struct variant Event::Viewers", json::ArrayForm::prefix,
                                      json::field("viewers", &Event::Viewers::viewers));
}
constexpr auto json_shape(json::Tag<Event::Online>) {
  return json::record<Event::Online>("struct variant Event::Online", json::ArrayForm::prefix,
                                     json::field("online", &Event::Online::online));
}
constexpr auto json_shape(json::Tag<Event::Ended>) {
  return json::record<Event::Ended>("struct variant Event::Ended", json::ArrayForm::prefix,
                                    json::field("reason", &Event::Ended::reason));
}
constexpr auto json_shape(json::Tag<Event::DiscordLogin>) {
  return json::record<Event::DiscordLogin>("struct variant Event::DiscordLogin", json::ArrayForm::prefix,
                                           json::field("ok", &Event::DiscordLogin::ok));
}

}  // namespace control
