// Naming the calling thread for debuggers and system tools, in the form each platform takes.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace util {

/// Names the calling thread; a name longer than the platform allows (15 bytes on Linux) is cut. Failures are
/// ignored: a name is only a help.
inline void name_this_thread(std::string_view name) {
#if defined(__APPLE__)
  const std::string text(name.substr(0, 63));
  (void)pthread_setname_np(text.c_str());
#else
  const std::string text(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), text.c_str());
#endif
}

}  // namespace util
