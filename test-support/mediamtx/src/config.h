// The stand-in's configuration: a reader for the small YAML subset the application writes, checked against the
// keys this server knows. Unknown keys are refused, as a strict server would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

/// One entry of `authInternalUsers`.
struct User {
  std::string name;
  std::string pass;
  std::vector<std::string> ips;          // "a.b.c.d/len" networks; empty means any address
  std::vector<std::string> permissions;  // actions: "publish", "read", "api", ...
  bool may(std::string_view action) const;
  bool allowed_from(std::string_view ipv4) const;
};

/// A listening address "host:port"; an empty host means every interface.
struct Address {
  std::string host;
  uint16_t port = 0;
};

/// What the stand-in takes from its configuration file.
struct Config {
  std::string log_level = "info";
  std::vector<User> users;
  bool api = false, rtsp = false, webrtc = false;
  Address api_address, rtsp_address, webrtc_address;
  std::optional<Address> udp_address;  // absent when webrtcLocalUDPAddress is empty
  std::vector<std::string> rtsp_transports;
  std::vector<std::string> ice_servers;
  std::vector<std::string> paths;

  /// The user with these credentials, or null.
  const User* authenticate(std::string_view name, std::string_view pass) const;
};

/// Parses the YAML subset into a JSON tree: block mappings and sequences by indentation (spaces only), flow
/// sequences and mappings, plain, single- and double-quoted scalars. Plain yes/no/true/false become booleans and
/// plain decimal integers numbers. Duplicate keys are refused. Gives the tree or an error text.
std::variant<nlohmann::json, std::string> parse_yaml(std::string_view text);

/// Checks the tree against the known keys and builds the configuration, or gives the error text.
std::variant<Config, std::string> read_config(std::string_view text);

}  // namespace standin
