// board_items with a small area and board_unroute by area on the large board
// of the routing benchmark (10,000 traces, 5,000 pads, 300 vias), without the
// host. Each runs with trace ends found through the (device, pad) index and a
// box test before the sampling of a trace, and beside it with every pad
// scanned and every trace sampled; both must give the same items and removals.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "model.hpp"
#include "sexpr.hpp"
#include "tools/board.hpp"

using util::Json;

namespace {

// The board of route_bench.cpp: a grid of two-pad devices, a trace between the
// pads of the first thousand, and 900 chains of ten traces between junctions.
constexpr int kNets = 500;
constexpr int kCols = 100, kRows = 50;
constexpr int kPadTraces = 1000;
constexpr int kChains = 900, kChainLen = 10;
constexpr int kVias = 300;

std::string id(const char* kind, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, static_cast<unsigned>(kind[0]) << 24);
  return buf;
}
std::string net(int n) { return id("n", n % kNets); }
std::string f(double v) { return util::fmt(v); }

struct Board {
  sexpr::S board;
  std::vector<Json> pads;
  model::Circuit circuit;
};

util::Point pad_at(int r, int c) { return {2 + 1.9 * c, 2 + 1.15 * r}; }
int device_of(int r, int c) { return r * (kCols / 2) + c / 2; }

Board generate() {
  Board b;
  std::string circuit = "(circuit";
  for (int n = 0; n < kNets; ++n) circuit += "(net " + net(n) + " (auto false) (name N" + std::to_string(n) + "))";
  for (int d = 0; d < kRows * kCols / 2; ++d)
    circuit += "(component " + id("c", d) + " (name D" + std::to_string(d) + "))";
  b.circuit = model::Circuit::from(*sexpr::parse_one(circuit + ")"));
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      util::Point p = pad_at(r, c);
      long x = static_cast<long>(p.x * 1e6), y = static_cast<long>(p.y * 1e6), h = 300000;
      Json outline = Json::array({Json::array({x - h, y - h}), Json::array({x + h, y - h}), Json::array({x + h, y + h}),
                                  Json::array({x - h, y + h})});
      b.pads.push_back({{"uuid", id("p", c % 2)},
                        {"device", id("c", device_of(r, c))},
                        {"name", c % 2 ? "2" : "1"},
                        {"net", net(device_of(r, c))},
                        {"position", {x, y}},
                        {"geometries", Json::array({{{"layer", "top_cu"}, {"outlines", Json::array({outline})}}})}});
    }
  std::string t = "(board " + id("b", 0) + " (layers (inner 0))" +
                  " (design_rules (default_trace_width 0.2) (default_via_drill_diameter 0.3))" + " (polygon " + id("o", 0) +
                  " (layer brd_outlines) (vertex (position 0.0 0.0)) (vertex (position 200.0 0.0))"
                  " (vertex (position 200.0 150.0)) (vertex (position 0.0 150.0)))";
  int uid = 0;
  for (int d = 0; d < kPadTraces; ++d) {
    std::string seg = id("s", uid++), tr = id("t", uid++);
    t += "(netsegment " + seg + " (net " + net(d) + ") (trace " + tr + " (layer top_cu) (width 0.2) (from (device " +
         id("c", d) + ") (pad " + id("p", 0) + ")) (to (device " + id("c", d) + ") (pad " + id("p", 1) + "))))";
  }
  for (int j = 0; j < kChains; ++j) {
    double y = 65 + 0.8 * (j / 10);
    double x0 = 2 + (j % 10) * 19.5;
    std::string seg = "(netsegment " + id("s", uid++) + " (net " + net((j * 7) % kNets) + ")";
    std::vector<std::string> js;
    for (int i = 0; i <= kChainLen; ++i) {
      js.push_back(id("j", uid++));
      seg += " (junction " + js.back() + " (position " + f(x0 + 1.7 * i) + " " + f(y) + "))";
    }
    for (int i = 0; i < kChainLen; ++i)
      seg += " (trace " + id("t", uid++) + " (layer top_cu) (width 0.2) (from (junction " + js[i] +
             ")) (to (junction " + js[i + 1] + ")))";
    if (j < kVias)
      seg += " (via " + id("v", uid++) + " (from top_cu) (to bot_cu) (position " + f(x0 - 0.8) + " " + f(y) +
             ") (drill 0.25) (size auto) (exposure off))";
    t += seg + ")";
  }
  b.board = *sexpr::parse_one(t + ")");
  return b;
}

template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  Board b = generate();
  tools::board::Courtyards courtyards(
      [](std::string_view, std::string_view, const std::vector<std::string>&) -> std::optional<std::vector<util::Point>> {
        return std::nullopt;
      });
  // A small area over pad traces and the chains' first rows.
  tools::board::Box area{{40, 55}, {48, 67}};

  tools::board::ItemsQuery q;
  q.area = area;
  Json fast_items, plain_items;
  double items_fast = best_ms(5, [&] { fast_items = tools::board::items_report(b.board, b.pads, b.circuit, courtyards, q, true); });
  double items_plain =
      best_ms(3, [&] { plain_items = tools::board::items_report(b.board, b.pads, b.circuit, courtyards, q, false); });

  tools::board::UnrouteQuery u;
  u.area = area;
  tools::board::UnroutePlan fast_plan, plain_plan;
  double unroute_fast = best_ms(5, [&] { fast_plan = tools::board::unroute_plan(b.board, b.pads, u, true); });
  double unroute_plain = best_ms(3, [&] { plain_plan = tools::board::unroute_plan(b.board, b.pads, u, false); });

  bool same_items = fast_items == plain_items;
  bool same_plan = fast_plan.remove == plain_plan.remove && fast_plan.traces == plain_plan.traces &&
                   fast_plan.vias == plain_plan.vias;
  std::printf("board of %zu pads; area [[%g, %g], [%g, %g]]\n", b.pads.size(), area.min.x, area.min.y, area.max.x,
              area.max.y);
  std::printf("board_items:   %zu items   indexed %8.2f ms   plain %8.2f ms   same: %s\n", fast_items["items"].size(),
              items_fast, items_plain, same_items ? "yes" : "NO");
  std::printf("board_unroute: %lld traces, %lld vias   indexed %8.2f ms   plain %8.2f ms   same: %s\n",
              static_cast<long long>(fast_plan.traces), static_cast<long long>(fast_plan.vias), unroute_fast,
              unroute_plain, same_plan ? "yes" : "NO");
  return same_items && same_plan ? 0 : 1;
}
