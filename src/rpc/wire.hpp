// Answers kept in their wire form (codec::Raw), unpacked in one piece for the
// readers of large answers: the whole value lives in one zone and its
// strings point into the bytes, so that nothing is built per value.
#pragma once

#include <msgpack.hpp>

#include <optional>
#include <string_view>

#include "rpc/codec.hpp"

namespace rpc::wire {

// The one value of `bytes`; `bytes` must outlive it. Nothing when the bytes
// are not exactly one value.
std::optional<msgpack::object_handle> unpack(std::string_view bytes);

// The member of a map that its JSON form holds under `key`: the last of a
// repeated key. Null when `map` is not a map or has no such member.
const msgpack::object* member(const msgpack::object& map, std::string_view key);

// The value as the decoder would have built it, but for a 32-bit NaN, which
// the unpacked form holds widened and so comes back quieted.
codec::Value value(const msgpack::object& o);

// A built value in unpacked form, its containers in `zone`; its strings
// point into `v`, which must outlive it. A Raw inside reads as nil.
msgpack::object object_of(const codec::Value& v, msgpack::zone& zone);

// An unpacked nil, for a member that is missing.
const msgpack::object& nil();

}  // namespace rpc::wire
