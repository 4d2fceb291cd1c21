#include "core/update/files.h"
#include "core/update/manifest.h"
#include "core/update/terminal.h"
#include "core/update/update.h"

#include "fakes/platform.h"
#include "fakes/ui.h"
#include "http_test_server.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using http_test::Received;
using http_test::Script;
using http_test::Server;
using update::Offer;
using update::Version;

constexpr const char* kContext = "test signing context";
constexpr const char* kPlatform = "macos-app";
constexpr const char* kPage = "https://downloads.test/page";

/// An Ed25519 key pair made fresh for each test.
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("no Ed25519 key");
  }
  std::string public_hex() const {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &length);
    return update::hex(std::string_view(reinterpret_cast<const char*>(raw), length));
  }
  std::string sign_hex(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t length = sizeof sig;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return update::hex(std::string_view(reinterpret_cast<const char*>(sig), length));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return update::hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

/// The facts of a manifest; `signed_*` are what the signature covers when they differ from what is published.
struct Facts {
  std::string version = "0.6.0";
  std::string file = "Cindral-0.6.0.zip";
  std::string sha256 = std::string(64, 'a');
  std::string size = "123";  // raw JSON; empty: member left out
  std::string platform = kPlatform;
  std::optional<std::string> signed_version, signed_file, signed_sha256;
};

// Written out here rather than through the module, so the test pins the exact bytes signed.
std::string message_of(const Facts& f) {
  return fmt::format("{}\n{}\n{}\n{}\n{}", kContext, f.platform, f.signed_version.value_or(f.version),
                     f.signed_file.value_or(f.file), f.signed_sha256.value_or(f.sha256));
}

std::string manifest_text(const Signer& signer, const Facts& f, std::optional<std::string> signature = {}) {
  std::string size = f.size.empty() ? "" : fmt::format(R"("size":{},)", f.size);
  return fmt::format(R"({{"version":"{}","file":"{}",{}"sha256":"{}","signature":"{}"}})", f.version, f.file, size,
                     f.sha256, signature.value_or(signer.sign_hex(message_of(f))));
}

// The text with its first hexadecimal digit changed.
std::string flipped(std::string hex) {
  hex[0] = hex[0] == '0' ? '1' : '0';
  return hex;
}

TEST(UpdateVersion, ParsesOnlyThreeDecimalPartsOfAtMost32Bytes) {
  const struct {
    std::string text;
    std::optional<Version> want;
  } cases[] = {
      {"0.5.0", Version{0, 5, 0}},
      {"01.02.03", Version{1, 2, 3}},
      {"4294967295.0.7", Version{4294967295u, 0, 7}},
      {std::string(27, '0') + "1.2.3", Version{1, 2, 3}},  // 32 bytes
      {std::string(28, '0') + "1.2.3", std::nullopt},       // 33 bytes
      {"4294967296.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.", std::nullopt},
      {".1.2", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.3a", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.2.-3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Version::parse(c.text), c.want) << c.text;
  EXPECT_EQ(Version::parse("01.02.03")->fmt(), "1.2.3");
}

TEST(UpdateVersion, OrdersByMajorThenMinorThenPatch) {
  const Version current{0, 5, 0};
  const struct {
    Version v;
    bool newer;
  } cases[] = {{{0, 5, 0}, false}, {{0, 4, 99}, false}, {{0, 5, 1}, true},
               {{0, 6, 0}, true},  {{1, 0, 0}, true},   {{0, 4, 4294967295u}, false}};
  for (const auto& c : cases) EXPECT_EQ(c.v > current, c.newer) << c.v.fmt();
}

TEST(UpdateHex, RoundTripsAndRefusesNonHexPairs) {
  EXPECT_EQ(update::hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(update::hex(""), "");
  EXPECT_EQ(update::unhex("000FA0ff"), std::string("\x00\x0f\xa0\xff", 4));
  EXPECT_EQ(update::unhex(""), std::string());
  for (const char* bad : {"0", "0g", "zz", "-1", " 1"}) EXPECT_FALSE(update::unhex(bad)) << bad;
}

TEST(UpdateManifest, OffersOnlyWhatVerifies) {
  Signer signer, other;
  const std::string key = signer.public_hex();
  const std::string upper(64, 'A');
  auto with = [](std::function<void(Facts&)> change) {
    Facts f;
    change(f);
    return f;
  };
  const struct {
    const char* name;
    std::string text;
    std::string key;
    std::optional<Offer> want;
  } cases[] = {
      {"good", manifest_text(signer, {}), key, Offer{{0, 6, 0}, "Cindral-0.6.0.zip", std::string(64, 'a'), 123}},
      {"upper-case digest signed lower-cased",
       manifest_text(signer, with([&](Facts& f) { f.sha256 = upper, f.signed_sha256 = std::string(64, 'a'); })), key,
       Offer{{0, 6, 0}, "Cindral-0.6.0.zip", std::string(64, 'a'), 123}},
      {"upper-case digest signed as written", manifest_text(signer, with([&](Facts& f) { f.sha256 = upper; })), key,
       std::nullopt},
      {"leading zeros", manifest_text(signer, with([](Facts& f) { f.version = "01.02.03"; })), key,
       Offer{{1, 2, 3}, "Cindral-0.6.0.zip", std::string(64, 'a'), 123}},
      {"size 0 is none", manifest_text(signer, with([](Facts& f) { f.size = "0"; })), key,
       Offer{{0, 6, 0}, "Cindral-0.6.0.zip", std::string(64, 'a'), std::nullopt}},
      {"size null", manifest_text(signer, with([](Facts& f) { f.size = "null"; })), key,
       Offer{{0, 6, 0}, "Cindral-0.6.0.zip", std::string(64, 'a'), std::nullopt}},
      {"size absent", manifest_text(signer, with([](Facts& f) { f.size = ""; })), key,
       Offer{{0, 6, 0}, "Cindral-0.6.0.zip", std::string(64, 'a'), std::nullopt}},
      {"plain name characters", manifest_text(signer, with([](Facts& f) { f.file = "a_B-9.c.zip"; })), key,
       Offer{{0, 6, 0}, "a_B-9.c.zip", std::string(64, 'a'), 123}},
      {"file changed after signing",
       manifest_text(signer, with([](Facts& f) { f.signed_file = f.file, f.file = "Other.zip"; })), key,
       std::nullopt},
      {"version changed after signing",
       manifest_text(signer, with([](Facts& f) { f.signed_version = f.version, f.version = "9.9.9"; })), key,
       std::nullopt},
      {"signed for another platform", manifest_text(signer, with([](Facts& f) { f.platform = "linux-app"; })), key,
       std::nullopt},
      {"wrong key", manifest_text(signer, {}), other.public_hex(), std::nullopt},
      {"key not a curve point", manifest_text(signer, {}), std::string(62, 'f') + "7f", std::nullopt},
      {"key too short", manifest_text(signer, {}), key.substr(2), std::nullopt},
      {"key odd length", manifest_text(signer, {}), key.substr(1), std::nullopt},
      {"key not hex", manifest_text(signer, {}), "zz" + key.substr(2), std::nullopt},
      {"empty key", manifest_text(signer, {}), "", std::nullopt},
      {"signature flipped", manifest_text(signer, {}, flipped(signer.sign_hex(message_of({})))), key,
       std::nullopt},
      {"signature 63 bytes", manifest_text(signer, {}, signer.sign_hex(message_of({})).substr(2)), key,
       std::nullopt},
      {"signature odd length", manifest_text(signer, {}, signer.sign_hex(message_of({})).substr(1)), key,
       std::nullopt},
      {"signature not hex", manifest_text(signer, {}, "xy" + signer.sign_hex(message_of({})).substr(2)), key,
       std::nullopt},
      {"digest 63 digits", manifest_text(signer, with([](Facts& f) { f.sha256.pop_back(); })), key, std::nullopt},
      {"digest not hex", manifest_text(signer, with([](Facts& f) { f.sha256[5] = 'g'; })), key, std::nullopt},
      {"two-part version", manifest_text(signer, with([](Facts& f) { f.version = "0.6"; })), key, std::nullopt},
      {"empty file", manifest_text(signer, with([](Facts& f) { f.file = ""; })), key, std::nullopt},
      {"two dots", manifest_text(signer, with([](Facts& f) { f.file = "a..zip"; })), key, std::nullopt},
      {"slash", manifest_text(signer, with([](Facts& f) { f.file = "a/b.zip"; })), key, std::nullopt},
      {"space", manifest_text(signer, with([](Facts& f) { f.file = "a b.zip"; })), key, std::nullopt},
      {"query", manifest_text(signer, with([](Facts& f) { f.file = "a.zip?x=1"; })), key, std::nullopt},
      {"escape", manifest_text(signer, with([](Facts& f) { f.file = "%2e%2e"; })), key, std::nullopt},
      {"size as text", manifest_text(signer, with([](Facts& f) { f.size = "\"123\""; })), key, std::nullopt},
      {"negative size", manifest_text(signer, with([](Facts& f) { f.size = "-1"; })), key, std::nullopt},
      {"malformed JSON", manifest_text(signer, {}).substr(1), key, std::nullopt},
      {"not an object", "\"0.6.0\"", key, std::nullopt},
      {"missing signature", R"({"version":"0.6.0","file":"a.zip","sha256":")" + std::string(64, 'a') + "\"}", key,
       std::nullopt},
      {"member twice", R"({"version":"0.6.0",)" + manifest_text(signer, {}).substr(1), key, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update::parse_manifest(c.text, kPlatform, c.key, kContext), c.want) << c.name;

  auto extra = manifest_text(signer, {});
  extra.insert(1, R"("notes":{"x":[1,2]},)");
  EXPECT_TRUE(update::parse_manifest(extra, kPlatform, key, kContext)) << "other members are ignored";
}

TEST(UpdatePercent, ReportsEachRisingPercentOnceAndNothingWithoutATotal) {
  const struct {
    std::optional<std::uint64_t> total;
    std::vector<std::uint64_t> chunks;
    std::vector<int> want;
  } cases[] = {
      {1000, {10, 20, 970}, {1, 3, 100}},
      {1000, {5, 4, 1, 1000}, {1, 100}},  // 0 never reported; past the total stays 100, reported once
      {std::nullopt, {10, 20, 970}, {}},
      {0, {10}, {}},
      {UINT64_MAX, {UINT64_MAX / 2, UINT64_MAX / 2 + 1}, {49, 100}},
  };
  for (const auto& c : cases) {
    update::PercentMeter meter(c.total);
    std::vector<int> got;
    for (auto n : c.chunks)
      if (auto p = meter.add(n)) got.push_back(*p);
    EXPECT_EQ(got, c.want);
  }
}

TEST(UpdateFiles, NamesAndCleanUpBesideTheTarget) {
  test_support::TempDir dir("cindral-update");
  const fs::path target = dir.path() / "N";
  EXPECT_EQ(update::new_path(target, 123), dir.path() / "N.123.new");
  EXPECT_EQ(update::with_suffix(dir.path() / "App.app", ".old"), dir.path() / "App.app.old");

  const struct {
    const char* name;
    bool removed;
  } entries[] = {{"N.old", true},     {"N.123.new", true}, {"N.0.new", true},       {"N.12a.new", false},
                 {"N..new", false},   {"N.new", false},    {"M.123.new", false},    {"N.123.new.x", false},
                 {"NN.1.new", false}, {"N", false},        {"x.N.1.new", false}};
  for (const auto& e : entries) test_support::write_file(dir.path() / e.name, "x");
  fs::create_directory(dir.path() / "N.7.new");  // a folder is left alone
  platform::PosixFiles files;
  update::cleanup(files, target);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir.path() / e.name), !e.removed) << e.name;
  EXPECT_TRUE(fs::is_directory(dir.path() / "N.7.new"));
  update::cleanup(files, dir.path() / "missing" / "N");  // errors are ignored
}

TEST(UpdateTerminal, ProgressLineAndAnswers) {
  EXPECT_EQ(update::download_line("0.6.0", 47), "Downloading 0.6.0…  █████████░░░░░░░░░░░  47%");
  EXPECT_EQ(update::download_line("x", 0), "Downloading x…  ░░░░░░░░░░░░░░░░░░░░  0%");
  EXPECT_EQ(update::download_line("x", 100), "Downloading x…  ████████████████████  100%");
  const struct {
    std::optional<std::string> line;
    bool yes;
  } cases[] = {{"  \t", true}, {" Y ", true}, {"yEs", true}, {"y", true},   {"n", false},
               {"no", false},  {"yep", false}, {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(update::answer(c.line), c.yes) << c.line.value_or("<none>");
}

/// Sets an environment variable for the scope of one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

/// A service publishing a signed manifest and one package, and a target to update, in a private folder.
struct UpdateRun : ::testing::Test {
  runtime::Runtime rt{1, 2};
  test_support::TempDir dir{"cindral-update"};
  Signer signer;
  fs::path target = dir.path() / "Cindral.app";
  fs::path download = update::new_path(target, static_cast<std::uint32_t>(::getpid()));
  std::string package = std::string(5000, 'p') + "end";
  Facts facts = [this] {
    Facts f;
    f.sha256 = sha256_hex(package);
    f.size = "";
    return f;
  }();
  int package_status = 200;
  std::optional<std::string> package_body;  // none: the package itself
  Server server{[this](const Received& r) {
    if (r.target == "/download/version-macos-app.json") return Script{200, {}, manifest_text(signer, facts)};
    if (r.target == "/download/" + facts.file) return Script{package_status, {}, package_body.value_or(package)};
    return Script{404, {}, "not here"};
  }};
  fakes::Platform platform;
  fakes::Ui ui;

  UpdateRun() {
    test_support::write_file(target, "old version");
    platform.answer_target(target);
  }

  void run() { run(platform, ui); }
  void run(fakes::Platform& on, fakes::Ui& shown) {
    update::Settings settings{server.url(""), kPlatform, signer.public_hex(), kContext, "0.5.0", kPage};
    rt.block_on(update::run_with(rt.blocking(), on, shown, std::move(settings)));
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.received()) out.push_back(r.target);
    return out;
  }
};

TEST_F(UpdateRun, VerifiedDownloadIsHandedToThePlatformAndFailuresWarnWithTheirReason) {
  const std::string apply_failed = fmt::format("Couldn't update (disk full). Download it at {}", kPage);
  const struct {
    const char* name;
    int status;
    std::optional<std::string> body;
    std::optional<ApplyFailure> apply;  // none: never called
    std::string warning;
    bool file_kept;
  } cases[] = {
      {"not restarted", 200, {}, ApplyFailure{ApplyFailure::NotRestarted{"no relaunch"}},
       "Updated to 0.6.0 but couldn't restart (no relaunch). Open the app again.", true},
      {"not applied", 200, {}, ApplyFailure{ApplyFailure::NotApplied{"disk full"}}, apply_failed, false},
      {"wrong digest", 200, std::string(5003, 'q'), std::nullopt,
       fmt::format("Couldn't update (checksum mismatch). Download it at {}", kPage), false},
      {"status 404", 404, {}, std::nullopt, fmt::format("Couldn't update (HTTP 404). Download it at {}", kPage),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Platform machine;
    fakes::Ui shown;
    machine.answer_target(target);
    shown.answer_update(true);
    if (c.apply) machine.answer_apply(*c.apply);
    package_status = c.status;
    package_body = c.body;
    run(machine, shown);

    const std::vector<std::pair<fs::path, fs::path>> applied =
        c.apply ? std::vector<std::pair<fs::path, fs::path>>{{target, download}}
                : std::vector<std::pair<fs::path, fs::path>>{};
    EXPECT_EQ(machine.applied(), applied);
    EXPECT_EQ(shown.texts(fakes::Ui::Kind::ask_update), std::vector<std::string>{"0.5.0 0.6.0"});
    EXPECT_EQ(shown.texts(fakes::Ui::Kind::step), std::vector<std::string>{"Downloading 0.6.0…"});
    EXPECT_EQ(shown.texts(fakes::Ui::Kind::warn), std::vector<std::string>{c.warning});
    EXPECT_EQ(fs::exists(download), c.file_kept);
    if (c.file_kept) {
      EXPECT_EQ(test_support::read_file(download), package);
    }
    EXPECT_EQ(test_support::read_file(target), "old version");
    fs::remove(download);
  }
}

// The package is asked for as stored (its digest covers those bytes) and written into a fresh file of this user's:
// a link planted at the download's name is removed, never followed.
TEST_F(UpdateRun, ThePackageGoesUnencodedIntoAFreshPrivateFile) {
  const fs::path victim = dir.path() / "victim";
  test_support::write_file(victim, "keep me");
  fs::create_symlink(victim, download);
  ui.answer_update(true);
  platform.answer_apply(ApplyFailure{ApplyFailure::NotRestarted{"x"}});
  run();
  EXPECT_EQ(test_support::read_file(victim), "keep me");
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(download)));
  EXPECT_EQ(test_support::read_file(download), package);
  struct stat st {};
  ASSERT_EQ(::stat(download.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].headers.count("accept-encoding"), 1u) << "the manifest may come compressed";
  EXPECT_EQ(received[1].target, "/download/" + facts.file);
  EXPECT_EQ(received[1].headers.count("accept-encoding"), 0u);
}

// A FIFO that nobody opens at the download's name is removed and replaced, never opened and waited on.
TEST_F(UpdateRun, AFifoAtTheDownloadsNameIsReplacedNotWaitedOn) {
  ASSERT_EQ(::mkfifo(download.c_str(), 0600), 0);
  ui.answer_update(true);
  platform.answer_apply(ApplyFailure{ApplyFailure::NotRestarted{"x"}});
  test_support::call_within([&] { run(); }, test_support::kPatience, "the update step");
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(download)));
  EXPECT_EQ(test_support::read_file(download), package);
}

TEST_F(UpdateRun, UnwritableDownloadWarnsWithTheFileSystemError) {
  platform.answer_target(dir.path() / "gone" / "Cindral.app");
  ui.answer_update(true);
  run();
  EXPECT_EQ(ui.texts(fakes::Ui::Kind::warn),
            std::vector<std::string>{fmt::format("Couldn't update (No such file or directory). Download it at {}", kPage)});
  EXPECT_TRUE(platform.applied().empty());
}

TEST_F(UpdateRun, ProgressUsesTheAnnouncedLength) {
  ui.answer_update(true);
  platform.answer_apply(ApplyFailure{ApplyFailure::NotRestarted{"x"}});
  run();
  auto percents = ui.texts(fakes::Ui::Kind::download);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), "0.6.0 100");
  EXPECT_LE(percents.size(), 100u);
}

TEST_F(UpdateRun, DecliningDownloadsNothing) {
  ui.answer_update(false);
  run();
  EXPECT_EQ(targets(), std::vector<std::string>{"/download/version-macos-app.json"});
  EXPECT_EQ(ui.texts(fakes::Ui::Kind::ask_update), std::vector<std::string>{"0.5.0 0.6.0"});
  EXPECT_TRUE(ui.texts(fakes::Ui::Kind::step).empty());
  EXPECT_TRUE(ui.texts(fakes::Ui::Kind::warn).empty());
  EXPECT_TRUE(platform.applied().empty());
  EXPECT_FALSE(fs::exists(download));
}

TEST_F(UpdateRun, NoOfferIsSilent) {
  const struct {
    const char* name;
    std::function<void(UpdateRun&)> change;
  } cases[] = {
      {"same version", [](UpdateRun& t) { t.facts.version = "0.5.0"; }},
      {"older version", [](UpdateRun& t) { t.facts.version = "0.4.99"; }},
      {"bad signature", [](UpdateRun& t) { t.facts.signed_file = "Other.zip"; }},
      // Valid and signed, but far past any real manifest: refused before it is read.
      {"manifest past 64 KiB",
       [](UpdateRun& t) { t.facts.size = R"(123,"padding":")" + std::string(64 * 1024, 'x') + "\""; }},
  };
  ui.answer_update(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facts = {};
    facts.sha256 = sha256_hex(package);
    c.change(*this);
    run();
    EXPECT_TRUE(ui.calls().empty());
    EXPECT_TRUE(platform.applied().empty());
  }
  EXPECT_EQ(targets().size(), std::size(cases));
}

TEST(UpdateCheck, OnlyStatus200WithANewerVersionOffers) {
  runtime::Runtime rt{1, 2};
  Signer signer;
  int status = 200;
  std::string version;
  Server server([&](const Received&) {
    Facts f;
    f.version = version;
    return Script{status, {}, manifest_text(signer, f)};
  });
  http::Client client = update::client(rt.blocking());
  const struct {
    int status;
    std::string version;
    bool offered;
  } cases[] = {{200, "0.5.1", true},  {200, "1.0.0", true},  {200, "0.5.0", false},
               {200, "0.4.99", false}, {201, "0.6.0", false}, {404, "0.6.0", false}};
  for (const auto& c : cases) {
    status = c.status;
    version = c.version;
    update::Settings settings{server.url(""), kPlatform, signer.public_hex(), kContext, "0.5.0", kPage};
    auto offer = rt.block_on(update::check(client, std::move(settings), Version{0, 5, 0}));
    EXPECT_EQ(offer.has_value(), c.offered) << c.status << " " << c.version;
  }
  for (const auto& r : server.received()) EXPECT_EQ(r.target, "/download/version-macos-app.json");

  update::Settings unreachable{"http://127.0.0.1:1", kPlatform, signer.public_hex(), kContext, "0.5.0", kPage};
  EXPECT_FALSE(rt.block_on(update::check(client, std::move(unreachable), Version{0, 5, 0})));
}

TEST_F(UpdateRun, AfterAnUpdateReportsItAndChecksNothing) {
  ScopedEnv updated("TESSARO_UPDATED_FROM", "0.4.0");
  test_support::write_file(update::with_suffix(target, ".old"), "swapped out");
  test_support::write_file(update::new_path(target, 77), "left over");
  ui.answer_update(true);
  run();
  EXPECT_EQ(ui.calls(), (std::vector<fakes::Ui::Call>{{fakes::Ui::Kind::step, "Updated from 0.4.0 to 0.5.0"}}));
  EXPECT_TRUE(server.received().empty());
  EXPECT_FALSE(fs::exists(update::with_suffix(target, ".old")));
  EXPECT_FALSE(fs::exists(update::new_path(target, 77)));
}

/// File calls of a platform that keeps "/Volumes/Disk" in another folder of this machine; other paths as given.
class MovedVolume final : public platform::Files {
 public:
  static constexpr const char* kVolume = "/Volumes/Disk";
  explicit MovedVolume(fs::path at) : at_(std::move(at)) {}

  int open(const fs::path& path, int flags, mode_t mode) override { return posix_.open(place(path), flags, mode); }
  int stat(const fs::path& path, struct ::stat* out) override { return posix_.stat(place(path), out); }
  int unlink(const fs::path& path) override { return posix_.unlink(place(path)); }
  int remove(const fs::path& path) override { return posix_.remove(place(path)); }
  platform::FolderNames read_folder(const fs::path& folder) override { return posix_.read_folder(place(folder)); }

 private:
  fs::path place(const fs::path& path) const {
    const fs::path inside = path.lexically_relative(kVolume);
    if (inside.empty() || *inside.begin() == "..") return path;
    return at_ / inside;
  }
  fs::path at_;
  platform::PosixFiles posix_;
};

// The step names its files by the platform's paths and reaches them only through the platform's file calls: the
// leftovers beside the target are cleared and the download is written where the platform keeps that name.
TEST_F(UpdateRun, TheFilesBesideTheTargetAreReachedThroughThePlatformsCalls) {
  const fs::path volume = MovedVolume::kVolume;
  MovedVolume files(dir.path());
  platform.answer_files(files);
  platform.answer_executable(volume / "Cindral.app/Contents/MacOS/cindral");
  platform.answer_target(volume / "Cindral.app");
  platform.answer_apply(ApplyFailure{ApplyFailure::NotRestarted{"x"}});
  test_support::write_file(update::with_suffix(target, ".old"), "swapped out");
  test_support::write_file(update::new_path(target, 77), "left over");
  ui.answer_update(true);
  run();
  EXPECT_EQ(platform.targets_asked(), std::vector<fs::path>{volume / "Cindral.app/Contents/MacOS/cindral"});
  const fs::path named = update::new_path(volume / "Cindral.app", static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(platform.applied(), (std::vector<std::pair<fs::path, fs::path>>{{volume / "Cindral.app", named}}));
  EXPECT_EQ(ui.texts(fakes::Ui::Kind::warn),
            std::vector<std::string>{"Updated to 0.6.0 but couldn't restart (x). Open the app again."});
  EXPECT_EQ(test_support::read_file(download), package);
  EXPECT_FALSE(fs::exists(update::with_suffix(target, ".old")));
  EXPECT_FALSE(fs::exists(update::new_path(target, 77)));
}

// A platform that cannot name its running program has nothing to update: nothing is cleared, asked or fetched.
TEST_F(UpdateRun, WithoutTheProgramsPathNothingIsTouched) {
  platform.answer_executable(std::nullopt);
  test_support::write_file(update::with_suffix(target, ".old"), "swapped out");
  ui.answer_update(true);
  run();
  EXPECT_TRUE(platform.targets_asked().empty());
  EXPECT_TRUE(ui.calls().empty());
  EXPECT_TRUE(server.received().empty());
  EXPECT_TRUE(fs::exists(update::with_suffix(target, ".old")));
}

}  // namespace
