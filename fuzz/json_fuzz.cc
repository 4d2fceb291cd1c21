// Feeds arbitrary text to the parser and the binder and checks the invariants that must hold for every input:
// nothing crashes, whatever is read writes back (compactly and indented) to text that reads back equal, and a
// configuration that one-pass reading accepts reads the same from the parsed tree.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/json/bind.h"
#include "core/json/value.h"
#include "core/config/app_config.h"
#include "core/protocol/messages.h"

namespace {

using fuzz::check;

void incoming(std::string_view text) {
  auto message = protocol::Incoming::deserialize(text);
  if (!message) return;
  for (auto style : {json::Style::compact, json::Style::pretty}) {
    auto again = protocol::Incoming::deserialize(json::to_string(*message, style));
    check(again.ok() && *again == *message, "Incoming written and read back");
  }
}

void stream_config(const json::Document& doc) {
  using protocol::StreamConfig;
  auto tree = json::read<StreamConfig>(doc.root(), json::Mode::tree);
  auto text = json::read<StreamConfig>(doc.root(), json::Mode::text);
  check(!text || (tree && *tree == *text), "one-pass reading accepts only what tree reading accepts");
  check(tree || !tree.error().position, "tree errors carry no position");
  check(text || text.error().position.has_value(), "one-pass errors carry a position");
  if (!tree) return;
  for (auto style : {json::Style::compact, json::Style::pretty}) {
    std::string written = json::to_string(*tree, style);
    auto back = json::read_text<StreamConfig>(written);
    check(back.ok() && *back == *tree, "StreamConfig written and read back");
  }
}

// The settings file is read in one pass and written indented; what reads must survive a save and a load.
void app_config(std::string_view text) {
  auto config = json::read_text<config::AppConfig>(text);
  if (!config) return;
  auto back = json::read_text<config::AppConfig>(json::to_string(*config, json::Style::pretty));
  check(back.ok() && *back == *config, "AppConfig written and read back");
}

void free_value(const json::Document& doc) {
  auto value = json::Value::from(doc.root());
  std::string written;
  json::Writer w(written);
  value.write(w);
  auto again = json::parse(written);
  check(again.ok() && json::Value::from(again->root()) == value, "free value written and read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  incoming(text);
  app_config(text);
  auto doc = json::parse(text);
  if (!doc) {
    check(doc.error().position.has_value(), "parse errors carry a position");
    return 0;
  }
  stream_config(*doc);
  free_value(*doc);
  return 0;
}
