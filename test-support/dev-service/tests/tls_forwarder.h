// A plain-TCP-to-TLS forwarder for the ingest tests: what a publisher's relay does, without pinning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace devtest {

/// Listens on 127.0.0.1 on a port the system picks and carries each connection over TLS to
/// 127.0.0.1:target_port, accepting only a server whose certificate chains to `ca` and names 127.0.0.1. Runs on a
/// thread of its own until destroyed.
class TlsForwarder {
 public:
  TlsForwarder(std::uint16_t target_port, std::filesystem::path ca);
  ~TlsForwarder();
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devtest
