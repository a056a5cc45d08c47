// board_status names the pad at both ends of every air wire. With A air wires
// and P pads, a scan of the pad list costs up to 2·A·P comparisons when few
// ends lie on a pad; the index of pad positions looks at the pads near an end
// only. Both run on the same boards and must name the same pads:
// - a lattice: pads on a 0.5 mm grid, one end in ten on a pad, the others
//   between pads;
// - the same lattice with one more pad 1e12 mm away;
// - two clusters 1e12 mm apart, half of the lattice in each;
// - every pad on one point, half of the ends on it and half 0.006 mm off it.
//
// "status_bench N ..." runs the boards of N pads only and times each side once
// (the tests run a small one).
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "large_board.hpp"

using util::Json;
using util::Point;

namespace {

constexpr double kFar = 1e12;  // mm

enum class Layout { lattice, one_far, two_clusters, one_point };

struct Case {
  const char* name;
  std::vector<Json> pads;
  std::vector<Point> ends;
};

Json pad_json(std::size_t i, Point p) {
  std::string uuid = "p";
  uuid += std::to_string(i % 2);
  std::string device = "d";
  device += std::to_string(i / 2);
  return Json{{"uuid", uuid},
              {"device", device},
              {"name", i % 2 ? "2" : "1"},
              {"position", {std::llround(p.x * 1e6), std::llround(p.y * 1e6)}}};
}

Case generate(std::size_t n, Layout layout) {
  static const char* const names[] = {"lattice", "lattice and one pad 1e12 mm away", "two clusters 1e12 mm apart",
                                      "every pad on one point"};
  Case c{names[static_cast<int>(layout)], {}, {}};
  const std::size_t cols = 400;
  auto pos = [&](std::size_t i) {
    if (layout == Layout::one_point) return Point{1, 1};
    Point p{1 + 0.5 * static_cast<double>(i % cols), 1 + 0.5 * static_cast<double>(i / cols)};
    if (layout == Layout::two_clusters && i >= n / 2) p.x += kFar;
    return p;
  };
  for (std::size_t i = 0; i < n; ++i) c.pads.push_back(pad_json(i, pos(i)));
  if (layout == Layout::one_far) c.pads.push_back(pad_json(n, {kFar, kFar}));
  std::mt19937 rng(1);
  std::uniform_int_distribution<std::size_t> any(0, n - 1);
  for (std::size_t i = 0; i < 2 * n; ++i) {
    Point p = pos(any(rng));
    if (layout == Layout::one_point)
      c.ends.push_back(i % 2 == 0 ? p : Point{p.x + 0.006, p.y});
    else
      c.ends.push_back(i % 10 == 0 ? p : Point{p.x + 0.25, p.y + 0.25});
  }
  return c;
}

// Prints the figures; false when the index names another pad than the scan.
bool compare(std::size_t n, Layout layout, int runs) {
  Case c = generate(n, layout);
  std::vector<const Json*> indexed(c.ends.size()), scanned(c.ends.size());
  double t_index = bench::best_ms(runs, [&] {
    tools::board::PadFinder finder(c.pads);
    for (std::size_t i = 0; i < c.ends.size(); ++i) indexed[i] = finder.at(c.ends[i]);
  });
  double t_scan = bench::best_ms(1, [&] {
    tools::board::PadFinder finder(c.pads, false);
    for (std::size_t i = 0; i < c.ends.size(); ++i) scanned[i] = finder.at(c.ends[i]);
  });
  std::size_t named = 0;
  for (const Json* p : indexed) named += p != nullptr;
  const bool same = indexed == scanned;
  std::printf("%-34s %6zu pads, %6zu air wires (%6zu ends on a pad): index %9.2f ms   scan %10.2f ms   same: %s\n",
              c.name, c.pads.size(), n, named, t_index, t_scan, same ? "yes" : "NO");
  return same && named > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  const int runs = sizes.empty() ? 3 : 1;
  if (sizes.empty()) sizes = {20000, 100000};
  bool ok = true;
  for (std::size_t n : sizes)
    for (Layout layout : {Layout::lattice, Layout::one_far, Layout::two_clusters, Layout::one_point})
      ok = compare(n, layout, runs) && ok;
  return ok ? 0 : 1;
}
