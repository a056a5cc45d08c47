#include "rpc/wire.hpp"

namespace rpc::wire {

std::optional<msgpack::object_handle> unpack(std::string_view bytes) {
  try {
    std::size_t off = 0;
    // Strings and binaries stay in `bytes`: only containers take zone memory.
    auto in_place = [](msgpack::type::object_type, std::size_t, void*) { return true; };
    msgpack::object_handle h = msgpack::unpack(bytes.data(), bytes.size(), off, in_place);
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
  return Value();
}

const msgpack::object& nil() {
  static const msgpack::object none;
  return none;
}

}  // namespace rpc::wire
