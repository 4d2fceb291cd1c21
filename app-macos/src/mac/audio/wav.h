// The WAV stream on FFmpeg's standard input: a 44-byte header, then 10 ms blocks of 48 kHz stereo float.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>

#include "mac/audio/block_channel.h"

namespace audio::wav {

/// The header: IEEE float, 2 channels, 48000 Hz, 32 bits, with both lengths 0xFFFFFFFF (not given).
std::array<std::uint8_t, 44> header();

/// The WAV writer task: writes the header (a failure there is not acted on), then every received block
/// completely. Ends when the channel ends, a write fails (FFmpeg closed its input or exited) or the coroutine is
/// cancelled; ending closes `input` and drops `blocks`, so the clock's next send fails.
net::awaitable<void> write_stream(net::posix::stream_descriptor input, BlockReceiver blocks);

}  // namespace audio::wav
