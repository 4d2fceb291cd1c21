/*
 * Sets the SIGPIPE action to ignore, with an empty signal mask.
 */
#include "mac/util/sigpipe.h"

#include <signal.h>

namespace util {

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace util
