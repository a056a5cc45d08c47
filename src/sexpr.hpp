// S-expression trees of the Kestrune file format: the node, its accessors,
// its MessagePack form, and the text parser and writer.
//
// Failures (from_mp, parse, parse_one, Parser::parse_node) come back as a
// util::Result whose ToolError holds the plain failure text, so a tool can
// hand it on unchanged (`if (!r) return r.error();`).
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util.hpp"

namespace sexpr {

// The failures of reading a tree from MessagePack.
inline constexpr const char* kNoName = "Invalid SExpr: list without name";
inline constexpr const char* kBadValue = "Invalid SExpr received from Kestrune.";

class S;

// The children of one node whose name matches, in order; a view into the node,
// valid as long as the node's children are not changed and the name it was
// asked for lives (it is not copied: pass a literal or a text that outlives the loop).
template <class Node>
class Matches {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_const_t<Node>;
    using difference_type = std::ptrdiff_t;
    using pointer = Node*;
    using reference = Node&;

    iterator() = default;
    iterator(Node* at, Node* end, std::string_view name) : at_(at), end_(end), name_(name) { skip(); }
    Node& operator*() const { return *at_; }
    Node* operator->() const { return at_; }
    iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    void skip();
    Node* at_ = nullptr;
    Node* end_ = nullptr;
    std::string_view name_;
  };

  Matches(Node* begin, Node* end, std::string_view name) : begin_(begin), end_(end), name_(name) {}
  iterator begin() const { return iterator(begin_, end_, name_); }
  iterator end() const { return iterator(end_, end_, name_); }
  bool empty() const { return begin() == end(); }
  std::size_t size() const { return static_cast<std::size_t>(std::distance(begin(), end())); }

 private:
  Node* begin_;
  Node* end_;
  std::string_view name_;
};

// One node: an atom (one token's text) or a list (a name and children).
// Plain value: copies are deep, there are no parent links.
class S {
 public:
  S() = default;
  static S atom(std::string text);
  static S list(std::string name, std::vector<S> children = {});

  bool is_atom() const { return !list_; }
  bool is_list() const { return list_; }
  // The atom's text, or the list's name.
  const std::string& text() const { return text_; }
  // The list's name; an atom's name is empty.
  std::string_view name() const { return list_ ? std::string_view(text_) : std::string_view(); }
  // Whether `name` picks this node out among its siblings.
  bool named(std::string_view name) const { return this->name() == name; }
  // An atom has none.
  const std::vector<S>& children() const { return children_; }
  // Only meaningful on a list; children added to an atom are never written or sent.
  std::vector<S>& children() { return children_; }
  void push(S child) { children_.push_back(std::move(child)); }

  // Lookups by name take the first child whose name matches and never look
  // further, even when that child lacks what is asked for.
  const S* child(std::string_view name) const;
  S* child(std::string_view name);
  Matches<const S> all(std::string_view name) const;
  Matches<S> all(std::string_view name);
  std::optional<std::string> val(std::string_view name) const;
  std::optional<double> num(std::string_view name) const;
  bool flag(std::string_view name) const;
  std::optional<util::Point> point(std::string_view name) const;
  // The first atom child, also behind list children; empty when there is none.
  std::string uuid() const;
  util::Path vertices() const;
  // Depth-first in document order below this node (never this node itself).
  const S* find_uuid(std::string_view uuid) const;
  S* find_uuid(std::string_view uuid);
  // Replaces the first child named `name` by (name children...), in place, or
  // appends it; does nothing on an atom.
  void set(std::string_view name, std::vector<S> children);

  util::Mp to_mp() const;
  static util::Result<S> from_mp(const util::Mp& value);
  // The tree that from_mp gives for util::to_mp(util::to_json(value)), read
  // without building the JSON: 32-bit floats widen, infinities are refused,
  // binary data reads as its JSON stand-in text and a string that is not
  // UTF-8 as the empty text (also as a list's name).
  static util::Result<S> from_json_form(const util::Mp& value);
  // The same of a value unpacked from its wire form (see rpc::wire).
  static util::Result<S> from_json_form(const msgpack::object& value);
  std::string to_text() const;

  bool operator==(const S& o) const = default;

 private:
  friend class Parser;
  std::string text_;
  std::vector<S> children_;
  bool list_ = false;
};

template <class Node>
void Matches<Node>::iterator::skip() {
  while (at_ != end_ && !at_->named(name_)) ++at_;
}

util::Mp to_mp_list(const std::vector<S>& nodes);

// Reads S-expression text. Positions in messages count Unicode characters;
// a byte that does not start a valid UTF-8 sequence counts as one character
// and is kept as it is.
class Parser {
 public:
  // Lists nested this deep parse; one level more fails.
  static constexpr int max_depth = 100;

  explicit Parser(std::string_view text) : in_(text) {}
  // One node (atom or list) from the current position.
  util::Result<S> parse_node(int depth);
  void skip_blanks();
  bool at_end() const { return pos_ >= in_.size(); }

 private:
  friend util::Result<std::vector<S>> parse(std::string_view text);
  bool node(int depth, S& out);
  bool string_atom(S& out);
  void bare_atom(S& out);
  bool fail(std::string message);
  std::size_t char_index(std::size_t byte) const;

  std::string_view in_;
  std::size_t pos_ = 0;  // byte offset; character indexes are counted only for messages
  std::string error_;
  std::vector<S> stack_;
};

// Top-level nodes, each a list; a blank text gives none.
util::Result<std::vector<S>> parse(std::string_view text);
util::Result<S> parse_one(std::string_view text);

// Bare when the text is a plain token, otherwise quoted by util::q.
void write_atom(std::string_view text, std::string& out);
// On one line; list names are written exactly as stored.
void write_inline(const S& node, std::string& out);
// Lists that would end past column 100 are broken: leading atoms stay on the
// first line, every child from the first list on gets a line indented by
// depth + 1 blanks.
void write_node(const S& node, std::size_t depth, std::string& out);

}  // namespace sexpr
