// The update offer: a manifest the application's build key accepts, and the package it names.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>

#include "core/build_settings.h"
#include "client.h"
#include "service.h"
#include "test_support/temp_dir.h"
#include "core/update/manifest.h"

namespace {

namespace fs = std::filesystem;

TEST(UpdateOffer, ServesAManifestTheBuildKeyVerifiesAndThePackage) {
  test_support::TempDir dir("cindral-devsvc-update");
  const fs::path package = dir.path() / "Cindral-0.6.0.zip";
  const std::string bytes = "PK\x03\x04 not really a zip";
  std::ofstream(package, std::ios::binary) << bytes;
  devsvc::Options options;
  options.update = devsvc::UpdateOptions{.package = package, .version = "0.6.0"};
  devsvc::Service svc(std::move(options));

  const auto manifest = devtest::http(svc.port(), "GET", "/download/version-" + std::string(build::update_platform) + ".json");
  ASSERT_EQ(manifest.status, 200u);
  const auto offer = update::parse_manifest(manifest.body, build::update_platform, build::update_key, build::update_context);
  ASSERT_TRUE(offer.has_value()) << manifest.body;
  EXPECT_EQ(offer->version.fmt(), "0.6.0");
  EXPECT_EQ(offer->file, "Cindral-0.6.0.zip");
  EXPECT_EQ(offer->size, bytes.size());
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  EXPECT_EQ(offer->digest, hex);

  const auto got = devtest::http(svc.port(), "GET", "/download/Cindral-0.6.0.zip");
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(devtest::http(svc.port(), "GET", "/download/other.zip").status, 404u);
}

TEST(UpdateOffer, WithoutAnOfferTheManifestIsMissing) {
  devsvc::Service svc;
  EXPECT_EQ(devtest::http(svc.port(), "GET", "/download/version-macos-app.json").status, 404u);
}

TEST(UpdateOffer, AKeyThatIsNotEd25519IsRefused) {
  test_support::TempDir dir("cindral-devsvc-update");
  std::ofstream(dir.path() / "p.zip") << "x";
  devsvc::Options options;
  options.update = devsvc::UpdateOptions{.package = dir.path() / "p.zip", .version = "0.6.0", .signing_key = devsvc::dev_key()};
  EXPECT_THROW(devsvc::Service svc(std::move(options)), std::runtime_error);
}

}  // namespace
