#include "sexpr.hpp"

#include <msgpack.hpp>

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

const char* const kNoName = "Invalid SExpr: list without name";
const char* const kBadValue = "Invalid SExpr received from Kestrune.";

enum : uint8_t { kBlank = 1, kStop = 2, kToken = 4 };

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
  if (b >= 0xC2 && b <= 0xDF) {
    if (!cont(1)) return 1;
    cp = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 1;
    cp = ((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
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
  return u_isUWhiteSpace(static_cast<UChar32>(cp)) ? len : 0;
}

// Long fractions and exponent forms of bare numbers take the file format's
// number form; short numbers keep the text the author wrote (1.50 stays 1.50).
void rewrite_number(std::string& t) {
  if (t.empty() || !((t[0] >= '0' && t[0] <= '9') || t[0] == '-')) return;
  bool digit = false, exponent = false;
  for (char c : t) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c == 'e' || c == 'E') exponent = true;
    else if (c != '.' && c != '-' && c != '+') return;
  }
  if (!digit) return;
  auto dot = t.find('.');
  bool long_fraction = dot != std::string::npos && t.size() - dot - 1 > 6;
  if (!long_fraction && !exponent) return;
  auto v = util::parse_number(t);
  if (!v || !std::isfinite(*v)) return;
  t = util::fmt(*v);
}

template <class Node>
Node* first_child(Node& node, std::string_view name) {
  for (auto& c : node.children())
    if (c.named(name)) return &c;
  return nullptr;
}

const S* first_atom(const S& node) {
  for (const auto& c : node.children())
    if (c.is_atom()) return &c;
  return nullptr;
}

template <class Node>
Node* find_below(Node& node, std::string_view uuid) {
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
  out += '(';
  out += node.text();
  if (out.size() > cap) return false;
  for (const auto& c : node.children()) {
    out += ' ';
    if (!inline_within(c, out, cap)) return false;
  }
  out += ')';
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
  return {children_.data(), children_.data() + children_.size(), name};
}
Matches<S> S::all(std::string_view name) {
  return {children_.data(), children_.data() + children_.size(), name};
}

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
  return a && a->text_ == "true";
}

std::optional<util::Point> S::point(std::string_view name) const {
  const S* c = child(name);
  if (!c) return std::nullopt;
  const S* xy[2] = {nullptr, nullptr};
  int n = 0;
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
    out.push_back({p->x, p->y, v.num("angle").value_or(0.0)});
  }
  return out;
}

const S* S::find_uuid(std::string_view uuid) const { return find_below(*this, uuid); }
S* S::find_uuid(std::string_view uuid) { return find_below(*this, uuid); }

void S::set(std::string_view name, std::vector<S> children) {
  if (!list_) return;
  S fresh = list(std::string(name), std::move(children));
  if (S* c = child(name)) *c = std::move(fresh);
  else children_.push_back(std::move(fresh));
}

util::Mp S::to_mp() const {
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
  if (auto t = first.text()) return std::string(*t);
  if constexpr (reading == Reading::json_form) {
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
          if (x.empty()) return kNoName;
          auto name = list_name<reading>(x[0]);
          if (!name) return kNoName;
          out = S::list(std::move(*name));
          auto& kids = out.children();
          kids.resize(x.size() - 1);
          for (std::size_t i = 1; i < x.size(); ++i)
            if (const char* e = from_mp_into<reading>(x[i], kids[i - 1])) return e;
        } else {
          return kBadValue;
        }
        return nullptr;
      },
      value.v);
}

// from_mp_into in its JSON reading, of an unpacked value.
const char* from_object_into(const msgpack::object& value, S& out) {
  switch (value.type) {
    case msgpack::type::STR: {
      std::string_view text(value.via.str.ptr, value.via.str.size);
      out = S::atom(rpc::codec::valid_utf8(text) ? std::string(text) : std::string());
      return nullptr;
    }
    case msgpack::type::BOOLEAN:
      out = S::atom(value.via.boolean ? "true" : "false");
      return nullptr;
    case msgpack::type::POSITIVE_INTEGER:
      out = S::atom(std::to_string(value.via.u64));
      return nullptr;
    case msgpack::type::NEGATIVE_INTEGER:
      out = S::atom(std::to_string(value.via.i64));
      return nullptr;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      if (!std::isfinite(value.via.f64)) return kBadValue;
      out = S::atom(util::shortest(value.via.f64));
      return nullptr;
    case msgpack::type::BIN:
      out = S::atom(util::binary_text(value.via.bin.size));
      return nullptr;
    case msgpack::type::ARRAY: {
      const msgpack::object_array& x = value.via.array;
      if (x.size == 0) return kNoName;
      const msgpack::object& first = x.ptr[0];
      std::string name;
      if (first.type == msgpack::type::STR) {
        std::string_view text(first.via.str.ptr, first.via.str.size);
        if (rpc::codec::valid_utf8(text)) name = text;
      } else if (first.type == msgpack::type::BIN) {
        name = util::binary_text(first.via.bin.size);
      } else {
        return kNoName;
      }
      out = S::list(std::move(name));
      auto& kids = out.children();
      kids.resize(x.size - 1);
      for (uint32_t i = 1; i < x.size; ++i)
        if (const char* e = from_object_into(x.ptr[i], kids[i - 1])) return e;
      return nullptr;
    }
    default:
      return kBadValue;
  }
}

std::string_view str_of(const msgpack::object& o) { return std::string_view(o.via.str.ptr, o.via.str.size); }

}  // namespace

const char* check_json_form(const msgpack::object& value) {
  switch (value.type) {
    case msgpack::type::STR:
    case msgpack::type::BOOLEAN:
    case msgpack::type::POSITIVE_INTEGER:
    case msgpack::type::NEGATIVE_INTEGER:
    case msgpack::type::BIN:
      return nullptr;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return std::isfinite(value.via.f64) ? nullptr : kBadValue;
    case msgpack::type::ARRAY: {
      const msgpack::object_array& x = value.via.array;
      if (x.size == 0 || (x.ptr[0].type != msgpack::type::STR && x.ptr[0].type != msgpack::type::BIN)) return kNoName;
      for (uint32_t i = 1; i < x.size; ++i)
        if (const char* e = check_json_form(x.ptr[i])) return e;
      return nullptr;
    }
    default:
      return kBadValue;
  }
}

bool WireNode::is_atom() const { return o_->type != msgpack::type::ARRAY; }

bool WireNode::has_children() const { return !is_atom() && o_->via.array.size > 1; }

std::string WireNode::text() const {
  const msgpack::object& o = is_atom() ? *o_ : o_->via.array.ptr[0];
  switch (o.type) {
    case msgpack::type::STR:
      return rpc::codec::valid_utf8(str_of(o)) ? std::string(str_of(o)) : std::string();
    case msgpack::type::BOOLEAN:
      return o.via.boolean ? "true" : "false";
    case msgpack::type::POSITIVE_INTEGER:
      return std::to_string(o.via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
      return std::to_string(o.via.i64);
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return util::shortest(o.via.f64);
    case msgpack::type::BIN:
      return util::binary_text(o.via.bin.size);
    default:
      return std::string();
  }
}

bool WireNode::named(std::string_view name) const {
  // An atom's name is empty, as is the name a text that is not UTF-8 gives.
  if (is_atom()) return name.empty();
  const msgpack::object& first = o_->via.array.ptr[0];
  if (first.type == msgpack::type::STR)
    return str_of(first) == name || (name.empty() && !rpc::codec::valid_utf8(str_of(first)));
  return text() == name;
}

WireNode::iterator& WireNode::iterator::operator++() {
  ++at_;
  skip();
  return *this;
}

void WireNode::iterator::skip() {
  while (at_ != end_ && !WireNode(*at_).named(name_)) ++at_;
}

WireNode::Range WireNode::all(std::string_view name) const {
  if (is_atom()) return {};
  const msgpack::object* begin = o_->via.array.ptr + 1;
  const msgpack::object* end = o_->via.array.ptr + o_->via.array.size;
  return {iterator(begin, end, name), iterator(end, end, name)};
}

std::optional<WireNode> WireNode::child(std::string_view name) const {
  for (WireNode n : all(name)) return n;
  return std::nullopt;
}

std::optional<WireNode> WireNode::first_atom() const {
  if (is_atom()) return std::nullopt;
  for (uint32_t i = 1; i < o_->via.array.size; ++i)
    if (o_->via.array.ptr[i].type != msgpack::type::ARRAY) return WireNode(o_->via.array.ptr[i]);
  return std::nullopt;
}

std::optional<std::string> WireNode::val(std::string_view name) const {
  auto c = child(name);
  auto a = c ? c->first_atom() : std::nullopt;
  if (!a) return std::nullopt;
  return a->text();
}

bool WireNode::flag(std::string_view name) const {
  auto v = val(name);
  return v && *v == "true";
}

std::string WireNode::uuid() const {
  auto a = first_atom();
  return a ? a->text() : std::string();
}

namespace {

// The atom text from_json_form gives a scalar.
struct AtomText {
  std::string text;
  bool valid = true;  // not nil, a map, an extension or an infinite float
};

// Walks an answer once, keeping only what `child_uuid` reports of each member
// under the key (the last one counts) and the first failure in its document order.
class ChildUuid : public msgpack::null_visitor {
 public:
  ChildUuid(std::string_view key, std::string_view name) : key_(key), name_(name) {}

  bool visit_nil() { return value(Kind::bad, {}); }
  bool visit_boolean(bool v) { return value(Kind::atom, {v ? "true" : "false"}); }
  bool visit_positive_integer(uint64_t v) { return value(Kind::atom, {std::to_string(v)}); }
  bool visit_negative_integer(int64_t v) { return value(Kind::atom, {std::to_string(v)}); }
  bool visit_float32(float v) { return visit_float64(v); }
  bool visit_float64(double v) {
    return std::isfinite(v) ? value(Kind::atom, {util::shortest(v)}) : value(Kind::bad, {});
  }
  bool visit_str(const char* p, uint32_t n) {
    std::string_view t(p, n);
    return value(Kind::str, {rpc::codec::valid_utf8(t) ? std::string(t) : std::string()}, t);
  }
  bool visit_bin(const char*, uint32_t n) { return value(Kind::bin, {util::binary_text(n)}); }
  bool visit_ext(const char*, uint32_t) { return value(Kind::bad, {}); }
  bool start_array(uint32_t n) {
    value(n == 0 ? Kind::empty_list : Kind::list, {});
    frames_.push_back({false, false});
    return true;
  }
  bool end_array_item() {
    ++frames_.back().items;
    return true;
  }
  bool end_array() { return close(); }
  bool start_map(uint32_t) {
    value(Kind::map, {});
    frames_.push_back({true, false});
    return true;
  }
  bool start_map_key() {
    frames_.back().at_key = true;
    return true;
  }
  bool start_map_value() {
    frames_.back().at_key = false;
    return true;
  }
  bool end_map_value() {
    ++frames_.back().items;
    return true;
  }
  bool end_map() { return close(); }
  void parse_error(std::size_t, std::size_t) { throw std::runtime_error("invalid MessagePack data"); }
  void insufficient_bytes(std::size_t, std::size_t) { throw std::runtime_error("value cut short"); }

  // The outcome of the last member under the key; none when there was none.
  std::optional<util::Result<std::optional<std::string>>> result;

 private:
  enum class Kind { atom, str, bin, bad, map, list, empty_list };
  struct Frame {
    bool map;
    bool at_key;
    uint32_t items = 0;
    bool candidate = false;  // the child list whose uuid is wanted
  };

  bool value(Kind kind, AtomText atom, std::string_view bytes = {}) {
    const std::size_t depth = frames_.size();
    if (depth == 1 && frames_[0].map) {
      // A member of the answer: a key, or the value of the key wanted.
      if (frames_[0].at_key) {
        key_matches_ = kind == Kind::str && bytes == key_;
      } else if (key_matches_) {
        base_ = depth;
        error_ = nullptr;
        uuid_.reset();
        atom_seen_ = false;
        in_tree_ = true;
      }
    }
    if (in_tree_ && !error_ && depth >= base_) node(kind, std::move(atom), depth);
    // A scalar ends the tree that it is.
    if (in_tree_ && depth == base_ && kind != Kind::list && kind != Kind::empty_list && kind != Kind::map) finish();
    return true;
  }

  // One node of the tree, `depth` frames below the answer.
  void node(Kind kind, AtomText atom, std::size_t depth) {
    const bool in_list = depth > base_;
    Frame* parent = in_list ? &frames_.back() : nullptr;
    if (parent && parent->items == 0) {
      // A list's name.
      if (kind != Kind::str && kind != Kind::bin) {
        error_ = kNoName;
        return;
      }
      // A child list of the tree's top named as wanted.
      if (depth == base_ + 2 && !uuid_ && atom.text == name_) {
        parent->candidate = true;
        uuid_ = std::string();
      }
      return;
    }
    if (kind == Kind::bad || kind == Kind::map) {
      error_ = kBadValue;
      return;
    }
    if (kind == Kind::empty_list) {
      error_ = kNoName;
      return;
    }
    if (parent && parent->candidate && kind != Kind::list && !atom_seen_) {
      atom_seen_ = true;
      uuid_ = std::move(atom.text);
    }
  }

  bool close() {
    frames_.pop_back();
    if (in_tree_ && frames_.size() == base_) finish();
    return true;
  }

  void finish() {
    in_tree_ = false;
    if (error_)
      result = util::Result<std::optional<std::string>>(util::ToolError(error_));
    else
      result = util::Result<std::optional<std::string>>(uuid_);
  }

  std::string_view key_, name_;
  std::vector<Frame> frames_;
  bool key_matches_ = false;
  bool in_tree_ = false;
  std::size_t base_ = 0;  // frames around the tree's top
  const char* error_ = nullptr;
  std::optional<std::string> uuid_;
  bool atom_seen_ = false;
};

}  // namespace

util::Result<std::optional<std::string>> child_uuid(std::string_view answer, std::string_view key,
                                                    std::string_view name) {
  ChildUuid reader(key, name);
  try {
    std::size_t off = 0;
    if (!msgpack::v2::parse(answer.data(), answer.size(), off, reader)) reader.result.reset();
  } catch (const std::exception&) {
    reader.result.reset();
  }
  // Without the member the tree is that of nothing.
  if (!reader.result) return util::ToolError(kBadValue);
  return std::move(*reader.result);
}

util::Result<S> S::from_json_form(const msgpack::object& value) {
  S out;
  if (const char* e = from_object_into(value, out)) return util::ToolError(e);
  return out;
}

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
  while (pos_ < in_.size()) {
    std::size_t n = blank_at(in_, pos_);
    if (!n) return;
    pos_ += n;
  }
}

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
  if (c == '"') return string_atom(out);
  if (c == ')') return fail(util::format("Unexpected ')' at position {}.", char_index(pos_)));
  if (c != '(') {
    bare_atom(out);
    return true;
  }
  ++pos_;
  // The name is read into `out` itself, which then turns into the list.
  if (!node(depth + 1, out)) return false;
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
    if (!node(depth + 1, child)) return false;
    stack_.push_back(std::move(child));
  }
}

util::Result<std::vector<S>> parse(std::string_view text) {
  Parser p(text);
  std::vector<S> out;
  while (true) {
    p.skip_blanks();
    if (p.at_end()) return out;
    S n;
    if (!p.node(0, n)) return util::ToolError(std::move(p.error_));
    if (n.is_atom()) return util::ToolError(util::format("Expected '(' but found '{}'.", n.text()));
    out.push_back(std::move(n));
  }
}

util::Result<S> parse_one(std::string_view text) {
  auto nodes = parse(text);
  if (!nodes) return nodes.error();
  if (nodes->size() != 1)
    return util::ToolError(util::format("Expected exactly one S-expression, got {}.", nodes->size()));
  return std::move(nodes->front());
}

// --- writer -----------------------------------------------------------------

void write_atom(std::string_view text, std::string& out) {
  bool bare = !text.empty();
  for (std::size_t i = 0; bare && i < text.size(); ++i)
    bare = kClass[static_cast<unsigned char>(text[i])] & kToken;
  if (bare) out += text;
  else out += util::q(text);
}

void write_inline(const S& node, std::string& out) {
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
  if (depth < 100 && out.size() - start <= 100 - depth) {
    const std::size_t cap = start + (100 - depth);
    bool fits = true;
    for (std::size_t k = i; k < kids.size() && fits; ++k) {
      out += ' ';
      fits = inline_within(kids[k], out, cap);
    }
    if (fits && out.size() < cap) {
      out += ')';
      return;
    }
    out.resize(rest);
  }
  for (; i < kids.size(); ++i) {
    out += '\n';
    out.append(depth + 1, ' ');
    write_node(kids[i], depth + 1, out);
  }
  out += ')';
}

}  // namespace sexpr
