/*
 * Starts MediaMTX as a child process and hands back a `Direct` once its HTTP API answers with
 * success. `start` prepares the folder, `start_with` decides on a second attempt, and `start_once`
 * writes the configuration, spawns the process and polls it. Two reader tasks fill one shared tail
 * of output, from which a failure takes its text. Until a `Direct` exists, local objects own the
 * files and the child; moving them into it moves the duty to clean up as well.
 */
#include "core/direct/direct.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <array>
#include <cerrno>
#include <fmt/format.h>

#include "core/direct/local_config.h"
#include "core/direct/orphans.h"
#include "core/util/lossy_utf8.h"
#include "core/util/masked.h"
#include "core/util/white_space.h"

namespace direct {

namespace {

using Started = util::Result<Direct, Failure>;
using transmitter::policy::StderrTail;

constexpr size_t kMaxOutputChars = 1500;  // of a failure text that shows MediaMTX's output

std::string cut_output(const std::string& text) { return std::string(util::first_chars(text, kMaxOutputChars)); }

Failure other(std::string text) { return Failure{Failure::Kind::Other, std::move(text)}; }

// A stream that can't be adopted becomes nullopt, which `drain` accepts, so the start goes on
// without that output.
std::optional<net::posix::stream_descriptor> adopted(net::any_io_executor ex, util::UniqueFd fd) {
  auto stream = util::adopt(ex, std::move(fd));
  if (!stream) return std::nullopt;
  return std::move(*stream);
}

}  // namespace

// The prefix counts towards the limit: its 17 characters leave 1483 for the text.
std::string failed(std::string_view text) { return cut_output("MediaMTX failed: " + std::string(text)); }

std::string Failure::message() const {
  switch (kind) {
    case Kind::Exited:
      return text.empty() ? "MediaMTX exited without any output." : failed(text);
    case Kind::NoAnswer:
      return text.empty() ? "MediaMTX did not answer in 5 s." : cut_output("MediaMTX did not answer in 5 s: " + text);
    case Kind::Other:
      break;
  }
  return text;
}

net::awaitable<void> drain(std::optional<net::posix::stream_descriptor> stream, std::shared_ptr<StderrTail> tail) {
  if (!stream) co_return;
  // The reference to `tail` stays valid because the parameter lives in this coroutine's frame,
  // which waits for `read_lines` to end.
  util::RawLineSink push = [&tail](std::string_view line) {
    const std::string text = util::lossy_utf8(line);
    tail->push(std::string(util::trim_white_space_end(text)));
    return true;
  };
  co_await util::read_lines(std::move(*stream), std::move(push));
}

Direct::Direct(std::unique_ptr<util::Child> child, Endpoint endpoint, std::shared_ptr<StderrTail> tail,
               std::vector<runtime::Task<void>> readers, std::vector<std::string> secrets, Files files, Ports ports)
    : files_(std::move(files)),
      secrets_(std::move(secrets)),
      readers_(std::move(readers)),
      tail_(std::move(tail)),
      endpoint_(std::move(endpoint)),
      child_(std::move(child)),
      ports_(ports) {}

Direct::~Direct() {
  // A moved-from `Direct` has no child, as after the successful return of `start_once`, hence the
  // check. The kill comes before the members are destroyed, so the files go last.
  if (child_) (void)child_->kill();
  for (auto& reader : readers_) reader.detach();
}

std::string Direct::output() const { return util::masked(tail_->text(), secrets_); }

net::awaitable<std::string> Direct::settled_output(std::chrono::milliseconds limit) {
  auto readers = std::exchange(readers_, {});
  // One deadline serves both readers: with a limit of 500 ms, a first reader that takes 300 ms
  // leaves 200 ms for the second.
  const auto deadline = runtime::Deadline::after(runtime::steady_clock(), limit);
  for (auto& reader : readers) {
    try {
      (void)co_await reader.join_until(deadline);
    } catch (const boost::system::system_error&) {
      // How a reader ended does not matter here.
    }
  }
  co_return output();
}

net::awaitable<void> Direct::exited() {
  auto status = co_await child_->wait();
  // A cancelled wait is no exit; any other failure of the wait is taken as one.
  auto state = co_await net::this_coro::cancellation_state;
  // A wait that succeeded counts as an exit even if a cancellation arrived as well.
  if (!status && state.cancelled() != net::cancellation_type::none) {
    throw boost::system::system_error(net::error::operation_aborted);
  }
}

bool Direct::has_exited() { return child_->try_wait().has_value() || child_->wait_error(); }

net::awaitable<Started> Direct::start(runtime::BlockingPool pool, std::shared_ptr<const platform::Job> job,
                                      Launch launch) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The ownership test asks the system for command lines and may block: keep it off the engine's thread.
  auto clean = [&] { clean_orphans(launch.folder, *job, self); };
  // The closure borrows `launch`, `job` and `self`, so it has to finish before `launch` is moved
  // away below.
  co_await runtime::spawn_blocking(pool, std::move(clean));
  if (auto made = create_folder(launch.folder); !made) co_return util::Err{other(made.error())};
  co_return co_await start_with(pool, free_ports, std::move(launch));
}

net::awaitable<Started> Direct::start_with(runtime::BlockingPool pool, PortFinder ports, Launch launch) {
  // `launch` is copied here because a second attempt needs it whole. That attempt calls `ports`
  // again, which helps when a port was taken between the search and MediaMTX's own bind.
  auto first = co_await start_once(pool, ports, launch);
  if (first || first.error().kind != Failure::Kind::Exited) co_return first;
  co_return co_await start_once(pool, ports, std::move(launch));
}

net::awaitable<Started> Direct::start_once(runtime::BlockingPool pool, PortFinder find_ports, Launch launch) {
  auto ex = co_await net::this_coro::executor;
  auto ports = find_ports();
  if (!ports) co_return util::Err{other(fmt::format("No free port for MediaMTX: {}", ports.error()))};
  auto secret = random_secret();
  if (!secret) co_return util::Err{other(secret.error())};

  const auto self = static_cast<std::uint32_t>(::getpid());
  // Both names depend only on the process id, so two attempts use the same paths. The first
  // attempt's guard has removed its files before the second one writes.
  const auto config_path = config_file(launch.folder.path, self);
  const auto pid_path = pid_file(launch.folder.path, self);
  Files files({config_path, pid_path});  // from here every failure removes what was written

  auto config = local_config(*ports, launch.token, *secret, launch.loopback);
  if (!config) co_return util::Err{other(config.error())};
  if (auto written = write_private(config_path, *config); !written) co_return util::Err{other(written.error())};

  auto spawn_failed = [](const std::error_code& ec) {
    return util::Err{other(fmt::format("MediaMTX did not start: {}", ec.message()))};
  };
  util::UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) co_return spawn_failed({errno, std::system_category()});
  auto out = util::make_pipe();
  if (!out) co_return spawn_failed(out.error());
  auto err = util::make_pipe();
  if (!err) co_return spawn_failed(err.error());
  // Standard input, output and error, in that order. A write end left open in this process would
  // keep `drain` from seeing end of file after MediaMTX exits.
  const std::array<util::UniqueFd*, 3> child_ends{&null_in, &out->write, &err->write};
  const std::string args[] = {config_path.string()};
  auto spawned = util::spawn_child(ex, launch.executable, args, child_ends, launch.exec);
  if (!spawned) co_return spawn_failed(spawned.error());
  auto child = std::make_unique<util::Child>(std::move(*spawned));

  (void)write_private(pid_path, std::to_string(child->pid()));  // a missing pid file only weakens orphan clean-up

  auto tail = std::make_shared<StderrTail>();
  std::vector<runtime::Task<void>> readers;
  // Reading begins before the poll, since a full pipe would block MediaMTX as it writes its
  // output.
  readers.push_back(runtime::spawn(ex, drain(adopted(ex, std::move(out->read)), tail)));
  readers.push_back(runtime::spawn(ex, drain(adopted(ex, std::move(err->read)), tail)));

  // From here on, leaving without the move on success kills the child and removes the files
  // through the destructor.
  Direct direct(std::move(child), Endpoint(pool, ports->api, ports->webrtc, *secret), tail, std::move(readers),
                {launch.token, *secret}, std::move(files), *ports);

  const auto& timing = launch.timing;
  runtime::Clock& clock = timing.clock ? *timing.clock : runtime::steady_clock();
  const auto deadline = clock.now() + timing.ready_within;
  Failure::Kind gave_up = Failure::Kind::NoAnswer;
  for (;;) {
    // The limit is tested only between requests, so a start can overrun it. With the defaults, a
    // request sent at 4.95 s may time out at 5.45 s, and after the pause the loop gives up at
    // about 5.55 s.
    if (clock.now() >= deadline) {
      // The process may have exited during the last pause, and the kind matters: only `Exited`
      // earns a second attempt.
      if (direct.has_exited()) gave_up = Failure::Kind::Exited;
      break;
    }
    auto answer = co_await direct.endpoint_.send(
        http::Request::get(direct.endpoint_.api_url("/v3/paths/list")).time_out(timing.probe));
    if (answer && answer->success()) co_return std::move(direct);
    if (direct.has_exited()) {
      gave_up = Failure::Kind::Exited;
      break;
    }
    co_await clock.sleep_for(timing.pause);
  }
  // The output must be collected while `direct` still exists. After `NoAnswer` the process is
  // usually still running with its pipes open, so this tends to take the whole settling time.
  std::string output = co_await direct.settled_output(timing.settle);
  co_return util::Err{Failure{gave_up, std::move(output)}};
}

}  // namespace direct
