/*
 * Builds JSON text by appending to the caller's string, with separators decided from a stack of
 * item counts, one per open container. Values pass through before_value(), which writes the comma
 * and indentation due, unless key() has just done so and set after_key_. open() pushes a count and
 * close() pops it, so begin and end calls must pair up.
 */
#include "core/json/write.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace json {

namespace {

// Lays out shortest round-trip digits the way the protocol's peers print numbers: plain decimals from 1e-7 up to
// below 1e21 (a whole value keeps ".0"), exponent notation ("1e21", "1.5e-7") outside that range.
template <class F>
std::size_t format_shortest(F v, char* buf) {
  if (v == 0) {
    const char* zero = std::signbit(v) ? "-0.0" : "0.0";
    std::size_t n = std::strlen(zero);
    std::memcpy(buf, zero, n);
    return n;
  }
  char sci[48];
  // The overload for F finds the fewest digits for that type, so 0.1f yields 1e-01 and not the
  // longer digits of its double value.
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  char* out = buf;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[32];
  int length = 0;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exponent = 0;
  // from_chars rejects a leading '+', so it is stepped over; a '-' is left for it to read.
  std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exponent);
  int kk = exponent + 1;  // 10^(kk-1) <= |v| < 10^kk
  int k = kk - length;    // |v| = digits * 10^k
  // 1234.5 arrives as 1.2345e+03: digits 12345, kk = 4, k = -1, so the point goes after four
  // digits. 1e20 has kk = 21 and k = 20 and gets twenty zeros, while 1e21 has kk = 22 and takes
  // the exponent form.
  if (0 <= k && kk <= 21) {
    std::memcpy(out, digits, length);
    out += length;
    for (int i = length; i < kk; ++i) *out++ = '0';
    *out++ = '.';
    *out++ = '0';
  } else if (0 < kk && kk <= 21) {
    std::memcpy(out, digits, kk);
    out += kk;
    *out++ = '.';
    std::memcpy(out, digits + kk, length - kk);
    out += length - kk;
  } else if (-6 < kk && kk <= 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = kk; i < 0; ++i) *out++ = '0';
    std::memcpy(out, digits, length);
    out += length;
  } else {
    *out++ = digits[0];
    if (length > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, length - 1);
      out += length - 1;
    }
    *out++ = 'e';
    out = std::to_chars(out, out + 8, kk - 1).ptr;
  }
  return static_cast<std::size_t>(out - buf);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::size_t format_f64(double v, char* buf) { return format_shortest(v, buf); }
std::size_t format_f32(float v, char* buf) { return format_shortest(v, buf); }

std::string format_f64(double v) {
  char buf[40];
  return std::string(buf, format_f64(v, buf));
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the current stretch that needs no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass unchanged, which needs the unsigned c: as signed chars they would
    // compare below 0x20.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * counts_.size(), ' ');
}

void Writer::before_value() {
  // key() already counted this member and wrote its comma, so the value after it adds neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (style_ == Style::pretty) newline_indent();
}

void Writer::key(std::string_view k) {
  if (counts_.back()++ > 0) out_ += ',';
  if (style_ == Style::pretty) newline_indent();
  append_quoted(out_, k);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  counts_.push_back(0);
}

void Writer::close(char bracket) {
  bool had_items = counts_.back() > 0;
  // Popped before the indent so that the bracket lines up with the parent level, not with the
  // items.
  counts_.pop_back();
  if (had_items && style_ == Style::pretty) newline_indent();
  out_ += bracket;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::signed_integer(std::int64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::number(double v) {
  // null() runs before_value() itself, so this test comes first; otherwise the item would be
  // counted twice and a stray comma written.
  if (!std::isfinite(v)) return null();
  before_value();
  char buf[40];
  out_.append(buf, format_f64(v, buf));
}

void Writer::number_f32(float v) {
  if (!std::isfinite(v)) return null();
  before_value();
  char buf[40];
  out_.append(buf, format_f32(v, buf));
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

}  // namespace json
