/*
 * Turns a saved or requested stream configuration into one that fits the machine's inventory,
 * replacing unacceptable values instead of reporting them. Codec, resolution and frame rate are
 * settled first, because the bitrate is looked up from them and the lookup throws on a pair it
 * lacks. Restoring goes through the same settling, then decides separately whether the saved
 * bitrate still applies. No state is kept between calls.
 */
#include "core/config/reconcile.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/bitrate/bitrate.h"
#include "core/util/dispatch.h"

namespace config {

namespace {

using protocol::Codec;
using protocol::CodecChoice;
using protocol::StreamConfig;

template <class T, std::size_t N>
bool one_of(const T& value, const std::array<T, N>& accepted) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

// Each pairing of these two lists has a row in the bitrate table; a value added here without its
// rows would make take_table_bitrate throw.
constexpr std::array<std::uint32_t, 3> kResolutions{720, 1080, 1440};
constexpr std::array<std::uint32_t, 4> kFrameRates{30, 60, 90, 120};
constexpr std::uint32_t kMinKbps = 1000;
constexpr std::uint32_t kMaxKbps = 16000;

bool advanced_accepted(const protocol::Advanced& a) {
  using sv = std::string_view;
  constexpr std::array<sv, 7> presets{"p1", "p2", "p3", "p4", "p5", "p6", "p7"};
  constexpr std::array<sv, 2> tunes{"ull", "ll"};
  constexpr std::array<sv, 3> multipasses{"off", "qres", "fullres"};
  return one_of(sv(a.preset), presets) && one_of(sv(a.tune), tunes) && one_of(sv(a.multipass), multipasses) &&
         a.keyframe_sec >= 1 && a.keyframe_sec <= 10;
}

// Resolution and fps must already be accepted values. The flag set here makes restore derive the
// bitrate anew next time instead of keeping the number.
void take_table_bitrate(StreamConfig& c, const std::vector<Codec>& codecs) {
  c.bitrate_kbps = bitrate::table_kbps(c.resolution, c.fps, bitrate::effective(c.codec, codecs));
  c.bitrate_from_table = true;
}

}  // namespace

std::vector<Codec> approved(const protocol::Inventory& inventory) {
  std::vector<Codec> out;
  for (const auto& e : inventory.encoders) {
    if (std::find(out.begin(), out.end(), e.codec) == out.end()) out.push_back(e.codec);
  }
  return out;
}

bool source_exists(const protocol::Source& source, const protocol::Inventory& inventory) {
  return std::visit(util::overloaded{
                        [&](const protocol::Source::Monitor& m) {
                          return std::any_of(inventory.monitors.begin(), inventory.monitors.end(),
                                             [&](const auto& listed) { return listed.index == m.index; });
                        },
                        [&](const protocol::Source::Window& w) {
                          return std::any_of(inventory.windows.begin(), inventory.windows.end(),
                                             [&](const auto& listed) { return listed.id == w.id; });
                        },
                    },
                    source.kind);
}

StreamConfig reconcile(StreamConfig c, const protocol::Inventory& inventory) {
  const std::vector<Codec> codecs = approved(inventory);
  bool changed = false;

  auto codec = protocol::chosen_codec(c.codec);
  // An automatic choice holds no codec and passes untouched, even when the inventory has no
  // encoders.
  if (codec && std::find(codecs.begin(), codecs.end(), *codec) == codecs.end()) {
    c.codec = CodecChoice::automatic;
    changed = true;
  }
  if (!one_of(c.resolution, kResolutions)) {
    c.resolution = 1080;
    changed = true;
  }
  if (!one_of(c.fps, kFrameRates)) {
    c.fps = 60;
    changed = true;
  }
  // A replaced codec, resolution or frame rate voids even an in-range bitrate: h264 at 1440 and 75
  // fps with 12000 becomes 60 fps with 16000. Otherwise an in-range value stays, along with its
  // flag.
  if (changed || c.bitrate_kbps < kMinKbps || c.bitrate_kbps > kMaxKbps) take_table_bitrate(c, codecs);

  if (!inventory.microphone) c.microphone = false;
  if (!source_exists(c.source, inventory)) c.source = protocol::Source::monitor(0);
  // One bad member, such as a keyframe_sec of 0 or 11, drops the whole tuning block; the good
  // members are not kept.
  if (c.advanced && !advanced_accepted(*c.advanced)) c.advanced.reset();
  return c;
}

StreamConfig default_config(const std::vector<Codec>& codecs, const std::vector<std::string>& exclusions) {
  StreamConfig c;
  c.source = protocol::Source::monitor(0);
  c.codec = CodecChoice::automatic;
  c.resolution = 1080;
  c.fps = 60;
  // Must follow the three assignments above, which the lookup reads: 6000 when av1 is listed,
  // 10000 for an empty list.
  take_table_bitrate(c, codecs);
  c.microphone = false;
  c.exclusions = exclusions;
  c.transport = protocol::Transport::server;
  return c;
}

StreamConfig restore(const AppConfig& saved, const protocol::Inventory& inventory,
                     const std::vector<std::string>& exclusions) {
  const std::vector<Codec> codecs = approved(inventory);
  if (!saved.last) return default_config(codecs, exclusions);
  StreamConfig c = reconcile(*saved.last, inventory);
  Codec codec = bitrate::effective(c.codec, codecs);
  // "auto" can mean another codec than when saved: a hand-set 7000 saved under av1 at 1080 and 60
  // fps becomes 10000 if only h264 is left. Without a saved codec, a hand-set bitrate is kept.
  if (c.bitrate_from_table || (saved.last_codec && *saved.last_codec != codec)) take_table_bitrate(c, codecs);
  return c;
}

}  // namespace config
