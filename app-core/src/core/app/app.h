// The engine's state for one created session and the operations the session loop applies to it: starting,
// stopping and switching the stream, applying front-end and service commands, and telling the front end, the
// user and the service what changed.
//
// Threads: an App belongs to the engine's one task (`run_session`); nothing locks it. Background work (the
// Discord login, Direct's WHEP tasks) gets copies and reports only through `event_tx` and `outgoing_tx`; the
// transmitter reports through `status_tx`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app/env.h"
#include "core/control/control.h"
#include "core/direct/files.h"
#include "core/platform/job.h"
#include "core/platform/platform.h"
#include "core/platform/thumbnails.h"
#include "core/platform/transmitter.h"
#include "core/platform/ui.h"
#include "core/protocol/inventory.h"
#include "core/protocol/messages.h"
#include "core/protocol/state.h"
#include "core/protocol/stream_config.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/runtime/runtime.h"
#include "core/session/connection.h"
#include "core/session/created.h"
#include "core/transmitter/status.h"
#include "core/util/result.h"

namespace app {

namespace net = boost::asio;
using Clock = runtime::Clock;

/// The engine's texts of its own.
inline constexpr std::string_view kSourceGone = "That window or monitor is gone. Pick another source.";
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
  direct::Folder folder;         // where its configuration and pid files go
  std::string publish_token;
  bool loopback = false;
};

/// Starts the local MediaMTX: the running handle, or the failure text for the user.
using DirectStarter = std::function<net::awaitable<util::Result<std::unique_ptr<DirectHandle>>>(DirectStart)>;

/// The machine and the time as one session sees them. Everything referenced outlives the session.
struct Machine {
  platform::Platform& platform;
  platform::Ui& ui;
  runtime::Clock& clock;
  runtime::BlockingPool blocking;  // for the HTTP client of the Discord login
  DirectStarter start_direct;      // empty: every Direct start fails with kNoDirect
};

/// The platform as a session's background work reaches it: only while the session runs. The shell may destroy
/// the platform once the session is over, so the App takes it back as it ends, waiting for a call in progress;
/// a login whose answer arrives during a quit then calls nothing. Safe from any thread.
class LentPlatform {
 public:
  explicit LentPlatform(platform::Platform& platform) : platform_(&platform) {}
  /// Opens `url` unless the platform was taken back; true when it was asked to.
  bool open_url(const std::string& url);
  void take_back();

 private:
  std::mutex mu_;
  platform::Platform* platform_;
};

/// The engine's state for one session. Fields are public: the session loop reads and writes them directly; the
/// operations below keep the invariants noted on them. Codec fields hold a `protocol::Codec` index, 255 for none
/// (`platform::Ui::kNoCodec`), as the status line takes it.
struct App {
  /// Builds the state with the initial values (nothing running, nothing published or sent, offline).
  App(session::Created created, std::shared_ptr<const Env> environment, std::shared_ptr<platform::Job> job,
      protocol::Inventory inventory, protocol::StreamConfig config, runtime::Sender<control::Event> events,
      platform::Thumbnails::Created thumbnails, Machine machine);
  /// Takes the platform back from background work; the logins still running are aborted.
  ~App();

  // The session and the machine: given, fixed for the session.
  Machine machine;
  std::shared_ptr<LentPlatform> lent_platform;  // `machine.platform`, for background work
  session::Created created;                   // the session id, host key and publish token
  std::shared_ptr<const Env> environment;
  std::shared_ptr<platform::Job> job_handle;  // handed to every transmitter and to Direct mode

  // The stream.
  protocol::Inventory current_inventory;  // what the machine offers now; replaced by RefreshInventory
  protocol::StreamConfig current_config;  // the configuration in force, always reconciled with the inventory
  /// At most one; stopped before another starts. Kept after it ended by itself until the next start or stop.
  std::unique_ptr<platform::Transmitter> running_transmitter;
  std::unique_ptr<DirectHandle> running_direct;  // Direct mode's local MediaMTX, while it runs
  std::vector<Clock::time_point> direct_exits;   // its recent counted exits; cleared by stop_stream
  protocol::StreamState stream_state = protocol::StreamState::stopped;
  /// Set only by Status::Started; kept through Restarting and Warnings; none after every start, stop and failure.
  std::uint8_t stream_codec = platform::Ui::kNoCodec;
  /// The target chosen at each start; none only before the first start and after stop_stream.
  std::uint8_t stream_tier = platform::Ui::kNoCodec;
  std::optional<std::string> failure;         // the state report's message: a failure text or kSourceGone
  std::vector<std::string> current_warnings;  // the transmitter's, replaced whole by Status::Warnings
  std::optional<std::vector<protocol::Codec>> audience_codecs;  // from the last "audience"; absent: unknown
  /// A pending switch to a better codec; cleared at each start, stop and connect.
  std::optional<Clock::time_point> upgrade_deadline;

  // The service, as the session loop last saw it.
  Clock::time_point last_contact;  // the last sign of life on the control channel
  bool hosts_open = false;         // the service reported an open host page; cleared at each loss
  bool is_online = false;          // the control channel is connected
  std::optional<protocol::Inventory> sent_inventory;  // last sent; cleared at each connect so it goes again

  // The user and the front end: what they were last told, and the thumbnails they get.
  std::string status_line;  // the status-line text last shown; redrawn only when the text changes
  std::optional<protocol::Inventory> published_inventory;
  std::optional<protocol::State> published_state;
  std::optional<bool> published_online;
  bool want_thumbnails = false;  // the front end asked for thumbnails (WantThumbnails)
  std::unique_ptr<platform::Thumbnails> thumbnail_holder;
  platform::Thumbnails::Stills still_rx;  // its seen version is the still last seen

  // Channels: the transmitter reports on status_tx (cloned into each one), background tasks on outgoing_tx (its
  // queue is dropped at each connect), and the front end listens on event_tx.
  transmitter::StatusSender status_tx;
  transmitter::StatusReceiver status_rx;
  runtime::Sender<protocol::Outgoing> outgoing_tx;
  runtime::Receiver<protocol::Outgoing> outgoing_rx;
  runtime::Sender<control::Event> event_tx;
  runtime::Task<void> readers_task;  // Direct's last readers poll; only asked whether it has finished
  std::vector<runtime::Task<void>> logins;  // the Discord logins; those that ended are let go at the next one

  /// The codec the stream should use now, for the configured choice, the machine and the audience.
  protocol::Codec target() const;
  /// Shows "Viewers changed: switching to {}" and restarts the stream (which recomputes the target).
  net::awaitable<void> switch_to(protocol::Codec codec);
  /// (Re)starts the stream with the current configuration; ends in state 2, or 3 when Direct cannot start.
  net::awaitable<void> start_stream();
  /// The local MediaMTX's RTSP port, starting it when needed, or the failure text.
  net::awaitable<util::Result<std::uint16_t>> ensure_direct();
  net::awaitable<void> stop_direct();
  /// Stops the running transmitter and drops every status it left queued.
  net::awaitable<void> stop_transmitter();
  net::awaitable<void> stop_stream();
  /// `stop_stream` when the program is about to end: the transmitter is asked to stop first, as always, but
  /// MediaMTX is stopped without waiting behind the transmitter's teardown, which may wait long for the capture
  /// framework while the program has only seconds left.
  net::awaitable<void> quit_stream();
  void on_status(transmitter::Status status);
  protocol::Outgoing outgoing_for(transmitter::Status status);
  /// Redraws the status line when its text changed; true when it did.
  bool report();
  /// Sends the front end the inventory, state and online flag that changed since the last publish.
  void publish();
  protocol::State snapshot() const;
  /// Sends the inventory when it changed since last sent, then the state (always).
  net::awaitable<util::Result<util::Unit>> send_changes(session::Connection& connection);
  net::awaitable<void> follow_thumbnails();
  /// Takes the current still: the "thumbnail" message the service should get, if any; the front end always
  /// gets the still.
  std::optional<protocol::Outgoing> forward_still();
  net::awaitable<std::optional<protocol::Outgoing>> command(control::Command command);
  net::awaitable<void> configure(protocol::StreamConfig config);
  /// Starts the login in the background; it reports only the "discord_login" event.
  net::awaitable<void> discord_login();
  /// Starts a readers poll of the local MediaMTX unless the last one still runs (a tick is skipped, not queued);
  /// it reports on `outgoing_tx`. Returns at once.
  net::awaitable<void> poll_readers();
  /// After MediaMTX exited with `output`: drops the record, warns, and while streaming restarts the stream, or
  /// stops it in the error state when MediaMTX exits too often.
  net::awaitable<void> on_direct_exit(std::string output);

  /// Sends an event to the front end; dropped when nobody listens.
  template <class E>
  void emit(E event) const {
    event_tx.send(control::Event{{std::move(event)}});
  }

  /// A transmitter is held and the state is streaming or restarting.
  bool streaming() const;
  /// With "auto" and the table bitrate at a resolution and rate of the table: the table's bitrate for `tier`.
  void apply_table_bitrate(protocol::Codec tier);
  /// The configured source when thumbnails of it make sense: it exists and no source-gone notice is shown.
  std::optional<protocol::Source> existing_source() const;
};

/// Records a counted MediaMTX exit at `now` after forgetting those 60 whole seconds old or older; true when two
/// or more were left, so that the third exit within a minute is one too many.
bool too_many_exits(std::vector<Clock::time_point>& exits, Clock::time_point now);

/// The last line of MediaMTX's output (a final line feed ends the last line; a carriage return before a line feed
/// is dropped), or "no output" for an empty one.
std::string last_line(std::string_view output);

/// The Discord login: asks the service for the login page and opens it when it is the service's own
/// "/discord/start" page; reports the outcome as the "discord_login" event (ok: the page was opened).
net::awaitable<void> login_link(std::string base_url, std::string session_id, std::string publish_token,
                                runtime::Sender<control::Event> events, std::shared_ptr<LentPlatform> platform,
                                runtime::BlockingPool blocking);

/// Whether a login page address given by the service may be opened: same origin as `base_url` and path exactly
/// "/discord/start". Gives the address in its normalised form.
std::optional<std::string> usable_login_url(std::string_view base_url, std::string_view url);

}  // namespace app
