// What the board benchmarks share: the best-of-n timer, and the large generated
// board of the routing and inspection benchmarks (a grid of 5,000 two-pad
// devices, a trace between the pads of the first thousand, 900 chains of ten
// traces between junctions, 300 vias and 60 holes).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "model.hpp"
#include "sexpr.hpp"
#include "tools/board/board.hpp"

namespace bench {

// The best of `runs` timed calls of f, in milliseconds.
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

inline constexpr int kNets = 500;

// How much board to generate. The benchmarks take the whole; the tests a
// smaller one that still holds what their routes reach (pad row 30, chain 400).
struct Size {
  int cols = 100, rows = 50;  // pads
  int pad_traces = 1000;      // device pad 1 to pad 2
  int chains = 900, chain_len = 10;
  int vias = 300;
};
inline constexpr Size kSmall{20, 32, 320, 450, 5, 150};

inline std::string id(const char* kind, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, static_cast<unsigned>(kind[0]) << 24);
  return buf;
}
inline std::string net(int n) { return id("n", n % kNets); }

struct Board {
  Size size;
  sexpr::S board;
  std::vector<util::Json> pads;
  model::Circuit circuit;
  std::vector<tools::clearance::Hole> holes;
  // (x, y) of the middle of each chain's fifth trace, and the chain's net index.
  std::vector<std::pair<util::Point, int>> chain_mid;
};

inline util::Point pad_at(int r, int c) { return {2 + 1.9 * c, 2 + 1.15 * r}; }
inline int device_of(int r, int c, const Size& size) { return r * (size.cols / 2) + c / 2; }

inline Board generate(const Size& size = {}) {
  using util::Json;
  auto f = [](double v) { return util::fmt(v); };
  const auto [cols, rows, pad_traces, chains, chain_len, vias] = size;
  auto device_of = [&](int r, int c) { return bench::device_of(r, c, size); };
  Board b;
  b.size = size;
  std::string circuit = "(circuit";
  for (int n = 0; n < kNets; ++n) circuit += "(net " + net(n) + " (auto false) (name N" + std::to_string(n) + "))";
  for (int d = 0; d < rows * cols / 2; ++d)
    circuit += "(component " + id("c", d) + " (name D" + std::to_string(d) + "))";
  b.circuit = model::Circuit::from(*sexpr::parse_one(circuit + ")"));

  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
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
                  " (design_rules (default_trace_width 0.2) (default_via_drill_diameter 0.3))" +
                  " (polygon " + id("o", 0) +
                  " (layer brd_outlines) (vertex (position 0.0 0.0)) (vertex (position 200.0 0.0))"
                  " (vertex (position 200.0 150.0)) (vertex (position 0.0 150.0)))";
  int uid = 0;
  for (int d = 0; d < pad_traces; ++d) {  // the devices of the first rows
    std::string seg = id("s", uid++), tr = id("t", uid++);
    t += "(netsegment " + seg + " (net " + net(d) + ") (trace " + tr + " (layer top_cu) (width 0.2) (from (device " +
         id("c", d) + ") (pad " + id("p", 0) + ")) (to (device " + id("c", d) + ") (pad " + id("p", 1) + "))))";
  }
  for (int j = 0; j < chains; ++j) {
    double y = 65 + 0.8 * (j / 10);
    double x0 = 2 + (j % 10) * 19.5;
    int n = (j * 7) % kNets;
    std::string seg = "(netsegment " + id("s", uid++) + " (net " + net(n) + ")";
    std::vector<std::string> js;
    for (int i = 0; i <= chain_len; ++i) {
      js.push_back(id("j", uid++));
      seg += " (junction " + js.back() + " (position " + f(x0 + 1.7 * i) + " " + f(y) + "))";
    }
    for (int i = 0; i < chain_len; ++i)
      seg += " (trace " + id("t", uid++) + " (layer top_cu) (width 0.2) (from (junction " + js[i] +
             ")) (to (junction " + js[i + 1] + ")))";
    if (j < vias)
      seg += " (via " + id("v", uid++) + " (from top_cu) (to bot_cu) (position " + f(x0 - 0.8) + " " + f(y) +
             ") (drill 0.25) (size auto) (exposure off))";
    b.chain_mid.push_back({{x0 + 1.7 * 4.5, y}, n});
    t += seg + ")";
  }
  b.board = *sexpr::parse_one(t + ")");
  for (int i = 0; i < 60; ++i) b.holes.push_back({5.0 + 3 * i, 62.5, 1.0});
  return b;
}

}  // namespace bench
