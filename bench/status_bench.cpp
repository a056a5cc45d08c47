// board_status names the pad at both ends of every air wire. With A air wires
// and P pads, a scan of the pad list costs up to 2·A·P comparisons when few
// ends lie on a pad; the grid of pad positions looks at the pads near an end
// only. Both are run on the same boards (pads on a 0.5 mm grid, one end in
// ten on a pad, the others between pads) and must name the same pads.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "large_board.hpp"

using util::Json;
using util::Point;

namespace {

struct Case {
  std::vector<Json> pads;
  std::vector<Point> ends;
};

Case generate(std::size_t n) {
  Case c;
  const std::size_t cols = 400;
  auto pos = [&](std::size_t i) { return Point{1 + 0.5 * static_cast<double>(i % cols), 1 + 0.5 * static_cast<double>(i / cols)}; };
  for (std::size_t i = 0; i < n; ++i) {
    Point p = pos(i);
    c.pads.push_back({{"uuid", "p" + std::to_string(i % 2)},
                      {"device", "d" + std::to_string(i / 2)},
                      {"name", i % 2 ? "2" : "1"},
                      {"position", {std::llround(p.x * 1e6), std::llround(p.y * 1e6)}}});
  }
  std::mt19937 rng(1);
  std::uniform_int_distribution<std::size_t> any(0, n - 1);
  for (std::size_t i = 0; i < 2 * n; ++i) {
    Point p = pos(any(rng));
    c.ends.push_back(i % 10 == 0 ? p : Point{p.x + 0.25, p.y + 0.25});
  }
  return c;
}

}  // namespace

int main() {
  for (std::size_t n : {20000u, 80000u, 100000u}) {
    Case c = generate(n);
    std::vector<const Json*> indexed(c.ends.size()), scanned(c.ends.size());
    double t_index = bench::best_ms(3, [&] {
      tools::board::PadFinder finder(c.pads);
      for (std::size_t i = 0; i < c.ends.size(); ++i) indexed[i] = finder.at(c.ends[i]);
    });
    double t_scan = bench::best_ms(1, [&] {
      tools::board::PadFinder finder(c.pads, false);
      for (std::size_t i = 0; i < c.ends.size(); ++i) scanned[i] = finder.at(c.ends[i]);
    });
    std::size_t named = 0;
    for (const Json* p : indexed) named += p != nullptr;
    std::printf("%zu pads, %zu air wires (%zu of their ends on a pad): grid %9.2f ms   scan %10.2f ms   same: %s\n", n, n,
                named, t_index, t_scan, indexed == scanned ? "yes" : "NO");
    if (indexed != scanned) return 1;
  }
  return 0;
}
