// The shared plane geometry: box overlap, placement of an item's points, the
// even-odd rule, the grid index over boxes and the position text.
#include "geom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

using geom::Box;
using geom::Grid;
using util::Point;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<Point> square(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

bool meets(const Box& a, const Box& b) {
  return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

}  // namespace

TEST(Geom, PointInPolygon) {
  const std::vector<Point> sq = square(0, 0, 10, 10);
  // An L: the square [0, 40] with the quarter [20, 40] x [20, 40] missing.
  const std::vector<Point> ell = {{0, 0}, {40, 0}, {40, 20}, {20, 20}, {20, 40}, {0, 40}};
  const std::vector<Point> closed = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
  struct Case {
    const char* what;
    const std::vector<Point>* poly;
    Point p;
    bool in;
  } cases[] = {
      {"inside", &sq, {5, 5}, true},
      {"outside", &sq, {15, 5}, false},
      {"on the left edge: the right edge is crossed", &sq, {0, 5}, true},
      {"on the right edge: nothing beyond it", &sq, {10, 5}, false},
      {"level with the lower corners: the edges count from below", &sq, {5, 0}, true},
      {"level with the upper corners", &sq, {5, 10}, false},
      {"in the arm of an L", &ell, {30, 10}, true},
      {"in the notch of an L", &ell, {30, 30}, false},
      {"a repeated closing point changes nothing", &closed, {5, 5}, true},
      {"NaN is never inside", &sq, {kNan, 5}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(geom::inside(c.p, *c.poly), c.in) << c.what;
  EXPECT_FALSE(geom::inside({0, 0}, {}));

  // Polygons inside others are holes; one without points counts for nothing.
  const std::vector<std::vector<Point>> board = {square(0, 0, 100, 80), square(40, 30, 60, 50), {}};
  EXPECT_TRUE(geom::inside_odd({10, 10}, board));
  EXPECT_FALSE(geom::inside_odd({50, 40}, board));
  EXPECT_FALSE(geom::inside_odd({150, 40}, board));
  EXPECT_FALSE(geom::inside_odd({10, 10}, {}));
}

TEST(Geom, BoxOverlapWithAndWithoutMargin) {
  const Box a{{0, 0}, {10, 10}};
  struct Case {
    const char* what;
    Box b;
    double margin;
    bool meets;
  } cases[] = {
      {"apart", {{11, 0}, {20, 10}}, 0, false},
      {"touching edges meet without a margin", {{10, 0}, {20, 10}}, 0, true},
      {"touching corners meet without a margin", {{10, 10}, {20, 20}}, 0, true},
      {"touching edges do not overlap with a margin", {{10, 0}, {20, 10}}, 1e-6, false},
      {"overlapping within the margin does not count", {{9.9999995, 0}, {20, 10}}, 1e-6, false},
      {"overlapping beyond the margin counts", {{9.99, 0}, {20, 10}}, 1e-6, true},
      {"only x overlaps", {{5, 11}, {6, 12}}, 0, false},
      {"inside", {{2, 2}, {3, 3}}, 1e-6, true},
      {"NaN meets nothing", {{kNan, 0}, {5, 5}}, 0, false},
      {"NaN overlaps nothing", {{kNan, 0}, {5, 5}}, 1e-6, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(geom::overlap(a, c.b, c.margin), c.meets) << c.what;
    EXPECT_EQ(geom::overlap(c.b, a, c.margin), c.meets) << c.what << " (swapped)";
  }
}

// An item's point is mirrored first, then rotated, then moved: the other
// order would put (1, 2) of an item mirrored and turned by 90 degrees at
// (8, 21) instead of (8, 19).
TEST(Geom, PlacementMirrorsThenRotatesThenMoves) {
  auto near = [](Point a, Point b) { return std::fabs(a.x - b.x) < 1e-12 && std::fabs(a.y - b.y) < 1e-12; };
  const Point at{10, 20};
  struct Case {
    double degrees;
    bool mirror;
    Point want;
  } cases[] = {
      {0, false, {11, 22}}, {90, false, {8, 21}}, {90, true, {8, 19}}, {180, true, {11, 18}}, {-90, false, {12, 19}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(near(geom::place({1, 2}, at, c.degrees, c.mirror), c.want)) << c.degrees << " " << c.mirror;
    EXPECT_TRUE(near(geom::Placement(at, c.degrees, c.mirror)({1, 2}), c.want)) << c.degrees << " " << c.mirror;
  }
  EXPECT_DOUBLE_EQ(geom::radians(180), 3.141592653589793);
}

TEST(Geom, PositionTextRoundsToMicrometresInShortestForm) {
  EXPECT_EQ(geom::position_text({10.0, -5.08}), "[10, -5.08]");
  EXPECT_EQ(geom::position_text({-0.0004, 7.6205}), "[0, 7.621]");
  EXPECT_EQ(geom::position_text({-0.0, 2.5}), "[0, 2.5]");
}

// Random boxes with the awkward ones among them (far away, huge, NaN,
// infinite, inverted, missing): every query's answer is ascending, holds each
// item once, and holds every item whose box meets the query.
TEST(Geom, GridFindsEveryBoxThatMeetsTheQuery) {
  std::mt19937_64 rng(20261215);
  auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto box = [&]() -> std::optional<Box> {
    double x = uni(-10, 110), y = uni(-10, 90), w = uni(0, 8), h = uni(0, 8);
    switch (pick(24)) {
      case 0: return std::nullopt;
      case 1: return Box{{x, y}, {x + 300, y + 200}};
      case 2: return Box{{x + 10000, y + 10000}, {x + 10000 + w, y + 10000 + h}};
      case 3: return Box{{-x * 1e12, y}, {-x * 1e12 + w, y + h}};
      case 4: return Box{{kNan, y}, {x + w, y + h}};
      case 5: return Box{{-kInf, y}, {kInf, y + h}};
      case 6: return Box{{x + w, y + h}, {x, y}};
      case 7: return Box{{-DBL_MAX, y}, {DBL_MAX, y + h}};
      default: return Box{{x, y}, {x + w, y + h}};
    }
  };
  std::size_t met = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::optional<Box>> boxes;
    for (int i = pick(400); i > 0; --i) boxes.push_back(box());
    Grid grid(boxes);
    for (int q = 0; q < 60; ++q) {
      std::optional<Box> query = box();
      if (!query) continue;
      const std::vector<std::uint32_t>& got = grid.query(*query);
      ASSERT_TRUE(std::is_sorted(got.begin(), got.end()));
      ASSERT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
      for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (!boxes[i] || !meets(*boxes[i], *query)) continue;
        ++met;
        EXPECT_TRUE(std::binary_search(got.begin(), got.end(), std::uint32_t(i))) << "round " << round << " item " << i;
      }
    }
  }
  EXPECT_GT(met, 10000u);
}

TEST(Geom, GridCellsFollowTheNumberOfBoxesNotTheirDistance) {
  auto cells = [](std::vector<std::optional<Box>> boxes) { return Grid(boxes).cell_count(); };
  std::vector<std::optional<Box>> board;
  for (int i = 0; i < 100; ++i) board.push_back(Box{{i % 10 * 10.0, i / 10 * 8.0}, {i % 10 * 10.0 + 3, i / 10 * 8.0 + 2}});
  const std::size_t near = cells(board);
  EXPECT_LE(near, 301u);
  for (Point far : {Point{10000, 10000}, Point{1e7, 0}, Point{0, -1e12}, Point{1e300, 1e300}, Point{-DBL_MAX, 0}}) {
    auto with = board;
    with.push_back(Box{far, {far.x + 3, far.y + 2}});
    EXPECT_LE(cells(with), 3 * with.size() + 1) << far.x << ", " << far.y;
  }
  EXPECT_EQ(cells({}), 0u);
  EXPECT_EQ(cells({std::nullopt, Box{{kNan, 0}, {1, 1}}}), 0u);
  EXPECT_EQ(cells({Box{{5, 5}, {5, 5}}}), 1u);
}
