/*
 * Connects both message directions to the type-driven JSON code; the one-argument read goes
 * through the two-argument one with a temporary document.
 */
#include "core/protocol/messages.h"

namespace protocol {

util::Result<Incoming, json::Error> Incoming::deserialize(std::string_view text, json::Document& scratch) {
  return json::read_message<Incoming>(text, scratch);
}

util::Result<Incoming, json::Error> Incoming::deserialize(std::string_view text) {
  json::Document scratch;
  return deserialize(text, scratch);
}

std::string Outgoing::serialize(json::Style style) const { return json::to_string(*this, style); }

}  // namespace protocol
