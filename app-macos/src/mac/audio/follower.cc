/*
 * Ticks until the stop flag is set; on a list change or a periodic recheck it reads the shareable
 * content, offers the running applications to the Follower, updates the stream's filter when a new
 * set comes back and publishes the warnings. The list is handed to the Follower first, because
 * both its idle test and its next set depend on it.
 */
#include "mac/audio/follower.h"

#include "mac/audio/coreaudio.h"
#include "mac/audio/sck.h"
#include "mac/util/completion.h"

namespace audio::exclusions {

namespace {

// A filter update answers in milliseconds; one that never answers counts as failed.
constexpr std::chrono::seconds kUpdateLimit{10};

bool update_filter(standin::sck::Stream& stream, standin::sck::ContentFilter filter) {
  const auto answer = util::wait_for_answer<standin::MaybeError>(
      [&](auto done) { stream.update_content_filter(std::move(filter), done); }, kUpdateLimit);
  // An empty outer value means no answer within the limit; an empty inner one means success.
  return answer && !*answer;
}

// Publishes `list`, waking receivers only when it differs from what they have.
void publish(const runtime::WatchSender<Warnings>& sender, Warnings list) {
  if (const auto current = sender.borrow(); current && *current == list) return;
  sender.send(std::move(list));
}

void act(Follow& f) {
  f.follower.set(*f.exclusions.borrow_and_update());
  Warnings warnings = f.base;
  // A list just emptied is not idle while processes are still excluded, so one more pass lifts
  // their exclusion.
  if (!f.follower.idle()) {
    const auto content = sck::content();
    if (!content) return;  // the previous warnings stay
    const Running apps = sck::running(*content);
    if (const auto set = f.follower.next(apps)) {
      auto filter = sck::filter(f.display, *content, *set);
      // Marking the failure makes a later pass offer the set again, even if nothing else changed.
      if (!filter || !update_filter(*f.stream, std::move(filter).value())) f.follower.failed();
    }
    std::vector<std::string> listed;
    for (const auto& app : apps) listed.push_back(app.first);
    const Warnings extra = unseparable(f.follower.list(), coreaudio::playing(), listed);
    warnings.insert(warnings.end(), extra.begin(), extra.end());
  }
  publish(f.warnings, std::move(warnings));
}

}  // namespace

void follow(Follow f) {
  for (unsigned tick = 1; !f.stop->load(); ++tick) {
    f.time->sleep_until(f.time->now() + kTick);
    const bool changed = f.exclusions.has_changed() && !f.exclusions.is_closed();
    if (changed || tick % kRecheckTicks == 0) act(f);
  }
}

}  // namespace audio::exclusions
