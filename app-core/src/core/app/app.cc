/*
 * Applies commands and transmitter reports to one session's state and passes the result to the
 * status line, the front end and the service. A start stops the old transmitter, settles Direct's
 * MediaMTX, picks codec and bitrate and launches; the state then stays restarting until a Started
 * report comes through on_status. Operations change the fields and call report, which touches only
 * the status line. The front end and the service learn of a new state when publish and
 * send_changes run, so these belong after the operations.
 */
#include "core/app/app.h"

#include <fmt/format.h>

#include "core/bitrate/bitrate.h"
#include "core/config/reconcile.h"
#include "core/config/settings.h"
#include "core/encoders/encoders.h"
#include "core/preview/still.h"
#include "core/transmitter/settings.h"
#include "core/util/dispatch.h"
#include "core/util/lossy_utf8.h"

namespace app {

namespace {

using protocol::Codec;
using protocol::CodecChoice;
using protocol::StreamState;
using transmitter::Status;

constexpr std::uint8_t index_of(Codec c) { return static_cast<std::uint8_t>(c); }

// True for the twelve pairs the bitrate table covers: 1440 at 90 passes, 1080 at 24 does not.
bool table_pair(std::uint32_t resolution, std::uint32_t fps) {
  bool lines = resolution == 720 || resolution == 1080 || resolution == 1440;
  bool rate = fps == 30 || fps == 60 || fps == 90 || fps == 120;
  return lines && rate;
}

// Every field but the audio ones.
bool same_but_audio(protocol::StreamConfig a, protocol::StreamConfig b) {
  // Both arguments are copies, so this leaves the caller's configurations alone. Any other field
  // that the comparison covers counts as more than audio and costs a restart in configure.
  a.exclusions = b.exclusions;
  a.microphone = b.microphone;
  return a == b;
}

}  // namespace

// Members are initialised in their declared order, and machine comes first: lent_platform and
// last_contact read it here, after m has been moved from.
App::App(session::Created created_session, std::shared_ptr<const Env> env, std::shared_ptr<platform::Job> job,
         protocol::Inventory inventory, protocol::StreamConfig config, runtime::Sender<control::Event> events,
         platform::Thumbnails::Created thumbnails, Machine m)
    : machine(std::move(m)),
      lent_platform(std::make_shared<LentPlatform>(machine.platform)),
      created(std::move(created_session)),
      environment(std::move(env)),
      job_handle(std::move(job)),
      current_inventory(std::move(inventory)),
      current_config(std::move(config)),
      last_contact(machine.clock.now()),
      thumbnail_holder(std::move(thumbnails.holder)),
      still_rx(std::move(thumbnails.stills)),
      event_tx(std::move(events)) {
  std::tie(status_tx, status_rx) = runtime::unbounded<transmitter::Status>();
  std::tie(outgoing_tx, outgoing_rx) = runtime::unbounded<protocol::Outgoing>();
}

// The body runs before any member is destroyed, so the platform is taken back while the logins and
// the shared LentPlatform still exist.
App::~App() { lent_platform->take_back(); }

// Holding a transmitter is not enough, since one that failed or ended by itself stays held: after
// Status::Failed the pointer is set but this is false.
bool App::streaming() const {
  return running_transmitter &&
         (stream_state == StreamState::streaming || stream_state == StreamState::restarting);
}

Codec App::target() const {
  auto allowed = bitrate::allowed(config::approved(current_inventory), audience_codecs);
  return bitrate::effective(current_config.codec, allowed);
}

void App::apply_table_bitrate(Codec tier) {
  const auto& c = current_config;
  // A bitrate not taken from the table is left alone, and so is one for a pair outside it. The
  // result goes into current_config, so snapshots report it too.
  if (c.codec == CodecChoice::automatic && c.bitrate_from_table && table_pair(c.resolution, c.fps))
    current_config.bitrate_kbps = bitrate::table_kbps(c.resolution, c.fps, tier);
}

net::awaitable<void> App::switch_to(Codec codec) {
  machine.ui.ok(fmt::format("Viewers changed: switching to {}", protocol::display_name(codec)));
  co_await start_stream();
}

net::awaitable<void> App::start_stream() {
  co_await stop_transmitter();

  std::optional<std::uint16_t> direct_port;
  if (current_config.transport == protocol::Transport::direct) {
    auto port = co_await ensure_direct();
    if (!port.ok()) {
      // No transmitter is held at this point, so streaming() is false and a later start command is
      // accepted as a fresh try.
      stream_state = StreamState::error;
      stream_codec = platform::Ui::kNoCodec;
      failure = port.error();
      report();
      co_return;
    }
    direct_port = port.value();
  } else {
    co_await stop_direct();
  }

  // One target serves the bitrate, the recorded tier and the encoder, so they agree. The bitrate
  // must be set before current_config goes to the transmitter below.
  Codec tier = target();
  apply_table_bitrate(tier);
  stream_tier = index_of(tier);
  upgrade_deadline.reset();

  // Without a matching encoder the stream falls back to libx264, while stream_tier still holds the
  // target. The codec really in use is known only from Status::Started.
  auto encoder = encoders::pick(current_inventory.encoders, tier)
                     .value_or(protocol::Encoder{Codec::h264, "libx264"});

  transmitter::Settings settings;
  settings.ffmpeg = environment->ffmpeg;
  settings.media_host = environment->media_host;
  settings.media_port = environment->media_port;
  settings.certificate = environment->certificate;
  settings.path = created.id;
  settings.password = created.publish_token;
  settings.direct_port = direct_port;
  settings.process_loopback = current_inventory.process_loopback;
  running_transmitter = machine.platform.start_transmitter(
      std::make_shared<const transmitter::Settings>(std::move(settings)), job_handle, current_config, encoder,
      status_tx);

  stream_state = StreamState::restarting;
  stream_codec = platform::Ui::kNoCodec;
  failure.reset();
  report();
}

net::awaitable<void> App::stop_transmitter() {
  if (running_transmitter) co_await platform::stop(std::move(running_transmitter));
  // All transmitters report into the same queue. A Stopped or Failed left by the old one would
  // otherwise be applied to its successor and end a stream that had just started.
  while (status_rx.try_recv()) {
  }
}

net::awaitable<void> App::quit_stream() {
  if (running_transmitter) running_transmitter->request_stop();
  co_await stop_direct();
  // MediaMTX is already gone here, so this waits only for the transmitter and then resets the
  // state.
  co_await stop_stream();
}

net::awaitable<void> App::stop_stream() {
  co_await stop_transmitter();
  co_await stop_direct();
  // A requested stop wipes the exit count, so the next stream again survives two MediaMTX exits
  // before the third ends it.
  direct_exits.clear();
  stream_state = StreamState::stopped;
  stream_codec = platform::Ui::kNoCodec;
  stream_tier = platform::Ui::kNoCodec;
  upgrade_deadline.reset();
  failure.reset();
  report();
}

// No case lets go of running_transmitter, not even Stopped or Failed: streaming() turns false
// through the state, and the next start or stop collects the transmitter.
void App::on_status(Status status) {
  std::visit(util::overloaded{
                 [this](Status::Stats& s) { emit(std::move(s)); },  // statistics leave the status line alone
                 [this](Status::Started& s) {
                   stream_state = StreamState::streaming;
                   stream_codec = index_of(s.codec);
                   failure.reset();
                   report();
                 },
                 [this](Status::Restarting&) {
                   stream_state = StreamState::restarting;
                   report();
                 },
                 [this](Status::Stopped&) {
                   stream_state = StreamState::stopped;
                   stream_codec = platform::Ui::kNoCodec;
                   report();
                 },
                 [this](Status::Failed& s) {
                   stream_state = StreamState::error;
                   stream_codec = platform::Ui::kNoCodec;
                   failure = std::move(s.message);
                   report();
                 },
                 [this](Status::Warnings& s) {
                   current_warnings = std::move(s.list);
                   report();
                 },
             },
             status.kind);
}

protocol::Outgoing App::outgoing_for(Status status) {
  // Statistics bypass on_status and are copied to the front end before being moved into the
  // message. Other reports are applied first, so the snapshot shows their effect.
  if (auto* stats = std::get_if<Status::Stats>(&status.kind)) {
    emit(*stats);
    return protocol::Outgoing{std::move(*stats)};
  }
  on_status(std::move(status));
  return protocol::Outgoing{snapshot()};
}

// The state is cast straight to the status line's index, so renumbering either side must break the
// build.
static_assert(static_cast<std::uint8_t>(StreamState::stopped) == platform::Ui::kStopped &&
              static_cast<std::uint8_t>(StreamState::streaming) == platform::Ui::kStreaming &&
              static_cast<std::uint8_t>(StreamState::restarting) == platform::Ui::kRestarting &&
              static_cast<std::uint8_t>(StreamState::error) == platform::Ui::kFailed);

bool App::report() {
  const auto state = static_cast<std::uint8_t>(stream_state);  // the status line takes the index
  auto text = machine.ui.status_text(state, stream_codec, current_config, failure);
  // The rendered text is compared, not the fields, so a change the text does not show, such as new
  // warnings, may redraw nothing.
  if (text == status_line) return false;
  machine.ui.status(state, stream_codec, current_config, failure);
  status_line = std::move(text);
  return true;
}

protocol::State App::snapshot() const {
  protocol::State s;
  s.state = stream_state;
  if (stream_codec != platform::Ui::kNoCodec) s.codec = static_cast<Codec>(stream_codec);
  s.message = failure;
  // Bounds the message: of 25 warnings the first 20 go out, each cut by first_chars at 300.
  for (std::size_t i = 0; i < current_warnings.size() && i < 20; ++i)
    s.warnings.emplace_back(util::first_chars(current_warnings[i], 300));
  s.config = current_config;
  return s;
}

void App::publish() {
  // An unset optional differs from any value, so the first publish sends all three parts. Each
  // copy is stored before its event goes out.
  if (published_inventory != current_inventory) {
    published_inventory = current_inventory;
    emit(current_inventory);
  }
  auto state = snapshot();
  if (published_state != state) {
    published_state = state;
    emit(std::move(state));
  }
  if (published_online != is_online) {
    published_online = is_online;
    emit(control::Event::Online{is_online});
  }
}

net::awaitable<util::Result<util::Unit>> App::send_changes(session::Connection& connection) {
  if (sent_inventory != current_inventory) {
    // Marked as sent even if the send then fails; that is harmless because the mark is cleared at
    // each connect.
    sent_inventory = current_inventory;
    // Messages are bound to locals before they are awaited on (g++ 12 destroys such temporaries twice).
    const protocol::Outgoing inventory{current_inventory};
    auto sent = co_await connection.send(inventory);
    if (!sent.ok()) co_return sent;
  }
  const protocol::Outgoing state{snapshot()};
  co_return co_await connection.send(state);
}

std::optional<protocol::Source> App::existing_source() const {
  // While the notice stands, the source counts as gone even if the inventory lists it again.
  if (failure == kSourceGone) return std::nullopt;
  if (!config::source_exists(current_config.source, current_inventory)) return std::nullopt;
  return current_config.source;
}

net::awaitable<void> App::follow_thumbnails() {
  std::optional<protocol::Source> wanted;
  // The front end's wish holds even during a stream; an open host page counts only while none
  // runs. Otherwise the empty value is passed on, which withdraws the earlier wish.
  if (want_thumbnails)
    wanted = existing_source();
  else if (hosts_open && !(stream_state == StreamState::streaming || stream_state == StreamState::restarting))
    wanted = existing_source();
  co_await thumbnail_holder->want(std::move(wanted));
}

std::optional<protocol::Outgoing> App::forward_still() {
  auto current = still_rx.borrow_and_update();
  if (!current || !*current) return std::nullopt;
  const preview::Still& still = **current;
  std::optional<protocol::Outgoing> message;
  // The service gets stills only while no stream runs and a host page is open; the front end gets
  // this one either way.
  if (hosts_open && (stream_state == StreamState::stopped || stream_state == StreamState::error))
    message = preview::to_page(still);
  emit(still);
  return message;
}

net::awaitable<std::optional<protocol::Outgoing>> App::command(control::Command command) {
  using C = control::Command;
  std::optional<protocol::Outgoing> reply;
  auto& kind = command.command;
  switch (util::alternative<C::Kind>(kind)) {
    case C::configure:
      co_await configure(std::move(std::get<C::configure>(kind).config));
      break;
    case C::start:
      if (!streaming()) {
        // Thumbnails running only for a host page are withdrawn before the transmitter starts;
        // those the front end asked for go on.
        if (!want_thumbnails) {
          std::optional<protocol::Source> none;
          co_await thumbnail_holder->want(std::move(none));
        }
        co_await start_stream();
      }
      break;
    case C::stop:
      co_await stop_stream();
      break;
    case C::refresh_inventory:
      current_inventory = co_await machine.platform.refresh_inventory(current_inventory);
      break;
    case C::announce: {
      const auto& a = std::get<C::announce>(kind);
      // Only a mode not marked as remembered is saved. The result of saving is ignored, so the
      // reply goes out regardless.
      if (!a.remembered) {
        auto mode = a.mode;
        (void)config::update(
            environment->config_path, [mode](config::AppConfig& saved) { saved.announce = mode; },
            environment->trust);
      }
      reply = protocol::Outgoing{protocol::Outgoing::Announce{a.mode, a.remembered}};
      break;
    }
    case C::discord_channel: {
      auto& d = std::get<C::discord_channel>(kind);
      reply = protocol::Outgoing{protocol::Outgoing::DiscordChannel{std::move(d.guild), std::move(d.channel)}};
      break;
    }
    case C::discord_unlink:
      reply = protocol::Outgoing{protocol::Outgoing::DiscordLink{std::nullopt}};
      break;
    case C::discord_login:
      co_await discord_login();
      break;
    case C::want_thumbnails:
      // Only records the wish; follow_thumbnails acts on it when it next runs.
      want_thumbnails = std::get<C::want_thumbnails>(kind).want;
      break;
  }
  co_return reply;
}

net::awaitable<void> App::configure(protocol::StreamConfig config) {
  bool was_streaming = streaming();
  if (!config::source_exists(config.source, current_inventory)) {
    // The new configuration is dropped before anything is stored, so a running stream carries on
    // with the old one and just shows the notice.
    failure = std::string(kSourceGone);
    if (!was_streaming) stream_state = StreamState::error;
    report();
    co_return;
  }
  // A source that exists withdraws an earlier notice and the error state with it; other failures
  // stay shown.
  if (failure == kSourceGone) {
    failure.reset();
    if (stream_state == StreamState::error) stream_state = StreamState::stopped;
    report();
  }
  auto old = current_config;
  current_config = config::reconcile(std::move(config), current_inventory);
  config::save_last(environment->config_path, current_config, current_inventory, environment->trust);

  // A running stream keeps the tier it started with. If target() has moved since, its table
  // bitrate could differ from the old one, and a mere microphone change would look like more than
  // audio and restart the stream.
  Codec tier = was_streaming && stream_tier != platform::Ui::kNoCodec ? static_cast<Codec>(stream_tier) : target();
  apply_table_bitrate(tier);

  bool audio_only = same_but_audio(current_config, old);
  bool applied = false;
  // An unchanged configuration counts as audio-only too. When set_audio returns false, the change
  // is applied by the full restart below.
  if (was_streaming && audio_only)
    applied = running_transmitter->set_audio(current_config.exclusions, current_config.microphone);
  // start_stream settles Direct itself; the other branch ends a MediaMTX left idle once the
  // transport is server.
  if (was_streaming && !(audio_only && applied))
    co_await start_stream();
  else if (current_config.transport == protocol::Transport::server)
    co_await stop_direct();
}

}  // namespace app
