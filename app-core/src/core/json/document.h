// A parsed JSON text: every value in document order, object members with their duplicates, number classes and
// the byte offsets of each value, so that records can be read from it by exact rules and errors can be placed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.h"
#include "core/util/result.h"

namespace json {

/// JSON value kinds. Numbers are classed as parsed: a non-negative integer that fits 64 bits unsigned, a negative
/// integer that fits 64 bits signed, and every other number (fraction, exponent, "-0", larger integers) a float.
enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

class Document;
class Member;

/// Read-only view of one value of a Document. Cheap to copy; valid while its Document lives and is not moved.
class Node {
 public:
  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }

  // REQUIRES: the matching kind.
  bool boolean() const;
  std::uint64_t unsigned_integer() const;
  std::int64_t signed_integer() const;
  double floating() const;
  std::string_view string() const;

  /// Elements of an array or members of an object; 0 for other kinds.
  std::uint32_t size() const;
  Node element(std::uint32_t i) const;  // REQUIRES: array, i < size()
  Member member(std::uint32_t i) const;  // REQUIRES: object, i < size()

  /// Byte offsets of the value's first and last character in the text.
  std::uint32_t start() const;
  std::uint32_t end() const;

  const Document& document() const { return *doc_; }

 private:
  friend class Document;
  friend class Member;
  Node(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  std::uint32_t index_;
};

/// Read-only view of one object member: its decoded key, where the key's closing quote stands, and its value.
class Member {
 public:
  std::string_view key() const;
  std::uint32_t key_end() const;
  Node value() const;

 private:
  friend class Node;
  Member(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  std::uint32_t index_;
};

/// A whole parsed text. Owns all values; Nodes point into it. Movable, not copyable.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  /// REQUIRES: a successful parse.
  Node root() const { return Node(this, 0); }

  /// The position a streaming reader reports after taking the byte at `offset`.
  Position position(std::uint32_t offset) const;

 private:
  friend class Node;
  friend class Member;
  friend class Builder;
  friend util::Result<util::Unit, Error> parse(std::string_view text, Document& into);

  struct Slot {
    Kind kind;
    std::uint32_t start;
    std::uint32_t end;
    union {
      bool b;
      std::uint64_t u;
      std::int64_t i;
      double f;
      struct {
        std::uint32_t first;  // into chars_ for strings, members_ or elements_ for containers
        std::uint32_t count;
      } range;
    };
  };
  struct MemberSlot {
    std::uint32_t key_first;
    std::uint32_t key_count;
    std::uint32_t key_end;
    std::uint32_t value;
  };

  // Containers still open while parsing, with the key under which each is a member of its parent.
  struct Frame {
    std::uint32_t slot;
    std::uint32_t scratch_first;
    MemberSlot key;
  };

  void clear();

  std::vector<Slot> slots_;
  std::vector<MemberSlot> members_;
  std::vector<std::uint32_t> elements_;
  std::string chars_;
  std::vector<std::uint32_t> line_starts_;  // offsets at which the 2nd, 3rd, ... lines begin
  // Parse-time stacks, kept so that a reused Document parses without allocating.
  std::vector<Frame> open_;
  std::vector<MemberSlot> pending_members_;
  std::vector<std::uint32_t> pending_elements_;
};

/// Parses one JSON text (RFC 8259, UTF-8; only space, tab, line feed and carriage return as white space; nothing
/// but white space after the value; at most 127 levels of nesting; numbers must be finite). The error text is the
/// reader's own description with the position where it stopped.
util::Result<Document, Error> parse(std::string_view text);

/// Same, reusing `into`'s storage (its earlier Nodes become invalid).
util::Result<util::Unit, Error> parse(std::string_view text, Document& into);

/// Deepest nesting of arrays and objects that parse accepts.
inline constexpr int kMaxDepth = 127;

// ---- inline accessors

inline Kind Node::kind() const { return doc_->slots_[index_].kind; }
inline bool Node::boolean() const { return doc_->slots_[index_].b; }
inline std::uint64_t Node::unsigned_integer() const { return doc_->slots_[index_].u; }
inline std::int64_t Node::signed_integer() const { return doc_->slots_[index_].i; }
inline double Node::floating() const { return doc_->slots_[index_].f; }
inline std::string_view Node::string() const {
  const auto& s = doc_->slots_[index_];
  return std::string_view(doc_->chars_).substr(s.range.first, s.range.count);
}
inline std::uint32_t Node::size() const {
  const auto& s = doc_->slots_[index_];
  return s.kind == Kind::array || s.kind == Kind::object ? s.range.count : 0;
}
inline Node Node::element(std::uint32_t i) const {
  return Node(doc_, doc_->elements_[doc_->slots_[index_].range.first + i]);
}
inline Member Node::member(std::uint32_t i) const { return Member(doc_, doc_->slots_[index_].range.first + i); }
inline std::uint32_t Node::start() const { return doc_->slots_[index_].start; }
inline std::uint32_t Node::end() const { return doc_->slots_[index_].end; }

inline std::string_view Member::key() const {
  const auto& m = doc_->members_[index_];
  return std::string_view(doc_->chars_).substr(m.key_first, m.key_count);
}
inline std::uint32_t Member::key_end() const { return doc_->members_[index_].key_end; }
inline Node Member::value() const { return Node(doc_, doc_->members_[index_].value); }

}  // namespace json
