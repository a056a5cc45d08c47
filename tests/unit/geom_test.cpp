// The shared plane geometry: box overlap, placement of an item's points, the
// even-odd rule, the R-tree over boxes and the position text.
#include "geom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

using geom::Box;
using geom::RTree;
using util::Point;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<Point> square(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// Whether two boxes meet, each covering the span between its corners along
// each axis, whichever way round they are given.
bool meets(const Box& a, const Box& b) {
  auto spans = [](double a0, double a1, double b0, double b1) {
    return std::min(a0, a1) <= std::max(b0, b1) && std::min(b0, b1) <= std::max(a0, a1);
  };
  return spans(a.min.x, a.max.x, b.min.x, b.max.x) && spans(a.min.y, a.max.y, b.min.y, b.max.y);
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
// infinite, upside down, missing), queried with boxes of the same kinds:
// every answer is ascending, holds each item once, holds every item whose box
// meets the query, and holds every item when the query is not finite.
TEST(Geom, RTreeFindsEveryBoxThatMeetsTheQuery) {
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
    RTree tree(boxes);
    for (int q = 0; q < 60; ++q) {
      std::optional<Box> query = box();
      if (!query) continue;
      const std::vector<std::uint32_t>& got = tree.query(*query);
      ASSERT_TRUE(std::is_sorted(got.begin(), got.end()));
      ASSERT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
      // Every item with a box is a candidate of a query that is not finite;
      // an item without a box is a candidate of no query.
      const bool everything = !geom::finite(*query);
      for (std::size_t i = 0; i < boxes.size(); ++i) {
        const bool answered = std::binary_search(got.begin(), got.end(), std::uint32_t(i));
        if (!boxes[i]) {
          ASSERT_FALSE(answered) << "round " << round << " item " << i << " has no box";
          continue;
        }
        if (!(everything || meets(*boxes[i], *query) || !geom::finite(*boxes[i]))) continue;
        ++met;
        EXPECT_TRUE(answered) << "round " << round << " item " << i;
      }
      if (everything) {
        const auto boxless = std::count(boxes.begin(), boxes.end(), std::nullopt);
        ASSERT_EQ(got.size(), boxes.size() - static_cast<std::size_t>(boxless));
      }
    }
  }
  EXPECT_GT(met, 10000u);
}

// Layouts that make a grid sized from the extent of the boxes a scan: one box
// far away, two clusters far apart, every box on one point. Each query's
// candidates are the boxes that meet it, no more.
TEST(Geom, RTreeCandidatesAreTheBoxesThatMeetTheQueryOnAnyLayout) {
  auto lattice = [](double dx, int from, int to) {
    std::vector<std::optional<Box>> boxes;
    for (int i = from; i < to; ++i) {
      const double x = dx + i % 40 * 0.5, y = i / 40 * 0.5;
      boxes.push_back(Box{{x, y}, {x + 0.2, y + 0.2}});
    }
    return boxes;
  };
  std::vector<std::optional<Box>> one_far = lattice(0, 0, 2000);
  one_far.push_back(Box{{1e12, 1e12}, {1e12 + 0.2, 1e12 + 0.2}});
  std::vector<std::optional<Box>> clusters = lattice(0, 0, 1000), far = lattice(1e12, 1000, 2000);
  clusters.insert(clusters.end(), far.begin(), far.end());
  std::vector<std::optional<Box>> one_point(2000, Box{{3, 3}, {3, 3}});

  struct Case {
    const char* what;
    const std::vector<std::optional<Box>>* boxes;
  } cases[] = {{"one box 1e12 mm away", &one_far}, {"two clusters 1e12 mm apart", &clusters},
               {"every box on one point", &one_point}};
  const std::vector<Box> queries = {
      {{3.1, 3.1}, {3.15, 3.15}},            // inside one lattice box
      {{2.995, 2.995}, {3.005, 3.005}},      // around the common point, and lattice corners
      {{2.994, 3}, {2.999, 3.001}},          // just off the common point
      {{1e12 + 1, 1}, {1e12 + 1.1, 1.1}},    // in the far cluster
      {{1e12, 1e12}, {1e12 + 0.1, 1e12 + 0.1}},
      {{5, 5}, {1, 1}},                      // upside down
      {{-50, -50}, {-40, -40}},              // beside everything
  };
  std::size_t found = 0;
  for (const Case& c : cases) {
    RTree tree(*c.boxes);
    for (const Box& q : queries) {
      std::vector<std::uint32_t> want;
      for (std::size_t i = 0; i < c.boxes->size(); ++i)
        if (meets(*(*c.boxes)[i], q)) want.push_back(static_cast<std::uint32_t>(i));
      EXPECT_EQ(tree.query(q), want) << c.what << ", query " << q.min.x << ", " << q.min.y;
      found += want.size();
    }
  }
  EXPECT_GT(found, 2000u);
  const std::vector<std::optional<Box>> none;
  RTree empty(none);
  EXPECT_TRUE(empty.query(Box{{0, 0}, {1, 1}}).empty());
  EXPECT_TRUE(RTree().query(Box{{0, 0}, {1, 1}}).empty());
}
