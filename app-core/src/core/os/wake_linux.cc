// Linux: an eventfd, readable while its count is not zero.
#include "core/os/wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace os {

Wake::Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wake::wake() {
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

void Wake::clear() {
  std::uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof count);
}

}  // namespace os
