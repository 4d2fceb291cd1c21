/*
 * Plays the application side of a scripted machine: windows, alerts, the delegate and quit
 * requests, mostly driven by the scenario and recorded as machine notes. A quit starts as a line
 * read from the trigger by a background thread, goes through the registered main poster, and there
 * runs the delegate's "applicationShouldTerminate:" method while its event is current. Only a
 * terminate-now reply ends the process. The poster, the added methods and the current event share
 * one mutex, and a quit posted before a poster is registered is dropped.
 */
#include "standin/appkit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "machine_state.h"

namespace standin::appkit {
namespace {

using machine::detail::with_scenario;

// Neither the poster nor a delegate method is called with this mutex held. It is not recursive, so
// a method that asked for the current event would otherwise deadlock.
struct Runtime {
  std::mutex m;
  MainPoster poster;
  std::map<std::string, Imp> methods;  // the delegate class's added methods
  // An empty outer value means no quit is being answered; a present outer value with an empty
  // inner one is a quit without a reason.
  std::optional<std::optional<std::uint32_t>> event;  // present while a quit request is answered
};

Runtime& runtime() {
  static Runtime* r = new Runtime;  // the object runtime outlives every caller
  return *r;
}

// The quit reason a trigger line names; none for Cmd+Q. False for an unknown line.
bool reason_of(const std::string& line, std::optional<std::uint32_t>& reason) {
  // The comma expression sets the output and then yields true, so a plain quit comes back as true
  // with no reason. Matching is exact, so trailing spaces make a line unknown.
  if (line == "quit") return reason.reset(), true;
  if (line == "logout") return reason = fourcc("logo"), true;
  if (line == "restart") return reason = fourcc("rest"), true;
  if (line == "shutdown") return reason = fourcc("shut"), true;
  return false;
}

// Reads trigger lines from `fd` for the life of the process.
void read_trigger(int fd) {
  // Holds the unfinished tail between reads: "log" followed by "out\nquit\n" yields "logout", then
  // "quit".
  std::string pending;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read without ending the stream; any other error, or the end of
    // input, stops the thread.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, at);
      pending.erase(0, at + 1);
      // Accepts CRLF endings. A blank line still goes on and is noted as unknown.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::optional<std::uint32_t> reason;
      if (reason_of(line, reason)) {
        machine::post_quit(reason);
      } else {
        machine::note("trigger_unknown", {line});
      }
    }
  }
  ::close(fd);
}

}  // namespace

void Window::deminiaturize(void*) { machine::note("window_deminiaturize", {std::to_string(number_)}); }
void Window::make_key_and_order_front(void*) { machine::note("window_make_key_and_order_front", {std::to_string(number_)}); }

// The first implementation of a selector wins. A duplicate returns false, keeps the old one and
// leaves no note.
bool DelegateClass::add_method(const std::string& selector, Imp imp, const std::string& types) {
  std::lock_guard lock(runtime().m);
  const bool added = runtime().methods.emplace(selector, imp).second;
  if (added) machine::note("delegate_add_method", {selector, types});
  return added;
}

Imp DelegateClass::method(const std::string& selector) const {
  std::lock_guard lock(runtime().m);
  auto it = runtime().methods.find(selector);
  return it == runtime().methods.end() ? nullptr : it->second;
}

// With no methods left, a later quit request gets the default terminate-now reply.
void DelegateClass::remove_added_methods() {
  std::lock_guard lock(runtime().m);
  runtime().methods.clear();
}

DelegateClass* Delegate::object_class() {
  static DelegateClass c;
  return &c;
}

Application& Application::shared() {
  static Application app;
  return app;
}

void Application::set_main_poster(MainPoster poster) {
  bool first = false;
  {
    std::lock_guard lock(runtime().m);
    // Only filling an empty slot opens the trigger. Replacing an existing poster just swaps it, so
    // no second reader competes for the same lines.
    first = !runtime().poster;
    runtime().poster = std::move(poster);
  }
  if (!first) return;
  const char* trigger = std::getenv(kTriggerVariable);
  if (!trigger || !*trigger) return;
  // Opened before this returns, so a line written from now on is kept; read-write, so the FIFO never reports its
  // end when a writer goes away.
  const int fd = ::open(trigger, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "standin: %s=%s: cannot open\n", kTriggerVariable, trigger);
    return;
  }
  std::thread(read_trigger, fd).detach();
}

// Returns false and drops fn when no poster is set. The poster is copied under the lock but called
// outside it, so it may run fn at once even if fn takes the same mutex.
bool Application::post_to_main(std::function<void()> fn) {
  MainPoster poster;
  {
    std::lock_guard lock(runtime().m);
    poster = runtime().poster;
  }
  if (!poster) return false;
  poster(std::move(fn));
  return true;
}

// Out-of-range values are noted too before being refused; the check relies on the policy constants
// being contiguous.
bool Application::set_activation_policy(long policy) {
  machine::note("set_activation_policy", {std::to_string(policy)});
  return policy >= kActivationPolicyRegular && policy <= kActivationPolicyProhibited;
}

void Application::activate_ignoring_other_apps(bool flag) {
  machine::note("activate_ignoring_other_apps", {flag ? "YES" : "NO"});
}

std::vector<Window> Application::windows() {
  const auto n = with_scenario([](machine::Scenario& s) { return s.app_windows; });
  std::vector<Window> out;
  // Windows are built afresh with numbers 1 to n, so a count of zero or less gives an empty list.
  for (std::int32_t i = 1; i <= n; ++i) out.emplace_back(i);
  return out;
}

Delegate* Application::delegate() {
  static Delegate d;
  return with_scenario([](machine::Scenario& s) { return s.app_delegate; }) ? &d : nullptr;
}

std::optional<AppleEventDescriptor> AppleEvent::attribute_descriptor_for_keyword(std::uint32_t keyword) const {
  // Only the quit-reason keyword has an answer, and a plain quit gives none even for that.
  if (keyword != fourcc("why?") || !quit_reason_) return std::nullopt;
  return AppleEventDescriptor{*quit_reason_};
}

std::optional<AppleEvent> current_apple_event() {
  std::lock_guard lock(runtime().m);
  if (!runtime().event) return std::nullopt;
  return AppleEvent(*runtime().event);
}

long Alert::run_modal() {
  const long answer = with_scenario([](machine::Scenario& s) {
    // Scripted answers are used up in order: with two queued, the third alert falls back to the
    // first button.
    if (s.alert_answers.empty()) return kAlertFirstButtonReturn;
    const long a = s.alert_answers.front();
    s.alert_answers.pop_front();
    return a;
  });
  std::vector<std::string> args{message_, informative_};
  args.insert(args.end(), buttons_.begin(), buttons_.end());
  // The answer goes last because the number of button titles before it varies.
  args.push_back(std::to_string(answer));
  machine::note("alert", std::move(args));
  return answer;
}

bool RunningApplication::activate_with_options(std::uint64_t options) const {
  machine::note("activate_application", {bundle_identifier_, std::to_string(pid_), std::to_string(options)});
  return true;
}

std::vector<RunningApplication> running_applications_with_bundle_identifier(const std::string& bundle_identifier) {
  return with_scenario([&](machine::Scenario& s) {
    std::vector<RunningApplication> out;
    for (const auto& a : s.apps)
      if (a.bundle_id == bundle_identifier) out.emplace_back(a.bundle_id, a.pid);
    return out;
  });
}

}  // namespace standin::appkit

namespace standin::machine {
namespace {

std::string reason_text(std::optional<std::uint32_t> reason) {
  return reason ? fmt::format("{:08x}", *reason) : "none";
}

}  // namespace

// Without a delegate, or without the method on its class, the reply is terminate-now. Must be
// called with the runtime mutex free, since it takes the lock itself.
std::uint64_t request_quit(std::optional<std::uint32_t> reason) {
  auto* d = appkit::Application::shared().delegate();
  const appkit::Imp imp = d ? d->object_class()->method("applicationShouldTerminate:") : nullptr;
  std::uint64_t reply = appkit::kTerminateNow;
  if (imp) {
    {
      std::lock_guard lock(appkit::runtime().m);
      // Assigning an empty reason still engages the outer optional, so a plain quit also has a
      // current event during the call.
      appkit::runtime().event = reason;
    }
    reply = imp(d, "applicationShouldTerminate:", &appkit::Application::shared());
    // Clears the event as soon as the method returns, so later queries find no quit in progress.
    std::lock_guard lock(appkit::runtime().m);
    appkit::runtime().event.reset();
  }
  note("quit_request", {reason_text(reason), std::to_string(reply)});
  return reply;
}

void post_quit(std::optional<std::uint32_t> reason) {
  const bool posted = appkit::Application::shared().post_to_main([reason] {
    // A cancel or a deferred reply leaves the process running; nothing here waits for a later
    // decision.
    if (request_quit(reason) != appkit::kTerminateNow) return;
    // The application terminates as the system's would: the process ends with status 0.
    note("terminate");
    // _exit skips stdio flushing, exit handlers and static destructors, so buffered output would
    // be lost without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  });
  if (!posted) note("quit_dropped", {reason_text(reason)});
}

}  // namespace standin::machine
