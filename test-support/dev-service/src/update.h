// The development service's update offer: a manifest signed with the development update key and the package it
// names, ready to be served under /download/.
#pragma once

#include <filesystem>
#include <string>

#include "defaults.h"

namespace devsvc {

/// What the service offers as an update.
struct UpdateOptions {
  std::filesystem::path package;                           // served as "/download/{its file name}"
  std::string version;                                     // "MAJOR.MINOR.PATCH"
  std::filesystem::path signing_key = dev_update_key();    // PEM Ed25519 private key
  std::string platform = dev_update_platform();            // "/download/version-{platform}.json"
  std::string context = dev_update_context();              // first line of the signed message
};

/// The two documents as served. Passive value.
struct Published {
  std::string manifest_target;  // "/download/version-{platform}.json"
  std::string manifest;         // JSON: version, file, size, sha256, signature
  std::string package_target;   // "/download/{file}"
  std::string package;          // the package's bytes
};

/// Reads the package and the key and signs the manifest. Throws std::runtime_error when either cannot be read or
/// the key is not an Ed25519 private key.
Published publish(const UpdateOptions& options);

}  // namespace devsvc
