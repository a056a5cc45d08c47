/*
 * Holds trees of S nodes, which are atoms or lists headed by a name, together with a text parser,
 * a text writer and conversions to and from MessagePack values. The Parser treats ASCII blanks and
 * Unicode whitespace as separators and builds lists recursively, collecting children on one stack
 * shared by all open lists. Bare numbers with long fractions or exponents are reformatted as they
 * are read. write_node keeps a list on one line when it fits within 100 minus its depth in
 * characters. Otherwise every child after the leading atoms goes on its own indented line. to_mp
 * makes each list an array headed by its name, and from_mp and from_json_form undo it.
 */
#include "sexpr.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

namespace sexpr {

namespace {

using rpc::codec::Array;

// Bit flags per byte: kBlank separates tokens, kStop ends a bare atom, and kToken marks a byte
// that may be written without quotes.
enum : uint8_t { kBlank = 1, kStop = 2, kToken = 4 };

// Blanks also carry kStop, while parentheses and the quote carry only kStop. Bytes from 0x80 up
// have no flags, so they never stop a bare atom by the table and always force quoting.
constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[c] = kBlank | kStop;
  for (unsigned char c : {'(', ')', '"'}) t[c] = kStop;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kToken;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kToken;
  for (int c = '0'; c <= '9'; ++c) t[c] = kToken;
  for (unsigned char c : {'+', '-', '.', ':', '_'}) t[c] = kToken;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = make_classes();

// Length of the UTF-8 sequence at `i` and its code point; a byte that does
// not start a well-formed sequence is one character of its own (U+FFFD), so
// an ASCII byte is never swallowed by a broken sequence before it.
inline std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // As an example, the two bytes C3 A9 give ((0x03 << 6) | 0x29) = U+00E9 with length 2.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned b = p[i];
  cp = 0xFFFD;
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i + k < n && p[i + k] >= lo && p[i + k] <= hi;
  };
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  // C0 and C1 are excluded because they could only start overlong two-byte forms.
  if (b >= 0xC2 && b <= 0xDF) {
    if (!cont(1)) return 1;
    cp = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    // After E0 the second byte must be at least A0, which rejects overlong forms. After ED it must
    // be at most 9F, which rejects surrogates. So E0 80 80 yields U+FFFD with length 1.
    unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 1;
    cp = ((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // After F0 the second byte must be at least 90, which rejects overlong forms. After F4 it must
    // be at most 8F, which keeps the code point at or below U+10FFFF.
    unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 1;
    cp = ((b & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
    return 4;
  }
  return 1;
}

// Length of the whitespace character at `i`, or 0.
inline std::size_t blank_at(std::string_view s, std::size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (kClass[b] & kBlank) ? 1 : 0;
  char32_t cp;
  std::size_t len = decode(s, i, cp);
  // A broken sequence decodes as U+FFFD, which is not whitespace, so it returns 0. A no-break
  // space (C2 A0) returns 2.
  return u_isUWhiteSpace(static_cast<UChar32>(cp)) ? len : 0;
}

// Long fractions and exponent forms of bare numbers take the file format's
// number form; short numbers keep the text the author wrote (1.50 stays 1.50).
void rewrite_number(std::string& t) {
  // Only text that starts with a digit or '-' and holds nothing but digits, signs, dots and e/E is
  // considered. Other text, such as "-abc", stays as it was.
  if (t.empty() || !((t[0] >= '0' && t[0] <= '9') || t[0] == '-')) return;
  bool digit = false, exponent = false;
  for (char c : t) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c == 'e' || c == 'E') exponent = true;
    else if (c != '.' && c != '-' && c != '+') return;
  }
  if (!digit) return;
  auto dot = t.find('.');
  // Counts the characters after the first dot. With 0.1234567 there are 7 of them, more than 6, so
  // it is reformatted, while 1.50 has 2 and is kept.
  bool long_fraction = dot != std::string::npos && t.size() - dot - 1 > 6;
  if (!long_fraction && !exponent) return;
  auto v = util::parse_number(t);
  // Text that fails to parse, or gives an infinite or NaN value, keeps its original spelling.
  if (!v || !std::isfinite(*v)) return;
  t = util::fmt(*v);
}

// A single template serves both the const and the non-const child().
template <class Node>
Node* first_child(Node& node, std::string_view name) {
  for (auto& c : node.children())
    if (c.named(name)) return &c;
  return nullptr;
}

// The first atom child is what uuid() returns and what find_below matches against.
const S* first_atom(const S& node) {
  for (const auto& c : node.children())
    if (c.is_atom()) return &c;
  return nullptr;
}

template <class Node>
Node* find_below(Node& node, std::string_view uuid) {
  // The search is depth-first, and a list's own match is tested before its descendants. The
  // starting node itself is never tested.
  for (auto& c : node.children()) {
    if (c.is_atom()) continue;
    const S* a = first_atom(c);
    if (a && a->text() == uuid) return &c;
    if (Node* hit = find_below(c, uuid)) return hit;
  }
  return nullptr;
}

// Writes `node` on one line unless that passes `cap` (an output size); then
// returns false, leaving a partial text behind for the caller to cut.
bool inline_within(const S& node, std::string& out, std::size_t cap) {
  if (node.is_atom()) {
    // A quoted atom is never shorter than its text.
    if (out.size() + node.text().size() > cap) return false;
    write_atom(node.text(), out);
    return out.size() <= cap;
  }
  // The name is written bare, not through write_atom, because a list's name is never quoted here.
  out += '(';
  out += node.text();
  if (out.size() > cap) return false;
  for (const auto& c : node.children()) {
    out += ' ';
    if (!inline_within(c, out, cap)) return false;
  }
  out += ')';
  // The closing parenthesis is counted against `cap` too.
  return out.size() <= cap;
}

}  // namespace

// --- node -------------------------------------------------------------------

S S::atom(std::string text) {
  S s;
  s.text_ = std::move(text);
  return s;
}

S S::list(std::string name, std::vector<S> children) {
  S s;
  s.text_ = std::move(name);
  s.children_ = std::move(children);
  s.list_ = true;
  return s;
}

const S* S::child(std::string_view name) const { return first_child(*this, name); }
S* S::child(std::string_view name) { return first_child(*this, name); }

Matches<const S> S::all(std::string_view name) const {
  // Matches walks raw pointers into `children_`, so it must not outlive any change that
  // reallocates the children.
  return {children_.data(), children_.data() + children_.size(), name};
}
Matches<S> S::all(std::string_view name) {
  return {children_.data(), children_.data() + children_.size(), name};
}

// For (size 1 2), val("size") gives "1". A missing child, or one with only list children, gives
// nothing.
std::optional<std::string> S::val(std::string_view name) const {
  const S* c = child(name);
  const S* a = c ? first_atom(*c) : nullptr;
  if (!a) return std::nullopt;
  return a->text_;
}

std::optional<double> S::num(std::string_view name) const {
  const S* c = child(name);
  const S* a = c ? first_atom(*c) : nullptr;
  if (!a) return std::nullopt;
  return util::parse_number(a->text_);
}

bool S::flag(std::string_view name) const {
  const S* c = child(name);
  const S* a = c ? first_atom(*c) : nullptr;
  // Only the exact text "true" counts. "True", "1" or a missing child all give false.
  return a && a->text_ == "true";
}

std::optional<util::Point> S::point(std::string_view name) const {
  const S* c = child(name);
  if (!c) return std::nullopt;
  const S* xy[2] = {nullptr, nullptr};
  int n = 0;
  // Takes the first two atom children and passes over any lists between them. (at 1 2) gives {1,
  // 2}, while (at 1) gives nothing.
  for (const auto& k : c->children_) {
    if (k.is_atom()) xy[n++] = &k;
    if (n == 2) break;
  }
  if (n < 2) return std::nullopt;
  auto x = util::parse_number(xy[0]->text_), y = util::parse_number(xy[1]->text_);
  if (!x || !y) return std::nullopt;
  return util::Point{*x, *y};
}

std::string S::uuid() const {
  const S* a = first_atom(*this);
  return a ? a->text_ : std::string();
}

util::Path S::vertices() const {
  util::Path out;
  for (const auto& v : all("vertex")) {
    auto p = v.point("position");
    if (!p) continue;
    // A vertex without a usable position is skipped, and a missing angle counts as 0.
    out.push_back({p->x, p->y, v.num("angle").value_or(0.0)});
  }
  return out;
}

const S* S::find_uuid(std::string_view uuid) const { return find_below(*this, uuid); }
S* S::find_uuid(std::string_view uuid) { return find_below(*this, uuid); }

void S::set(std::string_view name, std::vector<S> children) {
  // Atoms cannot hold children, so calling this on an atom does nothing.
  if (!list_) return;
  S fresh = list(std::string(name), std::move(children));
  // Only the first child with that name is replaced; if there is none, the new list is appended at
  // the end.
  if (S* c = child(name)) *c = std::move(fresh);
  else children_.push_back(std::move(fresh));
}

util::Mp S::to_mp() const {
  // (a b (c)) becomes ["a", "b", ["c"]]: each list is an array headed by its name, and each atom
  // is a string.
  if (!list_) return util::Mp::str(text_);
  Array a;
  a.reserve(children_.size() + 1);
  a.push_back(util::Mp::str(text_));
  for (const auto& c : children_) a.push_back(c.to_mp());
  return util::Mp(std::move(a));
}

util::Mp to_mp_list(const std::vector<S>& nodes) {
  Array a;
  a.reserve(nodes.size());
  for (const auto& n : nodes) a.push_back(n.to_mp());
  return util::Mp(std::move(a));
}

namespace {

// How a tree is read from MessagePack: as it came, or as it reads once the
// value has been through JSON (`util::to_json`, then `util::to_mp`).
enum class Reading { plain, json_form };

// A list's name as `reading` sees it; none when the value cannot name a list.
template <Reading reading>
std::optional<std::string> list_name(const util::Mp& first) {
  using namespace rpc::codec;
  // text() decides which values can name a list in both readings.
  if (auto t = first.text()) return std::string(*t);
  if constexpr (reading == Reading::json_form) {
    // In the JSON reading, a Str that text() rejects gives the empty name, and a Bin gives the
    // same placeholder text that binary atoms get.
    if (std::holds_alternative<Str>(first.v)) return std::string();
    if (auto b = std::get_if<Bin>(&first.v)) return util::binary_text(b->bytes.size());
  }
  return std::nullopt;
}

// Fills `out`; the failure text otherwise. Recursion is bounded by the
// MessagePack decoder's depth limit.
template <Reading reading>
const char* from_mp_into(const util::Mp& value, S& out) {
  using namespace rpc::codec;
  return std::visit(
      [&](const auto& x) -> const char* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Str>) {
          // A string that is not valid UTF-8 becomes an empty atom rather than an error.
          out = S::atom(valid_utf8(x.bytes) ? x.bytes : std::string());
        } else if constexpr (std::is_same_v<T, bool>) {
          out = S::atom(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          out = S::atom(std::to_string(x));
        } else if constexpr (std::is_same_v<T, NegInt>) {
          out = S::atom(std::to_string(x.v));
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          // JSON has no 32-bit floats and no infinities.
          if constexpr (reading == Reading::plain) {
            if constexpr (std::is_same_v<T, float>) return kBadValue;
          } else if (!std::isfinite(x)) {
            return kBadValue;
          }
          out = S::atom(util::shortest(static_cast<double>(x)));
        } else if constexpr (std::is_same_v<T, Bin>) {
          if constexpr (reading == Reading::plain) return kBadValue;
          out = S::atom(util::binary_text(x.bytes.size()));
        } else if constexpr (std::is_same_v<T, Array>) {
          // An empty array, or one whose first element cannot be a name, has no list name to read.
          if (x.empty()) return kNoName;
          auto name = list_name<reading>(x[0]);
          if (!name) return kNoName;
          out = S::list(std::move(*name));
          auto& kids = out.children();
          // The children are sized up front and filled in place. A failure partway through leaves
          // `out` partly filled, but the caller discards it together with the error.
          kids.resize(x.size() - 1);
          for (std::size_t i = 1; i < x.size(); ++i)
            if (const char* e = from_mp_into<reading>(x[i], kids[i - 1])) return e;
        } else {
          // Nil, maps, ext values and any other alternative have no form in the tree.
          return kBadValue;
        }
        return nullptr;
      },
      value.v);
}


}  // namespace


util::Result<S> S::from_mp(const util::Mp& value) {
  S out;
  if (const char* e = from_mp_into<Reading::plain>(value, out)) return util::ToolError(e);
  return out;
}

util::Result<S> S::from_json_form(const util::Mp& value) {
  S out;
  if (const char* e = from_mp_into<Reading::json_form>(value, out)) return util::ToolError(e);
  return out;
}

std::string S::to_text() const {
  std::string out;
  write_node(*this, 0, out);
  return out;
}

// --- parser -----------------------------------------------------------------

void Parser::skip_blanks() {
  // Each step advances by a whole character, so a multi-byte space is skipped in one step.
  while (pos_ < in_.size()) {
    std::size_t n = blank_at(in_, pos_);
    if (!n) return;
    pos_ += n;
  }
}

// Converts a byte offset into a character count for error messages, with a broken byte counted as
// one character. It walks from the start of the input, but runs only when an error is being
// reported.
std::size_t Parser::char_index(std::size_t byte) const {
  std::size_t count = 0;
  char32_t cp;
  for (std::size_t i = 0; i < byte; i += decode(in_, i, cp)) ++count;
  return count;
}

bool Parser::fail(std::string message) {
  error_ = std::move(message);
  return false;
}

util::Result<S> Parser::parse_node(int depth) {
  S out;
  if (!node(depth, out)) return util::ToolError(error_);
  return out;
}

bool Parser::string_atom(S& out) {
  std::string text;
  std::size_t i = pos_ + 1;  // behind the opening quote
  const std::size_t n = in_.size();
  while (true) {
    std::size_t from = i;
    while (i < n && in_[i] != '"' && in_[i] != '\\') ++i;
    text.append(in_.data() + from, i - from);
    if (i == n) return fail("Unterminated string \"" + text + "...");
    if (in_[i] == '"') break;
    if (i + 1 == n) return fail("Unterminated string.");
    char c = in_[i + 1];
    text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    i += 2;
  }
  pos_ = i + 1;
  out = S::atom(std::move(text));
  return true;
}

// A bare atom ends at an ASCII stop byte or at Unicode whitespace. Any other non-ASCII character,
// broken ones included, becomes part of the atom.
void Parser::bare_atom(S& out) {
  std::size_t from = pos_;
  const std::size_t n = in_.size();
  while (pos_ < n) {
    unsigned char b = static_cast<unsigned char>(in_[pos_]);
    if (b < 0x80) {
      if (kClass[b] & kStop) break;
      ++pos_;
    } else {
      char32_t cp;
      std::size_t len = decode(in_, pos_, cp);
      if (u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
      pos_ += len;
    }
  }
  std::string text(in_.substr(from, pos_ - from));
  rewrite_number(text);
  out = S::atom(std::move(text));
}

// Recursion is bounded by max_depth, checked before anything is read.
bool Parser::node(int depth, S& out) {
  if (depth > max_depth) return fail("S-expression nested too deeply.");
  skip_blanks();
  if (at_end()) return fail("Unexpected end of S-expression (missing ')'?).");
  char c = in_[pos_];
  // A quoted atom keeps its text exactly, with no number rewriting.
  if (c == '"') return string_atom(out);
  if (c == ')') return fail(util::format("Unexpected ')' at position {}.", char_index(pos_)));
  if (c != '(') {
    bare_atom(out);
    return true;
  }
  ++pos_;
  // The name is read into `out` itself, which then turns into the list.
  if (!node(depth + 1, out)) return false;
  // A name that is itself a list, as in ((a) b), is refused here.
  if (out.list_) return fail("A list must start with a name, not with '('.");
  out.list_ = true;
  // Children gather on a stack shared by all open lists, so each list gets
  // one exactly sized vector instead of a growing one.
  const std::size_t base = stack_.size();
  while (true) {
    skip_blanks();
    if (at_end()) return fail(util::format("Unexpected end of S-expression in '({}'.", out.text()));
    if (in_[pos_] == ')') {
      ++pos_;
      auto first = stack_.begin() + static_cast<std::ptrdiff_t>(base);
      out.children_.assign(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
      stack_.erase(first, stack_.end());
      return true;
    }
    // Read into a local: the nested call may grow the stack under a reference.
    S child;
    // Any failure returns straight away and leaves the shared stack as it is. The error ends all
    // use of this Parser.
    if (!node(depth + 1, child)) return false;
    stack_.push_back(std::move(child));
  }
}

// Empty or all-blank text gives an empty list. Each top-level node must be a list.
util::Result<std::vector<S>> parse(std::string_view text) {
  Parser p(text);
  std::vector<S> out;
  while (true) {
    p.skip_blanks();
    if (p.at_end()) return out;
    S n;
    if (!p.node(0, n)) return util::ToolError(std::move(p.error_));
    // A top-level atom is refused, as in parsing "abc".
    if (n.is_atom()) return util::ToolError(util::format("Expected '(' but found '{}'.", n.text()));
    out.push_back(std::move(n));
  }
}

util::Result<S> parse_one(std::string_view text) {
  auto nodes = parse(text);
  if (!nodes) return nodes.error();
  // Both no expression and several of them are refused, with the count given in the error.
  if (nodes->size() != 1)
    return util::ToolError(util::format("Expected exactly one S-expression, got {}.", nodes->size()));
  return std::move(nodes->front());
}

// --- writer -----------------------------------------------------------------

void write_atom(std::string_view text, std::string& out) {
  // The empty text and any text with a byte outside the token set are written quoted through
  // util::q.
  bool bare = !text.empty();
  for (std::size_t i = 0; bare && i < text.size(); ++i)
    bare = kClass[static_cast<unsigned char>(text[i])] & kToken;
  if (bare) out += text;
  else out += util::q(text);
}

void write_inline(const S& node, std::string& out) {
  // With no limit the check never fails, so the whole node is always written on one line.
  inline_within(node, out, std::numeric_limits<std::size_t>::max());
}

void write_node(const S& node, std::size_t depth, std::string& out) {
  if (node.is_atom()) {
    write_atom(node.text(), out);
    return;
  }
  const std::size_t start = out.size();
  const auto& kids = node.children();
  // The leading atoms read the same whether the list fits on its line or not.
  out += '(';
  out += node.text();
  std::size_t i = 0;
  for (; i < kids.size() && kids[i].is_atom(); ++i) {
    out += ' ';
    write_atom(kids[i].text(), out);
  }
  if (i == kids.size()) {
    out += ')';
    return;
  }
  const std::size_t rest = out.size();
  // The whole list, from its '(' on, must fit in 100 minus its depth in characters: at depth 4
  // that is 96. From depth 100 on, a one-line form is never tried.
  if (depth < 100 && out.size() - start <= 100 - depth) {
    const std::size_t cap = start + (100 - depth);
    bool fits = true;
    for (std::size_t k = i; k < kids.size() && fits; ++k) {
      out += ' ';
      fits = inline_within(kids[k], out, cap);
    }
    // The test is strict because the closing parenthesis still has to fit within `cap`.
    if (fits && out.size() < cap) {
      out += ')';
      return;
    }
    // The partial one-line attempt is cut off, leaving the name and leading atoms that both
    // layouts share.
    out.resize(rest);
  }
  for (; i < kids.size(); ++i) {
    out += '\n';
    out.append(depth + 1, ' ');
    // Each remaining child goes on its own line, indented by one more space than this list's
    // depth.
    write_node(kids[i], depth + 1, out);
  }
  out += ')';
}

}  // namespace sexpr
