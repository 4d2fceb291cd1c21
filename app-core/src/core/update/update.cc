#include "core/update/update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/build_settings.h"
#include "core/update/files.h"
#include "core/util/dispatch.h"
#include "core/util/lossy_utf8.h"
#include "core/util/regular_file.h"
#include "core/util/unique_fd.h"
#include "core/util/version.h"

namespace update {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool valid_text(std::string_view s) { return util::lossy_utf8(s) == s; }

// A manifest is a few hundred bytes; a package far past any real one is refused rather than written out.
constexpr std::uint64_t kManifestLimit = 64 * 1024;
constexpr std::uint64_t kPackageLimit = 1024ULL * 1024 * 1024;

std::string os_error(int e) { return std::error_code(e, std::generic_category()).message(); }

// Flushes the folder's entries (a new or renamed file in it) to disk.
bool sync_folder(platform::Files& files, const fs::path& folder) {
  util::UniqueFd fd(files.open(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::optional<std::uint64_t> announced_length(const http::Response& head) {
  auto value = head.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

/// The download's state, touched only by the transfer's pool thread while the transfer runs.
class Receiver {
 public:
  Receiver(platform::Files& files, fs::path file, std::optional<std::uint64_t> size, std::string label,
           platform::Ui& ui)
      : files_(files),
        file_(std::move(file)),
        size_(size),
        label_(std::move(label)),
        ui_(ui),
        digest_(EVP_MD_CTX_new()) {
    if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("sha-256 unavailable");
  }

  // One chunk of a successful answer: hashed, written whole, counted, reported. False stops the transfer.
  bool take(const http::Response& head, std::string_view chunk) {
    if (!head.success()) {
      status_ = head.status;
      return false;
    }
    if (!open()) return false;
    if (!meter_) {
      auto length = announced_length(head);
      meter_.emplace(length ? length : size_);
    }
    EVP_DigestUpdate(digest_.get(), chunk.data(), chunk.size());
    if (auto written = util::write_all(fd_.get(), chunk); !written) return fail(written.error().value());
    if (auto percent = meter_->add(chunk.size())) ui_.download(label_, *percent);
    return true;
  }

  // After the transfer: the reason it failed, or none when the file is complete and matches `expected`.
  std::optional<std::string> finish(const http::Outcome<http::Response>& outcome, std::string_view expected) {
    if (!file_error_.empty()) return file_error_;
    if (status_ != 0) return fmt::format("HTTP {}", status_);
    if (!outcome.ok()) return outcome.error().message;
    if (!outcome->success()) return fmt::format("HTTP {}", outcome->status);
    if (!open()) return file_error_;  // an empty body still makes a file
    // On disk before the platform swaps it in: a crash after the swap must not leave a truncated program.
    if (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0 || !sync_folder(files_, file_.parent_path())) {
      fail();
      return file_error_;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest_.get(), md, &length);
    if (hex(std::string_view(reinterpret_cast<const char*>(md), length)) != expected) return "checksum mismatch";
    return std::nullopt;
  }

 private:
  // A fresh file of our own: whatever stands at the name (a planted link or FIFO included) is removed first, and
  // the name is never followed nor waited on, also when something is planted between the two.
  bool open() {
    if (fd_) return true;
    const auto unlink_call = [this](const fs::path& path) { return files_.unlink(path); };
    const auto open_call = [this](const fs::path& path, int flags, mode_t mode) {
      return files_.open(path, flags, mode);
    };
    auto file = util::create_fresh_with(unlink_call, open_call, file_, 0600);
    if (!file) return fail(file.error().value());
    fd_ = std::move(file).value();
    return true;
  }
  bool fail(int e = errno) {
    file_error_ = os_error(e);
    return false;
  }

  platform::Files& files_;
  fs::path file_;
  std::optional<std::uint64_t> size_;
  std::string label_;
  platform::Ui& ui_;
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest_;
  util::UniqueFd fd_;
  std::string file_error_;
  long status_ = 0;  // a refused (non-2xx) answer
  std::optional<PercentMeter> meter_;  // made at the first chunk, once the head is known
};

net::awaitable<bool> ask(runtime::BlockingPool pool, platform::Ui& ui, std::string current, std::string offered) {
  auto question = [&ui, current, offered] { return ui.ask_update(current, offered); };
  try {
    auto op = runtime::spawn_blocking(pool, std::move(question));
    co_return co_await std::move(op);
  } catch (const std::exception&) {
    co_return false;  // a question that failed counts as no
  }
}

}  // namespace

std::optional<std::uint8_t> PercentMeter::add(std::uint64_t bytes) {
  count_ += bytes;
  if (!total_ || *total_ == 0) return std::nullopt;
  // 128-bit product: no overflow for any 64-bit count.
  auto percent = static_cast<std::uint8_t>(
      std::min<unsigned __int128>(static_cast<unsigned __int128>(count_) * 100 / *total_, 100));
  if (percent <= reported_) return std::nullopt;
  reported_ = percent;
  return percent;
}

Settings Settings::from_build(std::string base_url) {
  return {std::move(base_url), build::update_platform, build::update_key,
          build::update_context, util::VERSION,           build::download_page};
}

http::Client client(runtime::BlockingPool pool) {
  http::ClientOptions options;
  options.read_timeout = 30s;
  return http::Client(pool, std::move(options));
}

net::awaitable<std::optional<Offer>> check(http::Client& client, Settings settings, Version current) {
  auto request = http::Request::get(fmt::format("{}/download/version-{}.json", settings.base_url, settings.platform_name));
  request.time_out(5s).limit(kManifestLimit);
  auto op = client.send(std::move(request));
  auto response = co_await std::move(op);
  if (!response.ok() || response->status != 200 || !valid_text(response->body)) co_return std::nullopt;
  auto offer = parse_manifest(response->body, settings.platform_name, settings.key_hex, settings.context);
  if (!offer || !(offer->version > current)) co_return std::nullopt;
  co_return offer;
}

net::awaitable<util::Result<util::Unit>> download(http::Client& client, platform::Files& files, std::string base_url,
                                                  Offer offer, fs::path file, std::string label, platform::Ui& ui) {
  Receiver receiver(files, file, offer.size, std::move(label), ui);
  http::HeadSink sink = [&receiver](const http::Response& head, std::string_view chunk) {
    return receiver.take(head, chunk);
  };
  // The file name was checked to be a plain name: it adds no path segment, query or escape to the URL.
  auto request = http::Request::get(fmt::format("{}/download/{}", base_url, offer.file));
  // The digest covers the package as stored: no content encoding. The size is unsigned, so only a hard cap.
  request.unencoded().limit(kPackageLimit);
  auto op = client.stream(std::move(request), std::move(sink));
  auto outcome = co_await std::move(op);
  if (auto reason = receiver.finish(outcome, offer.digest)) co_return util::err(std::move(*reason));
  co_return util::Unit{};
}

net::awaitable<void> run(runtime::BlockingPool pool, platform::Platform& platform, platform::Ui& ui,
                         std::string base_url) {
  auto settings = Settings::from_build(std::move(base_url));
  co_await run_with(pool, platform, ui, std::move(settings));
}

net::awaitable<void> run_with(runtime::BlockingPool pool, platform::Platform& platform, platform::Ui& ui,
                              Settings settings) {
  auto executable = platform.executable_path();
  if (!executable) co_return;
  platform::Files& files = platform.files();
  const fs::path target = platform.update_target(*executable);
  cleanup(files, target);

  if (const char* from = std::getenv("TESSARO_UPDATED_FROM"); from && valid_text(from)) {
    ui.step(fmt::format("Updated from {} to {}", from, settings.version));
    co_return;
  }

  http::Client http = client(pool);
  auto current = Version::parse(settings.version);
  if (!current) throw std::logic_error("application version");

  auto checking = check(http, settings, *current);
  auto offer = co_await std::move(checking);
  if (!offer) co_return;

  const std::string offered = offer->version.fmt();
  auto asking = ask(pool, ui, settings.version, offered);
  if (!co_await std::move(asking)) co_return;

  const fs::path file = new_path(target, static_cast<std::uint32_t>(::getpid()));
  ui.step(fmt::format("Downloading {}…", offered));
  auto fetching = download(http, files, settings.base_url, *offer, file, offered, ui);
  auto fetched = co_await std::move(fetching);
  if (!fetched.ok()) {
    files.remove(file);  // a failure here leaves a file the next start clears
    ui.warn(fmt::format("Couldn't update ({}). Download it at {}", fetched.error(), settings.download_page));
    co_return;
  }

  ApplyFailure failure = platform.apply_update(target, file);
  std::visit(util::overloaded{
                 [&](const ApplyFailure::NotApplied& not_applied) {
                   files.remove(file);  // a failure here leaves a file the next start clears
                   ui.warn(fmt::format("Couldn't update ({}). Download it at {}", not_applied.text,
                                       settings.download_page));
                 },
                 [&](const ApplyFailure::NotRestarted& not_restarted) {
                   ui.warn(fmt::format("Updated to {} but couldn't restart ({}). Open the app again.", offered,
                                       not_restarted.text));
                 },
             },
             failure.kind);
}

}  // namespace update
