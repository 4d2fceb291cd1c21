#include "standin/machine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "machine_state.h"
#include "owned_thread.h"
#include "stream_impl.h"

namespace standin::machine {
namespace detail {
namespace {

/// Applies a scenario's timed changes on a thread of its own ("standin-changes"); a new run ends the previous one
/// first. `run` returns once the previous run has ended (whoever else ended it), so none of its changes applies
/// after; called from a change of the run itself (a change that loads a scenario), it lets that thread go instead,
/// which ends as soon as the change returns to it.
class Timeline {
 public:
  void run(std::vector<TimedChange> changes) {
    std::stable_sort(changes.begin(), changes.end(), [](auto& a, auto& b) { return a.at_seconds < b.at_seconds; });
    std::unique_lock lock(m_);
    // Another run may start while the previous one is joined: that one is ended too, until none is left.
    do {
      ++run_;
      auto ending = thread_.take();
      lock.unlock();
      cv_.notify_all();
      ending.wait();
      lock.lock();
    } while (thread_.holds());
    if (changes.empty()) return;
    const std::uint64_t run = run_;
    thread_.start([this, run, changes = std::move(changes)] {
      pthread_setname_np(pthread_self(), "standin-changes");
      const auto start = std::chrono::steady_clock::now();
      std::unique_lock lock(m_);
      for (const auto& c : changes) {
        const auto at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(c.at_seconds));
        if (cv_.wait_until(lock, at, [&] { return run_ != run; })) return;
        lock.unlock();
        if (c.apply) c.apply();
        lock.lock();
      }
      // All changes applied: nobody will join this thread unless a later run ends it first, and the timeline
      // lives until the process ends, so the thread lets go of itself rather than stay unjoined at exit.
      if (run_ == run) thread_.release_self();
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t run_ = 0;  // the current run's number; moving it on ends that run
  dispatch::OwnedThread thread_;
};

Timeline& timeline() {
  static Timeline* t = new Timeline;  // lives until the process ends, like the system it stands for
  return *t;
}

Scenario initial_scenario() {
  const char* path = std::getenv(kScenarioVariable);
  if (!path || !*path) return default_scenario();
  auto s = read_scenario_file(path);
  if (!s.ok()) {
    // A broken scenario is a set-up mistake: stop at once rather than run against another machine.
    std::fprintf(stderr, "standin: %s=%s: %s\n", kScenarioVariable, path, s.error().description.c_str());
    std::fflush(stderr);
    std::_Exit(78);
  }
  return std::move(s.value());
}

void start_timeline(const Scenario& s) {
  if (s.delivery == Delivery::realtime) timeline().run(s.timeline);
}

}  // namespace

State& state() {
  static State* s = [] {
    auto* st = new State;  // never destroyed: layer threads may still look at it while the process exits
    st->scenario = initial_scenario();
    return st;
  }();
  static const bool timeline_started = (start_timeline(s->scenario), true);
  (void)timeline_started;
  return *s;
}

void register_stream(const std::shared_ptr<sck::Stream::Impl>& stream) {
  State& s = state();
  std::lock_guard lock(s.m);
  std::erase_if(s.streams, [](auto& w) { return w.expired(); });
  s.streams.push_back(stream);
}

std::vector<std::shared_ptr<sck::Stream::Impl>> live_streams() {
  State& s = state();
  std::lock_guard lock(s.m);
  std::vector<std::shared_ptr<sck::Stream::Impl>> out;
  for (auto& w : s.streams)
    if (auto p = w.lock()) out.push_back(std::move(p));
  return out;
}

void answer(int Faults::*hold, std::string what, std::function<void()> deliver) {
  {
    State& s = state();
    std::lock_guard lock(s.m);
    if (take(s.scenario.faults.answer_thread_failures))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread for " + what);
    if (hold && take(s.scenario.faults.*hold)) {
      s.held.emplace_back(HeldAnswer{std::move(what), std::chrono::steady_clock::now()}, std::move(deliver));
      return;
    }
  }
  dispatch::run_completion(std::move(deliver));
}

double tone_of(const SoundProcessSpec& p) {
  return p.tone_hz > 0 ? p.tone_hz : 220.0 + double((p.pid % 50 + 50) % 50) * 20.0;
}

}  // namespace detail

Scenario default_scenario() {
  Scenario s;
  s.displays.push_back(DisplaySpec{1, 1920, 1080, true});
  s.microphone.device = 73;
  return s;
}

void load(Scenario scenario) {
  std::vector<TimedChange> changes;
  {
    detail::State& s = detail::state();
    std::lock_guard lock(s.m);
    s.scenario = std::move(scenario);
    if (s.scenario.delivery == Delivery::realtime) changes = s.scenario.timeline;
  }
  detail::timeline().run(std::move(changes));
  release_held_answers();
}

void edit(const std::function<void(Scenario&)>& change) {
  detail::with_scenario([&](Scenario& s) { change(s); });
}

Scenario snapshot() {
  return detail::with_scenario([](Scenario& s) { return s; });
}

void stop_streams_with_error(const Error& error) {
  auto streams = detail::live_streams();
  for (auto& s : streams) s->fail(error);
  for (auto& s : streams)
    if (!s->delegate_queue->on_queue()) s->delegate_queue->flush();
}

namespace {

std::size_t deliver(std::initializer_list<sck::OutputType> types, std::size_t n) {
  std::size_t delivered = 0;
  auto streams = detail::live_streams();
  for (auto& s : streams)
    for (std::size_t i = 0; i < n; ++i)
      for (auto t : types) delivered += s->deliver(t, false) ? 1 : 0;
  for (auto& s : streams)
    for (auto t : types) s->queues[std::size_t(t)]->flush();
  return delivered;
}

}  // namespace

std::size_t deliver_video_frames(std::size_t n) { return deliver({sck::OutputType::screen}, n); }

std::size_t deliver_audio_chunks(std::size_t n) {
  return deliver({sck::OutputType::audio, sck::OutputType::microphone}, n);
}

std::vector<StreamInfo> running_streams() {
  std::vector<StreamInfo> out;
  for (auto& s : detail::live_streams()) {
    std::lock_guard lock(s->m);
    if (!s->running) continue;
    StreamInfo info{s->filter, s->config, {}, s->frames, s->audio_chunks, s->filter_updates};
    for (auto& [type, handlers] : s->outputs)
      if (!handlers.empty()) info.outputs.push_back(type);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<HeldAnswer> held_answers() {
  detail::State& s = detail::state();
  std::lock_guard lock(s.m);
  std::vector<HeldAnswer> out;
  for (const auto& held : s.held) out.push_back(held.first);
  return out;
}

void release_held_answers() {
  std::vector<std::pair<HeldAnswer, std::function<void()>>> held;
  {
    detail::State& s = detail::state();
    std::lock_guard lock(s.m);
    held = std::exchange(s.held, {});
  }
  for (auto& [what, answer] : held) dispatch::run_completion(std::move(answer));
}

std::vector<Record> journal() {
  detail::State& s = detail::state();
  std::lock_guard lock(s.m);
  return s.journal;
}

namespace {

// One write per record under the machine's lock, so records of concurrent threads and processes do not mix.
void append_to_journal_file(const Record& r) {
  const char* path = std::getenv(kJournalVariable);
  if (!path || !*path) return;
  const std::string line =
      nlohmann::json{{"what", r.what}, {"args", r.args}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
      "\n";
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

void note(std::string what, std::vector<std::string> args) {
  detail::State& s = detail::state();
  std::lock_guard lock(s.m);
  s.journal.push_back(Record{std::move(what), std::move(args)});
  append_to_journal_file(s.journal.back());
}

void clear_journal() {
  detail::State& s = detail::state();
  std::lock_guard lock(s.m);
  s.journal.clear();
}

}  // namespace standin::machine
