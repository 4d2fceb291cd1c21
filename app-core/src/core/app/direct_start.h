// The engine's Direct starter over the real local MediaMTX: `direct::Direct` behind `app::DirectHandle`.
//
// Threads: the starter runs in the engine's task; the handle it gives is used from that task, while its exit watch
// and the WHEP and readers tasks run on their own (they hold what they use, never the handle).
#pragma once

#include "core/app/app.h"
#include "core/runtime/runtime.h"

namespace app {

/// Starts MediaMTX with `direct::Direct::start` (orphan clean-up, one retry); blocking steps and the HTTP requests
/// to MediaMTX run on `pool`. A failure gives `direct::Failure::message`.
DirectStarter direct_starter(runtime::BlockingPool pool);

}  // namespace app
