// The control channel's vocabularies: `Incoming` (service to application) and `Outgoing` (application to
// service). One JSON object per WebSocket text message, tagged by its "type" member, the message's fields beside
// it (for "count", "announce_state", "inventory" and "state" the carried record's own fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/bind.h"
#include "core/protocol/audience.h"
#include "core/protocol/enums.h"
#include "core/protocol/inventory.h"
#include "core/protocol/state.h"
#include "core/protocol/stream_config.h"
#include "core/util/dispatch.h"
#include "core/util/result.h"

namespace protocol {

/// A message from the service. An unknown tag gives `Other` (not a failure). The alternatives carry no default
/// member initialisers: the variant needs them default-constructible while Incoming is still incomplete.
struct Incoming {
  using Count = HostCount;
  using AnnounceState = protocol::AnnounceState;

  // Has no fields, so two of these are equal whatever text they came from; the alternative held is
  // the whole message. The other empty structs work the same way.
  struct HelloOk {
    bool operator==(const HelloOk&) const = default;
  };
  struct Configure {
    // Reading checks JSON kinds and widths but not value rules, so an `fps` of 0 arrives here
    // unchanged and still has to be reconciled with the inventory.
    StreamConfig config;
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
  /// The viewers' codecs: absent means unknown, empty means that they allow none.
  struct Audience {
    // Test the optional before the list: falling back to an empty vector when it is unset would
    // turn "unknown" into "no codec allowed".
    std::optional<std::vector<Codec>> codecs;
    bool operator==(const Audience&) const = default;
  };
  struct Ended {
    std::string reason;
    bool operator==(const Ended&) const = default;
  };
  struct WhepOffer {
    std::string rid;
    std::string sdp;
    bool operator==(const WhepOffer&) const = default;
  };
  struct WhepDelete {
    std::string session;
    bool operator==(const WhepDelete&) const = default;
  };
  struct Hosts {
    // Without an initialiser, `Hosts h;` leaves this indeterminate, while `Hosts{}` gives false.
    bool open;
    bool operator==(const Hosts&) const = default;
  };
  struct Viewers {
    std::vector<Viewer> viewers;
    bool operator==(const Viewers&) const = default;
  };
  // Keeps nothing of the message, not even its tag, so two different unknown tags give equal
  // values and the tag cannot be reported from here.
  struct Other {
    bool operator==(const Other&) const = default;
  };

  /// The alternatives of `message` by name, for a switch (`util::alternative`); each is named beside it below.
  enum Kind : std::size_t {
    // The values are positions in `message`, counted from 0: `configure` is 1, `host_count` is 10,
    // `other` is 13. A new kind therefore needs its place here, its case in `message` and its tag
    // in the name list of `json_shape(json::Tag<Incoming>)`, all at the same position. Keep
    // `other` at the end, since `last` is set from it.
    hello_ok, configure, start, stop, refresh_inventory, audience, ended, whep_offer, whep_delete, hosts,
    host_count, viewers, announce_state, other, last = other
  };
  // Pairs each enumerator with its type, in enumerator order. The names differ once: `host_count`
  // goes with `Count`, whose JSON tag is "count".
  util::Alternatives<util::Case<hello_ok, HelloOk>, util::Case<configure, Configure>, util::Case<start, Start>,
                     util::Case<stop, Stop>, util::Case<refresh_inventory, RefreshInventory>,
                     util::Case<audience, Audience>, util::Case<ended, Ended>, util::Case<whep_offer, WhepOffer>,
                     util::Case<whep_delete, WhepDelete>, util::Case<hosts, Hosts>, util::Case<host_count, Count>,
                     util::Case<viewers, Viewers>, util::Case<announce_state, AnnounceState>,
                     util::Case<other, Other>>
      message;

  /// Reads one WebSocket text message. Any failure (malformed JSON, a missing, repeated or non-text "type", a
  /// bad field, more than 127 levels of nesting, anything but white space after the object) is an error the
  /// caller drops. `scratch` is reused storage for the parsed text.
  static util::Result<Incoming, json::Error> deserialize(std::string_view text);
  // For a caller that reads many messages and keeps one document between them. The one-argument
  // form passes a local document that is gone when it returns, so the result must never refer into
  // `scratch`; keep text fields owning, as `std::string` does, rather than views.
  static util::Result<Incoming, json::Error> deserialize(std::string_view text, json::Document& scratch);

  bool operator==(const Incoming&) const = default;
};

/// A message to the service. Optional fields are left out when absent except the `channel` of "discord_channel"
/// and the `username` of "discord_link", which are written as null.
struct Outgoing {
  using Inventory = protocol::Inventory;
  using State = protocol::State;
  using Stats = protocol::Stats;

  struct Hello {
    std::string role;
    std::string secret;
    bool host;
    bool operator==(const Hello&) const = default;
  };
  struct WhepAnswer {
    std::string rid;
    std::uint16_t status;
    // Nothing in the type ties these three to `status`: whoever fills the answer decides which
    // belong to it, and each is left out on its own when unset.
    std::optional<std::string> sdp;
    std::optional<std::string> session;
    std::optional<std::string> id;
    bool operator==(const WhepAnswer&) const = default;
  };
  struct Readers {
    bool ready;
    std::vector<std::string> ids;
    std::uint64_t bytes_received;
    bool operator==(const Readers&) const = default;
  };
  struct Thumbnail {
    Source source;
    std::optional<std::string> jpeg;  // standard Base64
    // Three states: unset is left out, while false is written as false. Testing the optional
    // itself asks whether a value is present, not whether it is true.
    std::optional<bool> minimized;
    bool operator==(const Thumbnail&) const = default;
  };
  struct Announce {
    AnnounceMode mode;
    bool remembered;
    bool operator==(const Announce&) const = default;
  };
  struct DiscordChannel {
    std::string guild;
    // An empty string is still a value and is written as "", so use nullopt when there is no
    // channel.
    std::optional<std::string> channel;
    bool operator==(const DiscordChannel&) const = default;
  };
  struct DiscordLink {
    std::optional<std::string> username;
    bool operator==(const DiscordLink&) const = default;
  };
  struct End {
    bool operator==(const End&) const = default;
  };

  // A default-constructed Outgoing holds the first alternative, a `Hello` with empty strings and
  // `host` false, so assign the intended message before serialising. As in Incoming, the
  // alternatives must stay free of default member initialisers because the variant is declared
  // while Outgoing is incomplete.
  std::variant<Hello, Inventory, State, Stats, WhepAnswer, Readers, Thumbnail, Announce, DiscordChannel,
               DiscordLink, End>
      message;

  /// The message as one JSON text: compact for the channel, pretty (two spaces) for the `inventory` command.
  std::string serialize(json::Style style = json::Style::compact) const;

  bool operator==(const Outgoing&) const = default;
};

// ---- field tables

#define CINDRAL_UNIT_RECORD(Type, Name)                                              \
  constexpr auto json_shape(json::Tag<Type>) {                                       \
    return json::record<Type>("struct variant " Name, json::ArrayForm::prefix); \
  }
// The second argument must be a string literal, because the macro joins it to "struct variant " by
// literal concatenation; this line gives "struct variant Incoming::HelloOk". The resulting shape
// lists no fields, so on the wire such a message needs just its tag, as in {"type":"stop"}.
CINDRAL_UNIT_RECORD(Incoming::HelloOk, "Incoming::HelloOk")
CINDRAL_UNIT_RECORD(Incoming::Start, "Incoming::Start")
CINDRAL_UNIT_RECORD(Incoming::Stop, "Incoming::Stop")
CINDRAL_UNIT_RECORD(Incoming::RefreshInventory, "Incoming::RefreshInventory")
CINDRAL_UNIT_RECORD(Incoming::Other, "Incoming::Other")
CINDRAL_UNIT_RECORD(Outgoing::End, "Outgoing::End")
#undef CINDRAL_UNIT_RECORD

constexpr auto json_shape(json::Tag<Incoming::Configure>) {
  // The configuration sits in its own object, {"type":"configure","config":{...}}, unlike the
  // records whose fields lie directly beside the tag.
  return json::record<Incoming::Configure>("struct variant Incoming::Configure", json::ArrayForm::prefix,
                                           json::field("config", &Incoming::Configure::config));
}
constexpr auto json_shape(json::Tag<Incoming::Audience>) {
  return json::record<Incoming::Audience>("struct variant Incoming::Audience", json::ArrayForm::prefix,
                                          json::field("codecs", &Incoming::Audience::codecs));
}
constexpr auto json_shape(json::Tag<Incoming::Ended>) {
  return json::record<Incoming::Ended>("struct variant Incoming::Ended", json::ArrayForm::prefix,
                                       json::field("reason", &Incoming::Ended::reason));
}
constexpr auto json_shape(json::Tag<Incoming::WhepOffer>) {
  using W = Incoming::WhepOffer;
  return json::record<W>("struct variant Incoming::WhepOffer", json::ArrayForm::prefix,
                         json::field("rid", &W::rid), json::field("sdp", &W::sdp));
}
constexpr auto json_shape(json::Tag<Incoming::WhepDelete>) {
  return json::record<Incoming::WhepDelete>("struct variant Incoming::WhepDelete", json::ArrayForm::prefix,
                                            json::field("session", &Incoming::WhepDelete::session));
}
constexpr auto json_shape(json::Tag<Incoming::Hosts>) {
  return json::record<Incoming::Hosts>("struct variant Incoming::Hosts", json::ArrayForm::prefix,
                                       json::field("open", &Incoming::Hosts::open));
}
constexpr auto json_shape(json::Tag<Incoming::Viewers>) {
  // The tag and the member share a name without clashing: {"type":"viewers","viewers":[...]}.
  return json::record<Incoming::Viewers>("struct variant Incoming::Viewers", json::ArrayForm::prefix,
                                         json::field("viewers", &Incoming::Viewers::viewers));
}
constexpr auto json_shape(json::Tag<Incoming>) {
  // Tags are matched to alternatives by position, not by C++ name: "count" is at index 10 and so
  // selects `HostCount`. Swapping two entries here alone would still compile but read one message
  // as another. The final entry is the catch-all, so a tag such as "foo" ends up as `Other`, just
  // as a literal "other" does.
  return json::tagged_with_catch_all<Incoming>(
      "internally tagged enum Incoming", "type", &Incoming::message,
      {"hello_ok", "configure", "start", "stop", "refresh_inventory", "audience", "ended", "whep_offer",
       "whep_delete", "hosts", "count", "viewers", "announce_state", "other"});
}

constexpr auto json_shape(json::Tag<Outgoing::Hello>) {
  using H = Outgoing::Hello;
  return json::record<H>("struct variant Outgoing::Hello", json::ArrayForm::prefix,  //
                         json::field("role", &H::role),                             //
                         json::field("secret", &H::secret),                         //
                         json::field("host", &H::host));
}
constexpr auto json_shape(json::Tag<Outgoing::WhepAnswer>) {
  using W = Outgoing::WhepAnswer;
  return json::record<W>("struct variant Outgoing::WhepAnswer", json::ArrayForm::prefix,  //
                         json::field("rid", &W::rid),                                    //
                         json::field("status", &W::status),                              //
                         json::field("sdp", &W::sdp).or_default().write_if_present(),
                         json::field("session", &W::session).or_default().write_if_present(),
                         json::field("id", &W::id).or_default().write_if_present());
}
constexpr auto json_shape(json::Tag<Outgoing::Readers>) {
  using R = Outgoing::Readers;
  // The JSON names are spelled out apart from the members, so `bytes_received` travels as
  // "bytesReceived" and renaming the C++ member leaves the wire form unchanged.
  return json::record<R>("struct variant Outgoing::Readers", json::ArrayForm::prefix,  //
                         json::field("ready", &R::ready),                              //
                         json::field("ids", &R::ids),                                  //
                         json::field("bytesReceived", &R::bytes_received));
}
constexpr auto json_shape(json::Tag<Outgoing::Thumbnail>) {
  using T = Outgoing::Thumbnail;
  // The source is a tagged object of its own, so its "type" stays apart from the message's:
  // {"type":"thumbnail","source":{"type":"window","id":"w1"},"minimized":true}.
  return json::record<T>("struct variant Outgoing::Thumbnail", json::ArrayForm::prefix,  //
                         json::field("source", &T::source),                              //
                         json::field("jpeg", &T::jpeg).or_default().write_if_present(),
                         json::field("minimized", &T::minimized).or_default().write_if_present());
}
constexpr auto json_shape(json::Tag<Outgoing::Announce>) {
  using A = Outgoing::Announce;
  return json::record<A>("struct variant Outgoing::Announce", json::ArrayForm::prefix,  //
                         json::field("mode", &A::mode),                                //
                         json::field("remembered", &A::remembered));
}
constexpr auto json_shape(json::Tag<Outgoing::DiscordChannel>) {
  using D = Outgoing::DiscordChannel;
  // `channel` has no write_if_present, unlike the optional fields of the tables above; that is
  // what makes an unset one appear as "channel":null. Adding it would drop the member from the
  // text.
  return json::record<D>("struct variant Outgoing::DiscordChannel", json::ArrayForm::prefix,  //
                         json::field("guild", &D::guild),                                    //
                         json::field("channel", &D::channel));
}
constexpr auto json_shape(json::Tag<Outgoing::DiscordLink>) {
  // Follows the same rule as the channel above: without a name the text is
  // {"type":"discord_link","username":null}.
  return json::record<Outgoing::DiscordLink>("struct variant Outgoing::DiscordLink", json::ArrayForm::prefix,
                                             json::field("username", &Outgoing::DiscordLink::username));
}
constexpr auto json_shape(json::Tag<Outgoing>) {
  // The eleven tags follow the order of the variant's alternatives, so a new message goes at the
  // same position in both lists. `State` and its own first field give
  // {"type":"state","state":"streaming",...}: the tag names the message, the member the stream's
  // condition. There is no catch-all here, as Outgoing has no alternative for an unknown tag.
  return json::tagged<Outgoing>("internally tagged enum Outgoing", "type", &Outgoing::message,
                                {"hello", "inventory", "state", "stats", "whep_answer", "readers", "thumbnail",
                                 "announce", "discord_channel", "discord_link", "end"});
}

}  // namespace protocol
