// The running local MediaMTX of Direct mode: starting it (with one retry), its output, its exit, why a start
// failed, and what dropping it does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/direct/endpoint.h"
#include "core/direct/files.h"
#include "core/direct/ports.h"
#include "core/platform/job.h"
#include "core/runtime/clock.h"
#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "core/transmitter/policy/stderr_tail.h"
#include "core/util/child.h"
#include "core/util/result.h"

namespace direct {

namespace net = boost::asio;
using namespace std::chrono_literals;

/// "MediaMTX failed: {}" with the text, the whole cut to its first 1500 characters.
std::string failed(std::string_view text);

/// Why one start attempt failed.
struct Failure {
  enum class Kind {
    Exited,    // the process had exited when the readiness poll gave up; `text` is its masked output
    NoAnswer,  // no success status within 5 seconds while it ran; `text` is its masked output
    Other,     // an earlier step failed; `text` is the complete message
  };
  Kind kind;
  std::string text;

  /// The text for the user.
  std::string message() const;
};

/// How long a start waits. The readiness limit and the pauses run on `clock` (none: the steady clock), so that a
/// test of the limit can move time by hand; the requests and the settling run in real time.
struct Timing {
  std::chrono::milliseconds ready_within = 5s;  // the readiness poll gives up after this
  std::chrono::milliseconds probe = 500ms;      // each readiness request
  std::chrono::milliseconds pause = 100ms;      // between readiness requests
  std::chrono::milliseconds settle = 500ms;     // the output readers' last chance after an exit
  runtime::Clock* clock = nullptr;              // outlives the start
};

/// The inputs of a start. Passive value.
struct Launch {
  std::string executable;  // the MediaMTX program
  util::Exec exec;         // runs it in the child: the platform's (`platform::Platform::exec`)
  Folder folder;           // where its configuration and pid files go
  std::string token;       // the publish token: the password of MediaMTX user "app"
  bool loopback = false;   // WebRTC media on 127.0.0.1 only, no ICE server
  Timing timing{};
};

/// Finds the four ports of one attempt (always `free_ports` outside tests).
using PortFinder = std::function<util::Result<Ports>()>;

/// Reads one output stream of MediaMTX line by line into the shared tail (invalid UTF-8 replaced, trailing
/// white space removed, empty lines kept) until end of file or a read error. Without a stream it ends at once.
net::awaitable<void> drain(std::optional<net::posix::stream_descriptor> stream,
                           std::shared_ptr<transmitter::policy::StderrTail> tail);

/// One running MediaMTX, owned by the engine (at most one). Move-only; used from the engine's task.
/// Dropping it sends SIGKILL (through its exit watch, so a reaped process is never signalled), reaps it, detaches the
/// output readers (they end at the end of their streams) and removes the configuration file, then the pid file.
class Direct {
 public:
  /// Cleans up orphans of dead instances in the folder (`job` tells who is alive and stops only our MediaMTX),
  /// creates the folder and makes a start attempt; a second one right away only when the first one's process
  /// had exited. Runs on the caller's executor; blocking steps run on `pool`, which also serves the endpoint.
  static net::awaitable<util::Result<Direct, Failure>> start(runtime::BlockingPool pool,
                                                            std::shared_ptr<const platform::Job> job, Launch launch);

  /// The attempts of `start` without the clean-up and the folder: one, and a second after `Failure::Exited`.
  static net::awaitable<util::Result<Direct, Failure>> start_with(runtime::BlockingPool pool, PortFinder ports,
                                                                 Launch launch);

  /// One attempt: ports, secret, configuration file (0600), spawn, pid file, output readers, then the
  /// readiness poll on GET /v3/paths/list. After a failure nothing of the attempt remains.
  static net::awaitable<util::Result<Direct, Failure>> start_once(runtime::BlockingPool pool, PortFinder ports,
                                                                 Launch launch);

  Direct(Direct&&) noexcept = default;
  Direct& operator=(Direct&&) = delete;
  ~Direct();

  /// The last 20 output lines with the publish token and the secret replaced by "***".
  std::string output() const;

  /// `output` once both readers have finished, or after `limit` (the readers are then stopped).
  net::awaitable<std::string> settled_output(std::chrono::milliseconds limit = 500ms);

  /// Waits until MediaMTX has exited; an error while waiting counts as exited. Cancellable (then it throws
  /// operation_aborted and nothing changes).
  net::awaitable<void> exited();

  /// Whether MediaMTX has exited, without waiting; a failed wait counts as exited, as in `exited`.
  bool has_exited();

  /// Sends MediaMTX SIGKILL; nothing once it has exited. Not while another task waits in `exited`.
  std::error_code kill() { return child_->kill(); }

  Endpoint endpoint() const { return endpoint_; }
  const Ports& ports() const { return ports_; }
  const Files& files() const { return files_; }
  pid_t pid() const { return child_->pid(); }

 private:
  Direct(std::unique_ptr<util::Child> child, Endpoint endpoint, std::shared_ptr<transmitter::policy::StderrTail> tail,
         std::vector<runtime::Task<void>> readers, std::vector<std::string> secrets, Files files, Ports ports);

  // Declared in the reverse of the release order: the child goes first, the files last.
  Files files_;
  std::vector<std::string> secrets_;  // the publish token, then the local secret
  std::vector<runtime::Task<void>> readers_;
  std::shared_ptr<transmitter::policy::StderrTail> tail_;
  Endpoint endpoint_;
  std::unique_ptr<util::Child> child_;
  Ports ports_;
};

}  // namespace direct
