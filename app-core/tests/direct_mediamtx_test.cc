// Direct mode against the stand-in MediaMTX: starting with one retry, readiness, masking, orphans, the exit watch,
// the WHEP relays and the readers poll.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/app/direct_mode.h"
#include "core/direct/answers.h"
#include "core/direct/direct.h"
#include "core/direct/endpoint.h"
#include "core/direct/orphans.h"
#include "core/os/exec.h"
#include "test_support/temp_dir.h"
#include "test_support/poll.h"
#include "core/runtime/runtime.h"
#include "standin_fixture.h"

namespace {

using namespace std::chrono_literals;
using direct::Direct;
using direct::Failure;
using Env = std::map<std::string, std::string>;
namespace net = boost::asio;

constexpr const char* kToken = "tok_en-123";

// How often `what` occurs in the stand-in's log.
int count(const std::string& log, std::string_view what) {
  int n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// Counts the stand-in's "start pid=" lines: how often it was spawned.
int starts(const std::string& log) { return count(log, "start pid="); }

// Counts the readiness requests the stand-in received.
int probes(const std::string& log) { return count(log, "api GET /v3/paths/list "); }

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

/// A process-ownership checker over the real processes, with owners declared dead by the test.
class ProcJob final : public platform::Job {
 public:
  void kill_if_ours(std::uint32_t pid, std::string_view config_path) const override {
    // Empty for a process that is gone (or gone meanwhile).
    std::string line = test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : line) c = c == '\0' ? ' ' : c;
    if (direct::command_is_ours(line, config_path)) ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
  bool alive(std::uint32_t pid) const override { return pid == static_cast<std::uint32_t>(::getpid()); }
};

class DirectMediamtx : public ::testing::Test {
 protected:
  // A program whose name begins with "mediamtx" that runs the stand-in with these fault settings.
  std::string program(const Env& env = {}) {
    const auto path = dir_.path() / ("mediamtx-run-" + std::to_string(++programs_));
    std::string vars = "MEDIAMTX_STANDIN_LOG='" + log_path() + "' ";
    for (const auto& [k, v] : env) vars += "MEDIAMTX_STANDIN_" + k + "='" + v + "' ";
    const std::string program = standin_test::support_program("mediamtx-standin");
    test_support::write_file(path, "#!/bin/sh\nexec env " + vars + "'" + program + "' \"$@\"\n");
    ::chmod(path.c_str(), 0700);
    return path.string();
  }

  // The product's timing, except that readiness waits as long as the tests' patience: the limit itself is tested on
  // a manual clock, and a slow start of the stand-in on a busy machine (it runs under the sanitizers as well) must
  // fail no test about something else.
  static direct::Timing patient() { return {.ready_within = test_support::kPatience}; }
  direct::Launch launch(const Env& env = {}, direct::Timing timing = patient()) {
    return direct::Launch{program(env), os::exec_searching_path, direct::Folder{folder(), false}, kToken, true, timing};
  }

  util::Result<Direct, Failure> start(direct::Launch l) {
    return rt_.block_on(Direct::start(rt_.blocking(), std::make_shared<ProcJob>(), std::move(l)));
  }

  // A started MediaMTX; fails the test when it does not start.
  std::optional<Direct> running(const Env& env = {}) {
    auto d = start(launch(env));
    EXPECT_TRUE(d) << d.error().message();
    if (!d) return std::nullopt;
    return std::move(*d);
  }

  std::filesystem::path folder() const { return dir_.path() / "settings"; }
  std::string log_path() const { return (dir_.path() / "requests.log").string(); }
  std::string log() const { return test_support::read_file(log_path()); }
  std::filesystem::path own(const char* ext) const {
    return folder() / ("mediamtx-" + std::to_string(::getpid()) + ext);
  }

  // Runs a relay task and gives what it sent.
  std::vector<protocol::Outgoing> sent(std::function<net::awaitable<void>(runtime::Sender<protocol::Outgoing>)> task) {
    auto [tx, rx] = runtime::unbounded<protocol::Outgoing>();
    rt_.block_on(task(std::move(tx)));
    std::vector<protocol::Outgoing> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // Waits for the answer as long as the tests' patience unless a test is about the limit.
  std::optional<protocol::Outgoing::WhepAnswer> answer(const direct::Endpoint& ep, std::string path,
                                                       std::chrono::milliseconds timeout = test_support::kPatience) {
    auto out = sent([&](auto tx) { return direct::offer_task(ep, path, "r1", "v=0\r\n", std::move(tx), timeout); });
    if (out.size() != 1) return std::nullopt;
    return std::get<protocol::Outgoing::WhepAnswer>(out[0].message);
  }

  // The poll waits for the answers as long as the tests' patience, so that a silent poll comes from what the
  // stand-in answered and not from a busy machine (the poll's own limit is tested with a slow stand-in).
  std::optional<direct::Readers> readers(const direct::Endpoint& ep, std::string path) {
    auto out = sent([&](auto tx) { return direct::poll_task(ep, path, std::move(tx), test_support::kPatience); });
    if (out.empty()) return std::nullopt;
    EXPECT_EQ(out.size(), 1u);
    const auto& m = std::get<protocol::Outgoing::Readers>(out[0].message);
    return direct::Readers{m.ids, m.bytes_received, m.ready};
  }

  test_support::TempDir dir_;
  int programs_ = 0;
  runtime::ManualClock clock_;  // for the tests of a limit; outlives the runtime, which may still run work reading it
  runtime::Runtime rt_;
};

// What the process's descriptors refer to ("pipe:[123]", paths, sockets).
std::set<std::string> open_files(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    out.insert(std::filesystem::read_symlink(e.path(), link_ec).string());
  }
  return out;
}

TEST_F(DirectMediamtx, StartsReadyWithPrivateFilesAndDropRemovesEverything) {
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // inheritable, as asio's sockets are: must still not reach MediaMTX
  const auto leaked = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(leak[0])).string();
  pid_t pid;
  {
    auto d = running();
    ASSERT_TRUE(d);
    pid = d->pid();
    EXPECT_EQ(open_files(pid).count(leaked), 0u);
    ::close(leak[0]);
    ::close(leak[1]);
    EXPECT_EQ(starts(log()), 1);
    struct stat st {};
    ASSERT_EQ(::stat(own(".yml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test_support::read_file(own(".pid")), std::to_string(pid));
    EXPECT_NE(test_support::read_file(own(".yml")).find("webrtcLocalUDPAddress: 127.0.0.1:"), std::string::npos);
    const auto& p = d->ports();
    EXPECT_EQ(std::set<uint16_t>({p.api, p.rtsp, p.webrtc}).size(), 3u);
    EXPECT_EQ(d->endpoint().api_port(), p.api);
    EXPECT_FALSE(d->has_exited());
  }
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(std::filesystem::exists(own(".yml")));
  EXPECT_FALSE(std::filesystem::exists(own(".pid")));
}

TEST_F(DirectMediamtx, AnExitBeforeReadinessIsRetriedOnceWithTheSecondOutputMasked) {
  auto d = start(launch({{"EXIT_AT_ONCE", "1"}, {"EXIT_OUTPUT", std::string("bad token ") + kToken}}));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, Failure::Kind::Exited);
  EXPECT_EQ(d.error().message(), "MediaMTX failed: bad token ***");
  EXPECT_EQ(starts(log()), 2);
  EXPECT_FALSE(std::filesystem::exists(own(".yml")));
  EXPECT_FALSE(std::filesystem::exists(own(".pid")));
}

TEST_F(DirectMediamtx, AnExitWithoutOutputSaysSo) {
  auto d = start(launch({{"EXIT_AT_ONCE", "1"}}));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "MediaMTX exited without any output.");
  EXPECT_EQ(starts(log()), 2);
}

TEST_F(DirectMediamtx, NoSuccessStatusInTimeIsNotRetriedAndLeavesNothing) {
  for (const char* mode : {"401", "hang"}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(log_path());
    // The limit runs on the test's clock, which moves only while the poll pauses: a pause at a time until the
    // stand-in was asked, so a slow start of the stand-in uses none of the limit.
    auto& clock = clock_;
    const direct::Timing timing{.pause = 1ms, .clock = &clock};
    const auto begin = clock.now();
    auto task = runtime::spawn(rt_.executor(), Direct::start(rt_.blocking(), std::make_shared<ProcJob>(),
                                                             launch({{"NEVER_READY", mode}}, timing)));
    auto asked = [&](int times) {
      return test_support::poll_until(
          [&] {
            if (clock.sleepers() != 1) return false;
            if (probes(log()) >= times) return true;
            clock.advance(timing.pause);
            return false;
          },
          test_support::kPatience, 10ms);
    };
    ASSERT_TRUE(asked(1)) << log();
    const int before = probes(log());
    clock.advance(begin + timing.ready_within - 1ns - clock.now());  // just before the limit it asks again
    ASSERT_TRUE(asked(before + 1)) << log();
    EXPECT_FALSE(task.is_finished());
    clock.advance(timing.pause);  // the pause ends past the limit
    // A start that missed the limit would pause on the clock for ever, as the clock moves no more.
    auto d = rt_.block_on(task.join_for(test_support::kPatience));
    ASSERT_TRUE(d) << "the start did not end at the limit";
    ASSERT_FALSE(*d);
    EXPECT_EQ(d->error().kind, Failure::Kind::NoAnswer);
    EXPECT_EQ(d->error().message(), "MediaMTX did not answer in 5 s.");
    EXPECT_EQ(starts(log()), 1);
    EXPECT_FALSE(std::filesystem::exists(own(".yml")));
    EXPECT_FALSE(std::filesystem::exists(own(".pid")));
  }
}

TEST_F(DirectMediamtx, ASpawnErrorIsReportedAndLeavesNothing) {
  auto l = launch();
  l.executable = (dir_.path() / "mediamtx-missing").string();
  auto d = start(std::move(l));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, Failure::Kind::Other);
  EXPECT_EQ(d.error().message(), "MediaMTX did not start: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(own(".yml")));
}

TEST_F(DirectMediamtx, OutputMasksTheTokenAndTheSecretOnEitherStream) {
  for (const char* stream : {"stdout", "stderr"}) {
    SCOPED_TRACE(stream);
    auto d = running({{"PRINT_SECRETS", stream}});
    ASSERT_TRUE(d);
    const std::string config = test_support::read_file(own(".yml"));
    const auto at = config.find("user: local\n    pass: \"") + 22;
    const std::string secret = config.substr(at, 64);
    std::string out = rt_.block_on(d->settled_output(200ms));
    test_support::poll_until([&] {  // the reader tasks run on their own
      if (out.find("***") != std::string::npos) return true;
      out = d->output();
      return false;
    });
    EXPECT_NE(out.find("***"), std::string::npos) << out;
    EXPECT_EQ(out.find(kToken), std::string::npos) << out;
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
  }
}

TEST_F(DirectMediamtx, OrphansOfDeadOwnersAreStoppedOnlyWhenStartedWithTheirFile) {
  std::filesystem::create_directories(folder());
  // Owner 4000001 died and left its MediaMTX running; owner 4000002's pid file names a MediaMTX started with
  // another configuration file, which must be left alone.
  auto leftover_config = (folder() / "mediamtx-4000001.yml").string();
  auto other_config = (dir_.path() / "elsewhere.yml").string();
  const auto start = [&](const std::string& config, const std::string& name) {
    return standin_test::start_ready(
        [&](const standin_test::Ports& ports) {
          test_support::write_file(config, standin_test::config_text(ports, kToken, standin_test::Standin::kSecret));
          return std::vector<std::string>{standin_test::support_program("mediamtx-standin"), config};
        },
        dir_.path() / ("out-" + name), dir_.path() / ("err-" + name));
  };
  auto leftover_started = start(leftover_config, "leftover");
  ASSERT_TRUE(leftover_started) << test_support::read_file(dir_.path() / "out-leftover");
  auto other_started = start(other_config, "other");
  ASSERT_TRUE(other_started) << test_support::read_file(dir_.path() / "out-other");
  standin_test::Child& leftover = leftover_started->child;
  standin_test::Child& other = other_started->child;
  test_support::write_file(folder() / "mediamtx-4000001.pid", std::to_string(leftover.pid()) + "\n");
  test_support::write_file(folder() / "mediamtx-4000002.yml", "");
  test_support::write_file(folder() / "mediamtx-4000002.pid", std::to_string(other.pid()));

  auto d = running();
  ASSERT_TRUE(d);
  auto status = leftover.wait_for(3000);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (util::ExitStatus{.exited = true, .code = 0}));  // SIGTERM: a clean exit
  EXPECT_FALSE(other.wait_for(200));
  for (const char* name : {"mediamtx-4000001.yml", "mediamtx-4000001.pid", "mediamtx-4000002.yml",
                           "mediamtx-4000002.pid"}) {
    EXPECT_FALSE(std::filesystem::exists(folder() / name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(own(".yml")));  // our own files stay
  other.signal(SIGTERM);
  other.wait_for(3000);
}

TEST_F(DirectMediamtx, TheExitWatchGivesTheLastOutputOnceMediamtxExits) {
  auto d = running({{"EXIT_AFTER_MS", "700"}, {"EXIT_OUTPUT", std::string("dying with ") + kToken}});
  ASSERT_TRUE(d);
  std::string out = rt_.block_on(app::direct_exit(d));
  EXPECT_EQ(out, "dying with ***");
  EXPECT_TRUE(d.has_value());  // the record stays until the engine drops it
  EXPECT_TRUE(d->has_exited());
  d.reset();
  EXPECT_FALSE(std::filesystem::exists(own(".yml")));
}

TEST_F(DirectMediamtx, WithoutARecordTheExitWatchNeverCompletes) {
  std::optional<Direct> none;
  auto got = rt_.block_on(runtime::within(runtime::Deadline::after(runtime::steady_clock(), 100ms), app::direct_exit(none)));
  EXPECT_FALSE(got);
}

TEST_F(DirectMediamtx, AWatchThatIsCancelledLeavesTheRecordWatchable) {
  auto d = running({{"EXIT_AFTER_MS", "900"}});
  ASSERT_TRUE(d);
  auto early = rt_.block_on(runtime::within(runtime::Deadline::after(runtime::steady_clock(), 50ms), app::direct_exit(d)));
  EXPECT_FALSE(early);
  EXPECT_FALSE(d->has_exited());
  rt_.block_on(app::direct_exit(d));
  EXPECT_TRUE(d->has_exited());
}

TEST_F(DirectMediamtx, AnOfferIsAnsweredWithSessionIdAndSdp) {
  auto d = running({{"PUBLISHED", "s"}});
  ASSERT_TRUE(d);
  auto a = answer(d->endpoint(), "s");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rid, "r1");
  EXPECT_EQ(a->status, 201);
  ASSERT_TRUE(a->session && a->id && a->sdp);
  EXPECT_TRUE(direct::valid_session(*a->session));
  EXPECT_NE(*a->session, *a->id);
  EXPECT_TRUE(a->sdp->starts_with("v=0"));
  EXPECT_NE(log().find("webrtc POST /s/whep user=local type=application/sdp status=201"), std::string::npos);
}

TEST_F(DirectMediamtx, OfferStatusMapping) {
  struct Case {
    Env env;
    uint16_t status;
  };
  const std::vector<Case> cases = {
      {{{"MALFORMED", "whep-no-id"}}, 502},         {{{"MALFORMED", "whep-long-id"}}, 502},
      {{{"MALFORMED", "whep-no-location"}}, 502},   {{{"MALFORMED", "whep-empty-location"}}, 502},
      {{{"MALFORMED", "whep-long-location"}}, 502}, {{{"WHEP_STATUS", "400"}}, 400},
      {{{"WHEP_STATUS", "500"}}, 500},              {{}, 404},  // nobody publishes "s"
  };
  for (const auto& c : cases) {
    auto env = c.env;
    if (c.status != 404) env["PUBLISHED"] = "s";
    SCOPED_TRACE(env.begin() == env.end() ? "none" : env.begin()->second);
    auto d = running(env);
    ASSERT_TRUE(d);
    auto a = answer(d->endpoint(), "s");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_FALSE(a->sdp || a->session || a->id);
  }
}

TEST_F(DirectMediamtx, AnOfferWithoutAnAnswerGets502) {
  auto d = running({{"PUBLISHED", "s"}, {"SLOW", "whep:3000"}});
  ASSERT_TRUE(d);
  auto slow = answer(d->endpoint(), "s", 300ms);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 502);
  auto ep = d->endpoint();
  d.reset();  // a relay that outlives its MediaMTX talks to a closed port
  auto refused = answer(ep, "s");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502);
  EXPECT_FALSE(refused->sdp || refused->session || refused->id);
}

TEST_F(DirectMediamtx, ManyOffersInFlightAreEachAnswered) {
  auto d = running({{"PUBLISHED", "s"}});
  ASSERT_TRUE(d);
  auto [tx, rx] = runtime::unbounded<protocol::Outgoing>();
  constexpr int kOffers = 24;
  std::vector<runtime::Task<void>> tasks;
  for (int k = 0; k < kOffers; ++k) {
    tasks.push_back(runtime::spawn(rt_.executor(),
                                   direct::offer_task(d->endpoint(), "s", "r" + std::to_string(k), "v=0\r\n", tx)));
  }
  for (auto& t : tasks) rt_.block_on(t.join());
  std::set<std::string> rids, sessions;
  while (auto m = rx.try_recv()) {
    const auto& a = std::get<protocol::Outgoing::WhepAnswer>(m->message);
    EXPECT_EQ(a.status, 201);
    rids.insert(a.rid);
    if (a.session) sessions.insert(*a.session);
  }
  EXPECT_EQ(rids.size(), static_cast<size_t>(kOffers));
  EXPECT_EQ(sessions.size(), static_cast<size_t>(kOffers));
  auto r = readers(d->endpoint(), "s");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ids.size(), static_cast<size_t>(kOffers));
}

TEST_F(DirectMediamtx, DeleteIsSentOnlyForAValidSession) {
  auto d = running({{"PUBLISHED", "s"}});
  ASSERT_TRUE(d);
  auto a = answer(d->endpoint(), "s");
  ASSERT_TRUE(a && a->session);
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("a/b"), std::string("a_b")}) {
    rt_.block_on(direct::delete_task(d->endpoint(), "s", bad));
  }
  EXPECT_EQ(log().find("DELETE"), std::string::npos) << log();
  rt_.block_on(direct::delete_task(d->endpoint(), "s", *a->session));
  EXPECT_NE(log().find("DELETE /s/whep/" + *a->session), std::string::npos) << log();
  auto r = readers(d->endpoint(), "s");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ids.empty());
}

TEST_F(DirectMediamtx, ThePollReportsTheStreamsReaders) {
  auto d = running({{"PUBLISHED", "s:1234"}, {"SESSIONS", "70"}});
  ASSERT_TRUE(d);
  auto r = readers(d->endpoint(), "s");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ready);
  EXPECT_EQ(r->bytes_received, 1234u);
  ASSERT_EQ(r->ids.size(), 64u);  // of 70, in list order; the other path's and the "new" session are not counted
  EXPECT_EQ(r->ids.front(), "many-1");
  EXPECT_EQ(r->ids.back(), "many-64");

  auto absent = readers(d->endpoint(), "t");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, (direct::Readers{{}, 0, false}));
}

TEST_F(DirectMediamtx, ThePollIsSilentWhenMediamtxCannotBeRead) {
  // Some of these break the readiness check too, so the stand-in runs on its own here.
  for (std::string mode : {"paths-field", "paths-json", "paths-500", "sessions-field", "sessions-json",
                           "sessions-500"}) {
    SCOPED_TRACE(mode);
    standin_test::Standin standin(Env{{"PUBLISHED", "s:5"}, {"SESSIONS", "1"}, {"MALFORMED", mode}});
    ASSERT_TRUE(standin.accepting()) << standin.out() << standin.err();
    direct::Endpoint ep(rt_.blocking(), standin.ports().api, standin.ports().webrtc, standin_test::Standin::kSecret);
    EXPECT_FALSE(readers(ep, "s"));
    EXPECT_NE(standin.log().find(mode.starts_with("paths") ? "/v3/paths/list" : "/v3/webrtcsessions/list"),
              std::string::npos);
  }
  auto d = running({{"PUBLISHED", "s"}, {"SLOW", "sessions:2000"}});
  ASSERT_TRUE(d);
  auto [tx, rx] = runtime::unbounded<protocol::Outgoing>();
  rt_.block_on(direct::poll_task(d->endpoint(), "s", tx, 200ms));
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(DirectMediamtx, TheEndpointAuthenticatesAsTheLocalUser) {
  standin_test::Standin standin(Env{{"PUBLISHED", "s"}});
  ASSERT_TRUE(standin.ready()) << standin.out() << standin.err();
  direct::Endpoint wrong(rt_.blocking(), standin.ports().api, standin.ports().webrtc, std::string(64, '0'));
  EXPECT_FALSE(readers(wrong, "s"));
  direct::Endpoint right(rt_.blocking(), standin.ports().api, standin.ports().webrtc, standin_test::Standin::kSecret);
  auto r = readers(right, "s");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ready);
  EXPECT_NE(standin.log().find("api GET /v3/paths/list?itemsPerPage=1000 user=local status=200"), std::string::npos)
      << standin.log();
}

}  // namespace
