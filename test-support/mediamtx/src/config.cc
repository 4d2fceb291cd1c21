/*
 * Turns configuration text into a Config in two passes, each giving a result or one error text.
 * The first cuts the text into lines, builds a JSON tree from their indentation and hands
 * single-line values to a character-level reader for brackets, quotes and plain words. The second
 * walks the tree against a table of known keys, whose readers check each value and store or drop
 * it. Errors travel as private exception types that unwind the recursion and become text in the
 * public functions, so a caller gets no half-filled Config. The finished Config then answers who
 * may log in, from where, and for what.
 */
#include "config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

namespace standin {
namespace {

using json = nlohmann::json;

// Thrown from any depth of the two readers and caught in parse_yaml, which returns the text as its
// error alternative.
struct ParseError {
  std::string text;
};

// One line that carries content: `indent` counts its leading spaces, `text` is trimmed, and
// `number` is its place in the source counted from 1, skipped lines included, so that error texts
// point to the right line.
struct Line {
  int indent;
  std::string text;
  int number;
};

// A carriage return is cut at the end only, which lets files with CRLF line ends read the same as
// others.
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

json plain_scalar(const std::string& s) {
  if (s == "yes" || s == "true") return true;
  if (s == "no" || s == "false") return false;
  if (s == "~" || s == "null") return nullptr;
  // At most 18 digits are converted, which a long long holds whatever they are, so stoll cannot
  // throw; 19 digits or more stay a string. A sign is no digit, so "-5" stays a string too.
  if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }) && s.size() < 19)
    return std::stoll(s);
  return s;
}

// Flow values: [a, b], {k: v}, "x", 'x' and plain scalars.
class Flow {
 public:
  Flow(std::string_view s, int line) : s_(s), line_(line) {}

  // The value must use up the whole text: "[a] b" stops after the bracket with "b" left over and
  // is refused.
  json document() {
    json v = node(false);
    skip();
    if (pos_ != s_.size()) fail("unexpected text after value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw ParseError{"line " + std::to_string(line_) + ": " + what};
  }
  void skip() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  // Moves past spaces before it looks, so a true result means that pos_ stands on `c` itself and
  // the caller may step over it with ++pos_.
  bool at(char c) {
    skip();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  void expect(char c) {
    if (!at(c)) fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  json node(bool in_flow) {
    skip();
    if (pos_ >= s_.size()) return in_flow ? json(nullptr) : json(nullptr);
    char c = s_[pos_];
    if (c == '[') return sequence();
    if (c == '{') return mapping();
    if (c == '"') return double_quoted();
    if (c == '\'') return single_quoted();
    // Inside brackets a plain word ends at a comma or a closing bracket; outside it runs to the
    // end of the text, so "a, b" on its own is one string.
    return plain_scalar(plain(in_flow ? ",]}" : ""));
  }

  std::string plain(std::string_view stops) {
    size_t b = pos_;
    while (pos_ < s_.size() && stops.find(s_[pos_]) == std::string_view::npos) ++pos_;
    return trim(s_.substr(b, pos_ - b));
  }

  json sequence() {
    expect('[');
    json out = json::array();
    if (at(']')) {
      ++pos_;
      return out;
    }
    for (;;) {
      out.push_back(node(true));
      if (at(',')) {
        ++pos_;
        continue;
      }
      expect(']');
      return out;
    }
  }

  json mapping() {
    expect('{');
    json out = json::object();
    if (at('}')) {
      ++pos_;
      return out;
    }
    for (;;) {
      skip();
      // The key ends at its first colon, while a plain value may contain colons: {url: stun:host}
      // gives the key "url" and the value "stun:host".
      std::string key = plain(":,}");
      if (key.empty()) fail("empty key");
      expect(':');
      if (out.contains(key)) fail("duplicate key \"" + key + "\"");
      out[key] = node(true);
      if (at(',')) {
        ++pos_;
        continue;
      }
      expect('}');
      return out;
    }
  }

  json double_quoted() {
    ++pos_;
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\\') {
        // A backslash as the last character leaves the loop with pos_ at the end, so the check
        // below reports an unterminated string.
        if (pos_ >= s_.size()) break;
        char e = s_[pos_++];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case '"': case '\\': case '/': out += e; break;
          default: fail(std::string("unknown escape \\") + e);
        }
      } else {
        out += c;
      }
    }
    if (pos_ >= s_.size()) fail("unterminated string");
    ++pos_;
    return out;
  }

  // Backslashes have no meaning here; a quote is written by doubling it, so 'it''s' reads as it's.
  // A quote not followed by another ends the string.
  json single_quoted() {
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) fail("unterminated string");
      char c = s_[pos_++];
      if (c != '\'') {
        out += c;
      } else if (pos_ < s_.size() && s_[pos_] == '\'') {
        out += '\'';
        ++pos_;
      } else {
        return out;
      }
    }
  }

  std::string_view s_;
  int line_;
  size_t pos_ = 0;
};

// Block structure by indentation.
class Block {
 public:
  // Takes the lines over because sequence() rewrites some of them in place. The vector keeps its
  // size from here on, so references to a line stay valid while i_ moves ahead.
  explicit Block(std::vector<Line> lines) : lines_(std::move(lines)) {}

  json document() {
    // A text of nothing but blank lines and comments counts as an empty mapping, which leaves
    // every setting at its default.
    if (lines_.empty()) return json::object();
    if (lines_[0].indent != 0) fail(lines_[0], "the first line is indented");
    json v = block(0);
    // Each block stops at a line whose indentation is not its own. With keys at 0, 4 and then 2
    // spaces, neither the inner nor the outer mapping takes the third line, and it is reported
    // here.
    if (i_ < lines_.size()) fail(lines_[i_], "bad indentation");
    return v;
  }

 private:
  [[noreturn]] static void fail(const Line& l, const std::string& what) {
    throw ParseError{"line " + std::to_string(l.number) + ": " + what};
  }
  static bool is_item(const Line& l) { return l.text == "-" || l.text.rfind("- ", 0) == 0; }

  // Position of the ':' that ends a mapping key, or npos.
  static size_t key_end(std::string_view t) {
    // Text that opens with a quote or bracket is a value, so in a list "{a: b}" goes to the flow
    // reader instead of opening a block mapping.
    if (t.empty() || t[0] == '"' || t[0] == '\'' || t[0] == '[' || t[0] == '{') return std::string_view::npos;
    // The colon must end the text or be followed by a space; the one in "host:80" is therefore
    // part of a value.
    for (size_t k = 0; k < t.size(); ++k)
      if (t[k] == ':' && (k + 1 == t.size() || t[k + 1] == ' ')) return k;
    return std::string_view::npos;
  }

  json block(int indent) { return is_item(lines_[i_]) ? sequence(indent) : mapping(indent); }

  // Reads the block nested under a key or dash that has nothing after it. Only deeper lines belong
  // to it, so a list must be indented further than its key; without such lines the value is null.
  json child_or_null(int indent) {
    if (i_ < lines_.size() && lines_[i_].indent > indent) return block(lines_[i_].indent);
    return nullptr;
  }

  json mapping(int indent) {
    json out = json::object();
    while (i_ < lines_.size() && lines_[i_].indent == indent && !is_item(lines_[i_])) {
      const Line& l = lines_[i_];
      size_t k = key_end(l.text);
      if (k == std::string::npos) fail(l, "expected \"key: value\"");
      std::string key = trim(std::string_view(l.text).substr(0, k));
      std::string value = trim(std::string_view(l.text).substr(k + 1));
      if (key.empty()) fail(l, "empty key");
      if (out.contains(key)) fail(l, "duplicate key \"" + key + "\"");
      // Step past this line before reading the value, since child_or_null looks at the line i_
      // points to.
      ++i_;
      out[key] = value.empty() ? child_or_null(indent) : Flow(value, l.number).document();
    }
    return out;
  }

  json sequence(int indent) {
    json out = json::array();
    while (i_ < lines_.size() && lines_[i_].indent == indent && is_item(lines_[i_])) {
      Line& l = lines_[i_];
      std::string rest = trim(std::string_view(l.text).substr(1));
      if (rest.empty()) {
        ++i_;
        out.push_back(child_or_null(indent));
      } else if (key_end(rest) != std::string::npos) {
        // "- key: value" opens a mapping whose keys line up with "key".
        size_t offset = l.text.find_first_not_of(' ', 1);
        // The line is turned into the first line of the nested mapping and i_ stays on it, so
        // mapping() reads it again. For "- url: x" indented by 2, offset is 2: the line becomes
        // "url: x" at indent 4, and following keys at indent 4 join the same mapping.
        l.indent += static_cast<int>(offset);
        l.text = rest;
        out.push_back(mapping(l.indent));
      } else {
        ++i_;
        out.push_back(Flow(rest, l.number).document());
      }
    }
    return out;
  }

  std::vector<Line> lines_;
  size_t i_ = 0;
};

// ---- checking against the known keys ----

struct CheckError {
  // The second pass's counterpart of ParseError, caught in read_config. It names the key by its
  // path, because the tree no longer knows line numbers.
  std::string text;
};

[[noreturn]] void unknown(const std::string& where) { throw CheckError{"unknown key \"" + where + "\""}; }
[[noreturn]] void invalid(const std::string& where) { throw CheckError{"invalid value for \"" + where + "\""}; }

// This reader and those below test the type before get(), which would otherwise throw the JSON
// library's own exception, and read_config does not catch that one.
bool as_bool(const json& v, const std::string& where) {
  if (!v.is_boolean()) invalid(where);
  return v.get<bool>();
}

// Plain digits and yes/no words have already become numbers and booleans, so a password such as
// 1234 must stand in quotes to be accepted here.
std::string as_string(const json& v, const std::string& where) {
  if (!v.is_string()) invalid(where);
  return v.get<std::string>();
}

// The same holds for a choice spelled "no": unquoted it arrives as false and is refused.
std::string as_choice(const json& v, const std::string& where, std::initializer_list<std::string_view> allowed) {
  std::string s = as_string(v, where);
  if (std::find(allowed.begin(), allowed.end(), s) == allowed.end()) invalid(where);
  return s;
}

std::vector<std::string> as_strings(const json& v, const std::string& where) {
  if (!v.is_array()) invalid(where);
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(as_string(e, where));
  return out;
}

// Splits at the last colon. The host must be empty or a numeric IPv4 address, so a name like
// localhost is refused; ":9000" gives an empty host and port 9000.
Address as_address(const std::string& s, const std::string& where) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) invalid(where);
  Address a;
  a.host = s.substr(0, colon);
  std::string_view port = std::string_view(s).substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so `end` must reach the end of the
  // text: "80x" is refused, as is 70000 for its size.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) invalid(where);
  a.port = static_cast<uint16_t>(value);
  in_addr probe{};
  if (!a.host.empty() && inet_pton(AF_INET, a.host.c_str(), &probe) != 1) invalid(where);
  return a;
}

// Walks an object's members, handing each known one to its reader and refusing the others.
void members(const json& v, const std::string& where,
             const std::map<std::string, std::function<void(const json&, const std::string&)>>& known) {
  // items() goes through the keys in sorted order, not in file order, so with several bad keys the
  // one that sorts first is reported. Nested paths grow on the way down, as in
  // "authInternalUsers[0].pass".
  if (!v.is_object()) invalid(where);
  for (const auto& [key, value] : v.items()) {
    std::string path = where.empty() ? key : where + "." + key;
    auto it = known.find(key);
    if (it == known.end()) unknown(path);
    it->second(value, path);
  }
}

User read_user(const json& v, const std::string& where) {
  User u;
  members(v, where,
          {{"user", [&](const json& x, const std::string& w) { u.name = as_string(x, w); }},
           {"pass", [&](const json& x, const std::string& w) { u.pass = as_string(x, w); }},
           {"ips", [&](const json& x, const std::string& w) { u.ips = as_strings(x, w); }},
           {"permissions", [&](const json& x, const std::string& w) {
              if (!x.is_array()) invalid(w);
              for (size_t k = 0; k < x.size(); ++k) {
                std::string action;
                members(x[k], w + "[" + std::to_string(k) + "]",
                        {{"action", [&](const json& y, const std::string& w2) { action = as_string(y, w2); }},
                         {"path", [&](const json& y, const std::string& w2) { as_string(y, w2); }}});
                // Only the action is kept; the path is checked to be a string and then dropped.
                u.permissions.push_back(action);
              }
            }}});
  // Catches a missing name as well as an empty one, since the field starts out empty.
  if (u.name.empty()) invalid(where + ".user");
  return u;
}

// The readers in the table hold references into `c` and run only during the members() call. Keys
// that have no effect here are still checked for their type, so a wrong value is refused even when
// nothing uses it.
Config check(const json& root) {
  Config c;
  auto ignore_bool = [](const json& x, const std::string& w) { as_bool(x, w); };
  auto ignore_strings = [](const json& x, const std::string& w) { as_strings(x, w); };
  auto listen = [](Address& into) {
    return [&into](const json& x, const std::string& w) { into = as_address(as_string(x, w), w); };
  };
  members(
      root, "",
      {{"logLevel", [&](const json& x, const std::string& w) {
          c.log_level = as_choice(x, w, {"error", "warn", "info", "debug"});
        }},
       {"logDestinations", [&](const json& x, const std::string& w) {
          for (const auto& d : as_strings(x, w))
            if (d != "stdout" && d != "stderr") invalid(w);
        }},
       {"writeQueueSize", [](const json& x, const std::string& w) {
          // A negative number reaches this point as a string, so the type test refuses it and the
          // comparison is left to catch zero.
          if (!x.is_number_integer() || x.get<long long>() <= 0) invalid(w);
        }},
       {"authMethod", [](const json& x, const std::string& w) { as_choice(x, w, {"internal"}); }},
       {"authInternalUsers", [&](const json& x, const std::string& w) {
          if (!x.is_array()) invalid(w);
          for (size_t k = 0; k < x.size(); ++k) c.users.push_back(read_user(x[k], w + "[" + std::to_string(k) + "]"));
        }},
       {"api", [&](const json& x, const std::string& w) { c.api = as_bool(x, w); }},
       {"apiAddress", listen(c.api_address)},
       {"apiAllowOrigins", ignore_strings},
       {"rtsp", [&](const json& x, const std::string& w) { c.rtsp = as_bool(x, w); }},
       {"rtspTransports", [&](const json& x, const std::string& w) {
          c.rtsp_transports = as_strings(x, w);
          for (const auto& t : c.rtsp_transports)
            if (t != "tcp" && t != "udp" && t != "multicast") invalid(w);
        }},
       {"rtspEncryption", [](const json& x, const std::string& w) { as_choice(x, w, {"no", "strict", "optional"}); }},
       {"rtspAddress", listen(c.rtsp_address)},
       {"rtmp", ignore_bool},
       {"hls", ignore_bool},
       {"srt", ignore_bool},
       {"moq", ignore_bool},
       {"playback", ignore_bool},
       {"metrics", ignore_bool},
       {"pprof", ignore_bool},
       {"webrtc", [&](const json& x, const std::string& w) { c.webrtc = as_bool(x, w); }},
       {"webrtcAddress", listen(c.webrtc_address)},
       {"webrtcEncryption", ignore_bool},
       {"webrtcAllowOrigins", ignore_strings},
       {"webrtcLocalUDPAddress", [&](const json& x, const std::string& w) {
          std::string s = as_string(x, w);
          // An empty string leaves the optional unset, which is how "no address" differs from an
          // address with an empty host.
          if (!s.empty()) c.udp_address = as_address(s, w);
        }},
       {"webrtcLocalTCPAddress", [](const json& x, const std::string& w) {
          std::string s = as_string(x, w);
          if (!s.empty()) as_address(s, w);
        }},
       {"webrtcIPsFromInterfaces", ignore_bool},
       {"webrtcICEServers2", [&](const json& x, const std::string& w) {
          // A key with nothing after it reads as null and stands for an empty list.
          if (x.is_null()) return;
          if (!x.is_array()) invalid(w);
          for (size_t k = 0; k < x.size(); ++k) {
            members(x[k], w + "[" + std::to_string(k) + "]",
                    {{"url", [&](const json& y, const std::string& w2) { c.ice_servers.push_back(as_string(y, w2)); }},
                     {"username", [](const json& y, const std::string& w2) { as_string(y, w2); }},
                     {"password", [](const json& y, const std::string& w2) { as_string(y, w2); }}});
          }
        }},
       {"paths", [&](const json& x, const std::string& w) {
          if (x.is_null()) return;
          if (!x.is_object()) invalid(w);
          for (const auto& [name, settings] : x.items()) {
            // Every stream setting is left at its default here, so any key inside a path is unknown.
            if (!settings.is_null()) members(settings, w + "." + name, {});
            c.paths.push_back(name);
          }
        }}});
  return c;
}

// Compares the leading bits of two IPv4 addresses. Without a slash all 32 bits must match; a base,
// length or address that cannot be read matches nothing.
bool in_network(std::string_view network, std::string_view ip) {
  size_t slash = network.find('/');
  std::string base(network.substr(0, slash));
  int bits = 32;
  if (slash != std::string_view::npos) {
    auto [p, ec] = std::from_chars(network.data() + slash + 1, network.data() + network.size(), bits);
    if (ec != std::errc() || bits < 0 || bits > 32) return false;
  }
  in_addr a{}, b{};
  if (inet_pton(AF_INET, base.c_str(), &a) != 1 || inet_pton(AF_INET, std::string(ip).c_str(), &b) != 1) return false;
  // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /8 the shift
  // by 24 leaves only the top byte set, and htonl brings the mask into the byte order of s_addr.
  uint32_t mask = bits == 0 ? 0 : htonl(~uint32_t{0} << (32 - bits));
  return (a.s_addr & mask) == (b.s_addr & mask);
}

}  // namespace

bool User::may(std::string_view action) const {
  return std::find(permissions.begin(), permissions.end(), action) != permissions.end();
}

bool User::allowed_from(std::string_view ipv4) const {
  if (ips.empty()) return true;
  return std::any_of(ips.begin(), ips.end(), [&](const std::string& n) { return in_network(n, ipv4); });
}

// When two entries share name and password the first wins. The pointer leads into `users`, so it
// is valid only while this Config lives and that vector is unchanged.
const User* Config::authenticate(std::string_view name, std::string_view pass) const {
  for (const auto& u : users)
    if (u.name == name && u.pass == pass) return &u;
  return nullptr;
}

std::variant<nlohmann::json, std::string> parse_yaml(std::string_view text) {
  std::vector<Line> lines;
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++number;
    size_t indent = raw.find_first_not_of(' ');
    // A '#' starts a comment only as the first character after the indentation; later in a line it
    // belongs to the text.
    if (indent == std::string_view::npos || raw[indent] == '#' || raw[indent] == '\r') continue;
    if (raw[indent] == '\t') return "line " + std::to_string(number) + ": tab in indentation";
    lines.push_back({static_cast<int>(indent), trim(raw.substr(indent)), number});
  }
  try {
    return Block(std::move(lines)).document();
  } catch (const ParseError& e) {
    return e.text;
  }
}

std::variant<Config, std::string> read_config(std::string_view text) {
  auto tree = parse_yaml(text);
  // The variant's alternative tells success from failure, so a string somewhere in the tree is
  // never taken for an error text.
  if (auto* e = std::get_if<std::string>(&tree)) return *e;
  try {
    return check(std::get<nlohmann::json>(tree));
  } catch (const CheckError& e) {
    return e.text;
  }
}

}  // namespace standin
