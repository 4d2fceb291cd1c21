/*
 * Runs one session as a loop that gets a connection, serves it and tries again after a loss, until
 * a quit, a close code or the service ends it. `run_session` builds the App and gives it to a
 * `Loop`, whose two selects take one input at a time: `offline_until` without a connection,
 * `serve` with one. Online handlers answer with a `Turn`: go on, reconnect, or end with a code.
 * The stream and its deadlines live in the App, so a stream can outlast a lost connection. Every
 * path that ends the session closes the commands before it stops the stream.
 */
#include "core/app/session.h"

#include <fmt/format.h>

#include "core/bitrate/bitrate.h"
#include "core/config/settings.h"
#include "core/direct/answers.h"
#include "core/runtime/interval.h"
#include "core/runtime/select.h"
#include "core/runtime/task.h"
#include "core/session/backoff.h"
#include "core/util/dispatch.h"

namespace app {

namespace {

using namespace std::chrono_literals;
using protocol::Incoming;
using protocol::Outgoing;

constexpr auto kKeepAlive = 20s;
// Checked only at keep-alive ticks, so the connection goes at the first tick past the limit: with
// nothing heard since 0 s, the checks at 20 s and 40 s pass and the one at 60 s gives up.
constexpr auto kIdleLimit = 45s;
constexpr auto kNoContact = 120s;
// A connection that lasted less than this counts as a failure and is followed by a back-off; one
// that reached it resets the back-off count.
constexpr auto kShortLived = 10s;
constexpr auto kUpgradeWait = 60s;
constexpr auto kQuitLimit = 2s;
constexpr auto kReadersPoll = 2s;
constexpr std::string_view kNoContactText = "No contact with the server for 2 minutes: stopping the Direct stream.";
constexpr std::string_view kOfflineChange = "Not connected to the server: that Discord change wasn't sent.";

/// How one served input left the session: going on, the connection lost, or ended with a code.
struct Turn {
  // The three makers below never set both members, so callers may test them in either order; both
  // unset means go on.
  bool lost = false;
  std::optional<SessionEnd> end;
  static Turn go_on() { return {}; }
  static Turn lose() { return {true, std::nullopt}; }
  static Turn finish(SessionEnd code) { return {false, code}; }
};

// Messages and commands are bound to locals before they are awaited on: g++ 12 destroys temporaries in a
// co_await expression twice.
const Outgoing kEnd{Outgoing::End{}};

// The coroutine shares ownership of the connection because `quit_online` has already given up its
// own hold on it.
net::awaitable<void> send_end(std::shared_ptr<session::Connection> connection) {
  auto sent = co_await connection->send(kEnd);
  (void)sent;
}

net::awaitable<void> connect_and_end(std::string base_url, std::string id, std::string secret, Clock& clock) {
  auto connection = co_await session::connect(std::move(base_url), std::move(id), std::move(secret), clock);
  if (!connection.ok()) co_return;
  auto sent = co_await connection.value().send(kEnd);
  (void)sent;
}

// These two codes end the session with `SessionEnd::renew` instead of a retry. An empty code
// equals neither, so a loss without a close code is retried.
bool renews(std::optional<std::uint16_t> code) { return code == 4401 || code == 4404; }

// Whether the service is told the state after a command that gave no reply: not after the two that change
// nothing it sees.
bool tells_state(const control::Command& command) {
  using C = control::Command;
  // `std::visit` needs every alternative handled, so a new command kind must be given its answer
  // here before the code compiles.
  return std::visit(util::overloaded{
                        [](const C::Configure&) { return true; },
                        [](const C::Start&) { return true; },
                        [](const C::Stop&) { return true; },
                        [](const C::RefreshInventory&) { return true; },
                        [](const C::Announce&) { return true; },
                        [](const C::DiscordChannel&) { return true; },
                        [](const C::DiscordUnlink&) { return true; },
                        [](const C::DiscordLogin&) { return false; },
                        [](const C::WantThumbnails&) { return false; },
                    },
                    command.command);
}

// The inputs of the two selects, in the order of their arms, each arm named beside it (`runtime::as`); a new input
// goes into its enum and its select at the same place.
struct Offline {
  enum Input : std::size_t { given, status, still, command, direct_exit, no_contact, quit, last = quit };
};
struct Online {
  enum Input : std::size_t {
    keep_alive, event, command, status, outgoing, still, readers, direct_exit, upgrade_deadline, quit, last = quit
  };
};

/// The session loop's own state beside the App, and its steps.
class Loop {
 public:
  // Everything is borrowed, and `clock_` and `ui_` reach into the App's own machine, so the App
  // must outlive the loop; `run_session` declares it first.
  Loop(App& app, runtime::Receiver<util::Unit>& quit, runtime::Receiver<control::Command>& commands)
      : app_(app), quit_(quit), commands_(commands), clock_(app.machine.clock), ui_(app.machine.ui) {}

  net::awaitable<SessionEnd> run() {
    for (;;) {
      co_await control_dropped();
      // Taking the time out makes each connection count once. A connection lost after 4 s backs
      // off here; one lost after 30 s resets the count and reconnects at once. After a failed
      // attempt the time is empty, so the delay already waited out in `connect_offline` is not
      // repeated.
      auto lived = std::exchange(connected_at_, std::nullopt);
      if (lived && clock_.now() - *lived < kShortLived) {
        if (!co_await back_off()) co_return SessionEnd::leave;
      } else if (lived) {
        backoff_ = 0;
      }
      auto attempt = co_await connect_offline();
      if (attempt.end) co_return *attempt.end;
      if (attempt.lost) continue;  // backed off already; try again from the loop head
      auto online = co_await on_connect();
      if (online.end) co_return *online.end;
    }
  }

 private:
  // The loop head's bookkeeping after set-up and after every loss.
  net::awaitable<void> control_dropped() {
    // The flags are cleared before `follow_thumbnails` and `publish`, so both run on the offline
    // state.
    app_.hosts_open = false;
    app_.is_online = false;
    co_await app_.follow_thumbnails();
    // Only a Direct stream is stopped for lack of contact. The time runs from `last_contact`,
    // which can lie well before the moment the connection was found lost.
    if (app_.running_direct && clock_.now() - app_.last_contact >= kNoContact) {
      ui_.warn(kNoContactText);
      co_await app_.stop_stream();
    }
    app_.publish();
  }

  // Warns and waits out the next back-off delay; false when quit was handled meanwhile.
  net::awaitable<bool> back_off() {
    // The count goes up after its value is used, so the first failure waits `backoff(0)` and each
    // further one moves a step on, until a connection lasts long enough for `run` to reset it.
    auto delay = session::backoff(backoff_++);
    ui_.warn(fmt::format("Lost the server; trying again in {} s", delay.count()));
    // Remembered so that `greet` says "Back online" only when this warning came before it.
    offline_notice_ = true;
    co_return co_await wait_offline(delay);
  }

  net::awaitable<bool> wait_offline(Clock::duration delay) {
    // The pause goes through `offline_until`, so commands, stream status and a quit are still
    // served while it lasts.
    auto slept = co_await offline_until(runtime::until(clock_, clock_.now() + delay));
    co_return slept.has_value();
  }

  // One connection attempt; on success the connection is kept. `lost` means it failed and was backed off.
  net::awaitable<Turn> connect_offline() {
    auto ex = co_await net::this_coro::executor;
    const Env& env = *app_.environment;
    // The attempt is a task of its own, so it keeps going while `offline_until` handles other
    // inputs and enters its select again.
    auto task = runtime::spawn(ex, session::connect(env.server, app_.created.id, app_.created.publish_token, clock_));
    auto outcome = co_await offline_until(runtime::joined(task));
    if (!outcome) co_return Turn::finish(SessionEnd::leave);
    if (outcome->ok()) {
      connection_.emplace(std::move(outcome->value()));
      co_return Turn::go_on();
    }
    // Only a close with a renewing code ends the session here; any other failure, a close with
    // another code included, is backed off and tried again.
    auto* closed = std::get_if<session::ConnectError::Closed>(&outcome->error().kind);
    if (closed && renews(closed->code)) {
      commands_.close();
      co_await app_.stop_stream();
      co_return Turn::finish(SessionEnd::renew);
    }
    if (!co_await back_off()) co_return Turn::finish(SessionEnd::leave);
    co_return Turn::lose();
  }

  // Serves the offline inputs until `given` fires (its value) or quit was handled (none).
  template <class Arm>
  net::awaitable<std::optional<typename Arm::value_type>> offline_until(Arm given) {
    // The same `given` goes into every pass, so handling a command does not restart the wait: a
    // delay is a fixed moment in time, and a connection attempt is a task that runs by itself.
    for (;;) {
      std::optional<Clock::time_point> no_contact;
      // Worked out again on every pass, since a command may start or stop the Direct stream while
      // offline. Without one the time stays empty and sets no limit.
      if (app_.running_direct) no_contact = app_.last_contact + kNoContact;
      auto fired = co_await runtime::select(runtime::as<Offline::given>(given),
                                            runtime::as<Offline::status>(runtime::recv(app_.status_rx)),
                                            runtime::as<Offline::still>(runtime::changed(app_.still_rx)),
                                            runtime::as<Offline::command>(runtime::recv(commands_)),
                                            runtime::as<Offline::direct_exit>(runtime::joined(exit_watch())),
                                            runtime::as<Offline::no_contact>(runtime::until(clock_, no_contact)),
                                            runtime::as<Offline::quit>(runtime::recv_or_end(quit_)));
      switch (util::alternative<Offline::Input>(fired)) {
        case Offline::given:
          co_return std::move(std::get<Offline::given>(fired));
        // Nothing is sent here: the App takes the status in, and `greet` sends the changes on the
        // next connection.
        case Offline::status:
          app_.on_status(std::move(std::get<Offline::status>(fired)));
          break;
        case Offline::still:
          (void)app_.forward_still();  // nobody to send it to
          break;
        case Offline::command:
          co_await offline(std::move(std::get<Offline::command>(fired)));
          break;
        case Offline::direct_exit:
          co_await app_.on_direct_exit(std::move(std::get<Offline::direct_exit>(fired)));
          break;
        case Offline::no_contact:
          ui_.warn(kNoContactText);
          co_await app_.stop_stream();
          break;
        case Offline::quit:
          // Compiled in only for an arm that has a `task`, so one function serves both the
          // connection attempt and the timed wait. The abort comes before `quit_offline` opens a
          // connection of its own.
          if constexpr (requires { given.task; }) given.task->abort();  // the attempt is abandoned
          co_await quit_offline();
          co_return std::nullopt;
      }
      co_await app_.follow_thumbnails();
      app_.publish();
    }
  }

  net::awaitable<void> offline(control::Command command) {
    // The command is applied even while offline. A reply is the message that would have gone to
    // the service, so getting one means that part of the command is lost and the user is told.
    auto reply = co_await app_.command(std::move(command));
    if (reply) ui_.warn(kOfflineChange);
  }

  // Tells the service over a fresh connection, within the quit limit, then ends the stream.
  net::awaitable<void> quit_offline() {
    const Env& env = *app_.environment;
    // The one limit of 2 s covers both connecting and sending.
    auto ended = co_await runtime::within(
        runtime::Deadline::after(clock_, kQuitLimit),
        connect_and_end(env.server, app_.created.id, app_.created.publish_token, clock_));
    (void)ended;  // the outcome does not matter
    commands_.close();
    co_await app_.quit_stream();
  }

  net::awaitable<void> quit_online() {
    // The connection moves into a shared pointer that goes to `send_end`. The optional must then
    // be reset by hand, as it still counts as filled after its content was moved out.
    auto last = std::make_shared<session::Connection>(std::move(*connection_));
    connection_.reset();
    auto sent = co_await runtime::within(runtime::Deadline::after(clock_, kQuitLimit), send_end(std::move(last)));
    (void)sent;  // given up after the limit, whatever the outcome
    commands_.close();
    co_await app_.quit_stream();
  }

  // The on-connect steps, then the main select until the connection is lost (none) or the session ends.
  net::awaitable<Turn> on_connect() {
    connected_at_ = clock_.now();
    // A successful connection counts as contact, so the 120 s for a Direct stream start afresh.
    app_.last_contact = clock_.now();
    // Messages still queued from before this connection are thrown away and the current still is
    // marked as seen, so the service starts from what `greet` sends and not from leftovers.
    while (app_.outgoing_rx.try_recv()) {
    }
    app_.still_rx.mark_seen();
    // A wait for a better codec does not carry over; it takes a new audience message to begin one.
    app_.upgrade_deadline.reset();
    // Cleared before `greet` calls `send_changes`, as what the last connection was sent says
    // nothing about this one.
    app_.sent_inventory.reset();
    app_.is_online = true;
    app_.publish();
    auto turn = co_await greet();
    if (!turn.lost) {
      runtime::Interval keep_alive(clock_, kKeepAlive, runtime::MissedTicks::Burst);
      (void)keep_alive.try_tick();  // the immediate first tick
      // Its immediate first tick is left in place, unlike the keep-alive's, so polling can begin
      // as soon as `serve` finds a Direct stream.
      runtime::Interval readers(clock_, kReadersPoll, runtime::MissedTicks::Delay);
      turn = co_await serve(keep_alive, readers);
    }
    // After a quit this is already empty and the reset does nothing.
    connection_.reset();  // dropped without a close frame
    co_return turn;
  }

  net::awaitable<Turn> greet() {
    // The state goes first, then the remembered announce mode. If either fails, the connection is
    // lost with `offline_notice_` untouched, so "Back online" waits for a connection that took
    // both.
    auto sent = co_await app_.send_changes(*connection_);
    if (!sent.ok()) co_return Turn::lose();
    // A file another user could have written is not read: the service is told no remembered mode.
    auto saved = config::load_trusted(app_.environment->config_path, app_.environment->trust);
    if (saved.ok() && saved->announce) {
      const Outgoing announce{Outgoing::Announce{*saved->announce, true}};
      if (!co_await send(announce)) co_return Turn::lose();
    }
    app_.report();
    if (offline_notice_) {
      ui_.ok("Back online");
      offline_notice_ = false;
    }
    co_return Turn::go_on();
  }

  net::awaitable<bool> send(const Outgoing& message) {
    auto sent = co_await connection_->send(message);
    co_return sent.ok();
  }

  net::awaitable<Turn> send_or_lose(const Outgoing& message) {
    co_return co_await send(message) ? Turn::go_on() : Turn::lose();
  }

  net::awaitable<Turn> send_changes() {
    auto sent = co_await app_.send_changes(*connection_);
    co_return sent.ok() ? Turn::go_on() : Turn::lose();
  }

  // The main select, while connected.
  net::awaitable<Turn> serve(runtime::Interval& keep_alive, runtime::Interval& readers) {
    for (;;) {
      // Decided anew on each pass, since the input just handled may have started or stopped the
      // stream or changed its transport.
      bool polling = app_.running_direct && app_.current_config.transport == protocol::Transport::direct;
      auto fired = co_await runtime::select(
          runtime::as<Online::keep_alive>(runtime::tick(keep_alive)),
          runtime::as<Online::event>(runtime::recv_or_end(connection_->events())),
          runtime::as<Online::command>(runtime::recv(commands_)),
          runtime::as<Online::status>(runtime::recv(app_.status_rx)),
          runtime::as<Online::outgoing>(runtime::recv(app_.outgoing_rx)),
          runtime::as<Online::still>(runtime::changed(app_.still_rx)),
          runtime::as<Online::readers>(runtime::only_if(polling, runtime::tick(readers))),
          runtime::as<Online::direct_exit>(runtime::joined(exit_watch())),
          runtime::as<Online::upgrade_deadline>(runtime::until(clock_, app_.upgrade_deadline)),
          runtime::as<Online::quit>(runtime::recv_or_end(quit_)));
      // An arm that sets nothing, such as `readers` or a still with no message, leaves this
      // default, which means go on.
      Turn turn;
      switch (util::alternative<Online::Input>(fired)) {
        case Online::keep_alive:
          turn = co_await keep_alive_check();
          break;
        case Online::event:
          turn = co_await on_event(std::move(std::get<Online::event>(fired)));
          break;
        case Online::command:
          turn = co_await on_command(std::move(std::get<Online::command>(fired)));
          break;
        case Online::status: {
          const Outgoing message = app_.outgoing_for(std::move(std::get<Online::status>(fired)));
          turn = co_await send_or_lose(message);
          break;
        }
        case Online::outgoing:
          turn = co_await send_or_lose(std::get<Online::outgoing>(fired));
          break;
        case Online::still:
          if (auto message = app_.forward_still()) turn = co_await send_or_lose(*message);
          break;
        case Online::readers:
          co_await app_.poll_readers();
          break;
        case Online::direct_exit: {
          co_await app_.on_direct_exit(std::move(std::get<Online::direct_exit>(fired)));
          // MediaMTX ended without a request from the service, so the service is sent a snapshot
          // at once.
          const Outgoing state{app_.snapshot()};
          turn = co_await send_or_lose(state);
          break;
        }
        case Online::upgrade_deadline: {
          co_await upgrade();
          const Outgoing state{app_.snapshot()};
          turn = co_await send_or_lose(state);
          break;
        }
        case Online::quit:
          co_await quit_online();
          co_return Turn::finish(SessionEnd::leave);
      }
      // A loss or an end leaves before the publish below; after a loss, `control_dropped`
      // publishes the offline state instead.
      if (turn.lost || turn.end) co_return turn;
      co_await app_.follow_thumbnails();
      app_.publish();
    }
  }

  net::awaitable<Turn> keep_alive_check() {
    auto idle = connection_->idle_for();
    // Contact is dated back to when the server was last heard. At 50 s idle it becomes 50 s ago
    // and the connection is given up, which leaves a Direct stream 70 s of its 120 s to get back
    // online.
    app_.last_contact = clock_.now() - idle;
    if (idle > kIdleLimit) co_return Turn::lose();
    auto sent = co_await connection_->ping();
    co_return sent.ok() ? Turn::go_on() : Turn::lose();
  }

  net::awaitable<Turn> on_event(std::optional<session::Event> event) {
    std::optional<std::uint16_t> code;  // the close frame's code; none when the channel ended without one
    if (event) {
      switch (util::alternative<session::Event::Kind>(event->kind)) {
        case session::Event::message:
          app_.last_contact = clock_.now();
          co_return co_await handle(std::move(std::get<session::Event::message>(event->kind).incoming));
        case session::Event::closed:
          code = std::get<session::Event::closed>(event->kind).code;
          break;
      }
    }
    // 4401 and 4404 end the session as `renew` and 4409 as `replaced`; another code, or none, is a
    // plain loss that `run` answers by connecting again.
    if (renews(code) || code == 4409) {
      commands_.close();
      co_await app_.stop_stream();
      co_return Turn::finish(code == 4409 ? SessionEnd::replaced : SessionEnd::renew);
    }
    co_return Turn::lose();
  }

  net::awaitable<Turn> on_command(control::Command command) {
    // Read before the command is moved away below. A reply is sent in place of the state, so
    // `send_changes` runs only for a command that tells the state and gave no reply.
    const bool tells = tells_state(command);
    auto reply = co_await app_.command(std::move(command));
    if (reply) co_return co_await send_or_lose(*reply);
    if (!tells) co_return Turn::go_on();
    co_return co_await send_changes();
  }

  // Applies one service message.
  net::awaitable<Turn> handle(Incoming incoming) {
    using C = control::Command;
    auto& m = incoming.message;
    std::optional<C> request;  // the service's requests take the front end's path
    // Breaking out of the switch leads to `send_changes` at the end; returning `go_on` skips it,
    // as news for the front end, the hosts flag and WHEP messages do.
    switch (util::alternative<Incoming::Kind>(m)) {
      case Incoming::hello_ok:
      case Incoming::other:
        break;
      case Incoming::configure:
        request = C{C::Configure{std::move(std::get<Incoming::configure>(m).config)}};
        break;
      case Incoming::start:
        request = C{C::Start{}};
        break;
      case Incoming::stop:
        request = C{C::Stop{}};
        break;
      case Incoming::refresh_inventory:
        request = C{C::RefreshInventory{}};
        break;
      case Incoming::audience:
        co_await follow_audience(std::move(std::get<Incoming::audience>(m).codecs));
        break;
      case Incoming::ended: {
        // This refers into `incoming`, which the coroutine owns by value, so it is still valid
        // after the stream has been stopped.
        const auto& reason = std::get<Incoming::ended>(m).reason;
        app_.emit(control::Event::Ended{reason});
        commands_.close();
        co_await app_.stop_stream();
        co_return Turn::finish(end_for_reason(reason));
      }
      case Incoming::whep_offer: {
        auto& offer = std::get<Incoming::whep_offer>(m);
        if (app_.running_direct && app_.current_config.transport == protocol::Transport::direct) {
          // The handle gets the queue's sender and answers through it later, so the loop does not
          // wait for MediaMTX; the answer leaves through the `outgoing` arm of `serve`.
          app_.running_direct->offer(app_.created.id, std::move(offer.rid), std::move(offer.sdp), app_.outgoing_tx);
        } else {
          // The refusal takes the same queue and carries the offer's `rid`, so the service can
          // match it like any other answer.
          Outgoing::WhepAnswer refused{std::move(offer.rid), 404, std::nullopt, std::nullopt, std::nullopt};
          app_.outgoing_tx.send(Outgoing{std::move(refused)});
        }
        co_return Turn::go_on();
      }
      case Incoming::whep_delete: {
        auto& del = std::get<Incoming::whep_delete>(m);
        // A delete is never answered: one that names an invalid session, or comes with no Direct
        // stream running, is dropped.
        if (app_.running_direct && direct::valid_session(del.session))
          app_.running_direct->remove(app_.created.id, std::move(del.session));
        co_return Turn::go_on();
      }
      case Incoming::hosts:
        app_.hosts_open = std::get<Incoming::hosts>(m).open;
        co_return Turn::go_on();
      case Incoming::host_count:
        app_.emit(std::move(std::get<Incoming::host_count>(m)));
        co_return Turn::go_on();
      case Incoming::viewers:
        app_.emit(control::Event::Viewers{std::move(std::get<Incoming::viewers>(m).viewers)});
        co_return Turn::go_on();
      case Incoming::announce_state:
        app_.emit(std::move(std::get<Incoming::announce_state>(m)));
        co_return Turn::go_on();
    }
    if (request) {
      // The request runs through the same `App::command` as one from the front end, so both are
      // applied in one way.
      auto reply = co_await app_.command(std::move(*request));
      (void)reply;  // a reply to the service's own request is dropped
    }
    co_return co_await send_changes();  // hello_ok, the four requests, audience and unknown messages
  }

  // Whether the running stream follows the audience's codecs.
  bool following() const {
    // The `kNoCodec` test also guards the callers, which cast `stream_tier` to a codec once this
    // is true. A codec chosen by hand is not followed.
    return app_.stream_tier != platform::Ui::kNoCodec && app_.streaming() &&
           app_.current_config.codec == protocol::CodecChoice::automatic;
  }

  net::awaitable<void> follow_audience(std::optional<std::vector<protocol::Codec>> codecs) {
    app_.audience_codecs = std::move(codecs);
    if (following()) {
      auto target = app_.target();
      auto tier = static_cast<protocol::Codec>(app_.stream_tier);
      // A better codec must wait 60 s, and later messages do not push the deadline back: better at
      // 0 s and again at 40 s still upgrades at 60 s. A target that is no better cancels the wait,
      // and one that differs from the running codec is switched to at once.
      if (bitrate::better(target, tier)) {
        if (!app_.upgrade_deadline) app_.upgrade_deadline = clock_.now() + kUpgradeWait;
      } else {
        app_.upgrade_deadline.reset();
        if (target != tier) co_await app_.switch_to(target);
      }
      co_return;
    }
    app_.upgrade_deadline.reset();
    // With no stream running there is nothing to switch, and the target only decides the table
    // bitrate. A running stream that does not follow the audience is left as it is.
    if (!app_.streaming()) app_.apply_table_bitrate(app_.target());
  }

  net::awaitable<void> upgrade() {
    // Cleared first, or the passed deadline would fire again in the next select. The target is
    // then worked out afresh, because the stream or its settings may have changed during the wait.
    app_.upgrade_deadline.reset();
    if (!following()) co_return;
    auto target = app_.target();
    if (bitrate::better(target, static_cast<protocol::Codec>(app_.stream_tier))) co_await app_.switch_to(target);
  }

  // The running MediaMTX's exit watch; with none held, an empty task, whose arm never fires.
  runtime::Task<std::string>& exit_watch() {
    // Asked again for every select, so a Direct stream started or stopped by the last input is
    // watched, or no longer watched, from the next pass on.
    return app_.running_direct ? app_.running_direct->exit_watch() : no_watch_;
  }

  App& app_;
  runtime::Task<std::string> no_watch_;
  runtime::Receiver<util::Unit>& quit_;
  runtime::Receiver<control::Command>& commands_;
  Clock& clock_;
  platform::Ui& ui_;
  // Filled from a successful attempt until `on_connect` or a quit empties it. The online steps use
  // it without a check, so they may run only in between.
  std::optional<session::Connection> connection_;
  std::uint32_t backoff_ = 0;
  std::optional<Clock::time_point> connected_at_;
  bool offline_notice_ = false;
};

}  // namespace

// A reason not listed here gives `renew`. "replaced" ends the session in the same way as close
// code 4409.
SessionEnd end_for_reason(std::string_view reason) {
  if (reason == "app_closed") return SessionEnd::leave;
  if (reason == "invite_revoked") return SessionEnd::revoked;
  if (reason == "replaced") return SessionEnd::replaced;
  return SessionEnd::renew;
}

net::awaitable<SessionEnd> run_session(session::Created created, protocol::Inventory inventory,
                                         protocol::StreamConfig config, const Env& env,
                                         std::shared_ptr<platform::Job> job, runtime::Receiver<util::Unit>& quit,
                                         control::Control control, Machine machine) {
  // Made before the App because it needs `machine` and `job`, which are both moved into the App
  // next.
  auto thumbnails = machine.platform.new_thumbnails(env.ffmpeg, job);
  App app(std::move(created), std::make_shared<const Env>(env), std::move(job), std::move(inventory),
          std::move(config), std::move(control.events), std::move(thumbnails), std::move(machine));
  app.publish();
  Loop loop(app, quit, control.commands);
  co_return co_await loop.run();
}

}  // namespace app
