// Reading a scenario document. Every object refuses keys it does not know, so a typo is an error.
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "standin/machine.h"

namespace standin::machine {
namespace {

using nlohmann::json;

// Thrown by the readers below at the first mistake and turned into an Error by parse_scenario; its
// text begins with the place in the document.
struct Bad {
  std::string text;
};

/// One JSON object being read: checks its keys, then reads typed members.
class Obj {
 public:
  // The key check runs in the constructor, so an object with an unknown key is refused before any
  // of its members is read. `where` is the object's place in the document and starts each message.
  Obj(const json& j, std::string where, std::initializer_list<const char*> keys) : j_(j), where_(std::move(where)) {
    if (!j.is_object()) throw Bad{where_ + ": expected an object"};
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; }))
        throw Bad{fmt::format("{}: unknown key \"{}\"", where_, it.key())};
    }
  }

  bool has(const char* key) const { return j_.contains(key); }
  const json& at(const char* key) const { return j_.at(key); }
  std::string where(const char* key) const { return where_ + "." + key; }

  // A missing key leaves `out` untouched, which is how the defaults of the spec structs survive. A
  // key that is present must have the right type; null does not count as missing.
  template <class T>
  void get(const char* key, T& out) const {
    if (has(key)) out = read<T>(j_.at(key), where(key));
  }

  template <class T>
  static T read(const json& v, const std::string& where) {
    // bool must be tested first: it is an integral type too, and would otherwise be read as a
    // whole number.
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) throw Bad{where + ": expected true or false"};
      return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      // A number written with a fraction or an exponent is refused here, even 1.0, because the
      // parser stores it as floating point.
      if (!v.is_number_integer()) throw Bad{where + ": expected a whole number"};
      // The parser stores non-negative integers as unsigned and negative ones as signed, so each
      // form is compared in its own type before narrowing. For a 32-bit signed T, 3000000000
      // exceeds 2147483647 and is refused here instead of wrapping.
      if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<T>::max())) throw Bad{where + ": number out of range"};
        return T(u);
      }
      const auto i = v.get<std::int64_t>();
      // With an unsigned T the minimum is 0, so -1 is refused here. The upper bound is compared as
      // unsigned only once i is known to be positive, since a negative value would turn into a
      // huge one.
      if (i < std::int64_t(std::numeric_limits<T>::min()) || (i > 0 && std::uint64_t(i) > std::uint64_t(std::numeric_limits<T>::max())))
        throw Bad{where + ": number out of range"};
      return T(i);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) throw Bad{where + ": expected a number"};
      return v.get<T>();
    } else {
      if (!v.is_string()) throw Bad{where + ": expected a text"};
      return v.get<std::string>();
    }
  }

 private:
  // A reference, not a copy: the JSON value must outlive this reader. The timed changes therefore
  // capture the values read, not the Obj.
  const json& j_;
  std::string where_;
};

// Calls f for the elements of an optional list in document order, handing it each one's place,
// such as "scenario.windows[2]". A nested Obj extends that to "scenario.windows[2].frame", so a
// message points at the exact member. A missing key counts as an empty list.
template <class F>
void each(const Obj& o, const char* key, F f) {
  if (!o.has(key)) return;
  const json& a = o.at(key);
  if (!a.is_array()) throw Bad{o.where(key) + ": expected a list"};
  for (std::size_t i = 0; i < a.size(); ++i) f(a[i], fmt::format("{}[{}]", o.where(key), i));
}

// "self" becomes the number of the process reading the document. It is resolved at reading time,
// also for a timed change that applies later.
std::int32_t read_pid(const json& v, const std::string& where) {
  if (v.is_string() && v.get<std::string>() == "self") return ::getpid();
  return Obj::read<std::int32_t>(v, where);
}

// Matches the text exactly, case included, and throws when no name fits. E is named at the call,
// because it cannot be deduced from the nested braces.
template <class E>
E pick(const json& v, const std::string& where, std::initializer_list<std::pair<const char*, E>> names) {
  const auto text = Obj::read<std::string>(v, where);
  for (auto& [n, e] : names)
    if (text == n) return e;
  throw Bad{fmt::format("{}: unknown value \"{}\"", where, text)};
}

std::uint32_t read_selector(const json& v, const std::string& where) {
  const auto t = Obj::read<std::string>(v, where);
  // The size is counted in bytes, so a four-letter text with a non-ASCII letter is refused.
  if (t.size() != 4) throw Bad{where + ": expected a four-character code"};
  // The first character lands in the highest byte: "abcd" gives 0x61626364. The cast to uint8_t
  // comes first because char may be signed, and a byte above 127 would then spread ones over the
  // higher bits.
  return (std::uint32_t(std::uint8_t(t[0])) << 24) | (std::uint32_t(std::uint8_t(t[1])) << 16) |
         (std::uint32_t(std::uint8_t(t[2])) << 8) | std::uint32_t(std::uint8_t(t[3]));
}

DisplaySpec read_display(const json& j, const std::string& w) {
  Obj o(j, w, {"id", "width", "height", "built_in"});
  // Starts from the struct's own defaults; the reads below replace only the members the document
  // gives.
  DisplaySpec d;
  o.get("id", d.id);
  o.get("width", d.width);
  o.get("height", d.height);
  o.get("built_in", d.built_in);
  return d;
}

AppSpec read_app(const json& j, const std::string& w) {
  Obj o(j, w, {"bundle_id", "name", "pid"});
  AppSpec a;
  o.get("bundle_id", a.bundle_id);
  o.get("name", a.name);
  if (o.has("pid")) a.pid = read_pid(o.at("pid"), o.where("pid"));
  return a;
}

WindowSpec read_window(const json& j, const std::string& w) {
  Obj o(j, w, {"id", "title", "frame", "layer", "on_screen", "desktop", "owner_pid"});
  WindowSpec win;
  o.get("id", win.id);
  // A null title means the same as none and leaves the member as constructed; get() would refuse
  // null as not being a text.
  if (o.has("title") && !o.at("title").is_null()) win.title = Obj::read<std::string>(o.at("title"), o.where("title"));
  if (o.has("frame")) {
    const json& f = o.at("frame");
    // The length is checked before indexing, so f[0] to f[3] exist below. Whole numbers are
    // accepted as well as fractions, for example [0, 0, 800, 600].
    if (!f.is_array() || f.size() != 4) throw Bad{o.where("frame") + ": expected [x, y, width, height]"};
    win.frame = cg::Rect{Obj::read<double>(f[0], o.where("frame")), Obj::read<double>(f[1], o.where("frame")),
                         Obj::read<double>(f[2], o.where("frame")), Obj::read<double>(f[3], o.where("frame"))};
  }
  o.get("layer", win.layer);
  o.get("on_screen", win.on_screen);
  o.get("desktop", win.desktop);
  if (o.has("owner_pid")) win.owner_pid = read_pid(o.at("owner_pid"), o.where("owner_pid"));
  return win;
}

SoundProcessSpec read_sound(const json& j, const std::string& w) {
  Obj o(j, w, {"bundle_id", "pid", "playing", "tone_hz", "unreadable", "object_id"});
  SoundProcessSpec p;
  o.get("bundle_id", p.bundle_id);
  if (o.has("pid")) p.pid = read_pid(o.at("pid"), o.where("pid"));
  o.get("playing", p.playing);
  o.get("tone_hz", p.tone_hz);
  o.get("object_id", p.object_id);
  // Takes four-character codes, not names; a bad one is reported with its index in the list.
  each(o, "unreadable", [&](const json& v, const std::string& wh) { p.unreadable.insert(read_selector(v, wh)); });
  return p;
}

Error read_error(const json& j, const std::string& w) {
  Obj o(j, w, {"domain", "code", "description"});
  // The defaults describe a stream stopped by the user, so an empty object {} is already a
  // complete error.
  Error e{sck::kStreamErrorDomain, sck::stream_error::kUserStopped, "The user stopped the stream"};
  o.get("domain", e.domain);
  o.get("code", e.code);
  o.get("description", e.description);
  return e;
}

// Turns one timeline entry into a time and a closure that the timeline's thread calls later. The
// arguments are read and checked now, so a mistake in them fails the whole document instead of
// showing up in the middle of a run. The closures capture by value, since the JSON is gone by the
// time they run.
TimedChange read_change(const json& j, const std::string& w) {
  Obj o(j, w,
        {"at", "close_window", "add_window", "launch_app", "quit_app", "start_playing", "stop_playing",
         "stop_streams", "screen_permission"});
  TimedChange c;
  o.get("at", c.at_seconds);
  // The keys are tried in this order and the first one present decides the change, so two changes
  // at the same moment take two entries.
  if (o.has("close_window")) {
    const auto id = Obj::read<std::uint32_t>(o.at("close_window"), o.where("close_window"));
    // edit runs the inner function under the machine's lock, so it may only touch the scenario it
    // is given. An id that matches no window changes nothing.
    c.apply = [id] { edit([&](Scenario& s) { std::erase_if(s.windows, [&](auto& x) { return x.id == id; }); }); };
  } else if (o.has("add_window")) {
    auto win = read_window(o.at("add_window"), o.where("add_window"));
    c.apply = [win] { edit([&](Scenario& s) { s.windows.push_back(win); }); };
  } else if (o.has("launch_app")) {
    auto app = read_app(o.at("launch_app"), o.where("launch_app"));
    c.apply = [app] { edit([&](Scenario& s) { s.apps.push_back(app); }); };
  } else if (o.has("quit_app")) {
    const auto pid = read_pid(o.at("quit_app"), o.where("quit_app"));
    c.apply = [pid] {
      // The app, its windows and its sound processes go in one edit, so no other thread sees a
      // window whose owner has already quit.
      edit([&](Scenario& s) {
        std::erase_if(s.apps, [&](auto& a) { return a.pid == pid; });
        std::erase_if(s.windows, [&](auto& x) { return x.owner_pid == pid; });
        std::erase_if(s.sound, [&](auto& p) { return p.pid == pid; });
      });
    };
  } else if (o.has("start_playing") || o.has("stop_playing")) {
    // Both keys share one branch, with `play` holding the direction.
    const bool play = o.has("start_playing");
    const char* key = play ? "start_playing" : "stop_playing";
    const auto pid = read_pid(o.at(key), o.where(key));
    c.apply = [pid, play] {
      edit([&](Scenario& s) {
        // Changes processes already in the sound list; a pid that is not there is passed over, not
        // added.
        for (auto& p : s.sound)
          if (p.pid == pid) p.playing = play;
      });
    };
  } else if (o.has("stop_streams")) {
    auto e = read_error(o.at("stop_streams"), o.where("stop_streams"));
    // Not wrapped in edit: stopping the streams takes the machine's lock itself, and holding it
    // here already would deadlock.
    c.apply = [e] { stop_streams_with_error(e); };
  } else if (o.has("screen_permission")) {
    const bool granted = Obj::read<bool>(o.at("screen_permission"), o.where("screen_permission"));
    c.apply = [granted] { edit([&](Scenario& s) { s.permissions.screen = granted; }); };
  } else {
    // Reached by an entry that has only "at" or is empty; without this it would become a change
    // that does nothing.
    throw Bad{w + ": no change given"};
  }
  return c;
}

// Builds the scenario from the root object, starting from the defaults of Scenario. The first
// mistake throws, so a half-read scenario does not leave this function.
Scenario read(const json& j) {
  Obj o(j, "scenario",
        {"delivery", "displays", "apps", "windows", "sound", "microphone", "permissions", "faults",
         "interleaved_audio", "audio_chunk_frames", "translocated", "alert_answers", "app_windows", "app_delegate", "read_only_folders",
         "unreadable_entries", "timeline"});
  Scenario s;
  // The timeline is read and checked under either delivery, but the machine runs it only for
  // realtime.
  if (o.has("delivery"))
    s.delivery = pick<Delivery>(o.at("delivery"), o.where("delivery"),
                                {{"realtime", Delivery::realtime}, {"manual", Delivery::manual}});
  each(o, "displays", [&](const json& v, const std::string& w) { s.displays.push_back(read_display(v, w)); });
  each(o, "apps", [&](const json& v, const std::string& w) { s.apps.push_back(read_app(v, w)); });
  each(o, "windows", [&](const json& v, const std::string& w) { s.windows.push_back(read_window(v, w)); });
  each(o, "sound", [&](const json& v, const std::string& w) { s.sound.push_back(read_sound(v, w)); });
  if (o.has("microphone")) {
    // A nested object gets an Obj of its own, so its keys are checked against its own list and
    // messages begin with "scenario.microphone".
    Obj m(o.at("microphone"), o.where("microphone"), {"device", "sample_rate", "channels", "tone_hz"});
    m.get("device", s.microphone.device);
    m.get("sample_rate", s.microphone.sample_rate);
    m.get("channels", s.microphone.channels);
    m.get("tone_hz", s.microphone.tone_hz);
    // Checked after the reads, so a value the document leaves out is judged by its default.
    // Without the object this check is skipped.
    if (s.microphone.sample_rate <= 0 || s.microphone.channels == 0)
      throw Bad{o.where("microphone") + ": sample_rate and channels must be positive"};
  }
  if (o.has("permissions")) {
    Obj p(o.at("permissions"), o.where("permissions"), {"screen", "microphone", "microphone_answer", "audio_media_type"});
    p.get("screen", s.permissions.screen);
    // get() has no reading for enums, so the presence test is made here; pick throws on a missing
    // match and has no default to fall back on.
    if (p.has("microphone"))
      s.permissions.microphone = pick<AuthStatus>(p.at("microphone"), p.where("microphone"),
                                                  {{"not_determined", AuthStatus::not_determined},
                                                   {"restricted", AuthStatus::restricted},
                                                   {"denied", AuthStatus::denied},
                                                   {"authorized", AuthStatus::authorized}});
    if (p.has("microphone_answer"))
      s.permissions.microphone_answer =
          pick<MicAnswer>(p.at("microphone_answer"), p.where("microphone_answer"),
                          {{"grant", MicAnswer::grant}, {"deny", MicAnswer::deny}, {"never", MicAnswer::never}});
    p.get("audio_media_type", s.permissions.audio_media_type);
  }
  if (o.has("faults")) {
    Obj f(o.at("faults"), o.where("faults"),
          {"content_failures", "create_failures", "start_failures", "filter_update_failures", "process_list_failures",
           "translocation_failures", "sync_failures", "full_sync_unsupported", "refused_setters", "refused_outputs",
           "frame_faults"});
    f.get("content_failures", s.faults.content_failures);
    f.get("create_failures", s.faults.create_failures);
    f.get("start_failures", s.faults.start_failures);
    f.get("filter_update_failures", s.faults.filter_update_failures);
    f.get("process_list_failures", s.faults.process_list_failures);
    f.get("translocation_failures", s.faults.translocation_failures);
    // A counter, lowered by one for each failure: with 2, the next two flushes that consult it
    // fail with EIO and the third reaches the disk.
    f.get("sync_failures", s.faults.sync_failures);
    f.get("full_sync_unsupported", s.faults.full_sync_unsupported);
    each(f, "refused_setters",
         [&](const json& v, const std::string& w) { s.faults.refused_setters.insert(Obj::read<std::string>(v, w)); });
    each(f, "refused_outputs", [&](const json& v, const std::string& w) {
      s.faults.refused_outputs.insert(pick<sck::OutputType>(
          v, w, {{"screen", sck::OutputType::screen}, {"audio", sck::OutputType::audio},
                 {"microphone", sck::OutputType::microphone}}));
    });
    // Appended in document order with repeats kept, so naming "no_image" twice gives two entries.
    each(f, "frame_faults", [&](const json& v, const std::string& w) {
      s.faults.frame_faults.push_back(pick<FrameFault>(
          v, w, {{"no_image", FrameFault::no_image}, {"lock_fails", FrameFault::lock_fails},
                 {"wrong_size", FrameFault::wrong_size}, {"missing_plane", FrameFault::missing_plane}}));
    });
  }
  o.get("interleaved_audio", s.interleaved_audio);
  o.get("audio_chunk_frames", s.audio_chunk_frames);
  // Outside any presence test, so the default is held to the same rule as a given value.
  if (s.audio_chunk_frames == 0) throw Bad{"scenario.audio_chunk_frames: must be positive"};
  if (o.has("translocated")) {
    // The keys are data here, not member names, so Obj's check against a fixed list does not fit;
    // only the values are checked, each as a text.
    const json& t = o.at("translocated");
    if (!t.is_object()) throw Bad{o.where("translocated") + ": expected an object"};
    for (auto it = t.begin(); it != t.end(); ++it)
      s.translocated[it.key()] = Obj::read<std::string>(it.value(), o.where("translocated") + "." + it.key());
  }
  each(o, "alert_answers", [&](const json& v, const std::string& w) { s.alert_answers.push_back(Obj::read<long>(v, w)); });
  o.get("app_windows", s.app_windows);
  o.get("app_delegate", s.app_delegate);
  each(o, "read_only_folders",
       [&](const json& v, const std::string& w) { s.read_only_folders.push_back(Obj::read<std::string>(v, w)); });
  if (o.has("unreadable_entries")) {
    // The keys are folders and the values say how many failed entries read_folder reports for
    // each. A key may end in "/", since read_folder normalizes both sides.
    const json& u = o.at("unreadable_entries");
    if (!u.is_object()) throw Bad{o.where("unreadable_entries") + ": expected an object"};
    for (auto it = u.begin(); it != u.end(); ++it)
      s.unreadable_entries[it.key()] = Obj::read<int>(it.value(), o.where("unreadable_entries") + "." + it.key());
  }
  // Kept in document order. The timeline sorts by time with a stable sort, so changes at the same
  // second apply in the order written.
  each(o, "timeline", [&](const json& v, const std::string& w) { s.timeline.push_back(read_change(v, w)); });
  return s;
}

}  // namespace

// Does not throw for a bad document: code 1 means the text is not JSON, and code 2 that it is JSON
// but not a valid scenario, with the place in the message.
Result<Scenario> parse_scenario(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error& e) {
    return Error{"standin", 1, fmt::format("not JSON: {}", e.what())};
  }
  try {
    return read(j);
  } catch (const Bad& b) {
    return Error{"standin", 2, b.text};
  }
}

Result<Scenario> read_scenario_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Copying nothing sets failbit on `text`, so an empty file is reported with code 3 like an
  // unreadable one, not as bad JSON.
  if (!in || !(text << in.rdbuf())) return Error{"standin", 3, fmt::format("cannot read {}", path)};
  return parse_scenario(text.str());
}

}  // namespace standin::machine
