/*
 * Works out why an attempt ended and what to tell the user if the stream ends with it. classify
 * checks the evidence in a fixed order and returns at the first match. final_status then maps that
 * verdict to a status and masks the password in crash texts.
 */
#include "core/transmitter/policy/ended.h"

#include <fmt/format.h>

#include "core/util/dispatch.h"
#include "core/util/lossy_utf8.h"
#include "core/util/masked.h"
#include "core/util/white_space.h"

namespace transmitter::policy {
namespace {

constexpr size_t kMaxFailureChars = 1500;

Status failed(std::string message) { return Status{Status::Failed{std::move(message)}}; }

}  // namespace

Ended classify(std::optional<int> exit, bool stopped, std::string_view tail,
               const std::optional<tls_relay::Outcome>& relay) {
  // Checked before the relay and the exit code, which after a requested stop may look like a
  // failure.
  if (stopped) return {Ended::Stopped{}};
  if (relay) {
    auto by_relay = std::visit(
        util::overloaded{
            [](tls_relay::Side first) -> std::optional<Ended> {
              if (first == tls_relay::Side::Server) return Ended{Ended::NetworkDown{}};
              return std::nullopt;  // FFmpeg's side ended first: its exit tells
            },
            [](const tls_relay::RelayError& error) -> std::optional<Ended> {
              return error.is_mismatch() ? Ended{Ended::CertificateMismatch{}} : Ended{Ended::NetworkDown{}};
            },
        },
        *relay);
    if (by_relay) return std::move(*by_relay);
  }
  // An absent exit code compares unequal to 0, so a death by signal falls through to Crashed.
  if (exit == 0) return {Ended::SourceGone{}};
  std::string_view text = util::trim_white_space(tail);
  if (!text.empty()) return {Ended::Crashed{std::string(text)}};
  return {Ended::Crashed{exit ? fmt::format("FFmpeg exited with Some({})", *exit) : "FFmpeg exited with None"}};
}

std::optional<Status> final_status(const Ended& ended, std::string_view password) {
  return std::visit(
      util::overloaded{
          [](const Ended::Stopped&) -> std::optional<Status> { return Status{Status::Stopped{}}; },
          [](const Ended::SourceGone&) -> std::optional<Status> { return failed(std::string(kSourceGone)); },
          [](const Ended::CertificateMismatch&) -> std::optional<Status> {
            return failed("VPS presented a different certificate than expected; update the app");
          },
          [](const Ended::NetworkDown&) -> std::optional<Status> { return std::nullopt; },
          [&](const Ended::Crashed& crash) -> std::optional<Status> {
            // Masking has to precede the cut: a password split at the limit would no longer match,
            // and its first part would show. The prefix takes 15 of the 1500 characters.
            std::string text = "FFmpeg failed: " + util::masked(crash.text, {std::string(password)});
            return failed(std::string(util::first_chars(text, kMaxFailureChars)));
          },
      },
      ended.kind);
}

}  // namespace transmitter::policy
