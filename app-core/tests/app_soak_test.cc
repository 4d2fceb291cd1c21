// A reliability soak of the session loop on a manual clock: the in-process development service drops and restores
// the control channel again and again at random moments (during the hello, on an established channel, amid stream
// traffic, while the engine waits out a back-off) while a fake stream runs. Every time, the engine must come back
// after exactly the back-off wait the loop prescribes, send nothing that it was told or queued while offline, and
// keep the stream running; a Direct stream stops only after 120 s without contact. No descriptor may be left over.
//
// The schedule is drawn from a seeded generator: CINDRAL_SOAK_SEED (decimal) replays or varies it.
#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "core/app/session.h"
#include "engine_support.h"
#include "service.h"
#include "test_support/poll.h"
#include "core/session/connection.h"

namespace {

using namespace engine_test;
using transmitter::Status;
using Kind = fakes::Ui::Kind;
using devsvc::Received;
using TimePoint = runtime::Clock::time_point;
using Seconds = std::chrono::seconds;

constexpr std::uint64_t kDefaultSeed = 20261216;
constexpr std::string_view kLost = "Lost the server; trying again in ";
constexpr std::string_view kOfflineChange = "Not connected to the server: that Discord change wasn't sent.";
constexpr std::string_view kNoContact = "No contact with the server for 2 minutes: stopping the Direct stream.";
constexpr auto kContactLimit = 120s;
// Hang guard for each wait on another thread, never reached when all is well: the shared patience, since under
// ThreadSanitizer on a loaded machine one reconnection (real sockets, not the manual clock) was seen to take over 10 s.
constexpr auto kGuard = test_support::kPatience;

std::uint64_t soak_seed() {
  const char* text = std::getenv("CINDRAL_SOAK_SEED");
  if (!text || !*text) return kDefaultSeed;
  std::uint64_t seed = 0;
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seed);
  if (ec != std::errc() || end != s.data() + s.size()) {
    ADD_FAILURE() << "CINDRAL_SOAK_SEED is not a decimal number: " << s;
    return kDefaultSeed;
  }
  return seed;
}

// The wait the loop prescribes before retry number n (from 0): 1, 2, 4, 8, 16, then 30 seconds.
Seconds prescribed_wait(std::uint32_t n) { return Seconds(n < 5 ? 1 << n : 30); }

// Statistics told apart by their `dropped` count.
Status marked_stats(std::uint64_t dropped) {
  protocol::Stats stats;
  stats.encoder = "x";
  stats.dropped = dropped;
  return Status{stats};
}

// The process's open descriptors, each as "number -> target".
std::vector<std::string> open_fds() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out.push_back(entry.path().filename().string() + " -> " + std::filesystem::read_symlink(entry.path(), ec).string());
  }
  return out;
}

// Whether a wait due exactly at `at` is pending on the clock.
bool waiting_until(const runtime::ManualClock& clock, TimePoint at) {
  const auto deadlines = clock.deadlines();
  return std::find(deadlines.begin(), deadlines.end(), at) != deadlines.end();
}

// Moves time to `at`. A frame still being written has its send limit pending: jumping past it would time out a
// healthy send, so the clock first lets such writes finish (bounded).
void advance_to(runtime::ManualClock& clock, TimePoint at) {
  const auto send_limit = clock.now() + session::send_timeout;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (at >= send_limit && waiting_until(clock, send_limit) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clock.advance(at - clock.now());
}

/// One engine session on the manual clock.
struct Rig : EngineRig<runtime::ManualClock> {
  explicit Rig(const std::string& name) : EngineRig("cindral-soak-" + name) {}

  ~Rig() {
    if (engine && !engine.is_taken()) (void)quit();
  }

  // Asks the engine to end and gives its result. The clock moves on meanwhile, in case a farewell waits on it.
  std::optional<app::SessionEnd> quit() {
    quit_tx.send({});
    bool done = eventually([&] {
      advance_to(clock, clock.now() + 250ms);
      return engine.is_finished();
    }, kGuard);
    if (!done) return std::nullopt;
    return engine.take();
  }

  std::vector<std::string> lost_warnings() const {
    std::vector<std::string> out;
    for (auto& w : ui.texts(Kind::warn))
      if (w.starts_with(kLost)) out.push_back(w);
    return out;
  }
  std::size_t shown(Kind kind, std::string_view text) const {
    auto texts = ui.texts(kind);
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
  }
  std::size_t attempts() const {
    std::size_t n = 0;
    for (const auto& r : svc.received())
      n += r.kind == Received::Kind::opened || r.kind == Received::Kind::refused || r.kind == Received::Kind::stalled;
    return n;
  }

  // The first text message of `type` satisfying `pred`, waiting for it.
  std::optional<Received> await_text(std::string_view type,
                                     const std::function<bool(const Received&, const nlohmann::json&)>& pred) const {
    return svc.wait_for([&](const Received& r) {
      if (devsvc::message_type(r) != type) return false;
      return pred(r, nlohmann::json::parse(r.data));
    }, kGuard);
  }

  // Takes front-end events until a Stats event reports `dropped`.
  bool stats_event(std::uint64_t dropped) {
    return eventually([&] {
      while (auto e = events.try_recv())
        if (auto* s = std::get_if<control::Event::Stats>(&e->event); s && s->dropped == dropped) return true;
      return false;
    }, kGuard);
  }
};

/// How the service ends a control connection: a close frame with a code or without one, or a TCP drop.
struct Cut {
  std::optional<std::uint16_t> code;
  bool tcp = false;
  devsvc::Action action() const { return tcp ? devsvc::Action::drop() : devsvc::Action::close(code); }
  std::string name() const { return tcp ? "tcp" : code ? std::to_string(*code) : "close without code"; }
};

// Each of these means only that the channel is lost: on an established channel, and during the hello (where 4409
// is retried too).
const std::vector<Cut> kEstablishedCuts = {{1000}, {1001}, {1011}, {4000}, {4500}, {std::nullopt}, {std::nullopt, true}};
const std::vector<Cut> kHelloCuts = {{4409}, {1001}, {4000}, {std::nullopt}, {std::nullopt, true}};

/// What the next connection attempt meets at the service.
struct Attempt {
  enum class Kind {
    accepted,
    refused,       // the upgrade is refused with an HTTP status
    hello_cut,     // the connection is cut after the hello
    hello_silent,  // the hello is never answered: the engine gives up after its hello time-out
    stalled,       // the upgrade is never answered: the engine gives up after its opening time-out
  } kind = Kind::accepted;
  Cut cut;  // for hello_cut
};

std::string name(const Attempt& a) {
  switch (a.kind) {
    case Attempt::Kind::accepted: return "accepted";
    case Attempt::Kind::refused: return "upgrade refused";
    case Attempt::Kind::hello_cut: return "hello " + a.cut.name();
    case Attempt::Kind::hello_silent: return "hello unanswered";
    case Attempt::Kind::stalled: return "upgrade unanswered";
  }
  return "?";
}

/// A marker the test sent, and the connection that was current then (0: sent while offline).
struct Sent {
  std::string type;
  std::string key;  // the marker, as the service sees it
  std::uint64_t connection = 0;
};

/// What a soak went through, for its report.
struct Tally {
  int faults = 0;
  std::map<std::string, int> kinds;  // fault kind -> count
  std::map<long, int> waits;  // back-off waits served, seconds -> count
  int immediate = 0;          // reconnects at once after a long-lived connection
  std::size_t connections = 0;
  std::size_t markers = 0;
};

/// The soak's driver: draws the schedule, plays the service's side of it, and predicts what the engine must do
/// (back-off counter, notices, last contact) so that every step is checked when it happens.
class Soak {
 public:
  Soak(Rig& rig, std::uint64_t seed, bool direct) : rig_(rig), rng_(seed), direct_(direct) {}

  Tally tally;

  // Opens the session and starts the stream (Direct: with the local MediaMTX and a WHEP offer whose sender
  // lets the test queue messages on the engine's outgoing queue).
  void begin() {
    auto config = auto_config();
    if (direct_) config.transport = protocol::Transport::direct;
    rig_.start(config);
    ASSERT_NO_FATAL_FAILURE(come_back());
    rig_.svc.send(R"({"type":"start"})", "s1");
    ASSERT_TRUE(eventually([&] { return rig_.platform.transmitters.running() == 1; }, kGuard));
    ASSERT_TRUE(rig_.platform.transmitters.emit(Status{Status::Started{protocol::Codec::h265}}));
    ASSERT_TRUE(rig_.await_text("state", [&](const Received& r, const nlohmann::json& j) {
      return r.connection == conn_ && j["state"] == "streaming";
    }));
    streaming_ = true;
    if (direct_) {
      rig_.svc.send(R"({"type":"whep_offer","rid":"r0","sdp":"v=0"})", "s1");
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(rig_.direct.record->mu);
        return !rig_.direct.record->offers.empty();
      }, kGuard));
      contact_ = rig_.clock.now();  // a service message is contact
      std::lock_guard lock(rig_.direct.record->mu);
      out_ = rig_.direct.record->out;
    }
  }

  // Outages until `total` faults were played. The first one walks the whole back-off ladder.
  void run(int total) {
    forced_failures_ = 6;
    while (tally.faults < total) {
      ASSERT_NO_FATAL_FAILURE(outage(total, false));
      forced_failures_ = 0;
    }
  }

  // A Direct stream: an outage that outlasts the contact limit stops the stream exactly 120 s after the last
  // contact; the service then comes back and the stream stays stopped.
  void lose_contact() {
    ASSERT_TRUE(direct_);
    ASSERT_NO_FATAL_FAILURE(outage(tally.faults, true));
    ASSERT_FALSE(direct_running_);
  }

  // Everything the service received, checked against what the test sent and when.
  void verify() const {
    std::multimap<std::string, std::uint64_t> arrived;  // "type key" -> connection
    std::map<std::uint64_t, std::vector<nlohmann::json>> by_connection;
    for (const auto& r : rig_.svc.received()) {
      auto type = devsvc::message_type(r);
      if (!type) continue;
      auto j = nlohmann::json::parse(r.data);
      by_connection[r.connection].push_back(j);
      if (*type == "stats") arrived.emplace("stats " + std::to_string(j["dropped"].get<std::uint64_t>()), r.connection);
      if (*type == "discord_channel") arrived.emplace("discord_channel " + j["guild"].get<std::string>(), r.connection);
      if (*type == "whep_answer") arrived.emplace("whep_answer " + j["rid"].get<std::string>(), r.connection);
    }
    for (const auto& s : sent_) {
      auto [first, last] = arrived.equal_range(s.type + " " + s.key);
      auto n = std::distance(first, last);
      if (s.connection == 0) {
        EXPECT_EQ(n, 0) << s.type << " " << s.key << " was sent while offline and reached the service";
      } else if (s.key.starts_with("race")) {
        // Queued just before the drop: sent on that connection, or dropped with the queue; never later.
        EXPECT_LE(n, 1) << s.key;
        if (n == 1) {
          EXPECT_EQ(first->second, s.connection) << s.key << " reached the service after reconnecting";
        }
      } else {
        ASSERT_EQ(n, 1) << s.type << " " << s.key;
        EXPECT_EQ(first->second, s.connection) << s.type << " " << s.key;
      }
    }
    // Every established connection began with the on-connect reports, the stream as the test left it.
    for (const auto& [connection, state] : states_) {
      const auto& texts = by_connection.at(connection);
      ASSERT_GE(texts.size(), 3u) << connection;
      EXPECT_EQ(texts[0]["type"], "hello") << connection;
      EXPECT_EQ(texts[1]["type"], "inventory") << connection;
      EXPECT_EQ(texts[2]["type"], "state") << connection;
      EXPECT_EQ(texts[2]["state"], state) << connection;
    }
    EXPECT_EQ(rig_.lost_warnings(), lost_);
    EXPECT_EQ(rig_.shown(Kind::ok, "Back online"), backs_);
    EXPECT_EQ(rig_.shown(Kind::warn, kOfflineChange), offline_changes_);
    EXPECT_EQ(rig_.shown(Kind::warn, kNoContact), direct_ && !direct_running_ ? 1u : 0u);
  }

 private:
  bool chance(unsigned percent) { return rng_() % 100 < percent; }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[rng_() % from.size()];
  }
  std::string marker(std::string_view prefix) { return std::string(prefix) + "-" + std::to_string(++markers_); }
  void sent(Sent s) {
    sent_.push_back(std::move(s));
    tally.markers = sent_.size();
  }

  // Online for a while, a drop, then failed attempts until the service takes the engine back. With
  // `outlast_contact`, attempts fail until the contact limit stopped the Direct stream.
  void outage(int total, bool outlast_contact) {
    auto lived = draw_lifetime();
    advance_to(rig_.clock, rig_.clock.now() + lived);
    ASSERT_NO_FATAL_FAILURE(online_traffic());
    // A connection of 10 s or more is retried at once with the counter reset; a shorter one after the next wait.
    const bool long_lived = lived >= 10s;
    if (long_lived) backoff_ = 0;
    ++tally.faults;  // the drop below
    const auto& cut = pick(kEstablishedCuts);
    ++tally.kinds["established " + cut.name()];
    auto attempt_at = rig_.clock.now() + (long_lived ? Seconds(0) : prescribed_wait(backoff_));
    auto next = draw_attempt(total, outlast_contact, attempt_at + prescribed_wait(backoff_ + (long_lived ? 0 : 1)));
    if (long_lived) prepare(next);
    if (!direct_ && chance(25)) {
      // A viewer's offer just before the drop: the engine queues its 404 answer, which it may not get to send.
      auto rid = marker("race");
      rig_.svc.send(nlohmann::json{{"type", "whep_offer"}, {"rid", rid}, {"sdp", "v=0"}}.dump(), "s1");
      sent({"whep_answer", rid, conn_});
    }
    auto attempts = rig_.attempts();
    rig_.svc.act(cut.action(), "s1");
    std::optional<Seconds> delay;
    if (long_lived) {
      ++tally.immediate;
      ++attempts;
    } else {
      ASSERT_NO_FATAL_FAILURE(delay = expect_lost());
    }
    for (;;) {
      if (delay) {
        ASSERT_NO_FATAL_FAILURE(wait_out(*delay, next, attempts));
        ++attempts;
      }
      if (next.kind == Attempt::Kind::accepted) {
        ASSERT_NO_FATAL_FAILURE(come_back());
        return;
      }
      ASSERT_NO_FATAL_FAILURE(meet(next));
      ++tally.faults;
      ++tally.kinds[name(next)];
      ASSERT_NO_FATAL_FAILURE(delay = expect_lost());
      next = draw_attempt(total, outlast_contact, rig_.clock.now() + *delay + prescribed_wait(backoff_));
    }
  }

  // Short-lived connections (under 10 s) keep the back-off counter; long-lived ones reset it. With Direct the
  // online time stays below the first keep-alive tick, which would move the last contact.
  std::chrono::milliseconds draw_lifetime() {
    switch (rng_() % 8) {
      case 0: return 9999ms;
      case 1: return 10000ms;
      case 2: case 3: return std::chrono::milliseconds(10000 + rng_() % (direct_ ? 9999 : 30000));
      default: return std::chrono::milliseconds(rng_() % 10000);
    }
  }

  // What the next attempt meets. While faults remain, about half fail; with Direct only while the wait after a
  // failure, ending at `retry_at`, ends before the contact limit.
  Attempt draw_attempt(int total, bool outlast_contact, TimePoint retry_at) {
    if (outlast_contact) return direct_running_ ? Attempt{Attempt::Kind::refused, {}} : Attempt{};
    if (tally.faults >= total) return {};
    if (forced_failures_ > 0) {
      --forced_failures_;
    } else if (!chance(45)) {
      return {};
    }
    Attempt attempt{Attempt::Kind::hello_cut, pick(kHelloCuts)};
    if (chance(30)) attempt = {Attempt::Kind::refused, {}};
    if (chance(15)) attempt = {Attempt::Kind::hello_silent, {}};
    if (chance(15)) attempt = {Attempt::Kind::stalled, {}};
    if (attempt.kind == Attempt::Kind::hello_silent) retry_at += session::hello_timeout;
    if (attempt.kind == Attempt::Kind::stalled) retry_at += session::open_timeout;
    if (direct_ && retry_at >= contact_ + kContactLimit) return {};
    return attempt;
  }

  // Arranges what the next attempt meets; it must be in effect before the attempt can start.
  void prepare(const Attempt& next) {
    if (next.kind == Attempt::Kind::refused) rig_.svc.refuse_upgrades(503, 1);
    if (next.kind == Attempt::Kind::stalled) rig_.svc.stall_upgrades(1);
    if (next.kind == Attempt::Kind::hello_cut || next.kind == Attempt::Kind::hello_silent)
      rig_.svc.set_hello(devsvc::Hello::manual);
  }

  // The attempt fails as arranged; the service then answers hellos again.
  void meet(const Attempt& next) {
    if (next.kind == Attempt::Kind::refused || next.kind == Attempt::Kind::stalled) {
      const auto kind = next.kind == Attempt::Kind::refused ? Received::Kind::refused : Received::Kind::stalled;
      auto met = rig_.svc.wait_for([kind](const Received& r) { return r.kind == kind; }, kGuard, upgrades_from_);
      ASSERT_TRUE(met);
      upgrades_from_ = met->seq + 1;
      if (next.kind == Attempt::Kind::stalled) {
        ASSERT_NO_FATAL_FAILURE(time_out(session::open_timeout));
      }
      return;
    }
    auto hello = rig_.await_text("hello", [&](const Received& r, const nlohmann::json&) { return r.connection > last_; });
    ASSERT_TRUE(hello);
    last_ = hello->connection;
    if (next.kind == Attempt::Kind::hello_cut) {
      rig_.svc.act(next.cut.action(), "s1");  // the newest connection: the one saying hello
      rig_.svc.set_hello(devsvc::Hello::answer);
      return;
    }
    rig_.svc.set_hello(devsvc::Hello::answer);  // for later connections; this hello was read unanswered
    ASSERT_NO_FATAL_FAILURE(time_out(session::hello_timeout));
    ASSERT_TRUE(rig_.svc.wait_for([&](const Received& r) {
      return r.connection == last_ && r.kind == Received::Kind::ended;
    }, kGuard)) << "the unanswered connection was not dropped";
  }

  // An unanswered attempt: the engine gives up exactly `limit` after it began, serving what it is told meanwhile
  // offline.
  void time_out(runtime::Clock::duration limit) {
    const auto until = rig_.clock.now() + limit;
    ASSERT_TRUE(eventually([&] { return waiting_until(rig_.clock, until); }, kGuard)) << "no time-out at fault " << tally.faults;
    ASSERT_NO_FATAL_FAILURE(offline_traffic());
    advance_to(rig_.clock, until);
  }

  // The engine warns of the next back-off wait: the prescribed one for its counter.
  Seconds expect_lost() {
    auto delay = prescribed_wait(backoff_++);
    lost_.push_back(std::string(kLost) + std::to_string(delay.count()) + " s");
    EXPECT_TRUE(eventually([&] { return rig_.lost_warnings().size() >= lost_.size(); }, kGuard));
    auto seen = rig_.lost_warnings();
    EXPECT_EQ(seen.size(), lost_.size());
    if (seen.size() >= lost_.size()) {
      EXPECT_EQ(seen[lost_.size() - 1], lost_.back()) << "fault " << tally.faults;
    }
    notice_ = true;
    return delay;
  }

  // The back-off wait: the engine sleeps exactly `delay` from the loss, with a Direct stream also exactly until
  // 120 s after the last contact, and makes no attempt meanwhile (`attempts` so far); what it is told meanwhile is
  // answered offline. Then the wait runs out into an attempt that meets `next`.
  void wait_out(Seconds delay, const Attempt& next, std::size_t attempts) {
    const auto from = rig_.clock.now();
    ASSERT_TRUE(eventually([&] { return waiting_until(rig_.clock, from + delay); }, kGuard))
        << "no wait of " << delay.count() << " s at fault " << tally.faults;
    if (direct_running_) {
      ASSERT_TRUE(eventually([&] { return waiting_until(rig_.clock, contact_ + kContactLimit); }, kGuard))
          << "no contact limit at fault " << tally.faults;
    }
    ++tally.waits[delay.count()];
    ASSERT_NO_FATAL_FAILURE(offline_traffic());
    EXPECT_EQ(rig_.attempts(), attempts) << "an attempt before the wait ran out, at fault " << tally.faults;
    prepare(next);
    if (direct_running_ && from + delay >= contact_ + kContactLimit) {
      // The contact limit runs out within this wait: the Direct stream stops then, and only then.
      EXPECT_EQ(rig_.platform.transmitters.running(), 1u);
      EXPECT_EQ(rig_.direct.kills(), 0);
      advance_to(rig_.clock, contact_ + kContactLimit);
      ASSERT_TRUE(eventually([&] { return rig_.shown(Kind::warn, kNoContact) == 1; }, kGuard));
      ASSERT_TRUE(eventually([&] {
        return rig_.direct.kills() == 1 && rig_.platform.transmitters.running() == 0;
      }, kGuard));
      direct_running_ = streaming_ = false;
    }
    advance_to(rig_.clock, from + delay);
  }

  // The attempt succeeds: the on-connect reports arrive on a new connection, with "Back online" after a warning.
  void come_back() {
    auto state = rig_.await_text("state", [&](const Received& r, const nlohmann::json&) { return r.connection > last_; });
    ASSERT_TRUE(state) << "no reconnection after fault " << tally.faults;
    conn_ = last_ = state->connection;
    contact_ = rig_.clock.now();
    states_[conn_] = streaming_ ? "streaming" : "stopped";
    ++tally.connections;
    if (notice_) {
      ++backs_;
      ASSERT_TRUE(eventually([&] { return rig_.shown(Kind::ok, "Back online") == backs_; }, kGuard));
      notice_ = false;
    }
  }

  // Stream traffic while online, each message marked: it must reach the service on this connection.
  void online_traffic() {
    if (chance(40)) {
      auto dropped = ++markers_;
      ASSERT_TRUE(rig_.platform.transmitters.emit(marked_stats(dropped)));
      sent({"stats", std::to_string(dropped), conn_});
      ASSERT_TRUE(rig_.await_text("stats", [&](const Received&, const nlohmann::json& j) { return j["dropped"] == dropped; }));
    }
    if (chance(20)) {
      auto guild = marker("on");
      rig_.commands.send(control::Command{control::Command::DiscordChannel{guild, std::nullopt}});
      sent({"discord_channel", guild, conn_});
      ASSERT_TRUE(rig_.await_text("discord_channel", [&](const Received&, const nlohmann::json& j) { return j["guild"] == guild; }));
    }
    if (direct_ && chance(30)) {
      auto rid = marker("on");
      out_.send(protocol::Outgoing{protocol::Outgoing::WhepAnswer{rid, 201, "v=0", "sess", std::nullopt}});
      sent({"whep_answer", rid, conn_});
      ASSERT_TRUE(rig_.await_text("whep_answer", [&](const Received&, const nlohmann::json& j) { return j["rid"] == rid; }));
    }
  }

  // Traffic while offline: statistics reach only the front end, a Discord change is refused with a warning, a
  // background task's message waits in the outgoing queue. None of it may ever reach the service.
  void offline_traffic() {
    if (chance(40) && streaming_) {
      auto dropped = ++markers_;
      ASSERT_TRUE(rig_.platform.transmitters.emit(marked_stats(dropped)));
      sent({"stats", std::to_string(dropped), 0});
      ASSERT_TRUE(rig_.stats_event(dropped));
    }
    if (chance(20)) {
      auto guild = marker("off");
      rig_.commands.send(control::Command{control::Command::DiscordChannel{guild, std::nullopt}});
      sent({"discord_channel", guild, 0});
      ++offline_changes_;
      ASSERT_TRUE(eventually([&] { return rig_.shown(Kind::warn, kOfflineChange) == offline_changes_; }, kGuard));
    }
    if (direct_ && chance(50)) {
      auto rid = marker("off");
      out_.send(protocol::Outgoing{protocol::Outgoing::WhepAnswer{rid, 201, "v=0", "sess", std::nullopt}});
      sent({"whep_answer", rid, 0});
    }
  }

  Rig& rig_;
  std::mt19937_64 rng_;
  bool direct_;
  bool direct_running_ = direct_;  // the local MediaMTX is meant to run
  bool streaming_ = false;          // the stream is meant to run

  // The engine as predicted.
  std::uint32_t backoff_ = 0;  // its back-off counter
  bool notice_ = false;        // a "Lost the server" warning awaits its "Back online"
  TimePoint contact_;          // its last contact with the service
  std::uint64_t conn_ = 0;     // its current connection, as the service numbers them

  std::uint64_t last_ = 0;             // the newest connection the engine opened
  std::size_t upgrades_from_ = 0;      // where to look for the next refused or stalled upgrade in the service's log
  int forced_failures_ = 0;            // failures the next attempts meet for sure
  std::uint64_t markers_ = 0;         // the last marker drawn
  std::vector<Sent> sent_;
  std::vector<std::string> lost_;
  std::size_t backs_ = 0;
  std::size_t offline_changes_ = 0;
  std::map<std::uint64_t, std::string> states_;  // established connection -> the stream state it was told
  runtime::Sender<protocol::Outgoing> out_;      // into the engine's outgoing queue, as a WHEP task holds it
};

void report(const char* name, std::uint64_t seed, const Tally& t, std::size_t fds_before, std::size_t fds_after,
            std::chrono::steady_clock::duration took) {
  std::string waits, kinds;
  for (auto [s, n] : t.waits) waits += fmt::format(" {}s x{}", s, n);
  for (const auto& [k, n] : t.kinds) kinds += fmt::format("{} {} x{}", kinds.empty() ? "" : ",", k, n);
  std::printf("[   soak   ] %s: seed %llu, %d drops, %zu connections, %d immediate reconnects, %zu markers, "
              "back-off waits:%s; fds %zu before, %zu after; %.2f s\n[   soak   ] %s drops:%s\n",
              name, static_cast<unsigned long long>(seed), t.faults, t.connections, t.immediate, t.markers,
              waits.c_str(), fds_before, fds_after, std::chrono::duration<double>(took).count(), name, kinds.c_str());
  std::fflush(stdout);
}

std::string listing(const std::vector<std::string>& fds) {
  std::string out;
  for (const auto& fd : fds) out += "\n  " + fd;
  return out;
}

TEST(EngineSoak, ServerStreamSurvivesAHundredDropsAndRestores) {
  const auto seed = soak_seed();
  SCOPED_TRACE(fmt::format("soak seed {}", seed));
  const auto fds = open_fds();
  const auto started = std::chrono::steady_clock::now();
  Tally tally;
  {
    Rig rig("soak-server");
    Soak soak(rig, seed, false);
    ASSERT_NO_FATAL_FAILURE(soak.begin());
    ASSERT_NO_FATAL_FAILURE(soak.run(100));
    tally = soak.tally;
    EXPECT_EQ(tally.faults, 100);
    for (long s : {1, 2, 4, 8, 16, 30}) EXPECT_GT(tally.waits[s], 0) << "no back-off wait of " << s << " s";
    soak.verify();
    EXPECT_EQ(rig.platform.transmitters.starts().size(), 1u);
    EXPECT_TRUE(rig.platform.transmitters.stops().empty()) << "the stream was stopped";
    EXPECT_EQ(rig.quit(), app::SessionEnd::leave);
    EXPECT_EQ(rig.platform.transmitters.stops(), std::vector<std::size_t>{0});
  }
  const auto after = open_fds();
  report("server", seed, tally, fds.size(), after.size(), std::chrono::steady_clock::now() - started);
  EXPECT_EQ(after.size(), fds.size()) << "before:" << listing(fds) << "\nafter:" << listing(after);
}

TEST(EngineSoak, DirectStreamSurvivesShortOutagesAndStopsOnlyAfterTwoMinutesWithoutContact) {
  const auto seed = soak_seed();
  SCOPED_TRACE(fmt::format("soak seed {}", seed));
  const auto fds = open_fds();
  const auto started = std::chrono::steady_clock::now();
  Tally tally;
  {
    Rig rig("soak-direct");
    Soak soak(rig, seed, true);
    ASSERT_NO_FATAL_FAILURE(soak.begin());
    ASSERT_NO_FATAL_FAILURE(soak.run(30));
    EXPECT_EQ(rig.platform.transmitters.running(), 1u);
    EXPECT_EQ(rig.direct.kills(), 0);
    ASSERT_NO_FATAL_FAILURE(soak.lose_contact());
    tally = soak.tally;
    soak.verify();
    EXPECT_EQ(rig.platform.transmitters.starts().size(), 1u);
    EXPECT_EQ(rig.platform.transmitters.stops(), std::vector<std::size_t>{0});
    EXPECT_EQ(rig.direct.starts, 1);
    EXPECT_EQ(rig.quit(), app::SessionEnd::leave);
    EXPECT_EQ(rig.platform.transmitters.stops(), std::vector<std::size_t>{0});
  }
  const auto after = open_fds();
  report("direct", seed, tally, fds.size(), after.size(), std::chrono::steady_clock::now() - started);
  EXPECT_EQ(after.size(), fds.size()) << "before:" << listing(fds) << "\nafter:" << listing(after);
}

}  // namespace
