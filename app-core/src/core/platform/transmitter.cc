/*
 * Owns a transmitter in the coroutine frame until its stop completes.
 */
#include "core/platform/transmitter.h"

namespace platform {

net::awaitable<void> stop(std::unique_ptr<Transmitter> transmitter) {
  if (transmitter) co_await transmitter->stop();
}

}  // namespace platform
