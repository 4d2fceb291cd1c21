// Shared pieces of the engine tests: a machine of fakes on a manual clock, a fake local MediaMTX, the usual
// inventory and configuration, and bounded real-time waiting for what other threads do.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app/app.h"
#include "core/app/direct_mode.h"
#include "core/app/session.h"
#include "core/direct/answers.h"
#include "fakes/job.h"
#include "fakes/platform.h"
#include "fakes/ui.h"
#include "core/runtime/runtime.h"
#include "service.h"
#include "test_support/poll.h"
#include "test_support/temp_dir.h"

namespace engine_test {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Polls `done` every 2 ms until it holds, for up to `limit` of real time: by default a limit only a regression
// reaches, never a slow machine.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = test_support::kPatience) {
  return test_support::poll_until(done, limit);
}

/// A local MediaMTX that only records: the exec and folder of each start, its kills and the WHEP work handed to it (with the
/// outgoing sender). A readers poll waits for the test's reply (`reply`: the readers, or nothing for a failed
/// poll); an exit is scripted with `exit`.
struct FakeDirect {
  struct Record {
    std::mutex mu;
    int kills = 0;
    int polls = 0;  // started
    std::vector<std::string> offers;  // rids
    std::vector<std::string> removes;
    std::vector<util::Exec> execs;  // what each start was to run MediaMTX with
    std::vector<direct::Folder> folders;  // and where its files were to go
    runtime::Sender<protocol::Outgoing> out;
    std::pair<runtime::Sender<std::optional<direct::Readers>>, runtime::Receiver<std::optional<direct::Readers>>>
        replies = runtime::unbounded<std::optional<direct::Readers>>();
    std::pair<runtime::Sender<std::string>, runtime::Receiver<std::string>> exits =
        runtime::unbounded<std::string>();
  };
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::atomic<int> starts{0};

  class Handle final : public app::DirectHandle {
   public:
    Handle(net::any_io_executor ex, std::shared_ptr<Record> r)
        : r_(std::move(r)), watch_(runtime::spawn(ex, exit(r_))) {}
    std::uint16_t rtsp_port() const override { return 8554; }
    net::awaitable<void> kill() override {
      {
        std::lock_guard lock(r_->mu);
        ++r_->kills;
      }
      watch_.abort();
      co_await watch_.async_wait(net::use_awaitable);
    }
    void offer(std::string, std::string rid, std::string, runtime::Sender<protocol::Outgoing> out) override {
      std::lock_guard lock(r_->mu);
      r_->offers.push_back(std::move(rid));
      r_->out = std::move(out);
    }
    void remove(std::string, std::string session) override {
      std::lock_guard lock(r_->mu);
      r_->removes.push_back(std::move(session));
    }
    net::awaitable<void> poll(std::string, runtime::Sender<protocol::Outgoing> out) override {
      return answer_poll(r_, std::move(out));
    }
    runtime::Task<std::string>& exit_watch() override { return watch_; }

   private:
    static net::awaitable<void> answer_poll(std::shared_ptr<Record> r, runtime::Sender<protocol::Outgoing> out) {
      {
        std::lock_guard lock(r->mu);
        ++r->polls;
      }
      auto reply = co_await r->replies.second.recv();
      if (reply && *reply) out.send((*reply)->message());
    }
    static net::awaitable<std::string> exit(std::shared_ptr<Record> r) {
      auto output = co_await r->exits.second.recv();
      co_return output.value_or("");
    }
    std::shared_ptr<Record> r_;
    runtime::Task<std::string> watch_;
  };

  app::DirectStarter starter() {
    return [this](app::DirectStart start) -> net::awaitable<util::Result<std::unique_ptr<app::DirectHandle>>> {
      {
        std::lock_guard lock(record->mu);
        record->execs.push_back(start.exec);
        record->folders.push_back(start.folder);
      }
      ++starts;
      auto ex = co_await net::this_coro::executor;
      co_return std::unique_ptr<app::DirectHandle>(std::make_unique<Handle>(ex, record));
    };
  }
  int polls() const {
    std::lock_guard lock(record->mu);
    return record->polls;
  }
  int kills() const {
    std::lock_guard lock(record->mu);
    return record->kills;
  }
  std::vector<util::Exec> execs() const {
    std::lock_guard lock(record->mu);
    return record->execs;
  }
  std::vector<direct::Folder> folders() const {
    std::lock_guard lock(record->mu);
    return record->folders;
  }
};

// Monitor 0, a window "42", H.265 and H.264 encoders.
inline protocol::Inventory inventory() {
  protocol::Inventory inv;
  inv.monitors = {{0, "Built-in", 1920, 1080}};
  inv.windows = {{"42", "Notes", "Notes"}};
  inv.encoders = {{protocol::Codec::h265, "hevc_videotoolbox"}, {protocol::Codec::h264, "h264_videotoolbox"}};
  inv.microphone = true;
  inv.process_loopback = true;
  return inv;
}

// Monitor 0, "auto", 1080p60 following the bitrate table.
inline protocol::StreamConfig auto_config() {
  protocol::StreamConfig c;
  c.source = protocol::Source::monitor(0);
  c.codec = protocol::CodecChoice::automatic;
  c.resolution = 1080;
  c.fps = 60;
  c.bitrate_kbps = 8000;
  c.bitrate_from_table = true;
  return c;
}

/// One engine session against the in-process development service with fake platform parts, on a test clock of
/// type `C`. Members are destroyed in reverse order: the engine before the service and the fakes, the runtime
/// before the clock its waits refer to. Whoever leaves the engine running must end it before this is destroyed.
template <class C>
struct EngineRig {
  C clock;
  runtime::Runtime rt{2, 2};
  fakes::Platform platform;
  fakes::Ui ui;
  FakeDirect direct;
  std::shared_ptr<fakes::Job> job = std::make_shared<fakes::Job>();
  devsvc::Service svc;
  test_support::TempDir temp;
  std::filesystem::path dir = temp.path();
  app::Env env;
  runtime::Sender<util::Unit> quit_tx;
  runtime::Receiver<util::Unit> quit_rx;
  runtime::Sender<control::Command> commands;
  runtime::Receiver<control::Event> events;
  runtime::Task<app::SessionEnd> engine;

  explicit EngineRig(std::string_view folder) : temp(folder) {
    env.server = svc.base_url();
    env.ffmpeg = "/usr/bin/ffmpeg";
    env.media_host = "127.0.0.1";
    env.config_path = (dir / "config.json").string();
    env.mediamtx = "/usr/bin/mediamtx";
    std::tie(quit_tx, quit_rx) = runtime::unbounded<util::Unit>();
    svc.add_session({"s1", "hk", "tok"});
  }

  /// Runs the session of "s1"; with `starter` empty the fake MediaMTX runs.
  void start(protocol::StreamConfig config = auto_config(), app::DirectStarter starter = {}) {
    auto [ctx, crx] = runtime::unbounded<control::Command>();
    auto [etx, erx] = runtime::unbounded<control::Event>();
    commands = std::move(ctx);
    events = std::move(erx);
    app::Machine machine{platform, ui, clock, rt.blocking(), starter ? std::move(starter) : direct.starter()};
    engine = runtime::spawn(rt.executor(), app::run_session({"s1", "hk", "tok"}, inventory(), std::move(config), env,
                                                            job, quit_rx, control::Control{std::move(crx), etx},
                                                            std::move(machine)));
  }
};

}  // namespace engine_test
