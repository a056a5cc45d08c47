// Planning one board_route call on a large generated board (10,000 traces,
// 5,000 pads, 300 vias): a 20-trace route with ends on pads and on traces and
// pieces that need corners, without the host. The same plan runs with pad
// lookups through the (device, pad) index and the clearance check through its
// spatial index, and beside it with every lookup and check scanning linearly;
// both must give the same violations, corners and items (fresh UUIDs aside).
// Beside the board as generated, two layouts that a spatial index must not
// mind: one more pad 1e12 mm away, and a copy of every pad 1e12 mm away (two
// clusters).
//
// "route_bench N" routes N traces of each kind instead of ten and times each
// plan once; "route_bench N small" does so on a smaller board (the tests route
// one there); "route_bench indexed" runs only the indexed plan (for profiling).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "large_board.hpp"

using util::Json;

namespace {

using bench::Board;
using bench::device_of;
using bench::kNets;
using bench::pad_at;

// Ten traces from unrouted pads (by reference and by position) to a point on
// a chain of their net, each diagonal so that it needs a corner; ten from a
// point on a chain to a free point through a corner point.
Json route_args(const Board& b, int per_kind) {
  Json traces = Json::array();
  for (int i = 0; i < per_kind; ++i) {
    int r = 30 + i, c = 2 * (5 + 4 * i);
    int d = device_of(r, c, b.size);
    int j = ((d % kNets) * 143) % kNets;  // 7 * 143 = 1 (mod 500): the chain of net d
    Json from = i % 2 ? Json(util::format("D{}.1", d)) : Json::array({pad_at(r, c).x, pad_at(r, c).y});
    util::Point to = b.chain_mid[static_cast<std::size_t>(j)].first;
    traces.push_back({{"from", from}, {"to", {to.x, to.y}}, {"layer", "top"}});
  }
  for (int i = 0; i < per_kind; ++i) {
    util::Point at = b.chain_mid[static_cast<std::size_t>(400 + 37 * i)].first;
    traces.push_back({{"from", {at.x + 0.5, at.y}},
                      {"to", {at.x + 9, at.y + 5.3 + 0.8 * i}},
                      {"points", Json::array({Json::array({at.x + 2, at.y + 1.1})})},
                      {"layer", "top"},
                      {"width", 0.15}});
  }
  return {{"traces", traces}, {"allow_violations", true}};
}

// The plan as text, each UUID replaced by the number of its first appearance.
std::string canonical(const tools::board::RoutePlan& plan) {
  std::string text;
  for (const auto& s : plan.add) text += s.to_text() + "\n";
  for (const auto& u : plan.remove) text += u + "\n";
  text += util::dump(plan.result);
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::map<std::string, int> seen;
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), uuid);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    out += text.substr(last, static_cast<std::size_t>(it->position()) - last);
    auto [pos, fresh] = seen.try_emplace(it->str(), static_cast<int>(seen.size()));
    out += '#';
    out += std::to_string(pos->second);
    last = static_cast<std::size_t>(it->position() + it->length());
  }
  return out + text.substr(last);
}

struct Run {
  double best_ms = 1e300;
  std::string plan;
  std::size_t violations = 0, corners = 0, items = 0;
};

Run measure(const Board& b, const Json& args, bool indexed, int rounds) {
  Run run;
  for (int i = 0; i < rounds; ++i) {
    tools::board::RouteBoard in{b.board, b.pads, b.circuit, [&] { return b.holes; }, indexed};
    auto t0 = std::chrono::steady_clock::now();
    auto plan = tools::board::plan_route(in, args);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!plan) {
      std::fprintf(stderr, "route failed: %s\n", plan.error().message.c_str());
      std::exit(1);
    }
    run.best_ms = std::min(run.best_ms, ms);
    run.plan = canonical(*plan);
    run.violations = plan->result.value("clearance_violations", Json::array()).size();
    run.corners = plan->result.value("corners_added", Json::array()).size();
    run.items = plan->result["net_traces_added"].get<std::size_t>();
  }
  return run;
}

constexpr double kFar = 1e12;  // mm

// A pad of the generated board moved by (dx, dy) mm, under another pad UUID
// and name so that no reference to a pad of the board finds it.
Json moved_pad(const Json& pad, double dx, double dy, int copy) {
  Json out = pad;
  auto nm = [](double mm) { return static_cast<int64_t>(std::llround(mm * 1e6)); };
  const int64_t mx = nm(dx), my = nm(dy);
  out["uuid"] = bench::id("p", 2 + copy);
  out["name"] = std::to_string(3 + copy);
  out["position"] = {pad["position"][0].get<int64_t>() + mx, pad["position"][1].get<int64_t>() + my};
  for (Json& g : out["geometries"])
    for (Json& outline : g["outlines"])
      for (Json& v : outline) v = {v[0].get<int64_t>() + mx, v[1].get<int64_t>() + my};
  return out;
}

// Prints the figures of one layout; false when the two plans differ.
bool compare(const char* layout, const Board& b, const Json& args, int runs) {
  Run fast = measure(b, args, true, runs);
  Run slow = measure(b, args, false, 1);
  const bool same = fast.plan == slow.plan;
  std::printf("%s, %zu pads: route of %zu traces: %zu trace items, %zu corners, %zu violations\n", layout,
              b.pads.size(), args["traces"].size(), fast.items, fast.corners, fast.violations);
  std::printf("  indexed (pad index, spatial index): %8.1f ms\n", fast.best_ms);
  std::printf("  linear scans:                       %8.1f ms\n", slow.best_ms);
  std::printf("  same violations, corners and items: %s\n", same ? "yes" : "NO");
  return same && fast.items > 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool only_indexed = argc > 1 && std::string(argv[1]) == "indexed";
  const bool sized = argc > 1 && !only_indexed;
  const int per_kind = sized ? std::atoi(argv[1]) : 10;
  const int runs = sized ? 1 : 5;
  auto t0 = std::chrono::steady_clock::now();
  const bool small = sized && argc > 2 && std::string(argv[2]) == "small";
  Board b = bench::generate(small ? bench::kSmall : bench::Size{});
  double gen_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::size_t traces = 0, vias = 0;
  for (const auto& s : b.board.all("netsegment")) {
    traces += s.all("trace").size();
    vias += s.all("via").size();
  }
  std::printf("board: %zu traces, %zu pads, %zu vias, %zu holes (generated in %.0f ms)\n", traces, b.pads.size(),
              vias, b.holes.size(), gen_ms);
  // Each kind's i-th trace starts at pad row 30 + i and at chain 400 + 37 i.
  if (per_kind < 1 || 30 + per_kind > b.size.rows || 400 + 37 * (per_kind - 1) >= b.size.chains) {
    std::fprintf(stderr, "route_bench: this board holds 1 to %d traces of each kind\n",
                 std::min(b.size.rows - 30, (b.size.chains - 401) / 37 + 1));
    return 2;
  }
  Json args = route_args(b, per_kind);
  if (only_indexed) {
    std::printf("indexed: %.1f ms\n", measure(b, args, true, 5).best_ms);
    return 0;
  }
  bool ok = compare("as generated", b, args, runs);
  const std::size_t n = b.pads.size();
  b.pads.push_back(moved_pad(b.pads[0], kFar, kFar, 0));
  ok = compare("one more pad 1e12 mm away", b, args, runs) && ok;
  b.pads.pop_back();
  for (std::size_t i = 0; i < n; ++i) b.pads.push_back(moved_pad(b.pads[i], kFar, 0, static_cast<int>(i % 2)));
  ok = compare("two clusters 1e12 mm apart", b, args, runs) && ok;
  return ok ? 0 : 1;
}
