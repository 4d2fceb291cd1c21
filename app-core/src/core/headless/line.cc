/*
 * Turns one line of JSON into an engine command in two steps: the JSON reader fills a Line, then
 * the overload of convert for the alternative it holds moves the values into the command.
 */
#include "core/headless/line.h"

namespace headless {
namespace {

control::Command convert(Line::Configure&& l) { return {control::Command::Configure{std::move(l.config)}}; }
control::Command convert(Line::Start&&) { return {control::Command::Start{}}; }
control::Command convert(Line::Stop&&) { return {control::Command::Stop{}}; }
control::Command convert(Line::RefreshInventory&&) { return {control::Command::RefreshInventory{}}; }
control::Command convert(Line::Announce&& l) { return {control::Command::Announce{l.mode, l.remembered}}; }
control::Command convert(Line::DiscordChannel&& l) {
  return {control::Command::DiscordChannel{std::move(l.guild), std::move(l.channel)}};
}

}  // namespace

util::Result<control::Command> parse(std::string_view text) {
  auto line = json::read_text<Line>(text);
  if (!line) return util::err(line.error().text());
  // The overload is chosen at compile time for each alternative, so a new kind of Line needs its
  // own convert or this does not build.
  return std::visit([](auto&& kind) { return convert(std::move(kind)); }, std::move(line->kind));
}

}  // namespace headless
