/*
 * Ranks codecs by enum value and finds a default bitrate by scanning a fixed table. A codec list,
 * narrowed to what the audience decodes where that is known, settles a choice to one codec, whose
 * numeric value then picks the table column. Nothing is kept between calls.
 */
#include "core/bitrate/bitrate.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace bitrate {

namespace {

/// One row of the table: kbit/s for av1, h265, h264 (the codec's index).
struct Row {
  std::uint32_t resolution;
  std::uint32_t fps;
  std::array<std::uint32_t, 3> kbps;
};

// A figure outside 1000 to 16000 would be judged out of range by config::reconcile, which would
// then look it up again.
constexpr std::array<Row, 12> kTable{{
    {720, 30, {2500, 3000, 4000}},
    {720, 60, {3500, 4500, 6000}},
    {720, 90, {4500, 6000, 8000}},
    {720, 120, {5500, 7000, 10000}},
    {1080, 30, {5500, 7000, 9000}},
    {1080, 60, {6000, 8000, 10000}},
    {1080, 90, {8000, 10000, 13000}},
    {1080, 120, {10000, 14000, 16000}},
    {1440, 30, {6000, 8000, 10000}},
    {1440, 60, {9000, 12000, 16000}},
    {1440, 90, {11500, 15500, 16000}},
    {1440, 120, {14000, 16000, 16000}},
}};

bool contains(const std::vector<Codec>& codecs, Codec c) {
  return std::find(codecs.begin(), codecs.end(), c) != codecs.end();
}

}  // namespace

bool better(Codec a, Codec b) { return static_cast<int>(a) < static_cast<int>(b); }

std::vector<Codec> allowed(const std::vector<Codec>& approved, const std::optional<std::vector<Codec>>& audience) {
  if (!audience) return approved;
  std::vector<Codec> out;
  for (Codec c : approved) {
    if (contains(*audience, c)) out.push_back(c);
  }
  return out;
}

Codec effective(CodecChoice choice, const std::vector<Codec>& allowed) {
  if (auto explicit_codec = protocol::chosen_codec(choice)) return *explicit_codec;
  // Tried in order of preference, so the list's own order does not matter: {h264, h265} gives
  // h265. h264 needs no search, being the fallback.
  for (Codec c : {Codec::av1, Codec::h265}) {
    if (contains(allowed, c)) return c;
  }
  return Codec::h264;
}

std::uint32_t table_kbps(std::uint32_t resolution, std::uint32_t fps, Codec codec) {
  for (const Row& row : kTable) {
    // For 1080 at 60 with h265, index 1 gives 8000.
    if (row.resolution == resolution && row.fps == fps) return row.kbps[static_cast<std::size_t>(codec)];
  }
  throw std::logic_error("valid resolution and fps");
}

}  // namespace bitrate
