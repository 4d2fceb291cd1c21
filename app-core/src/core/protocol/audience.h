// Audience and announcement records that the service reports: the viewer count with decode advice, the viewer
// list and the Discord announcement state. Only read from already-parsed messages, held and written back; the
// member names are the service's vocabulary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/bind.h"
#include "core/json/value.h"
#include "core/protocol/enums.h"

namespace protocol {

// Enumerations whose last value stands for every text that matches none of the others.
enum class AnnounceStatus : std::uint8_t { idle, pending, sent, failed, other };
enum class ChatPlace : std::uint8_t { call, text, other };
enum class LinkStatus : std::uint8_t { linked, failed, pending, other };
// The catch-all is `unknown` here, not `other`; `none` is a text of its own and must stay before
// it.
enum class CallStatus : std::uint8_t { in, none, unknown };

// Position alone ties a text to its value: AnnounceStatus::sent is 2 and takes the third text. A
// new status goes into the enum and this list at the same place, before the catch-all.
constexpr auto json_shape(json::Tag<AnnounceStatus>) {
  return json::enumeration_with_catch_all<AnnounceStatus>({"idle", "pending", "sent", "failed", "other"});
}
// An unlisted text, say "forum", becomes ChatPlace::other. The enum cannot hold the text itself,
// so the original wording is lost when the record is written back.
constexpr auto json_shape(json::Tag<ChatPlace>) {
  return json::enumeration_with_catch_all<ChatPlace>({"call", "text", "other"});
}
constexpr auto json_shape(json::Tag<LinkStatus>) {
  return json::enumeration_with_catch_all<LinkStatus>({"linked", "failed", "pending", "other"});
}
constexpr auto json_shape(json::Tag<CallStatus>) {
  return json::enumeration_with_catch_all<CallStatus>({"in", "none", "unknown"});
}

/// One codec the audience cannot use, with the viewers concerned.
struct Blocked {
  // Codec is a closed enumeration with no catch-all, so an unlisted codec name fails the record,
  // where an unlisted status elsewhere in this header is absorbed.
  Codec codec = Codec::h264;
  std::vector<std::string> names;
  // Vectors compare in order: the same names listed differently make two unequal records, and so
  // unequal Advice and HostCount values.
  bool operator==(const Blocked&) const = default;
};

/// Decode advice; its members stand in the HostCount object itself.
struct Advice {
  // The three lists are independent; nothing here keeps a name from standing in more than one.
  std::vector<std::string> cannot_decode;
  std::vector<std::string> failed;
  std::vector<std::string> unreachable;
  // Optional, so that having no common codec is not confused with Codec::av1, whose value is 0.
  std::optional<Codec> best_common;
  std::vector<Blocked> blocked;
  bool operator==(const Advice&) const = default;
};

/// The media server's health.
struct ServerHealth {
  // The defaulted comparison is exact on doubles: the smallest change makes the enclosing
  // HostCount unequal too, and a NaN does not even equal itself.
  std::optional<double> cpu;
  std::optional<std::uint64_t> discarded;
  bool operator==(const ServerHealth&) const = default;
};

/// The audience count: the body of the "count" message.
struct HostCount {
  std::uint32_t watching = 0;
  // Held by value, so an Advice is there even when nothing was advised; then its lists are empty
  // and `best_common` has no value.
  Advice advice;
  std::optional<double> ingest_mbps;
  std::optional<ServerHealth> server;
  // Kept as generic JSON: this header gives it no shape and does not interpret its content.
  std::optional<json::Value> upstream;
  bool operator==(const HostCount&) const = default;
};

/// One entry of the viewer list.
struct Viewer {
  std::string id;
  std::string name;
  // A flag, while the HostCount member with the same JSON name is a number.
  bool watching = false;
  bool discord = false;
  std::optional<std::uint32_t> freezes;
  // Wider than the counter above: 32 bits of milliseconds would run out after about 49.7 days.
  std::optional<std::uint64_t> freeze_ms;
  std::optional<json::Value> cause;
  bool operator==(const Viewer&) const = default;
};

/// The chat target of the announcement.
struct Chat {
  std::string channel;
  // No value means no place was given; ChatPlace::other means one was given that this enumeration
  // does not list.
  std::optional<ChatPlace> in;
  std::optional<std::string> error;
  bool operator==(const Chat&) const = default;
};

/// The Discord account link.
struct Link {
  // Starts at the catch-all, so a Link not yet filled in does not claim to be linked, failed or
  // pending.
  LinkStatus status = LinkStatus::other;
  std::optional<std::string> username;
  std::optional<std::string> error;
  bool operator==(const Link&) const = default;
};

/// One selectable channel of a voice call.
struct CallChannel {
  std::string id;
  std::string name;
  bool operator==(const CallChannel&) const = default;
};

/// The voice call.
struct Call {
  CallStatus status = CallStatus::unknown;
  std::optional<std::string> channel;
  std::optional<std::string> guild;
  std::optional<std::string> guild_id;
  std::vector<CallChannel> channels;
  std::optional<std::string> chosen;
  bool operator==(const Call&) const = default;
};

/// The announcement state: the body of the "announce_state" message.
struct AnnounceState {
  bool available = false;
  // An unlisted mode fails the record, because AnnounceMode is closed; an unlisted `status` only
  // becomes AnnounceStatus::other.
  AnnounceMode mode = AnnounceMode::off;
  AnnounceStatus status = AnnounceStatus::idle;
  bool paused = false;
  std::optional<Chat> chat;
  std::optional<std::string> error;
  bool configured = false;
  bool login = false;
  // No link and a default Link are different states and compare unequal, so test for presence
  // before reading the status. The same holds for `chat` and `call`.
  std::optional<Link> link;
  std::optional<Call> call;
  bool operator==(const AnnounceState&) const = default;
};

// These functions have deduced return types, so each must be defined before it is used. The order
// therefore runs from the inside out: Blocked, then Advice, then HostCount.
constexpr auto json_shape(json::Tag<Blocked>) {
  return json::record<Blocked>("struct Blocked", json::ArrayForm::exact,  //
                               json::field("codec", &Blocked::codec),      //
                               json::field("names", &Blocked::names));
}

constexpr auto json_shape(json::Tag<Advice>) {
  using A = Advice;
  // The four lists take their default when the member is missing, so a message without "blocked"
  // reads as one with nothing blocked.
  return json::record<A>("struct Advice", json::ArrayForm::none,
                         json::field("cannotDecode", &A::cannot_decode).or_default(),
                         json::field("failed", &A::failed).or_default(),
                         json::field("unreachable", &A::unreachable).or_default(),
                         json::field("bestCommon", &A::best_common),  //
                         json::field("blocked", &A::blocked).or_default());
}

constexpr auto json_shape(json::Tag<ServerHealth>) {
  return json::record<ServerHealth>("struct ServerHealth", json::ArrayForm::exact,
                                    json::field("cpu", &ServerHealth::cpu),
                                    json::field("discarded", &ServerHealth::discarded));
}

constexpr auto json_shape(json::Tag<HostCount>) {
  using H = HostCount;
  // Flattening puts Advice's members beside these in one JSON object, so the two records share a
  // set of names: a new member in either must not reuse one of the other's, such as "failed" or
  // "server". Both use ArrayForm::none, unlike the other records here.
  return json::record<H>("struct HostCount", json::ArrayForm::none,  //
                         json::field("watching", &H::watching),       //
                         json::flatten(&H::advice),                   //
                         json::field("ingestMbps", &H::ingest_mbps),  //
                         json::field("server", &H::server).write_if_present(),
                         json::field("upstream", &H::upstream).write_if_present());
}

constexpr auto json_shape(json::Tag<Viewer>) {
  using V = Viewer;
  // For `discord` the two markers belong together: false is left out when writing, and a missing
  // member reads as false again, so the value survives the round trip. Dropping only `or_default`
  // would break that.
  return json::record<V>("struct Viewer", json::ArrayForm::exact,  //
                         json::field("id", &V::id),                 //
                         json::field("name", &V::name),             //
                         json::field("watching", &V::watching),     //
                         json::field("discord", &V::discord).or_default().write_if_true(),
                         json::field("freezes", &V::freezes).write_if_present(),
                         json::field("freezeMs", &V::freeze_ms).write_if_present(),
                         json::field("cause", &V::cause).write_if_present());
}

constexpr auto json_shape(json::Tag<Chat>) {
  // An absent error is left out of the written object; the error fields of Link and AnnounceState
  // carry no such marker.
  return json::record<Chat>("struct Chat", json::ArrayForm::exact,  //
                            json::field("channel", &Chat::channel),  //
                            json::field("in", &Chat::in),            //
                            json::field("error", &Chat::error).write_if_present());
}

constexpr auto json_shape(json::Tag<Link>) {
  return json::record<Link>("struct Link", json::ArrayForm::exact,      //
                            json::field("status", &Link::status),       //
                            json::field("username", &Link::username),   //
                            json::field("error", &Link::error));
}

constexpr auto json_shape(json::Tag<CallChannel>) {
  return json::record<CallChannel>("struct CallChannel", json::ArrayForm::exact,  //
                                   json::field("id", &CallChannel::id),            //
                                   json::field("name", &CallChannel::name));
}

constexpr auto json_shape(json::Tag<Call>) {
  // A missing "channels" reads as an empty list, so the two cannot be told apart afterwards.
  return json::record<Call>("struct Call", json::ArrayForm::exact,  //
                            json::field("status", &Call::status),    //
                            json::field("channel", &Call::channel),  //
                            json::field("guild", &Call::guild),      //
                            json::field("guildId", &Call::guild_id),
                            json::field("channels", &Call::channels).or_default(),
                            json::field("chosen", &Call::chosen));
}

constexpr auto json_shape(json::Tag<AnnounceState>) {
  using A = AnnounceState;
  // No field here has a default or a write condition, unlike those in HostCount and Viewer; adding
  // one changes what is accepted or written.
  return json::record<A>("struct AnnounceState", json::ArrayForm::exact,  //
                         json::field("available", &A::available),         //
                         json::field("mode", &A::mode),                   //
                         json::field("status", &A::status),               //
                         json::field("paused", &A::paused),               //
                         json::field("chat", &A::chat),                   //
                         json::field("error", &A::error),                 //
                         json::field("configured", &A::configured),       //
                         json::field("login", &A::login),                 //
                         json::field("link", &A::link),                   //
                         json::field("call", &A::call));
}

}  // namespace protocol
