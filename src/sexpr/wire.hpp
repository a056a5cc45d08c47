// Trees in the unpacked wire form of an answer (see rpc::wire), read as
// S::from_json_form reads them, without building them.
#pragma once

#include <msgpack.hpp>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "sexpr.hpp"

namespace sexpr {

// A node of a tree still in its unpacked wire form (see rpc::wire), read as
// S::from_json_form would build it, without building it: for reading a few
// members of a large answer. Only for a value that `check_json_form` passed.
class WireNode {
 public:
  explicit WireNode(const msgpack::object& value) : o_(&value) {}

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = WireNode;
    using difference_type = std::ptrdiff_t;
    using pointer = const WireNode*;
    using reference = const WireNode&;

    iterator() = default;
    iterator(const msgpack::object* at, const msgpack::object* end, std::string_view name)
        : at_(at), end_(end), name_(name) {
      skip();
    }
    WireNode operator*() const { return WireNode(*at_); }
    iterator& operator++();
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    void skip();
    const msgpack::object* at_ = nullptr;
    const msgpack::object* end_ = nullptr;
    std::string_view name_;
  };
  struct Range {
    iterator b, e;
    iterator begin() const { return b; }
    iterator end() const { return e; }
  };

  bool is_atom() const;
  bool is_list() const { return !is_atom(); }
  // A list with children beside its name.
  bool has_children() const;
  // The atom's text, or the list's name, as S would hold it.
  std::string text() const;
  bool named(std::string_view name) const;
  std::optional<WireNode> child(std::string_view name) const;
  Range all(std::string_view name) const;
  std::optional<std::string> val(std::string_view name) const;
  bool flag(std::string_view name) const;
  std::string uuid() const;

 private:
  std::optional<WireNode> first_atom() const;
  const msgpack::object* o_;
};

// The failure S::from_json_form would give for `value`, or null.
const char* check_json_form(const msgpack::object& value);

// Of an answer in its wire form (a map): the uuid of the first child list
// named `name` (not empty) of the tree under `key`, as `S::from_json_form` of that member
// (the last of a repeated key) and `child(name)->uuid()` give it, failing as
// the former fails; none when there is no such child. Nothing is built: for
// a large answer of which one item is wanted.
util::Result<std::optional<std::string>> child_uuid(std::string_view answer, std::string_view key,
                                                    std::string_view name);

}  // namespace sexpr
