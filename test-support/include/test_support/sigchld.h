// A test's scope in which SIGCHLD is ignored, as a program started with it ignored finds it (the disposition
// carries across exec): the system then reaps every child itself as it ends, so no wait can tell how one ended.
#pragma once

#include <signal.h>

namespace test_support {

/// Ignores SIGCHLD while it lives and restores the disposition it found, so that the other tests of the same
/// binary run as before.
class SigchldIgnored {
 public:
  SigchldIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &before_);
  }
  ~SigchldIgnored() { ::sigaction(SIGCHLD, &before_, nullptr); }
  SigchldIgnored(const SigchldIgnored&) = delete;
  SigchldIgnored& operator=(const SigchldIgnored&) = delete;

 private:
  struct sigaction before_ {};
};

}  // namespace test_support
