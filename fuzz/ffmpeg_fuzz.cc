// FFmpeg's two outputs as the streaming attempt takes them: standard output through the line reader into the
// progress parser, the statistics meter and the upload watch; standard error through the line reader into the
// error tail, masked with the publish token, classified and turned into the failure text.
//
// Input: byte 0 is the token's length (1 to 64), byte 1 the exit code (255: none), byte 2 when 255 puts 64 KiB of
// byte 3 in front of both outputs (so that lines pass the reader's 64 KiB cap); then the token (each byte outside
// the token alphabet mapped into it), then standard output up to the first NUL, then standard error.
// On standard output, the lines "fuzz_ms=N" (the clock's step before the next snapshot) and "fuzz_relay=B:W"
// (relay bytes and busy nanoseconds; anything else: no relay) steer the clock and the relay sample.
//
// For every input: the reader's pieces put together are the output, each at most 64 KiB and ending in "\n"
// unless cut at the cap or last; statistics lie in their documented ranges and write back to text that reads
// back equal; the tail holds at most 20 lines; the token survives neither the masking nor the failure text.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "core/json/bind.h"
#include "core/protocol/state.h"
#include "core/transmitter/policy/ended.h"
#include "core/transmitter/policy/progress.h"
#include "core/transmitter/policy/stats_meter.h"
#include "core/transmitter/policy/stderr_tail.h"
#include "core/transmitter/policy/upload_watch.h"
#include "core/util/child.h"
#include "core/util/lossy_utf8.h"
#include "core/util/masked.h"
#include "core/util/white_space.h"

namespace {

namespace net = boost::asio;
namespace policy = transmitter::policy;
using fuzz::check;

constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kPrefix = "FFmpeg failed: ";

// The pieces `util::read_lines` delivers for `bytes` written into a pipe.
std::vector<std::string> pieces_of(std::string_view bytes) {
  int fds[2];
  check(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
  if (bytes.size() > 65536) check(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) >= 0, "a pipe large enough");
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
    check(n > 0, "write to the pipe");
    done += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  std::vector<std::string> pieces;
  net::io_context io;
  net::posix::stream_descriptor pipe(io, fds[0]);
  net::co_spawn(io,
                util::read_lines(std::move(pipe),
                                 [&](std::string_view piece) {
                                   pieces.emplace_back(piece);
                                   return true;
                                 }),
                net::detached);
  io.run();

  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    check(!p.empty() && p.size() <= util::kMaxLine, "a piece holds 1 byte to 64 KiB");
    const size_t end = p.find('\n');
    check(end == p.size() - 1 || (end == std::string::npos && (p.size() == util::kMaxLine || i + 1 == pieces.size())),
          "a piece ends at its first line end, at the cap or at the end of the output");
    joined += p;
  }
  check(joined == bytes, "the pieces put together are the output");
  return pieces;
}

std::optional<std::uint64_t> number(std::string_view text) { return policy::parse_count(text); }

void check_stats(const protocol::Stats& s, const policy::Progress& snapshot, bool relay) {
  check(std::isfinite(s.fps) && s.fps >= 0, "fps is a finite number >= 0");
  check(!s.speed || (*s.speed >= 0 && *s.speed <= 100), "speed lies within 0 to 100");
  check(!s.sent_kbps || *s.sent_kbps <= 1'000'000, "sentKbps is at most 1,000,000");
  check(!s.send_wait || (*s.send_wait >= 0 && *s.send_wait <= 1), "sendWait lies within 0 to 1");
  check(!relay ? !s.sent_kbps && !s.send_wait : s.sent_kbps.has_value() == s.send_wait.has_value(),
        "sentKbps and sendWait come together, only with a relay");
  check(s.dropped == snapshot.drop_frames, "dropped is the snapshot's drop count");
  check(s.encoder.empty() && !s.encoder_use && !s.encoder_others, "the meter fills nothing else");
  auto back = json::read_text<protocol::Stats>(json::to_string(s));
  check(back.ok() && *back == s, "Stats written and read back");
}

void progress(std::string_view out) {
  policy::ProgressParser parser;
  policy::StatsMeter meter;
  policy::UploadWatch watch;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto step = std::chrono::milliseconds(500);
  std::optional<tls_relay::RelayMeter::Sample> relay;
  for (std::string_view piece : pieces_of(out)) {
    // As the standard-output reader hands lines on.
    if (piece.ends_with('\n')) piece.remove_suffix(1);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    const std::string line = util::lossy_utf8(piece);
    if (line.starts_with("fuzz_ms=")) {
      step = std::chrono::milliseconds(number(line.substr(8)).value_or(500) % 100'000);
    } else if (line.starts_with("fuzz_relay=")) {
      std::string_view v = std::string_view(line).substr(11);
      auto colon = v.find(':');
      auto bytes = number(v.substr(0, colon));
      auto busy = colon == std::string_view::npos ? std::nullopt : number(v.substr(colon + 1));
      relay = bytes && busy ? std::optional(tls_relay::RelayMeter::Sample{*bytes, *busy}) : std::nullopt;
    }
    auto snapshot = parser.line(line);
    if (!snapshot) continue;
    std::string_view trimmed = util::trim_white_space(line);
    check(trimmed.starts_with("progress="), "only a progress line gives a snapshot");
    check(snapshot->finished == (util::trim_white_space(trimmed.substr(9)) == "end"), "finished only at progress=end");
    now += step;
    if (auto stats = meter.update(now, *snapshot, relay)) {
      check(snapshot->frame != 0, "no statistics without frames");
      check_stats(*stats, *snapshot, relay.has_value());
    }
    (void)watch.update(now, *snapshot, 30);
  }
}

std::string failure_text(const policy::Ended& ended, std::string_view token) {
  auto status = policy::final_status(ended, token);
  if (!status) return {};
  const auto* failed = std::get_if<transmitter::Status::Failed>(&status->kind);
  if (!failed) return {};
  return failed->message;
}

void errors(std::string_view err, const std::string& token, std::optional<int> exit) {
  policy::StderrTail tail;
  for (const auto& piece : pieces_of(err)) tail.push(std::string(util::trim_white_space_end(util::lossy_utf8(piece))));
  const std::string text = tail.text();
  check(std::count(text.begin(), text.end(), '\n') < static_cast<long>(policy::StderrTail::kLines),
        "the tail holds at most 20 lines");

  const std::string masked = util::masked(text, {token});
  check(masked.find(token) == std::string::npos, "the token does not survive masking");
  check(util::masked(text, {"", token, "***"}).find(token) == std::string::npos,
        "the token does not survive masking among other secrets");
  // The attempt masks the tail before classifying it; the failure text masks the crash text once more, so a
  // tail classified unmasked must not show the token either.
  for (const std::string& tail_text : {masked, text}) {
    const auto ended = policy::classify(exit, false, tail_text, std::nullopt);
    if (!std::holds_alternative<policy::Ended::Crashed>(ended.kind)) continue;  // exit code 0: the source is gone
    const std::string message = failure_text(ended, token);
    check(message.starts_with(kPrefix), "a crash is reported as FFmpeg failed");
    check(util::first_chars(message, 1500).size() == message.size(), "a failure text holds at most 1500 characters");
    check(message.find(token, kPrefix.size()) == std::string::npos, "the token does not survive in a failure text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const size_t token_size = 1 + data[0] % 64;
  const int exit = data[1];
  const size_t blocks = data[2] == 0xFF ? 8 : 0;  // rarely: 64 KiB make a run slow
  const char filler = static_cast<char>(data[3]);
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  if (rest.size() < token_size) return 0;
  std::string token(rest.substr(0, token_size));
  for (char& c : token)
    if (kTokenAlphabet.find(c) == std::string_view::npos) c = kTokenAlphabet[static_cast<unsigned char>(c) % 64];
  rest.remove_prefix(token_size);
  const size_t nul = rest.find('\0');
  const std::string pad(blocks * 8192, filler);
  const std::string out = pad + std::string(rest.substr(0, nul));
  const std::string err = pad + std::string(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));
  progress(out);
  errors(err, token, exit == 255 ? std::nullopt : std::optional<int>(exit));
  return 0;
}
