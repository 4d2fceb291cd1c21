// The engine's state for one created session and the operations the session loop applies to it: starting,
// stopping and switching the stream, applying front-end and service commands, and telling the front end, the
// user and the service what changed. Direct mode's operations are defined with the rest of Direct's engine side
// (direct_mode.h), the Discord login with the login (login.h).
//
// Threads: an App belongs to the engine's one task (`run_session`); nothing locks it. Background work (the
// Discord login, Direct's WHEP tasks) gets copies and reports only through `event_tx` and `outgoing_tx`; the
// transmitter reports through `status_tx`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app/direct_mode.h"
#include "core/app/env.h"
#include "core/app/login.h"
#include "core/control/control.h"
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

/// The engine's text of its own for a configured source that is gone.
inline constexpr std::string_view kSourceGone = "That window or monitor is gone. Pick another source.";

/// The machine and the time as one session sees them. Everything referenced outlives the session.
struct Machine {
  platform::Platform& platform;
  platform::Ui& ui;
  runtime::Clock& clock;
  runtime::BlockingPool blocking;  // for the HTTP client of the Discord login
  DirectStarter start_direct;      // empty: every Direct start fails with kNoDirect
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

}  // namespace app
