/*
 * Pairs a holder with its stills receiver and then only stores the wanted source.
 */
#include "mac/thumbnail.h"

namespace thumbnail {

Thumbnails::Created Thumbnails::create(std::string /*ffmpeg*/, std::shared_ptr<platform::Job> /*job*/) {
  auto [sender, receiver] = runtime::watch<std::optional<preview::Still>>(std::nullopt);
  return {std::unique_ptr<Thumbnails>(new Thumbnails(std::move(sender))), std::move(receiver)};
}

// Finishes without suspending; each call replaces the previous source, and nullopt clears it.
net::awaitable<void> Thumbnails::want(std::optional<protocol::Source> source) {
  wanted_ = std::move(source);
  co_return;
}

}  // namespace thumbnail
