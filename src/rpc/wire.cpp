/*
 * Converts between MessagePack bytes, msgpack-c's unpacked object tree and codec::Value. unpack
 * reads exactly one value and leaves strings, binaries and ext payloads pointing into the input
 * bytes. member looks up a string key in an unpacked map. value copies an unpacked tree into a
 * self-contained codec::Value, recursing through arrays and maps. object_of goes the other way:
 * arrays, maps and ext payloads are allocated in the caller's zone, while strings still point into
 * the Value. nil supplies a shared nil object for members that are absent.
 */
#include "rpc/wire.hpp"

#include <cstring>

namespace rpc::wire {

// `off` starts at 0 and is advanced by msgpack::unpack to the end of the first value. Comparing it
// with the input size then tells whether anything follows that value.
std::optional<msgpack::object_handle> unpack(std::string_view bytes) {
  try {
    std::size_t off = 0;
    // Strings and binaries stay in `bytes`: only containers take zone memory.
    auto in_place = [](msgpack::type::object_type, std::size_t, void*) { return true; };
    msgpack::object_handle h = msgpack::unpack(bytes.data(), bytes.size(), off, in_place);
    // Trailing data rejects the whole input. For example, two one-byte values back to back stop
    // with `off` at 1 against a size of 2.
    if (off != bytes.size()) return std::nullopt;
    return h;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const msgpack::object* member(const msgpack::object& map, std::string_view key) {
  if (map.type != msgpack::type::MAP) return nullptr;
  const msgpack::object* found = nullptr;
  const msgpack::object_kv* kv = map.via.map.ptr;
  // The loop runs over every pair without stopping at the first match, so with {"a":1,"a":2} the
  // result is 2. Keys that are not strings are passed over.
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    const msgpack::object& k = kv[i].key;
    if (k.type == msgpack::type::STR && std::string_view(k.via.str.ptr, k.via.str.size) == key) found = &kv[i].val;
  }
  return found;
}

codec::Value value(const msgpack::object& o) {
  using namespace codec;
  switch (o.type) {
    case msgpack::type::NIL:
      return Value(Nil{});
    case msgpack::type::BOOLEAN:
      return Value(o.via.boolean);
    case msgpack::type::POSITIVE_INTEGER:
      // Positive integers stay unsigned, so values above INT64_MAX keep their full range. Only
      // negative ones go through Value::integer.
      return Value(o.via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
      return Value::integer(o.via.i64);
    case msgpack::type::FLOAT32:
      return Value(static_cast<float>(o.via.f64));
    case msgpack::type::FLOAT64:
      return Value(o.via.f64);
    case msgpack::type::STR:
      return Value(Str{std::string(o.via.str.ptr, o.via.str.size)});
    case msgpack::type::BIN:
      return Value(Bin{std::string(o.via.bin.ptr, o.via.bin.size)});
    case msgpack::type::EXT: {
      Ext e;
      // Its first byte is the type, then come `size` bytes of data.
      if (o.via.ext.ptr) {
        e.type = o.via.ext.type();
        e.bytes.assign(o.via.ext.data(), o.via.ext.size);
      }
      return Value(std::move(e));
    }
    case msgpack::type::ARRAY: {
      Array a;
      a.reserve(o.via.array.size);
      for (uint32_t i = 0; i < o.via.array.size; ++i) a.push_back(value(o.via.array.ptr[i]));
      return Value(std::move(a));
    }
    case msgpack::type::MAP: {
      Map m;
      m.reserve(o.via.map.size);
      for (uint32_t i = 0; i < o.via.map.size; ++i)
        m.emplace_back(value(o.via.map.ptr[i].key), value(o.via.map.ptr[i].val));
      return Value(std::move(m));
    }
  }
  // Any type tag not handled above yields a default-constructed Value.
  return Value();
}

msgpack::object object_of(const codec::Value& v, msgpack::zone& zone) {
  using namespace codec;
  msgpack::object o;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          o.type = msgpack::type::BOOLEAN;
          o.via.boolean = x;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          o.type = msgpack::type::POSITIVE_INTEGER;
          o.via.u64 = x;
        } else if constexpr (std::is_same_v<T, NegInt>) {
          // i64 and u64 share storage in msgpack's union. That is why a non-negative NegInt can be
          // tagged positive and still read back right: NegInt{5} becomes POSITIVE_INTEGER 5.
          o.type = x.v < 0 ? msgpack::type::NEGATIVE_INTEGER : msgpack::type::POSITIVE_INTEGER;
          o.via.i64 = x.v;
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          o.type = std::is_same_v<T, float> ? msgpack::type::FLOAT32 : msgpack::type::FLOAT64;
          o.via.f64 = static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, Str>) {
          o.type = msgpack::type::STR;
          // No copy is made here; the pointer borrows the Value's own bytes.
          o.via.str.ptr = x.bytes.data();
          o.via.str.size = static_cast<uint32_t>(x.bytes.size());
        } else if constexpr (std::is_same_v<T, Bin>) {
          o.type = msgpack::type::BIN;
          o.via.bin.ptr = x.bytes.data();
          o.via.bin.size = static_cast<uint32_t>(x.bytes.size());
        } else if constexpr (std::is_same_v<T, Ext>) {
          // The unpacked form holds the type byte before the data.
          char* p = static_cast<char*>(zone.allocate_align(x.bytes.size() + 1, 1));
          p[0] = static_cast<char>(x.type);
          std::memcpy(p + 1, x.bytes.data(), x.bytes.size());
          o.type = msgpack::type::EXT;
          o.via.ext.ptr = p;
          o.via.ext.size = static_cast<uint32_t>(x.bytes.size());
        } else if constexpr (std::is_same_v<T, Array>) {
          // One zone block holds all the elements. Each element is filled recursively, and its own
          // containers go into the same zone.
          auto* items = static_cast<msgpack::object*>(
              zone.allocate_align(sizeof(msgpack::object) * x.size(), alignof(msgpack::object)));
          for (std::size_t i = 0; i < x.size(); ++i) items[i] = object_of(x[i], zone);
          o.type = msgpack::type::ARRAY;
          o.via.array.ptr = items;
          o.via.array.size = static_cast<uint32_t>(x.size());
        } else if constexpr (std::is_same_v<T, Map>) {
          auto* kv = static_cast<msgpack::object_kv*>(
              zone.allocate_align(sizeof(msgpack::object_kv) * x.size(), alignof(msgpack::object_kv)));
          for (std::size_t i = 0; i < x.size(); ++i) {
            kv[i].key = object_of(x[i].first, zone);
            kv[i].val = object_of(x[i].second, zone);
          }
          o.type = msgpack::type::MAP;
          o.via.map.ptr = kv;
          o.via.map.size = static_cast<uint32_t>(x.size());
        } else {
          // Nil and every alternative not listed above, Raw among them, become nil.
          o.type = msgpack::type::NIL;
        }
      },
      v.v);
  return o;
}

const msgpack::object& nil() {
  // A default-constructed msgpack::object has type NIL. The static is built once and shared by
  // every caller.
  static const msgpack::object none;
  return none;
}

}  // namespace rpc::wire
