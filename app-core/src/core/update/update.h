// The self-update step: check the signed manifest, ask the user, download and verify the package, hand it to
// the platform. Quiet until the user agrees; afterwards every failure is shown as one warning.
//
// Threads: run on the caller's executor; the question and the HTTP transfers run on the blocking pool, the
// download's chunks are hashed and written there, one after the other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/http/client.h"
#include "core/platform/platform.h"
#include "core/platform/ui.h"
#include "core/runtime/runtime.h"
#include "core/update/manifest.h"
#include "core/util/result.h"

namespace update {

namespace net = boost::asio;

/// What the step needs besides the machine. `from_build` gives the build's values; tests supply their own key.
struct Settings {
  std::string base_url;       // the service, scheme and host
  std::string platform_name;  // names this platform's packages
  std::string key_hex;        // the Ed25519 public key, 64 hexadecimal characters
  std::string context;        // the first line of every signed message
  std::string version;        // the running version; must parse as a Version
  std::string download_page;  // named in failure warnings

  static Settings from_build(std::string base_url);
};

/// Rising download percents against a known total: min(count × 100 / total, 100), reported only when greater than
/// the last one (which starts at 0). With no total nothing is ever reported. Passive value.
class PercentMeter {
 public:
  explicit PercentMeter(std::optional<std::uint64_t> total) : total_(total) {}
  /// Counts `bytes` more; the percent to report, if any.
  std::optional<std::uint8_t> add(std::uint64_t bytes);

 private:
  std::optional<std::uint64_t> total_;
  std::uint64_t count_ = 0;
  std::uint8_t reported_ = 0;
};

/// The client for both requests: a request fails after 30 seconds without data; no overall limit.
http::Client client(runtime::BlockingPool pool);

/// The verified offer of "{base}/download/version-{platform}.json" (5-second limit, status exactly 200, at most
/// 64 KiB) when it is strictly newer than `current`; none on any failure. `client` must outlive the call.
net::awaitable<std::optional<Offer>> check(http::Client& client, Settings settings, Version current);

/// Streams "{base}/download/{file}" (asked for without content encoding, refused past 1 GiB) into `file`, hashing
/// each chunk, and reports rising percents to `ui.download(label, …)` when the total is known. `file` is made
/// afresh (whatever stood at the name removed, never followed, mode 0600, a regular file) and, once complete, is
/// flushed to disk with its folder, all through `files`. The error is the reason shown to the user. Does not delete
/// `file` on failure. `client`, `files` and `ui` must outlive the call.
net::awaitable<util::Result<util::Unit>> download(http::Client& client, platform::Files& files, std::string base_url,
                                                  Offer offer, std::filesystem::path file, std::string label,
                                                  platform::Ui& ui);

/// The whole step with the build's settings: the target is the platform's for its running program, and every file
/// beside it is reached through the platform's file calls. Returns when there is nothing to install (nor a program
/// the platform can name) or after a failure was shown; after a successful update the platform ends the process.
net::awaitable<void> run(runtime::BlockingPool pool, platform::Platform& platform, platform::Ui& ui,
                         std::string base_url);
/// The same with explicit settings. Throws std::logic_error("application version") when `settings.version`
/// does not parse (a broken build).
net::awaitable<void> run_with(runtime::BlockingPool pool, platform::Platform& platform, platform::Ui& ui,
                              Settings settings);

}  // namespace update
