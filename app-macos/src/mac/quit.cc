/*
 * Adds a method to the application delegate's class at run time that answers quit requests through
 * one shared atomic function pointer; a separate test reads the current Apple event's reason code.
 */
#include "mac/quit.h"

#include <array>

#include "standin/appkit.h"
#include "standin/error.h"

namespace quit {
namespace {

using standin::fourcc;

// The 'why?' codes of a log-out, restart or shut-down.
constexpr std::array<std::uint32_t, 6> kSystemReasons = {fourcc("logo"), fourcc("rest"), fourcc("rlgo"),
                                                          fourcc("rrst"), fourcc("rsdn"), fourcc("shut")};

}  // namespace

bool install(Decide decide) {
  Decide unset = nullptr;
  // Stored before the method is added, so a quit request reaching the method already finds a
  // decision.
  DECIDE.compare_exchange_strong(unset, decide);
  auto* delegate = standin::appkit::Application::shared().delegate();
  if (!delegate) return false;
  // The encoding must mirror should_terminate: unsigned 64-bit result, then object, selector,
  // object.
  return delegate->object_class()->add_method("applicationShouldTerminate:", &should_terminate, "Q@:@");
}

std::uint64_t should_terminate(void*, const char*, void*) {
  const Decide decide = DECIDE.load();
  if (!decide) return standin::appkit::kTerminateNow;
  return decide() ? standin::appkit::kTerminateNow : standin::appkit::kTerminateCancel;
}

bool system_quit() {
  const auto event = standin::appkit::current_apple_event();
  if (!event) return false;
  const auto why = event->attribute_descriptor_for_keyword(fourcc("why?"));
  // A quit event without a reason code counts as the user's own.
  if (!why) return false;
  for (const auto code : kSystemReasons)
    if (why->enum_code_value == code) return true;
  return false;
}

}  // namespace quit
