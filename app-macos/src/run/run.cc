/*
 * Takes a run from the permission check to its exit code. After the checks and the inventory, a
 * loop obtains an invite, creates a session with it and runs that session; the result decides
 * whether another round follows, with the same invite or a new one. Settings, inventory and the
 * reason shown at the next prompt carry over between rounds. All waiting is done by co_await, with
 * blocking work handed to the runtime's pool.
 */
#include "run/run.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/direct_start.h"
#include "app/session.h"
#include "build_settings.h"
#include "config/reconcile.h"
#include "config/settings.h"
#include "console/console.h"
#include "headless/events.h"
#include "headless/stdin.h"
#include "http/client.h"
#include "inventory/inventory.h"
#include "job/job.h"
#include "platform/mac_os.h"
#include "run/creation.h"
#include "screen/screen.h"
#include "session/created.h"
#include "shell/env.h"
#include "transmitter/transmitter.h"
#include "ui/platform_ui.h"
#include "ui/ui.h"
#include "util/version.h"

namespace net = boost::asio;

namespace {

/// The macOS platform with the real transmitter behind it.
class Mac final : public platform::MacOs {
 public:
  // The pool goes to the base class and is also kept here, because `start_transmitter` needs it
  // together with the executor.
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
  // One request, limited to 10 seconds; `classify` turns its result into the outcome that the
  // creation loop acts on.
  auto request = http::Request::post(base + "/api/sessions");
  request.json(nlohmann::json{{"invite", invite}, {"version", app::VERSION}}).time_out(std::chrono::seconds(10));
  co_return creation::classify(co_await client.send(std::move(request)));
}

// Clears the invite in memory as well as in the file, so the next round of `run` prompts even when
// saving fails.
void forget_invite(const app::Env& env, config::AppConfig& settings) {
  settings.invite.reset();
  (void)config::save(env.config_path, settings, env.private_root);  // the run goes on without a writable file
}

}  // namespace

net::awaitable<int> run(runtime::Runtime& rt, std::optional<std::filesystem::path> bundle, Mode mode,
                        bool translocated) {
  (void)bundle;
  (void)translocated;  // only the windowed mode's update and clean-up steps use these; that mode is not built
  ui::init();
  ui::header();
  if (mode == Mode::Terminal) ui::warn(fmt::format("Cindral for Mac is now an app. Download it at {}", build::download_page));

  // The run ends here even if the user grants access at once; both texts ask for the app to be
  // opened again.
  if (!screen::access()) {
    screen::request();
    ui::fatal(mode == Mode::Window
                    ? "Allow Cindral in System Settings › Privacy & Security › Screen & System Audio Recording, then "
                      "open Cindral again."
                    : "Grant Terminal in System Settings > Privacy & Security > Screen & System Audio Recording, quit "
                      "Terminal fully (Cmd+Q) and open the app again.");
    co_return 1;
  }
  const auto env = std::make_shared<const app::Env>(shell::env([](std::string_view t) { ui::warn(t); }));
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined counts as missing.
  if (!std::filesystem::exists(env->ffmpeg, ec)) {
    ui::fatal(fmt::format("ffmpeg not found: {}", env->ffmpeg));
    co_return 1;
  }
  // Installed after the early returns above: from here on the only co_return is the last one,
  // which comes after the acknowledgement is sent.
  auto [quit, acks] = console::install();
  auto job = std::make_shared<job::Job>();
  const std::filesystem::path settings_path = env->config_path;
  auto settings = config::load(settings_path);

  ui::step("Checking displays, windows, audio and encoders…");
  auto inventory = co_await inventory::collect(env->ffmpeg, job, rt.blocking());
  if (env->mediamtx) inventory.direct = true;
  ui::ok(ui::summary(inventory));

  http::Client client(rt.blocking());
  const bool headless_flag = std::getenv("TESSARO_HEADLESS") != nullptr;
  auto [events, events_rx] = runtime::unbounded<control::Event>();
  if (headless_flag) {
    net::co_spawn(rt.executor(), headless::print_events(std::move(events_rx)), net::detached);
  } else {
    // The receiver is destroyed at the end of this block, so without the headless flag nothing
    // holds events back for a reader.
    auto dropped = std::move(events_rx);  // events the engine sends are discarded
  }

  Mac mac(rt.executor(), rt.blocking());
  tessaro::platform::Ui platform_ui;
  const std::vector<std::string> exclusions{"com.hnc.Discord", "com.spotify.client"};
  std::optional<std::string> reason;
  int code = 0;
  // One round is one session attempt. `code` becomes 1 only for a refusal; the other ways out of
  // the loop leave it 0.
  for (bool going = true; going;) {
    std::string invite;
    if (settings.invite) {
      invite = *settings.invite;
    } else {
      // The prompt blocks, so it runs on the pool, with its own copy of `reason`.
      invite = co_await runtime::spawn_blocking(rt.blocking(), [reason] { return ui::ask_invite(reason); });
    }
    // Shown once; a later prompt gets a reason only if this round sets a new one.
    reason.reset();

    // A callable rather than a single awaitable, so that a new request can be made for another
    // try. It captures by reference, which holds because this round awaits the creation to its
    // end.
    const std::function<net::awaitable<creation::CreateOutcome>()> attempt = [&] {
      return create(client, env->server, invite);
    };
    const std::function<void(std::string_view)> warn = [](std::string_view t) { ui::warn(t); };
    auto creating = creation::create(attempt, runtime::steady_clock(), quit, warn);
    auto settled = co_await std::move(creating);
    if (std::holds_alternative<creation::Rejected>(settled)) {
      reason = "That invite was not accepted. Paste it again.";
      forget_invite(*env, settings);
      continue;  // ask again
    }
    if (auto* refused = std::get_if<creation::Refused>(&settled)) {
      ui::fatal(refused->text);
      code = 1;
    }
    auto* created = std::get_if<session::Created>(&settled);
    if (created == nullptr) break;  // quit (code 0) or refused (code 1)

    // Stored only once the server has accepted it, so a mistyped invite does not reach the file.
    settings.invite = invite;
    (void)config::save(settings_path, settings, env->private_root);
    const auto links = session::links(env->server, *created);
    ui::links(links.viewer, links.control);
    console::open_browser(links.control);
    // Worked out anew in each round that gets a session, since both the settings and the inventory
    // may have been refreshed since the last one.
    auto stream_config = config::restore(settings, inventory, exclusions);

    auto [commands_tx, commands_rx] = runtime::unbounded<control::Command>();
    control::Control control{headless_flag ? headless::stdin().commands() : std::move(commands_rx), events};
    app::Machine machine{mac, platform_ui, runtime::steady_clock(), rt.blocking(), app::direct_starter(rt.blocking())};
    const auto result = co_await app::run_session(*created, inventory, stream_config, *env, job, quit,
                                                  std::move(control), machine);
    switch (result) {
      case 0:
        going = false;
        break;
      case 1:
        ui::step("The session expired; creating a new link…");
        // Picks up what was saved during the session. The invite was saved before it, so if that
        // write succeeded the next round does not prompt.
        settings = config::load(settings_path);
        inventory = co_await inventory::refresh(std::move(inventory), rt.blocking());
        break;
      case 2:
        reason = "Your invite was revoked. Paste a new one.";
        // Loaded before the invite is cleared, because `forget_invite` writes the whole settings
        // and would otherwise put this loop's older copy over newer ones.
        settings = config::load(settings_path);
        forget_invite(*env, settings);
        inventory = co_await inventory::refresh(std::move(inventory), rt.blocking());
        break;
      default:
        ui::fatal("This invite started a stream somewhere else; this one ended.");
        going = false;
        break;
    }
  }
  acks->send();
  events = {};  // closing the channel ends the event printer
  co_return code;
}
