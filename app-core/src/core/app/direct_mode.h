// The engine's side of Direct mode: the handle it holds on the running local MediaMTX, the starter over the real
// one (`direct::Direct`), the watch on its exit, and what an exit does to the stream. The App's Direct operations
// (`ensure_direct`, `stop_direct`, `poll_readers`, `on_direct_exit`) are defined with these.
//
// Threads: all of it runs in the engine's task; a real handle's exit watch and its WHEP and readers tasks run on
// their own (they hold what they use, never the handle).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/direct/direct.h"
#include "core/direct/files.h"
#include "core/platform/job.h"
#include "core/protocol/messages.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "core/util/process.h"
#include "core/util/result.h"

namespace app {

namespace net = boost::asio;

/// Why a Direct stream cannot start when no MediaMTX is configured.
inline constexpr std::string_view kNoDirect = "This app version can't stream directly.";

/// A running local MediaMTX of Direct mode, as the engine holds it. Owned by the App; dropping it removes the
/// MediaMTX files.
class DirectHandle {
 public:
  virtual ~DirectHandle() = default;
  /// The RTSP port FFmpeg publishes to.
  virtual std::uint16_t rtsp_port() const = 0;
  /// Sends MediaMTX the kill signal and completes once it has exited; errors are ignored.
  virtual net::awaitable<void> kill() = 0;
  /// Starts, without waiting, the task relaying one viewer's WHEP offer; it reports its "whep_answer" on `out`.
  virtual void offer(std::string path, std::string rid, std::string sdp, runtime::Sender<protocol::Outgoing> out) = 0;
  /// Starts, without waiting, the task deleting one WHEP session (already checked by `direct::valid_session`).
  virtual void remove(std::string path, std::string session) = 0;
  /// One readers poll of the stream at `path`: at most one "readers" message on `out`. It holds what it uses, so
  /// it may outlive the handle.
  virtual net::awaitable<void> poll(std::string path, runtime::Sender<protocol::Outgoing> out) = 0;
  /// The task that ends with MediaMTX's settled, masked output once it has exited (the engine's selects join it).
  /// `kill` ends it.
  virtual runtime::Task<std::string>& exit_watch() = 0;
};

/// What a Direct start needs; see `DirectStarter`.
struct DirectStart {
  std::shared_ptr<platform::Job> job;
  std::string mediamtx;          // the MediaMTX executable
  util::Exec exec;               // what runs it: the platform's (`platform::Platform::exec`)
  direct::Folder folder;         // where its configuration and pid files go
  std::string publish_token;
  bool loopback = false;
};

/// Starts the local MediaMTX: the running handle, or the failure text for the user.
using DirectStarter = std::function<net::awaitable<util::Result<std::unique_ptr<DirectHandle>>>(DirectStart)>;

/// Starts MediaMTX with `direct::Direct::start` (orphan clean-up, one retry); blocking steps and the HTTP requests
/// to MediaMTX run on `pool`. A failure gives `direct::Failure::message`.
DirectStarter direct_starter(runtime::BlockingPool pool);

/// With no record held, never completes (until cancelled). Otherwise waits until MediaMTX has exited, then gives
/// its settled, masked output; the record stays held. Cancellable: a cancelled watch changes nothing.
/// REQUIRES: `running` is not changed while the watch waits (it runs in the engine's own task).
net::awaitable<std::string> direct_exit(std::optional<direct::Direct>& running);

/// Records a counted MediaMTX exit at `now` after forgetting those 60 whole seconds old or older; true when two
/// or more were left, so that the third exit within a minute is one too many.
bool too_many_exits(std::vector<runtime::Clock::time_point>& exits, runtime::Clock::time_point now);

/// The last line of MediaMTX's output (a final line feed ends the last line; a carriage return before a line feed
/// is dropped), or "no output" for an empty one.
std::string last_line(std::string_view output);

}  // namespace app
