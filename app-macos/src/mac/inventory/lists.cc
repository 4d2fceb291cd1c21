// Listing: displays, windows, applications playing sound and the microphone flag.
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "mac/audio/coreaudio.h"
#include "mac/audio/exclusions.h"
#include "mac/capture/video.h"
#include "mac/inventory/inventory.h"
#include "standin/av.h"
#include "standin/ca.h"
#include "standin/cg.h"
#include "core/util/lossy_utf8.h"
#include "core/util/white_space.h"

namespace inventory {
namespace {

namespace sck = standin::sck;

/// Decodes well-formed UTF-8 (as lossy_utf8 leaves it) into code points.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, and the mask keeps its payload bits. For "é" (C3
    // A9) the length is 2, C3 & 1F gives 3, and (3 << 6) | 29 gives E9.
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

// The inverse of `decode`: each code point takes the shortest form that holds it, with six bits in
// every continuation byte.
std::string encode(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

/// The C.UTF-8 locale's character tables, independent of the process locale; null when it is missing.
locale_t utf8_locale() {
  // Created once, on the first call, and kept for the life of the process, so callers must not
  // free it.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8;
}

/// Unicode lower case, code point by code point.
std::string lower(std::string_view s) {
  const locale_t utf8 = utf8_locale();
  auto cps = decode(util::lossy_utf8(s));
  for (auto& c : cps) {
    // ASCII is folded by hand, so it works even without the locale; other characters then stay as
    // they are.
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (utf8) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    }
  }
  return encode(cps);
}

// Drops the reason for a failed capture query; `lists` only needs to know that there is no
// snapshot.
std::optional<sck::ShareableContent> fetch() {
  auto content = capture::video::content();
  if (!content) return std::nullopt;
  return std::move(content).value();
}

std::vector<protocol::Monitor> monitors(const sck::ShareableContent& content) {
  std::vector<protocol::Monitor> out;
  for (const auto& d : content.displays) {
    if (out.size() == kMaxMonitors) break;
    // Taken before the push, so it equals the entry's position in the list. Names count from 1
    // over all displays: an external display listed after the built-in one has index 1 and is
    // called "Display 2".
    const auto index = static_cast<std::uint32_t>(out.size());
    out.push_back({index,
                   standin::cg::display_is_builtin(d.display_id) ? std::string("Built-in display")
                                                                 : fmt::format("Display {}", index + 1),
                   d.width, d.height});
  }
  return out;
}

std::vector<protocol::Window> windows(const sck::ShareableContent& content) {
  std::vector<protocol::Window> out;
  for (const auto& w : content.windows) {
    // Counts the windows kept, not those examined, so filtered-out windows do not use up the
    // limit.
    if (out.size() == kMaxWindows) break;
    if (!w.owning_application || w.owning_application->application_name.empty()) continue;
    if (!(w.frame.width > 0 && w.frame.height > 0) || !w.on_screen || w.window_layer != 0) continue;
    // Cleaned before the emptiness test, so a title made only of spaces or control characters also
    // drops the window.
    auto title = clean_title(w.title.value_or(""));
    if (title.empty()) continue;
    out.push_back({std::to_string(w.window_id), std::move(title), w.owning_application->application_name});
  }
  return out;
}

}  // namespace

std::string clean_title(std::string_view title) {
  auto cps = decode(util::lossy_utf8(title));
  for (auto& c : cps)
    if (c < 32 || (c >= 127 && c <= 159)) c = ' ';
  // Trimming has to follow the replacement above: a tab or line end at either edge is a space by
  // now and goes too, so "\tNotes\n" becomes "Notes".
  std::u32string_view v(cps);
  while (!v.empty() && util::is_white_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && util::is_white_space(v.back())) v.remove_suffix(1);
  // Counts code points, not bytes, so the cut cannot split a UTF-8 sequence.
  return encode(v.substr(0, kMaxTitleChars));
}

// Works in two passes: the first folds playing identifiers into their owners and removes
// duplicates in playing order, the second sorts by name and applies the limit.
std::vector<protocol::App> apps_from(const std::vector<std::string>& playing, const std::vector<RunningApp>& running) {
  std::vector<std::string> candidates;
  candidates.reserve(running.size());
  for (const auto& r : running) candidates.push_back(r.first);

  std::vector<protocol::App> apps;
  std::set<std::string, std::less<>> seen;
  for (const auto& id : playing) {
    protocol::App app;
    if (auto owner = audio::exclusions::owner(id, candidates)) {
      auto named = std::find_if(running.begin(), running.end(), [&](const auto& r) { return r.first == *owner; });
      app = {*owner, named == running.end() ? std::string() : named->second};
    } else {
      app = {id, id};
    }
    // Tested after folding, so two playing helpers of one application give a single entry, placed
    // where the first of them appeared.
    if (seen.insert(app.exe).second) apps.push_back(std::move(app));
  }

  std::vector<std::pair<std::string, protocol::App>> keyed;
  keyed.reserve(apps.size());
  // `std::move` is only a cast here: the pair is built inside `emplace_back`, after `lower` has
  // read the name, so the key never comes from an emptied string.
  for (auto& a : apps) keyed.emplace_back(lower(a.name), std::move(a));
  // Keys compare by bytes, which for UTF-8 is code point order: "Zoom" comes before "Äpfel". Equal
  // keys keep their playing order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  apps.clear();
  for (auto& k : keyed) {
    // Applied after the sort, so what is cut are the last names in the order, not the last
    // applications found.
    if (apps.size() == kMaxApps) break;
    apps.push_back(std::move(k.second));
  }
  return apps;
}

bool microphone() {
  namespace ca = standin::ca;
  const ca::PropertyAddress address{ca::kHardwarePropertyDefaultInputDevice, ca::kPropertyScopeGlobal, 0};
  ca::ObjectID device = ca::kObjectUnknown;
  // In and out: the buffer's capacity going in, the bytes written coming out. A different size
  // afterwards means `device` was not filled as expected and counts as no device.
  std::uint32_t size = sizeof device;
  if (ca::object_get_property_data(ca::kObjectSystemObject, address, &size, &device) != ca::kHardwareNoError || size != sizeof device ||
      device == ca::kObjectUnknown)
    return false;
  const auto audio = standin::av::media_type_audio();
  if (!audio) return false;
  const long status = standin::av::authorization_status(*audio);
  return status == 3 || status == 0;
}

// Displays, windows and running applications come from one snapshot, so they describe the same
// moment. Without it the result is empty and neither the sound query nor the microphone check
// runs.
Lists lists() {
  auto content = fetch();
  if (!content) return {};
  std::vector<RunningApp> running;
  running.reserve(content->applications.size());
  for (const auto& a : content->applications) running.emplace_back(a.bundle_identifier, a.application_name);
  return {monitors(*content), windows(*content), apps_from(audio::coreaudio::playing(), running), microphone()};
}

}  // namespace inventory
