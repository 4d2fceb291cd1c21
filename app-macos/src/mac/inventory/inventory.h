// What this machine can share and encode: displays, shareable windows, applications playing sound, the
// microphone's availability, and the video encoders that pass a probe with FFmpeg.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mac/job.h"
#include "core/protocol/inventory.h"
#include "core/runtime/runtime.h"

namespace inventory {

namespace net = boost::asio;

/// The listing part of an inventory. Passive value.
struct Lists {
  std::vector<protocol::Monitor> monitors;
  std::vector<protocol::Window> windows;
  std::vector<protocol::App> apps;
  bool microphone = false;
  bool operator==(const Lists&) const = default;
};

/// An encoder to try: its FFmpeg name and codec. Passive value.
struct Candidate {
  std::string_view encoder;
  protocol::Codec codec;
};

/// The candidates, probed in this order. No AV1 candidate exists.
inline constexpr Candidate kCandidates[] = {
    {"h264_videotoolbox", protocol::Codec::h264},
    {"hevc_videotoolbox", protocol::Codec::h265},
    {"libx264", protocol::Codec::h264},
};

/// How long one probe's FFmpeg may run.
inline constexpr std::chrono::steady_clock::duration kProbeLimit = std::chrono::seconds(10);

inline constexpr std::size_t kMaxMonitors = 16;
inline constexpr std::size_t kMaxWindows = 500;
inline constexpr std::size_t kMaxApps = 200;
inline constexpr std::size_t kMaxTitleChars = 200;

/// Control characters (below 32 and 127 to 159) become spaces, Unicode white space is trimmed at both ends, and
/// at most the first 200 characters are kept. Invalid UTF-8 is replaced first.
std::string clean_title(std::string_view title);

/// A running application as (bundle identifier, application name).
using RunningApp = std::pair<std::string, std::string>;

/// The applications playing sound: each playing identifier folded into the running application that owns it
/// (or kept as itself, named by its identifier), each once, stably sorted by Unicode-lower-cased name, at most 200.
std::vector<protocol::App> apps_from(const std::vector<std::string>& playing, const std::vector<RunningApp>& running);

/// Whether a default input device exists and microphone access is authorised or not yet determined. Blocks.
bool microphone();

/// Lists displays (at most 16), windows that can be shared (at most 500), applications playing sound and the
/// microphone flag. What cannot be read is left empty. Blocks: run it on the blocking pool.
Lists lists();

/// Runs FFmpeg at `ffmpeg` with the probe command line of `candidate`, fed by monitor 0 (black frames when it
/// cannot be captured); passed when FFmpeg exits by itself with status 0 within `limit`. A child still running
/// at the limit is killed; every child and thread is gone when this returns.
/// REQUIRES: SIGPIPE ignored process-wide.
net::awaitable<bool> probe(std::string ffmpeg, Candidate candidate, runtime::BlockingPool pool,
                           std::chrono::steady_clock::duration limit = kProbeLimit);

/// Probes the candidates one after another in table order, skipping the other encoders of a vendor whose H.264
/// candidate failed; the passed ones in table order.
net::awaitable<std::vector<protocol::Encoder>> probe_encoders(std::string ffmpeg, runtime::BlockingPool pool,
                                                              std::chrono::steady_clock::duration limit = kProbeLimit);

/// The start-up inventory: lists on the blocking pool, then probes. `direct` is left absent; the job handle is
/// accepted and not used.
net::awaitable<protocol::Inventory> collect(std::string ffmpeg, std::shared_ptr<job::Job> job,
                                            runtime::BlockingPool pool);

/// A renewed inventory: lists again on the blocking pool, keeping `previous`' encoders and `direct`; never probes.
net::awaitable<protocol::Inventory> refresh(protocol::Inventory previous, runtime::BlockingPool pool);

}  // namespace inventory
