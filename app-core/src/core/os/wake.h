// Waking a thread that waits in poll: a descriptor that turns readable on `wake` and stays so until `clear`. Each
// system implements it in wake_<system>.cc (Linux: an event counter descriptor; macOS would use a kqueue user
// event, EVFILT_USER).
#pragma once

#include "core/util/unique_fd.h"

namespace os {

/// One wake-up descriptor. `wake` from any thread; `fd` and `clear` on the waiting thread. Not movable.
class Wake {
 public:
  /// A Wake whose descriptor could not be made has none (-1, which poll passes over).
  Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  /// Readable from `wake` until `clear`; owned by the Wake.
  int fd() const { return fd_.get(); }
  void wake();
  void clear();

 private:
  util::UniqueFd fd_;
};

}  // namespace os
