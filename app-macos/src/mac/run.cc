#include "mac/run.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/app/direct_mode.h"
#include "core/app/session.h"
#include "core/build_settings.h"
#include "core/config/reconcile.h"
#include "core/config/settings.h"
#include "mac/console.h"
#include "mac/creation.h"
#include "core/headless/events.h"
#include "core/headless/stdin.h"
#include "core/http/client.h"
#include "core/runtime/task.h"
#include "mac/inventory/inventory.h"
#include "mac/job.h"
#include "mac/platform.h"
#include "mac/screen.h"
#include "core/session/created.h"
#include "mac/shell/env.h"
#include "mac/transmitter/transmitter.h"
#include "mac/ui/platform_ui.h"
#include "mac/ui/ui.h"
#include "mac/window/prepare.h"
#include "core/util/dispatch.h"
#include "core/util/version.h"

namespace net = boost::asio;

namespace {

/// The macOS platform with the real transmitter behind it.
class Mac final : public platform::MacOs {
 public:
  Mac(net::any_io_executor ex, runtime::BlockingPool pool) : MacOs(pool), ex_(std::move(ex)), pool_(pool) {}

  std::unique_ptr<platform::Transmitter> start_transmitter(std::shared_ptr<const transmitter::Settings> settings,
                                                           std::shared_ptr<platform::Job> job,
                                                           protocol::StreamConfig config, protocol::Encoder encoder,
                                                           transmitter::StatusSender status) override {
    return transmitter::Transmitter::start(ex_, transmitter::Env{pool_}, std::move(settings), std::move(job),
                                           std::move(config), std::move(encoder), std::move(status));
  }

 private:
  net::any_io_executor ex_;
  runtime::BlockingPool pool_;
};

net::awaitable<creation::CreateOutcome> create(http::Client& client, const std::string& base,
                                               const std::string& invite) {
  auto request = http::Request::post(base + "/api/sessions");
  request.json(session::CreateRequest{invite, util::VERSION}).time_out(std::chrono::seconds(10));
  co_return creation::classify(co_await client.send(std::move(request)));
}

void forget_invite(const app::Env& env, config::AppConfig& settings) {
  settings.invite.reset();
  (void)config::save(env.config_path, settings, env.trust);  // the run goes on without a writable file
}

/// One session after another, with what start-up prepared for them, until one ends for good.
class Sessions {
 public:
  Sessions(runtime::Runtime& rt, std::shared_ptr<const app::Env> env, runtime::Receiver<util::Unit>& quit, Mac& mac,
           tessaro::platform::Ui& platform_ui)
      : rt_(rt), env_(std::move(env)), quit_(quit), client_(rt.blocking()), mac_(mac), platform_ui_(platform_ui) {}

  // The settings file, the inventory and, in headless mode, the event printer.
  net::awaitable<void> prepare() {
    settings_ = load_settings();
    ui::step("Checking displays, windows, audio and encoders…");
    inventory_ = co_await inventory::collect(env_->ffmpeg, job_, rt_.blocking());
    if (env_->mediamtx) inventory_.direct = true;
    ui::ok(ui::summary(inventory_));

    auto [events, events_rx] = runtime::unbounded<control::Event>();
    events_ = std::move(events);
    if (headless_) {
      printer_ = runtime::spawn(rt_.executor(), headless::print_events(std::move(events_rx)));
    } else {
      auto dropped = std::move(events_rx);  // events the engine sends are discarded
    }
  }

  // Runs sessions until one ends for good; gives the exit code.
  net::awaitable<int> run() {
    for (;;) {
      const std::string invite = co_await take_invite();
      const std::function<net::awaitable<creation::CreateOutcome>()> attempt = [&] {
        return create(client_, env_->server, invite);
      };
      const std::function<void(std::string_view)> warn = [](std::string_view t) { ui::warn(t); };
      auto creating = creation::create(attempt, runtime::steady_clock(), quit_, warn);
      auto settled = co_await std::move(creating);
      switch (util::alternative<creation::SettledKind>(settled)) {
        case creation::SettledKind::created:
          break;  // served below
        case creation::SettledKind::rejected:
          reason_ = "That invite was not accepted. Paste it again.";
          forget_invite(*env_, settings_);
          continue;
        case creation::SettledKind::refused:
          ui::fatal(std::get<creation::Refused>(settled).text);
          co_return 1;
        case creation::SettledKind::quit:
          co_return 0;
      }
      const auto end = co_await serve(std::get<session::Created>(std::move(settled)), invite);
      if (!co_await goes_on(end)) co_return 0;
    }
  }

  // Closing the channel ends the event printer once it has handed every queued line to standard output's writer,
  // which the exit right after gives its time; the printer never waits on the reader, so this takes a moment.
  net::awaitable<void> close_events() {
    events_ = {};
    if (printer_) (void)co_await printer_->join_for(std::chrono::seconds(1));
  }

 private:
  // The settings file, read only where no other user could have written it: otherwise nothing is read and the
  // invite is asked for, and the run warns once, at its first load.
  config::AppConfig load_settings() {
    auto loaded = config::load_trusted(settings_path_, env_->trust);
    if (loaded) return std::move(loaded).value();
    if (!std::exchange(untrusted_told_, true)) ui::warn(loaded.error());
    return {};
  }

  // The stored invite, else the one the user gives (told why when the last one was refused or revoked).
  net::awaitable<std::string> take_invite() {
    auto reason = std::exchange(reason_, std::nullopt);
    if (settings_.invite) co_return *settings_.invite;
    auto ask = [reason] { return ui::ask_invite(reason); };
    co_return co_await runtime::spawn_blocking(rt_.blocking(), std::move(ask));
  }

  // Stores the accepted invite, shows the links and runs the session.
  net::awaitable<app::SessionEnd> serve(session::Created created, const std::string& invite) {
    settings_.invite = invite;
    (void)config::save(settings_path_, settings_, env_->trust);
    const auto links = session::links(env_->server, created);
    ui::links(links.viewer, links.control);
    console::open_browser(links.control);
    auto stream_config = config::restore(settings_, inventory_, kExclusions);

    auto [commands_tx, commands_rx] = runtime::unbounded<control::Command>();
    control::Control control{headless_ ? headless::stdin().commands() : std::move(commands_rx), events_};
    app::Machine machine{mac_, platform_ui_, runtime::steady_clock(), rt_.blocking(),
                         app::direct_starter(rt_.blocking())};
    co_return co_await app::run_session(created, inventory_, stream_config, *env_, job_, quit_, std::move(control),
                                        machine);
  }

  // What follows a session: false when the run ends.
  net::awaitable<bool> goes_on(app::SessionEnd end) {
    switch (end) {
      case app::SessionEnd::leave:
        co_return false;
      case app::SessionEnd::renew:
        ui::step("The session expired; creating a new link…");
        settings_ = load_settings();
        break;
      case app::SessionEnd::revoked:
        reason_ = "Your invite was revoked. Paste a new one.";
        settings_ = load_settings();
        forget_invite(*env_, settings_);
        break;
      case app::SessionEnd::replaced:
        ui::fatal("This invite started a stream somewhere else; this one ended.");
        co_return false;
    }
    inventory_ = co_await inventory::refresh(std::move(inventory_), rt_.blocking());
    co_return true;
  }

  // A new configuration leaves out these applications' audio.
  inline static const std::vector<std::string> kExclusions{"com.hnc.Discord", "com.spotify.client"};

  runtime::Runtime& rt_;
  const std::shared_ptr<const app::Env> env_;
  runtime::Receiver<util::Unit>& quit_;
  const std::filesystem::path settings_path_ = env_->config_path;
  const bool headless_ = std::getenv("TESSARO_HEADLESS") != nullptr;
  std::shared_ptr<job::Job> job_ = std::make_shared<job::Job>();
  config::AppConfig settings_;
  protocol::Inventory inventory_;
  http::Client client_;
  runtime::Sender<control::Event> events_;
  std::optional<runtime::Task<void>> printer_;  // headless mode only
  Mac& mac_;
  tessaro::platform::Ui& platform_ui_;
  std::optional<std::string> reason_;  // why the invite is asked for again
  bool untrusted_told_ = false;         // the warning of a settings file that is not read was shown
};

// The screen-recording permission and FFmpeg; the environment, or the exit code when either is missing.
util::Result<std::shared_ptr<const app::Env>, int> check_start(Mode mode) {
  if (!screen::access()) {
    screen::request();
    ui::fatal(mode == Mode::Window
                    ? "Allow Cindral in System Settings › Privacy & Security › Screen & System Audio Recording, then "
                      "open Cindral again."
                    : "Grant Terminal in System Settings > Privacy & Security > Screen & System Audio Recording, quit "
                      "Terminal fully (Cmd+Q) and open the app again.");
    return util::Err{1};
  }
  auto env = std::make_shared<const app::Env>(shell::env([](std::string_view t) { ui::warn(t); }));
  if (!shell::present(env->ffmpeg)) {
    ui::fatal(fmt::format("ffmpeg not found: {}", env->ffmpeg));
    return util::Err{1};
  }
  return env;
}

}  // namespace

net::awaitable<int> run(runtime::Runtime& rt, std::optional<std::filesystem::path> bundle, Mode mode,
                        bool translocated) {
  ui::init();
  ui::header();
  if (mode == Mode::Terminal) ui::warn(fmt::format("Cindral for Mac is now an app. Download it at {}", build::download_page));
  Mac mac(rt.executor(), rt.blocking());
  tessaro::platform::Ui platform_ui;
  if (mode == Mode::Window) {
    co_await window::prepare(rt.blocking(), mac, platform_ui, bundle, translocated, shell::base());
  }

  auto env = check_start(mode);
  if (!env) co_return env.error();
  auto [quit, acks] = console::install();
  Sessions sessions(rt, std::move(env).value(), quit, mac, platform_ui);
  co_await sessions.prepare();
  const int code = co_await sessions.run();
  // The last event lines are out before the acknowledgement lets a signal's handler end the process.
  co_await sessions.close_events();
  acks->send();
  co_return code;
}
