/*
 * Implements test doubles for the platform interfaces: a call locks a mutex, logs its arguments
 * and gives a scripted answer, and the accessors return copies of the logs taken under the same
 * lock. Streams and thumbnail holders are handed out as small handles that share ownership of
 * their fake's state. A stream is known by its index in a list that only grows, so the index stays
 * valid after the stream has stopped. Platform passes starts on to the two scripts it contains and
 * keeps its own log for the rest. An answer must be set before the call it is meant for.
 */
#include <fmt/format.h>

#include <algorithm>

#include "core/runtime/select.h"

#include "fakes/job.h"
#include "fakes/platform.h"
#include "fakes/thumbnails.h"
#include "fakes/transmitter.h"
#include "fakes/ui.h"

namespace fakes {

// ---- Job

void Job::add(std::uint32_t pid, std::string mediamtx_config) {
  // Adding a pid again replaces its path.
  std::lock_guard lock(mu_);
  processes_[pid] = std::move(mediamtx_config);
}

// Logs the request before any check, so refused requests show up in `kill_requests` as well. The
// method is const in the interface, which is why the tables are mutable.
void Job::kill_if_ours(std::uint32_t pid, std::string_view config_path) const {
  std::lock_guard lock(mu_);
  requests_.emplace_back(pid, std::string(config_path));
  auto it = processes_.find(pid);
  // An empty stored path marks a process that is not ours. It is tested by itself because an empty
  // `config_path` would otherwise compare equal to it.
  if (it == processes_.end() || it->second.empty() || it->second != config_path) return;
  // Once erased, the pid is no longer alive, and a repeated request is logged but kills nothing.
  processes_.erase(it);
  killed_.push_back(pid);
}

bool Job::alive(std::uint32_t pid) const {
  std::lock_guard lock(mu_);
  return processes_.count(pid) > 0;
}

std::vector<std::pair<std::uint32_t, std::string>> Job::kill_requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::uint32_t> Job::killed() const {
  std::lock_guard lock(mu_);
  return killed_;
}

// ---- Ui

void Ui::answer_update(bool yes) {
  std::lock_guard lock(mu_);
  update_answer_ = yes;
}

// Takes the lock itself, and the mutex is not recursive, so callers must not hold it.
void Ui::record(Kind kind, std::string text) {
  std::lock_guard lock(mu_);
  calls_.push_back({kind, std::move(text)});
}

void Ui::step(std::string_view text) { record(Kind::step, std::string(text)); }
void Ui::ok(std::string_view text) { record(Kind::ok, std::string(text)); }
void Ui::warn(std::string_view text) { record(Kind::warn, std::string(text)); }
void Ui::prompt(std::string_view text) { record(Kind::prompt, std::string(text)); }

// The percent is formatted as a number, not as a character: label "0.6.0" at 40 gives "0.6.0 40".
void Ui::download(std::string_view label, std::uint8_t percent) {
  record(Kind::download, fmt::format("{} {}", label, percent));
}

bool Ui::ask_update(std::string_view current, std::string_view offered) {
  // Recorded before the lock below is taken, since `record` locks the same mutex and would
  // deadlock.
  record(Kind::ask_update, fmt::format("{} {}", current, offered));
  std::lock_guard lock(mu_);
  return update_answer_;
}

void Ui::status(std::uint8_t state, std::uint8_t codec, const protocol::StreamConfig& config,
                const std::optional<std::string>& failure) {
  record(Kind::status, status_text(state, codec, config, failure));
}

// Uses no member and so needs no lock. Resolution 1080, 60 fps and 8000 kbps without a failure end
// in "1080p60 8000 -".
std::string Ui::status_text(std::uint8_t state, std::uint8_t codec, const protocol::StreamConfig& config,
                            const std::optional<std::string>& failure) {
  return fmt::format("{} {} {}p{} {} {}", state, codec, config.resolution, config.fps, config.bitrate_kbps,
                     failure.value_or("-"));
}

std::vector<Ui::Call> Ui::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> Ui::texts(Kind kind) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& call : calls_)
    if (call.kind == kind) out.push_back(call.text);
  return out;
}

// ---- Transmitters

struct Transmitters::State {
  struct Stream {
    StartCall call;
    transmitter::StatusSender sender;
    // Set once by the first stop. The entry stays in the list, and the flag keeps later emits away
    // from the sender that was moved out.
    bool stopped = false;
  };
  // Guards the fields below except `held`, which is used without it.
  std::mutex mu;
  std::vector<Stream> streams;
  std::vector<SetAudioCall> set_audio;
  std::vector<std::size_t> stops;
  std::vector<std::size_t> stop_requests;
  // Only the sending half is kept; each stop subscribes a receiver of its own.
  runtime::WatchSender<bool> held = runtime::watch(false).first;
  // While empty, the answer comes from comparing microphone flags.
  std::optional<bool> set_audio_answer;
  bool report_stopped = true;
  std::function<void()> stop_hook;
};

namespace {

// Handle to one stream. It keeps an index rather than a reference, because a later start may
// reallocate the vector of streams.
class FakeTransmitter final : public platform::Transmitter {
 public:
  FakeTransmitter(std::shared_ptr<Transmitters::State> st, std::size_t index) : st_(std::move(st)), index_(index) {}

  bool set_audio(std::vector<std::string> exclusions, bool microphone) override {
    std::lock_guard lock(st_->mu);
    // This reference holds only while the lock does, for the same reason.
    auto& stream = st_->streams[index_];
    st_->set_audio.push_back({index_, exclusions, microphone});
    // With no scripted answer, a stream started with the microphone on answers true to true and
    // false to false, whatever the exclusions are.
    return st_->set_audio_answer.value_or(microphone == stream.call.config.microphone);
  }

  void request_stop() override {
    std::lock_guard lock(st_->mu);
    auto& asked = st_->stop_requests;
    // `stop` asks again after an earlier `request_stop`, so an index already in the list is not
    // added twice.
    if (std::find(asked.begin(), asked.end(), index_) == asked.end()) asked.push_back(index_);
  }

  // Logs the request, waits while stops are held, then marks the stream stopped and runs the hook.
  // The lock is never held across the wait.
  net::awaitable<void> stop() override {
    request_stop();
    // The value is checked before the first wait, so a stop that is not held goes straight on. The
    // loop checks again after each change, since `hold_stops(true)` may have been sent once more.
    auto held = st_->held.subscribe();
    while (*held.borrow()) co_await runtime::select(runtime::changed(held));
    // Declared outside the locked block, it also outlives the hook call, so this sender keeps the
    // channel open until the hook has returned.
    transmitter::StatusSender sender;  // dropped outside the lock
    std::function<void()> hook;        // run outside it
    {
      std::lock_guard lock(st_->mu);
      auto& stream = st_->streams[index_];
      // A second stop ends here: no further entry in `stops`, no second Stopped and no hook.
      if (stream.stopped) co_return;
      stream.stopped = true;
      st_->stops.push_back(index_);
      // Must come before the sender is moved away. `emit` checks `stopped` under the same lock, so
      // no emitted status can follow this one.
      if (st_->report_stopped) stream.sender.send(transmitter::Status{transmitter::Status::Stopped{}});
      sender = std::move(stream.sender);
      // Copied, not moved, so that later stops run it too.
      hook = st_->stop_hook;
    }
    // The hook may call the accessors, which take the same mutex. It already sees this stream in
    // `stops` and no longer in `running`.
    if (hook) hook();
    co_return;
  }

 private:
  std::shared_ptr<Transmitters::State> st_;
  std::size_t index_;
};

}  // namespace

Transmitters::Transmitters() : st_(std::make_shared<State>()) {}

// Passing nullopt brings back the comparison of microphone flags.
void Transmitters::answer_set_audio(std::optional<bool> answer) {
  std::lock_guard lock(st_->mu);
  st_->set_audio_answer = answer;
}

void Transmitters::report_stopped_on_stop(bool report) {
  std::lock_guard lock(st_->mu);
  st_->report_stopped = report;
}

void Transmitters::on_stop(std::function<void()> hook) {
  std::lock_guard lock(st_->mu);
  st_->stop_hook = std::move(hook);
}

void Transmitters::hold_stops(bool held) { st_->held.send(held); }

// Takes the latest started stream even when it has stopped. It then returns false and does not
// fall back to an earlier one that still runs.
bool Transmitters::emit(transmitter::Status status) {
  std::lock_guard lock(st_->mu);
  if (st_->streams.empty()) return false;
  auto& stream = st_->streams.back();
  return !stream.stopped && stream.sender.send(std::move(status));
}

bool Transmitters::emit(std::size_t index, transmitter::Status status) {
  std::lock_guard lock(st_->mu);
  if (index >= st_->streams.size()) return false;
  auto& stream = st_->streams[index];
  return !stream.stopped && stream.sender.send(std::move(status));
}

// Copies only the arguments. The senders stay in the state, so a caller cannot keep a channel open
// by holding the result.
std::vector<StartCall> Transmitters::starts() const {
  std::lock_guard lock(st_->mu);
  std::vector<StartCall> out;
  for (const auto& stream : st_->streams) out.push_back(stream.call);
  return out;
}

std::vector<SetAudioCall> Transmitters::set_audio_calls() const {
  std::lock_guard lock(st_->mu);
  return st_->set_audio;
}

std::vector<std::size_t> Transmitters::stops() const {
  std::lock_guard lock(st_->mu);
  return st_->stops;
}

std::vector<std::size_t> Transmitters::stop_requests() const {
  std::lock_guard lock(st_->mu);
  return st_->stop_requests;
}

std::size_t Transmitters::running() const {
  std::lock_guard lock(st_->mu);
  std::size_t n = 0;
  for (const auto& stream : st_->streams) n += stream.stopped ? 0 : 1;
  return n;
}

std::unique_ptr<platform::Transmitter> Transmitters::start(std::shared_ptr<const transmitter::Settings> settings,
                                                           std::shared_ptr<platform::Job> job,
                                                           protocol::StreamConfig config, protocol::Encoder encoder,
                                                           transmitter::StatusSender status) {
  // Held until the index is computed, so concurrent starts get different indexes. After the third
  // start the list has three entries and the handle gets index 2.
  std::lock_guard lock(st_->mu);
  st_->streams.push_back({{std::move(settings), std::move(job), std::move(config), std::move(encoder)},
                          std::move(status)});
  return std::make_unique<FakeTransmitter>(st_, st_->streams.size() - 1);
}

// ---- Thumbnails

struct Thumbnails::State {
  std::mutex mu;
  // Grows together with `created`, one entry for each holder.
  std::vector<runtime::WatchSender<std::optional<preview::Still>>> senders;
  std::vector<std::string> created;
  std::vector<std::optional<protocol::Source>> wants;
};

namespace {

// Holders carry no index: their wants go into one common list, in call order.
class FakeHolder final : public platform::Thumbnails {
 public:
  explicit FakeHolder(std::shared_ptr<fakes::Thumbnails::State> st) : st_(std::move(st)) {}

  net::awaitable<void> want(std::optional<protocol::Source> source) override {
    {
      std::lock_guard lock(st_->mu);
      st_->wants.push_back(std::move(source));
    }
    co_return;
  }

 private:
  std::shared_ptr<fakes::Thumbnails::State> st_;
};

}  // namespace

Thumbnails::Thumbnails() : st_(std::make_shared<State>()) {}

// True means that a holder was created, not that somebody still receives: the result of the
// channel's own send is not looked at.
bool Thumbnails::send(std::optional<preview::Still> still) {
  std::lock_guard lock(st_->mu);
  if (st_->senders.empty()) return false;
  st_->senders.back().send(std::move(still));
  return true;
}

std::vector<std::string> Thumbnails::created() const {
  std::lock_guard lock(st_->mu);
  return st_->created;
}

std::vector<std::optional<protocol::Source>> Thumbnails::wants() const {
  std::lock_guard lock(st_->mu);
  return st_->wants;
}

// The channel starts with no still. The job is ignored, as no process is started.
platform::Thumbnails::Created Thumbnails::create(std::string ffmpeg, std::shared_ptr<platform::Job>) {
  auto [sender, receiver] = runtime::watch<std::optional<preview::Still>>(std::nullopt);
  std::lock_guard lock(st_->mu);
  st_->senders.push_back(std::move(sender));
  st_->created.push_back(std::move(ffmpeg));
  return {std::make_unique<FakeHolder>(st_), std::move(receiver)};
}

// ---- Platform

void Platform::answer_executable(std::optional<std::filesystem::path> executable) {
  std::lock_guard lock(mu_);
  executable_answer_ = std::move(executable);
}

void Platform::answer_files(platform::Files& files) {
  std::lock_guard lock(mu_);
  // Keeps the address, so `files` hands back the caller's own object.
  files_answer_ = &files;
}

void Platform::answer_exec(util::Exec exec) {
  std::lock_guard lock(mu_);
  exec_answer_ = exec;
}

void Platform::answer_apply(ApplyFailure failure) {
  std::lock_guard lock(mu_);
  apply_answer_ = std::move(failure);
}

void Platform::answer_target(std::filesystem::path target) {
  std::lock_guard lock(mu_);
  target_answer_ = std::move(target);
}

void Platform::answer_copy(bool ok) {
  std::lock_guard lock(mu_);
  copy_answer_ = ok;
}

void Platform::answer_inventory(protocol::Inventory inventory) {
  std::lock_guard lock(mu_);
  inventory_answer_ = std::move(inventory);
}

std::optional<std::filesystem::path> Platform::executable_path() {
  std::lock_guard lock(mu_);
  return executable_answer_;
}

// The lock covers reading the pointer only; work on the returned object runs outside it.
platform::Files& Platform::files() {
  std::lock_guard lock(mu_);
  return *files_answer_;
}

util::Exec Platform::exec() {
  std::lock_guard lock(mu_);
  return exec_answer_;
}

// Touches no file: the pair is logged and the scripted failure returned.
ApplyFailure Platform::apply_update(const std::filesystem::path& target, const std::filesystem::path& download) {
  std::lock_guard lock(mu_);
  applied_.emplace_back(target, download);
  return apply_answer_;
}

std::filesystem::path Platform::update_target(const std::filesystem::path& executable) {
  std::lock_guard lock(mu_);
  targets_.push_back(executable);
  return target_answer_.value_or(executable);
}

void Platform::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_.push_back(url);
}

bool Platform::copy_text(const std::string& text) {
  std::lock_guard lock(mu_);
  copied_.push_back(text);
  return copy_answer_;
}

// Logs the inventory it was given, not the one it returns. The answer is copied, so one script
// serves repeated calls.
net::awaitable<protocol::Inventory> Platform::refresh_inventory(protocol::Inventory current) {
  std::optional<protocol::Inventory> answer;
  {
    std::lock_guard lock(mu_);
    refreshed_.push_back(current);
    answer = inventory_answer_;
  }
  co_return answer ? std::move(*answer) : std::move(current);
}

// Does not take `mu_`, because the transmitters lock their own state.
std::unique_ptr<platform::Transmitter> Platform::start_transmitter(
    std::shared_ptr<const transmitter::Settings> settings, std::shared_ptr<platform::Job> job,
    protocol::StreamConfig config, protocol::Encoder encoder, transmitter::StatusSender status) {
  return transmitters.start(std::move(settings), std::move(job), std::move(config), std::move(encoder),
                            std::move(status));
}

platform::Thumbnails::Created Platform::new_thumbnails(std::string ffmpeg, std::shared_ptr<platform::Job> job) {
  return thumbnails.create(std::move(ffmpeg), std::move(job));
}

std::vector<std::pair<std::filesystem::path, std::filesystem::path>> Platform::applied() const {
  std::lock_guard lock(mu_);
  return applied_;
}

std::vector<std::filesystem::path> Platform::targets_asked() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::vector<std::string> Platform::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<std::string> Platform::copied() const {
  std::lock_guard lock(mu_);
  return copied_;
}

std::vector<protocol::Inventory> Platform::refreshed() const {
  std::lock_guard lock(mu_);
  return refreshed_;
}

}  // namespace fakes
