// Merging the partial answers of a call: two pieces whose "result" maps hold
// 120,000 NaN keys each (keys that equal nothing), and two of 100,000
// ordinary text keys of which half repeat. Beside the merge the client uses,
// the index it had before (keys hashed with a fixed seed, each new key
// compared with every earlier key of its hash) on the same pieces; and the
// client's whole CPU time for such a call (reading the messages and merging).
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "loopback.hpp"
#include "rpc.hpp"

namespace {

using rpc::Value;
using rpc::codec::Map;

// ---- the index before: std::hash with a fixed seed, buckets scanned --------

std::size_t mix(std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)); }

std::size_t hash_before(const Value& value) {
  return std::visit(
      [](const auto& x) -> std::size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, rpc::codec::Nil>) {
          return 0;
        } else if constexpr (std::is_same_v<T, rpc::codec::NegInt>) {
          return std::hash<int64_t>{}(x.v);
        } else if constexpr (std::is_same_v<T, rpc::codec::Str> || std::is_same_v<T, rpc::codec::Bin> ||
                             std::is_same_v<T, rpc::codec::Raw>) {
          return std::hash<std::string>{}(x.bytes);
        } else if constexpr (std::is_same_v<T, rpc::codec::Ext>) {
          return mix(std::hash<std::string>{}(x.bytes), static_cast<std::size_t>(x.type));
        } else if constexpr (std::is_same_v<T, rpc::Array>) {
          std::size_t h = x.size();
          for (const auto& e : x) h = mix(h, hash_before(e));
          return h;
        } else if constexpr (std::is_same_v<T, Map>) {
          std::size_t h = x.size();
          for (const auto& [k, e] : x) h = mix(mix(h, hash_before(k)), hash_before(e));
          return h;
        } else {
          return std::hash<T>{}(x);
        }
      },
      value.v);
}

struct IndexBefore {
  std::unordered_map<std::size_t, std::vector<std::size_t>> positions;
  std::size_t indexed = 0;
  std::unordered_map<std::size_t, std::unique_ptr<IndexBefore>> children;
};

void merge_before(Value& target, const Value& piece, IndexBefore& index) {
  if (piece.is_nil()) return;
  if (const rpc::Array* pa = piece.array()) {
    if (rpc::Array* ta = target.array()) {
      ta->insert(ta->end(), pa->begin(), pa->end());
      return;
    }
  } else if (const Map* pm = piece.map()) {
    if (Map* tm = target.map()) {
      for (; index.indexed < tm->size(); ++index.indexed)
        index.positions[hash_before((*tm)[index.indexed].first)].push_back(index.indexed);
      for (const auto& entry : *pm) {
        std::vector<std::size_t>& bucket = index.positions[hash_before(entry.first)];
        auto at = std::find_if(bucket.begin(), bucket.end(), [&](std::size_t p) { return (*tm)[p].first == entry.first; });
        if (at != bucket.end()) {
          auto& child = index.children[*at];
          if (!child) child = std::make_unique<IndexBefore>();
          merge_before((*tm)[*at].second, entry.second, *child);
        } else {
          tm->push_back(entry);
          bucket.push_back(tm->size() - 1);
          index.indexed = tm->size();
        }
      }
      return;
    }
  }
  target = piece;
  index = IndexBefore();
}

// ---- measuring ----------------------------------------------------------------

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <class F>
double cpu_of(F&& f) {
  double t0 = cpu_seconds();
  f();
  return cpu_seconds() - t0;
}

// Both pieces merged into nothing, as a call's partial answers are.
template <class Merge>
std::string merged(const std::vector<Value>& pieces, Merge&& merge) {
  Value target;
  for (const Value& p : pieces) merge(target, p);
  return rpc::codec::encode(target);  // NaN equals nothing: compared as bytes
}

// The whole call through the client: an application on loopback sends the
// pieces as partial answers, then an empty final one.
double client_call(const std::vector<Value>& pieces, std::string& result) {
  uint16_t port = 0;
  int listener = bench::listen_local(port);
  auto client = std::get<rpc::Client>(rpc::Client::connect(port));
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  auto call = std::move(std::get<rpc::Call>(client.request("Big/get", rpc::codec::map_of({}))));
  std::string bytes;
  for (const Value& p : pieces)
    rpc::codec::encode(Value(rpc::Array{Value(uint64_t{2}), Value(uint64_t{call.id()}), rpc::codec::map_of({{"result", p}})}),
                       bytes);
  rpc::codec::encode(Value(rpc::Array{Value(uint64_t{1}), Value(uint64_t{call.id()}), Value(uint64_t{0}), Value()}), bytes);
  double cpu = cpu_of([&] {
    std::thread peer([&] {
      for (std::size_t at = 0; at < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    });
    auto r = call.wait();
    result = rpc::codec::encode(std::get<Value>(r));
    peer.join();
  });
  client.close();
  ::close(fd);
  ::close(listener);
  return cpu;
}

// Prints the figures; false when the three results differ.
bool report(const std::string& what, const std::vector<Value>& pieces) {
  std::string before, now, through_client;
  double t_before = cpu_of([&] {
    IndexBefore index;
    before = merged(pieces, [&](Value& t, const Value& p) { merge_before(t, p, index); });
  });
  double t_now = cpu_of([&] { now = merged(pieces, [](Value& t, const Value& p) { rpc::merge(t, p); }); });
  double t_client = client_call(pieces, through_client);
  const bool same = before == now && now == through_client;
  std::printf("%s\n  merge before %8.3f s   merge now %8.3f s   whole call now %8.3f s   same: %s\n", what.c_str(),
              t_before, t_now, t_client, same ? "yes" : "NO");
  return same;
}

std::string thousands(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

// "merge_bench N" merges N keys of each kind instead of 120,000 and 100,000
// (the tests merge fewer).
int main(int argc, char** argv) {
  const std::size_t given = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
  bool ok = true;
  {
    const std::size_t n = given ? given : 120000;
    Map keys;
    for (std::size_t i = 0; i < n; ++i) keys.emplace_back(Value(std::numeric_limits<double>::quiet_NaN()), Value(uint64_t{i}));
    ok = report("2 x " + thousands(n) + " NaN keys", {Value(keys), Value(keys)}) && ok;
  }
  {
    const std::size_t n = given ? given : 100000;
    Map first, second;
    for (std::size_t i = 0; i < n; ++i) {
      first.emplace_back(Value::str("key-" + std::to_string(i)), Value(rpc::Array{Value(uint64_t{i})}));
      second.emplace_back(Value::str("key-" + std::to_string(i + n / 2)), Value(rpc::Array{Value(uint64_t{i})}));
    }
    ok = report("2 x " + thousands(n) + " text keys, half of them repeated", {Value(first), Value(second)}) && ok;
  }
  return ok ? 0 : 1;
}
