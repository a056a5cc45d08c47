// Trees read from MessagePack in its unpacked wire form: built whole, read in
// place node by node, or walked once for one item.
#include "sexpr/wire.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace sexpr {

namespace {

// from_mp_into in its JSON reading, of an unpacked value.
const char* from_object_into(const msgpack::object& value, S& out) {
  // Turns one unpacked value into `out` and returns the failure text, or null when it succeeds;
  // `out` may be left partly built on failure, and from_json_form then drops it.
  switch (value.type) {
    case msgpack::type::STR: {
      std::string_view text(value.via.str.ptr, value.via.str.size);
      // The text is checked as UTF-8; bytes that fail the check become an empty atom rather than a
      // failure.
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
    // Both float widths are read through via.f64. A non-finite value, infinite or NaN, is refused
    // with kBadValue.
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      if (!std::isfinite(value.via.f64)) return kBadValue;
      out = S::atom(util::shortest(value.via.f64));
      return nullptr;
    case msgpack::type::BIN:
      // Binary data becomes a text that depends only on its length, not on its bytes.
      out = S::atom(util::binary_text(value.via.bin.size));
      return nullptr;
    case msgpack::type::ARRAY: {
      const msgpack::object_array& x = value.via.array;
      // An empty array has no name to give the list, so it fails with kNoName.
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
      // The children are sized first so each one is built in place in its slot. The name element
      // is skipped, so an array of n elements gives n - 1 children.
      kids.resize(x.size - 1);
      for (uint32_t i = 1; i < x.size; ++i)
        if (const char* e = from_object_into(x.ptr[i], kids[i - 1])) return e;
      return nullptr;
    }
    default:
      return kBadValue;
  }
}

// Reads the string view without checking the type; callers check for STR first.
std::string_view str_of(const msgpack::object& o) { return std::string_view(o.via.str.ptr, o.via.str.size); }

}  // namespace

// Accepts exactly what from_object_into accepts and builds nothing. It checks in the same
// depth-first order, so it returns the same first failure text.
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

// Any value that is not an array counts as an atom, including types that check_json_form refuses.
bool WireNode::is_atom() const { return o_->type != msgpack::type::ARRAY; }

// An array of one element holds only a name.
bool WireNode::has_children() const { return !is_atom() && o_->via.array.size > 1; }

// Converts a scalar as from_object_into does; for a list it converts the name element. Any other
// type gives an empty text.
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

// For a string name, the raw bytes are compared, so UTF-8 is checked only when an empty name is
// asked for. A name that is not UTF-8 reads as empty and so matches "".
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

// The children start after the name element at ptr[0]. An atom gives an empty range.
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

// Scans past list children to the first non-array element, as S::uuid does.
std::optional<WireNode> WireNode::first_atom() const {
  if (is_atom()) return std::nullopt;
  for (uint32_t i = 1; i < o_->via.array.size; ++i)
    if (o_->via.array.ptr[i].type != msgpack::type::ARRAY) return WireNode(o_->via.array.ptr[i]);
  return std::nullopt;
}

// Only the first child that matches is looked at: if that child has no atom, the result is none,
// even when a later child of the same name has one.
std::optional<std::string> WireNode::val(std::string_view name) const {
  auto c = child(name);
  auto a = c ? c->first_atom() : std::nullopt;
  if (!a) return std::nullopt;
  return a->text();
}

// Only the exact text "true" counts; any other value, or none, gives false.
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
  // Both views are kept, not copied, so the key and name must outlive the parse.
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
  // The array is reported before its frame is pushed, so value sees the depth of the frames around
  // it. An empty array is reported as its own kind so node can refuse it.
  bool start_array(uint32_t n) {
    value(n == 0 ? Kind::empty_list : Kind::list, {});
    frames_.push_back({false, false});
    return true;
  }
  // items counts the elements already finished. While it is 0, the element being read is the
  // list's name.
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
  // Both handlers throw; child_uuid catches the exception and reports the failure as kBadValue.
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
    // Marks the direct child list named `name_`; its first scalar child becomes the uuid.
    bool candidate = false;  // the child list whose uuid is wanted
  };

  // Trace for {"k": ["fp", ["uuid", "abc"]]} with key "k" and name "uuid". The key "k" matches,
  // and the array at depth 1 sets base_ = 1. "uuid" is a name at depth 3 = base_ + 2, so its list
  // becomes the candidate and uuid_ = "". Then "abc" sets uuid_ = "abc". The outer close drops
  // back to base_ and calls finish.
  bool value(Kind kind, AtomText atom, std::string_view bytes = {}) {
    const std::size_t depth = frames_.size();
    if (depth == 1 && frames_[0].map) {
      // A member of the answer: a key, or the value of the key wanted.
      if (frames_[0].at_key) {
        key_matches_ = kind == Kind::str && bytes == key_;
      } else if (key_matches_) {
        // Each member under the key starts afresh, so a later duplicate key replaces the earlier
        // outcome.
        base_ = depth;
        error_ = nullptr;
        uuid_.reset();
        atom_seen_ = false;
        in_tree_ = true;
      }
    }
    // Once error_ is set, later nodes are ignored, so the first failure in document order is the
    // one kept.
    if (in_tree_ && !error_ && depth >= base_) node(kind, std::move(atom), depth);
    // A scalar ends the tree that it is.
    if (in_tree_ && depth == base_ && kind != Kind::list && kind != Kind::empty_list && kind != Kind::map) finish();
    return true;
  }

  // One node of the tree, `depth` frames below the answer.
  void node(Kind kind, AtomText atom, std::size_t depth) {
    // depth equal to base_ is the tree's top itself, which has no parent frame.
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
    // Scalars inside a deeper list have that list's frame as parent, not the candidate's. So they
    // are skipped over, which matches the first_atom rule.
    if (parent && parent->candidate && kind != Kind::list && !atom_seen_) {
      atom_seen_ = true;
      uuid_ = std::move(atom.text);
    }
  }

  // The frame is popped first, so frames_.size() equals base_ exactly when the tree's top list has
  // closed.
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
  // Equals 1 for a member value, because the answer's map frame surrounds it.
  std::size_t base_ = 0;  // frames around the tree's top
  const char* error_ = nullptr;
  std::optional<std::string> uuid_;
  bool atom_seen_ = false;
};

}  // namespace

// The answer is walked once without unpacking it. The result is a failure text, none when no child
// list matched `name`, or the uuid text.
util::Result<std::optional<std::string>> child_uuid(std::string_view answer, std::string_view key,
                                                    std::string_view name) {
  ChildUuid reader(key, name);
  try {
    std::size_t off = 0;
    // A parse that stops early, or an answer that is not a map, leaves no result, and that then
    // reads as kBadValue.
    if (!msgpack::v2::parse(answer.data(), answer.size(), off, reader)) reader.result.reset();
  } catch (const std::exception&) {
    reader.result.reset();
  }
  // Without the member the tree is that of nothing.
  if (!reader.result) return util::ToolError(kBadValue);
  return std::move(*reader.result);
}

// Builds the whole tree through from_object_into and turns a failure text into a ToolError.
util::Result<S> S::from_json_form(const msgpack::object& value) {
  S out;
  if (const char* e = from_object_into(value, out)) return util::ToolError(e);
  return out;
}

}  // namespace sexpr
