// The macOS platform without a transmitter, for tests that never stream.
#pragma once

#include <memory>

#include "mac/platform.h"

namespace testing_support {

/// `platform::MacOs` as it is; the transmitter's start, which belongs to the transmitter's implementation, gives none.
class TestPlatform final : public platform::MacOs {
 public:
  using MacOs::MacOs;
  std::unique_ptr<platform::Transmitter> start_transmitter(std::shared_ptr<const transmitter::Settings>,
                                                           std::shared_ptr<platform::Job>, protocol::StreamConfig,
                                                           protocol::Encoder, transmitter::StatusSender) override {
    return nullptr;
  }
};

}  // namespace testing_support
