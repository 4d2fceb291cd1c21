// Names the calling thread, so profilers and per-thread CPU figures can tell the pipeline's threads apart.
#pragma once

namespace util {

/// Sets the calling thread's name (cut to 15 characters); does nothing where the platform has no such call.
void name_this_thread(const char* name);

}  // namespace util
