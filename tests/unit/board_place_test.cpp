// board_place: the placement report, indexed against the plain scan.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include "board_fixture.hpp"
#include "tools/board/board.hpp"

using board_fixture::parse;
using tools::board::Box;
using tools::board::Polygon;
using util::Json;
using util::Point;
using board_fixture::rect;

TEST(Placement, IndexedReportEqualsThePlainScan) {
  // Random boards: boxes of all sizes (some huge, some missing or NaN, some
  // far off the board or without end), both sides, repeated components,
  // handled devices in any order.
  std::mt19937 rng(7);
  std::size_t warned = 0;
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  for (int round = 0; round < 30; ++round) {
    std::vector<sexpr::S> nodes;
    // Between 1 and 300 device nodes, with uuids drawn from c0..c249, so components repeat.
    int count = 1 + int(rng() % 300);
    nodes.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) nodes.push_back(parse(util::format("(device c{} (position 1.0 2.0))", rng() % 250)));
    std::vector<tools::board::DeviceRecord> records;
    model::Circuit circuit;
    for (int i = 0; i < count; ++i) {
      // The third field is true for about one record in four, and the box starts empty.
      tools::board::DeviceRecord r{&nodes[std::size_t(i)], nodes[std::size_t(i)].uuid(), rng() % 4 == 0, std::nullopt};
      // Kind 0 gives a box larger than the board, kind 1 a NaN x, and kind 2 a box far off or
      // infinitely wide. Kind 3 keeps no box, and kinds 4 to 19 give ordinary boxes up to 6 x 6.
      int kind = int(rng() % 20);
      double x = uni(-10, 110), y = uni(-10, 90), w = uni(0, 6), h = uni(0, 6);
      if (kind == 0) {
        r.box = Box{{x, y}, {x + 200, y + 150}};
      } else if (kind == 1) {
        r.box = Box{{NAN, y}, {NAN, y + h}};
      } else if (kind == 2) {
        double far = std::array{1e4, 1e9, double(INFINITY)}[rng() % 3];
        r.box = std::isinf(far) ? Box{{-far, y}, {far, y + h}} : Box{{x + far, y + far}, {x + far + w, y + far + h}};
      } else if (kind > 3) {
        r.box = Box{{x, y}, {x + w, y + h}};
      }
      records.push_back(std::move(r));
    }
    // The 260 components include c250..c259, which have no device node. Every third component,
    // where i % 3 == 0, has no device set.
    for (int i = 0; i < 260; ++i) {
      model::Comp comp;
      comp.uuid = util::format("c{}", i);
      comp.name = util::format("R{}", i);
      if (i % 3) comp.device = "d";
      circuit.comps.push_back(std::move(comp));
    }
    std::vector<tools::board::Handled> handled;
    // Forty handled entries are named "X" plus a uuid, and repeats are possible.
    for (int i = 0; i < 40; ++i) {
      std::string c = util::format("c{}", rng() % 260);
      handled.push_back({"X" + c, c});
    }
    // The outline is a second ring inside the first, spanning 40..60 by 30..50.
    std::vector<Polygon> outline = {rect(0, 0, 100, 80), rect(40, 30, 60, 50)};
    auto outline_box = std::optional<Box>(Box{{0, 0}, {100, 80}});
    // Both calls share every input and differ only in the last flag, so any difference in the
    // output comes from that flag.
    auto fast = tools::board::place_report(records, handled, outline, outline_box, circuit, true);
    auto slow = tools::board::place_report(records, handled, outline, outline_box, circuit, false);
    EXPECT_EQ(util::dump(fast.placed), util::dump(slow.placed));  // NaN never equals itself
    EXPECT_EQ(fast.warnings, slow.warnings);
    EXPECT_EQ(fast.remaining, slow.remaining);
    warned += fast.warnings.size();
  }
  // Makes sure the random boards actually produce warnings, so that the equality checks above
  // compare something.
  EXPECT_GT(warned, 100u);
}
