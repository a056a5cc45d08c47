// Planning one board_route call on a large generated board (10,000 traces,
// 5,000 pads, 300 vias): a 20-trace route with ends on pads and on traces and
// pieces that need corners, without the host. The same plan runs with pad
// lookups through the (device, pad) index and the clearance check through its
// spatial index, and beside it with every lookup and check scanning linearly;
// both must give the same violations, corners and items (fresh UUIDs aside).
#include <algorithm>
#include <chrono>
#include <cstdio>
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
Json route_args(const Board& b) {
  Json traces = Json::array();
  for (int i = 0; i < 10; ++i) {
    int r = 30 + i, c = 2 * (5 + 4 * i);
    int d = device_of(r, c);
    int j = ((d % kNets) * 143) % kNets;  // 7 * 143 = 1 (mod 500): the chain of net d
    Json from = i % 2 ? Json("D" + std::to_string(d) + ".1")
                      : Json::array({pad_at(r, c).x, pad_at(r, c).y});
    util::Point to = b.chain_mid[static_cast<std::size_t>(j)].first;
    traces.push_back({{"from", from}, {"to", {to.x, to.y}}, {"layer", "top"}});
  }
  for (int i = 0; i < 10; ++i) {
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
    out += "#" + std::to_string(pos->second);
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

}  // namespace

// "route_bench indexed" runs only the indexed plan (for profiling).
int main(int argc, char** argv) {
  const bool only_indexed = argc > 1 && std::string(argv[1]) == "indexed";
  auto t0 = std::chrono::steady_clock::now();
  Board b = bench::generate();
  double gen_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::size_t traces = 0, vias = 0;
  for (const auto& s : b.board.all("netsegment")) {
    traces += s.all("trace").size();
    vias += s.all("via").size();
  }
  std::printf("board: %zu traces, %zu pads, %zu vias, %zu holes (generated in %.0f ms)\n", traces, b.pads.size(),
              vias, b.holes.size(), gen_ms);
  Json args = route_args(b);
  Run fast = measure(b, args, true, 5);
  if (only_indexed) {
    std::printf("indexed: %.1f ms\n", fast.best_ms);
    return 0;
  }
  Run slow = measure(b, args, false, 2);
  std::printf("route of %zu traces: %zu trace items, %zu corners, %zu violations\n", args["traces"].size(),
              fast.items, fast.corners, fast.violations);
  std::printf("indexed (pad index, spatial index): %8.1f ms\n", fast.best_ms);
  std::printf("linear scans:                       %8.1f ms\n", slow.best_ms);
  bool same = fast.plan == slow.plan;
  std::printf("same violations, corners and items: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
