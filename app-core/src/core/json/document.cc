// Parsing runs on nlohmann-json's SAX lexer (strict RFC 8259, UTF-8 checked) and builds our own tree. The lexer
// reads through an iterator whose position we share, which gives every value its byte offsets: a string, literal or
// bracket event fires right after its last character; a number event fires one character late (the lexer has read
// the delimiter), unless the number ends the text.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json/document.h"

namespace json {

namespace {

/// Input iterator over the text whose position lives outside it, so the SAX handler can see where the lexer is.
struct SharedCursor {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char** at;
  const char& operator*() const { return **at; }
  SharedCursor& operator++() {
    ++*at;
    return *this;
  }
  SharedCursor operator++(int) {
    SharedCursor old = *this;
    ++*at;
    return old;
  }
  bool operator==(const SharedCursor& other) const { return *at == *other.at; }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

/// SAX handler that appends to a Document. Children of a container are collected on scratch stacks and copied
/// into one contiguous run when the container closes, so each object's members and each array's elements are
/// adjacent in the Document.
class Builder {
 public:
  Builder(Document& doc, std::string_view text)
      : doc_(doc),
        text_(text),
        cursor_(text.data()),
        stack_(doc.open_),
        member_scratch_(doc.pending_members_),
        element_scratch_(doc.pending_elements_) {}

  const char** cursor() { return &cursor_; }
  const char* begin() const { return text_.data(); }
  const std::optional<Error>& error() const { return error_; }

  bool null() { return scalar(Kind::null, value_end()); }
  bool boolean(bool b) {
    auto& s = scalar_slot(Kind::boolean, value_end());
    s.b = b;
    return attach_last();
  }
  bool number_integer(std::int64_t v) {
    // The lexer reports "-0" here as 0; it is a float (-0.0) by our number classes.
    if (v == 0) return number_float(-0.0, {});
    auto& s = scalar_slot(Kind::signed_integer, number_end());
    s.i = v;
    return attach_last();
  }
  bool number_unsigned(std::uint64_t v) {
    auto& s = scalar_slot(Kind::unsigned_integer, number_end());
    s.u = v;
    return attach_last();
  }
  bool number_float(double v, const std::string&) {
    auto& s = scalar_slot(Kind::floating, number_end());
    s.f = v;
    return attach_last();
  }
  bool string(std::string& v) {
    auto& s = scalar_slot(Kind::string, value_end());
    s.range = {store(v), static_cast<std::uint32_t>(v.size())};
    return attach_last();
  }
  bool binary(nlohmann::json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Kind::object); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    key_ = {store(k), static_cast<std::uint32_t>(k.size()), value_end(), 0};
    last_end_ = key_.key_end + 1;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    fail(describe(ex, last_token), position == 0 ? 0 : static_cast<std::uint32_t>(position - 1));
    return false;
  }

  void fail(std::string message, std::uint32_t offset) {
    if (!error_) error_ = Error{std::move(message), position_of(offset)};
  }

 private:
  using Frame = Document::Frame;

  std::uint32_t offset() const { return static_cast<std::uint32_t>(cursor_ - text_.data()); }
  std::uint32_t value_end() const { return offset() - 1; }
  std::uint32_t number_end() const {
    std::uint32_t at = offset();
    return is_digit(text_[at - 1]) ? at - 1 : at - 2;
  }
  // First character of the value that just ended at `end`: skip white space and one separator after the
  // previous token.
  std::uint32_t token_start(std::uint32_t end) const {
    std::uint32_t i = last_end_;
    while (i < end && is_space(text_[i])) ++i;
    if (i < end && (text_[i] == ':' || text_[i] == ',')) {
      ++i;
      while (i < end && is_space(text_[i])) ++i;
    }
    return i;
  }

  std::uint32_t store(const std::string& s) {
    auto first = static_cast<std::uint32_t>(doc_.chars_.size());
    doc_.chars_.append(s);
    return first;
  }

  Document::Slot& scalar_slot(Kind kind, std::uint32_t end) {
    auto& s = doc_.slots_.emplace_back();
    s.kind = kind;
    s.start = token_start(end);
    s.end = end;
    last_end_ = end + 1;
    return s;
  }
  bool scalar(Kind kind, std::uint32_t end) {
    scalar_slot(kind, end).u = 0;
    return attach_last();
  }
  bool attach_last() { return attach(static_cast<std::uint32_t>(doc_.slots_.size() - 1), key_); }

  // Records a finished value as a member or element of the innermost open container.
  bool attach(std::uint32_t slot, const Document::MemberSlot& key) {
    if (stack_.empty()) return true;
    if (doc_.slots_[stack_.back().slot].kind == Kind::object) {
      auto m = key;
      m.value = slot;
      member_scratch_.push_back(m);
    } else {
      element_scratch_.push_back(slot);
    }
    return true;
  }

  bool open(Kind kind) {
    std::uint32_t at = value_end();
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      fail("recursion limit exceeded", at);
      return false;
    }
    auto index = static_cast<std::uint32_t>(doc_.slots_.size());
    auto& s = doc_.slots_.emplace_back();
    s.kind = kind;
    s.start = at;
    s.end = at;
    s.range = {0, 0};
    auto scratch = kind == Kind::object ? member_scratch_.size() : element_scratch_.size();
    stack_.push_back({index, static_cast<std::uint32_t>(scratch), key_});
    last_end_ = at + 1;
    return true;
  }

  bool close() {
    Frame frame = stack_.back();
    stack_.pop_back();
    auto& s = doc_.slots_[frame.slot];
    s.end = value_end();
    last_end_ = s.end + 1;
    if (s.kind == Kind::object) {
      auto first = member_scratch_.begin() + frame.scratch_first;
      s.range = {static_cast<std::uint32_t>(doc_.members_.size()),
                 static_cast<std::uint32_t>(member_scratch_.end() - first)};
      doc_.members_.insert(doc_.members_.end(), first, member_scratch_.end());
      member_scratch_.erase(first, member_scratch_.end());
    } else {
      auto first = element_scratch_.begin() + frame.scratch_first;
      s.range = {static_cast<std::uint32_t>(doc_.elements_.size()),
                 static_cast<std::uint32_t>(element_scratch_.end() - first)};
      doc_.elements_.insert(doc_.elements_.end(), first, element_scratch_.end());
      element_scratch_.erase(first, element_scratch_.end());
    }
    return attach(frame.slot, frame.key);
  }

  Position position_of(std::uint32_t offset) const {
    // The document's line table is not built yet while parsing; count directly (error path only).
    Position p;
    std::uint32_t line_start = 0;
    offset = std::min<std::uint32_t>(offset, static_cast<std::uint32_t>(text_.size()));
    for (std::uint32_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++p.line;
        line_start = i + 1;
      }
    }
    p.column = offset < text_.size() ? offset - line_start + 1 : offset - line_start;
    return p;
  }

  // Our own wording for the lexer's and parser's failures.
  std::string describe(const nlohmann::detail::exception& ex, const std::string& last_token) const {
    std::string_view what = ex.what();
    auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
    if (ex.id == 406) return "number out of range";
    if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("ill-formed UTF-8")) return "invalid unicode code point";
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("surrogate")) return "lone leading surrogate in hex escape";
    if (has("4 hex digits") || has("after backslash")) return "invalid escape";
    if (has("invalid number")) return "invalid number";
    if (has("unexpected end of input")) {
      if (stack_.empty() || has("while parsing value")) return "EOF while parsing a value";
      return doc_.slots_[stack_.back().slot].kind == Kind::object ? "EOF while parsing an object"
                                                                  : "EOF while parsing a list";
    }
    if (stack_.empty() && !doc_.slots_.empty()) return "trailing characters";
    bool closed_early = has("unexpected '}'") || has("unexpected ']'");
    if (has("; expected string literal")) return closed_early ? "trailing comma" : "key must be a string";
    if (closed_early && has("while parsing value")) return "trailing comma";
    if (has("invalid literal")) {
      char c = last_token.empty() ? '\0' : last_token[0];
      return c == 't' || c == 'f' || c == 'n' ? "expected ident" : "expected value";
    }
    if (has("; expected ':'")) return "expected `:`";
    if (has("; expected '}'")) return "expected `,` or `}`";
    if (has("; expected ']'")) return "expected `,` or `]`";
    return "expected value";
  }

  Document& doc_;
  std::string_view text_;
  const char* cursor_;
  std::uint32_t last_end_ = 0;
  Document::MemberSlot key_{};
  std::vector<Frame>& stack_;
  std::vector<Document::MemberSlot>& member_scratch_;
  std::vector<std::uint32_t>& element_scratch_;
  std::optional<Error> error_;
};

void Document::clear() {
  slots_.clear();
  members_.clear();
  elements_.clear();
  chars_.clear();
  line_starts_.clear();
  open_.clear();
  pending_members_.clear();
  pending_elements_.clear();
}

Position Document::position(std::uint32_t offset) const {
  auto next = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  std::uint32_t line_start = next == line_starts_.begin() ? 0 : *(next - 1);
  return Position{static_cast<std::uint32_t>(next - line_starts_.begin()) + 1, offset - line_start + 1};
}

util::Result<util::Unit, Error> parse(std::string_view text, Document& into) {
  into.clear();
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return util::Err{Error{"input too long", Position{}}};
  }
  // The lexer would skip a byte order mark; RFC 8259 texts on the wire carry none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return util::Err{Error{"expected value", Position{1, 1}}};
  // Rough upper bounds for typical messages, so that a fresh Document grows once or not at all.
  into.slots_.reserve(text.size() / 6 + 4);
  into.chars_.reserve(text.size());
  into.members_.reserve(text.size() / 12 + 2);
  Builder builder(into, text);
  const char* end = text.data() + text.size();
  SharedCursor first{builder.cursor()};
  SharedCursor last{&end};
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  if (!ok || builder.error()) {
    if (builder.error()) return util::Err{*builder.error()};
    return util::Err{Error{"expected value", Position{}}};
  }
  for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr;) {
    ++p;
    into.line_starts_.push_back(static_cast<std::uint32_t>(p - text.data()));
  }
  return util::Unit{};
}

util::Result<Document, Error> parse(std::string_view text) {
  Document doc;
  auto r = parse(text, doc);
  if (!r) return util::Err{std::move(r).error()};
  return doc;
}

}  // namespace json
