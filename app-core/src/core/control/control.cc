/*
 * Writes an event as one flat JSON object, taking the tag by the variant's index and the members
 * from the payload's own shape. The tag table must therefore follow the variant's order, with the
 * untagged thumbnail last.
 */
#include "core/control/control.h"

#include <array>
#include <string_view>
#include <type_traits>

namespace control {

namespace {

// The "type" of each event, in variant order; the thumbnail has none.
constexpr std::array<std::string_view, 9> kTags{"inventory", "state",  "count", "viewers",      "announce_state",
                                                "stats",     "online", "ended", "discord_login"};
// Catches a missing tag, but not two swapped ones.
static_assert(kTags.size() + 1 == std::variant_size_v<decltype(Event::event)>);

}  // namespace

util::Result<std::string> Event::serialize(json::Style style) const {
  if (std::holds_alternative<Thumbnail>(event)) {
    return util::err("the enum variant Event::Thumbnail cannot be serialized");
  }
  std::string out;
  json::Writer w(out, style);
  w.begin_object();
  w.key("type");
  w.string(kTags[event.index()]);
  std::visit(
      [&](const auto& payload) {
        // The visitor is instantiated for Thumbnail too, so that case must compile although the
        // early return keeps it from running.
        if constexpr (!std::is_same_v<std::decay_t<decltype(payload)>, Thumbnail>) json::write_fields(w, payload);
      },
      event);
  w.end_object();
  return out;
}

}  // namespace control
