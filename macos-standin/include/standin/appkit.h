#pragma once
// AppKit-like application services: the shared application and its windows, the delegate's methods, the
// current Apple event, modal alerts and running applications by bundle identifier. What they do is recorded
// in the machine's journal; answers come from the scenario.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace standin::appkit {

constexpr long kActivationPolicyRegular = 0;
constexpr long kActivationPolicyAccessory = 1;
constexpr long kActivationPolicyProhibited = 2;
constexpr std::uint64_t kTerminateCancel = 0;
constexpr std::uint64_t kTerminateNow = 1;
constexpr std::uint64_t kTerminateLater = 2;
constexpr long kAlertFirstButtonReturn = 1000;
constexpr std::uint64_t kActivateAllWindows = 1;

/// One window of this application.
class Window {
 public:
  explicit Window(std::int32_t number) : number_(number) {}
  std::int32_t number() const { return number_; }
  void deminiaturize(void* sender);
  void make_key_and_order_front(void* sender);

 private:
  std::int32_t number_;
};

/// A method implementation as the object runtime calls it: receiver, selector name, one argument.
using Imp = std::uint64_t (*)(void* self, const char* selector, void* sender);

/// The application delegate's class: methods can be added at run time, once per selector.
class DelegateClass {
 public:
  /// False when the class already has a method for the selector.
  bool add_method(const std::string& selector, Imp imp, const std::string& types);
  /// The implementation for a selector, if any.
  Imp method(const std::string& selector) const;
  /// Forgets every method added at run time, as the class of a newly started process has none (added methods
  /// otherwise stay for the life of the process). For tests that add them more than once in one process.
  void remove_added_methods();
};

/// The application delegate object.
class Delegate {
 public:
  DelegateClass* object_class();
};

/// Runs a closure on the main thread, inside the application's event loop; must not block.
using MainPoster = std::function<void(std::function<void()>)>;

/// The variable naming a FIFO through which another process presses keys of the system: each line "quit" (Cmd+Q),
/// "logout", "restart" or "shutdown" becomes a quit request with that reason (machine::post_quit).
inline constexpr const char* kTriggerVariable = "CINDRAL_STANDIN_TRIGGER";

/// The process's application object (shared, lives for the whole process).
class Application {
 public:
  static Application& shared();
  /// The event loop installs how closures reach the main thread, once it runs; from then on quit requests are
  /// delivered and the trigger FIFO (when its variable is set) is read on a thread of the layer's own.
  void set_main_poster(MainPoster poster);
  /// Posts `fn` to the main thread; false when no event loop installed a poster.
  bool post_to_main(std::function<void()> fn);
  bool set_activation_policy(long policy);
  void activate_ignoring_other_apps(bool flag);
  /// This application's windows, in the system's order.
  std::vector<Window> windows();
  /// Null when the application has no delegate.
  Delegate* delegate();
};

/// One attribute of an Apple event.
struct AppleEventDescriptor {
  std::uint32_t enum_code_value = 0;
};

/// The Apple event being handled.
class AppleEvent {
 public:
  explicit AppleEvent(std::optional<std::uint32_t> quit_reason) : quit_reason_(quit_reason) {}
  /// The attribute for a keyword ('why?' holds the quit reason); none when the event has no such attribute.
  std::optional<AppleEventDescriptor> attribute_descriptor_for_keyword(std::uint32_t keyword) const;

 private:
  std::optional<std::uint32_t> quit_reason_;
};

/// The event the application is handling now (only while a quit request is being answered).
std::optional<AppleEvent> current_apple_event();

/// A modal alert (NSAlert-like): set the texts, add buttons, run it; the answer is 1000 for the first button,
/// 1001 for the second, and so on.
class Alert {
 public:
  void set_message_text(std::string text) { message_ = std::move(text); }
  void set_informative_text(std::string text) { informative_ = std::move(text); }
  void add_button_with_title(std::string title) { buttons_.push_back(std::move(title)); }
  long run_modal();

  const std::string& message_text() const { return message_; }
  const std::string& informative_text() const { return informative_; }
  const std::vector<std::string>& buttons() const { return buttons_; }

 private:
  std::string message_;
  std::string informative_;
  std::vector<std::string> buttons_;
};

/// Another running application (NSRunningApplication-like).
class RunningApplication {
 public:
  RunningApplication(std::string bundle_identifier, std::int32_t pid)
      : bundle_identifier_(std::move(bundle_identifier)), pid_(pid) {}
  const std::string& bundle_identifier() const { return bundle_identifier_; }
  std::int32_t process_identifier() const { return pid_; }
  bool activate_with_options(std::uint64_t options) const;

 private:
  std::string bundle_identifier_;
  std::int32_t pid_;
};

/// The running applications with this bundle identifier, in the system's order.
std::vector<RunningApplication> running_applications_with_bundle_identifier(const std::string& bundle_identifier);

}  // namespace standin::appkit
