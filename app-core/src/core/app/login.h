// The Discord login: the service names its login page, and only its own "/discord/start" page is opened. The
// login runs in the background of a session, which lends it the platform for as long as the session lasts.
//
// Threads: `login_link` is a task of its own (`App::discord_login` starts it); it reaches the platform only
// through `LentPlatform`, which is safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/control/control.h"
#include "core/platform/platform.h"
#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"

namespace app {

namespace net = boost::asio;

/// The platform as a session's background work reaches it: only while the session runs. The shell may destroy
/// the platform once the session is over, so the App takes it back as it ends, waiting for a call in progress;
/// a login whose answer arrives during a quit then calls nothing. Safe from any thread.
class LentPlatform {
 public:
  explicit LentPlatform(platform::Platform& platform) : platform_(&platform) {}
  /// Opens `url` unless the platform was taken back; true when it was asked to.
  bool open_url(const std::string& url);
  void take_back();

 private:
  std::mutex mu_;
  platform::Platform* platform_;
};

/// Asks the service for the login page and opens it when it is the service's own "/discord/start" page; reports
/// the outcome as the "discord_login" event (ok: the page was opened).
net::awaitable<void> login_link(std::string base_url, std::string session_id, std::string publish_token,
                                runtime::Sender<control::Event> events, std::shared_ptr<LentPlatform> platform,
                                runtime::BlockingPool blocking);

/// Whether a login page address given by the service may be opened: same origin as `base_url` and path exactly
/// "/discord/start". Gives the address in its normalised form.
std::optional<std::string> usable_login_url(std::string_view base_url, std::string_view url);

}  // namespace app
