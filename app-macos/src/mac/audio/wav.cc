#include "mac/audio/wav.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace audio::wav {

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr std::uint16_t kBits = 32;
constexpr std::uint16_t kFrameBytes = kChannels * kBits / 8;
constexpr std::uint16_t kIeeeFloat = 3;
constexpr std::uint32_t kUnknownLength = 0xFFFFFFFF;

template <class T>
std::uint8_t* put_le(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
  return p;
}

std::uint8_t* put_tag(std::uint8_t* p, const char (&tag)[5]) {
  std::memcpy(p, tag, 4);
  return p + 4;
}

}  // namespace

std::array<std::uint8_t, 44> header() {
  std::array<std::uint8_t, 44> h{};
  std::uint8_t* p = h.data();
  p = put_tag(p, "RIFF");
  p = put_le(p, kUnknownLength);
  p = put_tag(p, "WAVE");
  p = put_tag(p, "fmt ");
  p = put_le(p, std::uint32_t{16});
  p = put_le(p, kIeeeFloat);
  p = put_le(p, kChannels);
  p = put_le(p, kRate);
  p = put_le(p, std::uint32_t{kRate * kFrameBytes});
  p = put_le(p, kFrameBytes);
  p = put_le(p, kBits);
  p = put_tag(p, "data");
  put_le(p, kUnknownLength);
  return h;
}

namespace {

// Writes `bytes` completely; false when a write failed. A pipe with room takes the block in one direct write:
// a write left to the scheduler would complete through a second worker woken for it, once per block.
net::awaitable<bool> write_all(net::posix::stream_descriptor& input, bool direct, net::const_buffer bytes) {
  if (direct) {
    boost::system::error_code ec;
    const std::size_t n = input.write_some(bytes, ec);
    if (ec && ec != net::error::would_block) co_return false;
    bytes += n;
    if (bytes.size() == 0) co_return true;
  }
  auto [ec, n] = co_await net::async_write(input, bytes, net::as_tuple(net::use_awaitable));
  co_return !ec;
}

}  // namespace

net::awaitable<void> write_stream(net::posix::stream_descriptor input, BlockReceiver blocks) {
  const auto head = header();
  co_await net::async_write(input, net::buffer(head), net::as_tuple(net::use_awaitable));
  boost::system::error_code ec;
  input.non_blocking(true, ec);  // refused: every block goes through the scheduler
  const bool direct = !ec;
  for (;;) {
    std::optional<Bytes> block = co_await blocks.receive();
    if (!block) co_return;
    auto written = write_all(input, direct, net::buffer(*block));
    if (!co_await std::move(written)) co_return;
  }
}

}  // namespace audio::wav
