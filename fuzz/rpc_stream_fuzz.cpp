// Any bytes from the peer through the stream decoder and the message router.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "model.hpp"
#include "rpc.hpp"
#include "rpc/wire.hpp"
#include "sexpr/wire.hpp"

namespace {
// A 32-bit NaN read through the unpacked form has been widened and comes
// back quieted: its payload is the one thing the two forms may differ in.
rpc::Value quiet(rpc::Value v) {
  if (auto* f = std::get_if<float>(&v.v); f && std::isnan(*f)) *f = std::numeric_limits<float>::quiet_NaN();
  if (auto* a = v.array())
    for (auto& e : *a) e = quiet(std::move(e));
  if (auto* m = v.map())
    for (auto& [k, e] : *m) k = quiet(std::move(k)), e = quiet(std::move(e));
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the bytes are split into reads, so values cross buffer ends.
  std::size_t step = 1 + data[0] % 64;
  ++data;
  --size;

  // Answers to requests of the peer go nowhere.
  auto inner = std::make_shared<rpc::Inner>(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::vector<rpc::Call> calls;
  // The third call takes its answer in wire form.
  for (int i = 0; i < 3; ++i) {
    auto reg = inner->register_call(i == 2);
    if (reg) calls.emplace_back(inner, std::move(reg->second), reg->first);
  }

  std::size_t at = 0;
  rpc::codec::StreamReader reader([&](char* buf, std::size_t n) {
    std::size_t k = std::min({n, step, size - at});
    std::memcpy(buf, data + at, k);
    at += k;
    return static_cast<long>(k);
  });
  rpc::read_loop(inner, reader);

  // The stream has ended, so every call has its final message queued.
  for (auto& c : calls) {
    auto r = c.wait_timeout(std::chrono::seconds(0), [](const rpc::Value&) {});
    if (!r) __builtin_trap();
    // A payload kept as bytes is one whole value, read alike both ways.
    auto* v = std::get_if<rpc::Value>(&*r);
    auto* raw = v ? std::get_if<rpc::codec::Raw>(&v->v) : nullptr;
    if (!raw) continue;
    auto unpacked = rpc::wire::unpack(raw->bytes);
    rpc::Value whole = rpc::codec::built(*v);
    if (!unpacked || rpc::codec::encode(quiet(rpc::wire::value(unpacked->get()))) != rpc::codec::encode(quiet(whole)))
      __builtin_trap();
    // Its tree read in place, in one walk and built agree.
    auto tree = model::content(whole);
    const msgpack::object* member = rpc::wire::member(unpacked->get(), "content");
    const msgpack::object& node = member ? *member : rpc::wire::nil();
    auto in_place = sexpr::S::from_json_form(node);
    auto walked = sexpr::child_uuid(raw->bytes, "content", "variant");
    if (bool(tree) != bool(in_place) || bool(tree) != bool(walked) || bool(tree) != !sexpr::check_json_form(node))
      __builtin_trap();
    if (!tree) {
      if (tree.error().message != in_place.error().message || tree.error().message != walked.error().message)
        __builtin_trap();
      continue;
    }
    const sexpr::S* child = tree->child("variant");
    auto wire_child = sexpr::WireNode(node).child("variant");
    if (!(*tree == *in_place) || bool(child) != walked->has_value() || bool(child) != wire_child.has_value() ||
        (child && (child->uuid() != **walked || child->uuid() != wire_child->uuid())))
      __builtin_trap();
  }
  return 0;
}
