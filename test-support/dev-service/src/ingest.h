// The TLS media ingest: accepts publishers on 127.0.0.1 and passes each connection's bytes to a receiver.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>

#include "log.h"
#include "service.h"

namespace devsvc {

/// A running ingest. Lives on one io_context's thread; its connections keep it alive until that context is
/// destroyed. `log` must outlive the io_context.
class Ingest {
 public:
  // Loads the certificate, binds and starts accepting. Throws std::invalid_argument without exactly one receiver,
  // boost::system::system_error when the certificate cannot be loaded or the port bound.
  static std::shared_ptr<Ingest> start(boost::asio::io_context& ioc, IngestOptions options, Log<IngestRecord>& log);
  virtual ~Ingest() = default;
  virtual std::uint16_t port() const = 0;
  // Whether the receiver of the next publisher, started ahead, listens (always true when forwarding). Any thread.
  virtual bool next_receiver_listening() const = 0;
};

}  // namespace devsvc
