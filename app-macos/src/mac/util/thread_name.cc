/*
 * Cuts the name to 15 characters, because Linux refuses a longer one, and gives it to the calling
 * thread.
 */
#include "core/util/thread_name.h"

#include <pthread.h>

#include <string>

namespace util {

void name_this_thread(const char* name) {
  const std::string cut = std::string(name).substr(0, 15);
#if defined(__APPLE__)
  pthread_setname_np(cut.c_str());
#elif defined(__linux__)
  pthread_setname_np(pthread_self(), cut.c_str());
#else
  (void)cut;
#endif
}

}  // namespace util
