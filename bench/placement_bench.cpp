// The closing report of one board_place call that placed 2,000 devices on a
// generated board: courtyard boxes (with the pad fallback), the outline test,
// overlaps in board order and the parts still to place. The indexed step
// (pads grouped by device, a spatial index over the boxes, hash lookups) runs
// beside the plain scans over the same records and must give the same report.
// Beside the devices spread over the board, two layouts that a spatial index
// must not mind: one device 1e12 mm away, and every other device moved 1e12 mm
// away (two clusters).
//
// "placement_bench N" places N devices instead of 2,000 and times each side
// once (the tests place fewer).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "large_board.hpp"
#include "tools/board/board.hpp"

using bench::best_ms;
using tools::board::Box;
using util::Json;
using util::Point;

namespace {

std::mt19937_64 rng(20241214);

double uni(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }

constexpr double kFar = 1e12;  // mm

enum class Layout { spread, one_far, two_clusters };

// Prints the figures of one layout; false when the reports differ.
bool compare(int devices, Layout layout, int runs) {
  static const char* const names[] = {"spread over the board", "one device 1e12 mm away", "two clusters 1e12 mm apart"};
  rng.seed(20241214);
  constexpr int kFootprints = 24;

  // Footprints: most have a courtyard, every fourth only its pads.
  std::map<std::string, std::vector<Point>> footprints;
  for (int f = 0; f < kFootprints; ++f) {
    if (f % 4 == 3) continue;
    double w = uni(0.8, 6), h = uni(0.5, 5);
    footprints[util::format("dev{}/fp{}", f, f)] = {{-w, -h}, {w, -h}, {w, h}, {-w, h}, {-w, -h}};
  }
  tools::board::Courtyards courtyards([&](std::string_view dev, std::string_view fp, const std::vector<std::string>&)
                                          -> std::optional<std::vector<Point>> {
    auto it = footprints.find(std::string(dev) + "/" + std::string(fp));
    if (it == footprints.end()) return std::nullopt;
    return it->second;
  });

  // A 300 x 200 mm board with rounded corners and a round cut-out drawn on the outline layer.
  std::string text =
      "(board b (grid (interval 0.635))"
      " (polygon o (layer brd_outlines) (vertex (position 5.0 0.0) (angle 0.0)) (vertex (position 295.0 0.0) (angle 90.0))"
      " (vertex (position 300.0 5.0) (angle 0.0)) (vertex (position 300.0 195.0) (angle 90.0))"
      " (vertex (position 295.0 200.0) (angle 0.0)) (vertex (position 5.0 200.0) (angle 90.0))"
      " (vertex (position 0.0 195.0) (angle 0.0)) (vertex (position 0.0 5.0) (angle 90.0)) (vertex (position 5.0 0.0)))"
      " (polygon c (layer brd_outlines) (vertex (position 140.0 100.0) (angle 180.0))"
      " (vertex (position 160.0 100.0) (angle 180.0)) (vertex (position 140.0 100.0)))";
  model::Circuit circuit;
  std::vector<tools::board::Handled> handled;
  std::vector<Json> pads;
  for (int i = 0; i < devices + 100; ++i) {
    model::Comp comp;
    comp.uuid = util::format("c{}", i);
    comp.name = util::format("R{}", i + 1);
    comp.device = "d";
    circuit.comps.push_back(comp);
    if (i >= devices) continue;
    int f = int(rng() % kFootprints);
    double x = uni(-5, 305), y = uni(-5, 205);
    if ((layout == Layout::one_far && i == devices / 2) || (layout == Layout::two_clusters && i % 2)) x += kFar;
    bool bottom = rng() % 5 == 0;
    text += util::format(" (device {} (lib_device dev{}) (lib_footprint fp{}) (position {} {}) (rotation {}) (flip {}))",
                         comp.uuid, f, f, util::fmt(x), util::fmt(y), rng() % 2 ? "90.0" : "0.0",
                         bottom ? "true" : "false");
    handled.push_back({comp.name, comp.uuid});
    for (int p = 0; p < 4; ++p) {
      auto nm = [](double mm) { return int64_t(mm * 1000000); };
      double px = x + (p - 1.5) * 0.8, py = y;
      pads.push_back(Json{{"device", comp.uuid},
                          {"geometries",
                           {{{"layer", bottom ? "bot_cu" : "top_cu"},
                             {"outlines", {{{nm(px - 0.3), nm(py - 0.3)}, {nm(px + 0.3), nm(py - 0.3)},
                                            {nm(px + 0.3), nm(py + 0.3)}, {nm(px - 0.3), nm(py + 0.3)}}}}}}}});
    }
  }
  text += ")";
  auto board = sexpr::parse_one(text);
  if (!board) {
    std::fprintf(stderr, "%s\n", board.error().message.c_str());
    return false;
  }
  auto outline = tools::board::outline_polygons(*board);
  auto outline_box = tools::board::outline_bbox(*board);

  tools::board::PlaceReport fast, plain;
  double fast_ms = best_ms(runs, [&] {
    auto records = tools::board::device_records(*board, pads, courtyards, true);
    fast = tools::board::place_report(records, handled, outline, outline_box, circuit, true);
  });
  double plain_ms = best_ms(runs, [&] {
    auto records = tools::board::device_records(*board, pads, courtyards, false);
    plain = tools::board::place_report(records, handled, outline, outline_box, circuit, false);
  });
  bool same = fast.warnings == plain.warnings && util::dump(fast.placed) == util::dump(plain.placed) &&
              fast.remaining == plain.remaining;
  std::size_t outside = 0;
  for (const std::string& w : fast.warnings) outside += w.find("board outline") != std::string::npos;
  std::printf("placement report, %s, %d devices, %zu pads, %zu outline points: %zu warnings (%zu outline), %lld unplaced\n",
              names[static_cast<int>(layout)], devices, pads.size(), outline[0].size() + outline[1].size(), fast.warnings.size(), outside,
              static_cast<long long>(fast.remaining));
  std::printf("  indexed: %8.2f ms\n  plain:   %8.2f ms\n  same report: %s\n", fast_ms, plain_ms, same ? "yes" : "NO");
  return same && !fast.warnings.empty();
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int runs = argc > 1 ? 1 : 4;
  bool ok = true;
  for (Layout layout : {Layout::spread, Layout::one_far, Layout::two_clusters}) ok = compare(devices, layout, runs) && ok;
  return ok ? 0 : 1;
}
