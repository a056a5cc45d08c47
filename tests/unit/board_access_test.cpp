// Board access: copper layer names, inner layers and the outline polygons.
#include <gtest/gtest.h>

#include <cmath>
#include "board_fixture.hpp"
#include "tools/board/board.hpp"

using board_fixture::parse;
using tools::board::Box;
using tools::board::Polygon;
using util::Json;
using util::Point;
using board_fixture::rect;

namespace {

// How far p lies from the circle of centre c and radius r; zero on it.
double distance_to_circle(Point p, Point c, double r) { return std::fabs(std::hypot(p.x - c.x, p.y - c.y) - r); }

}  // namespace

// Names match without case; 'inN' and 'innerN' take leading zeros and a '+' ('inner01' and 'in+1'
// give in1_cu). A number outside 1..inner gets the count message, one too long to read gets the
// form message. With no inner layers the hint reads 'inner1'..'inner0'.
TEST(BoardAccess, CopperLayerNames) {
  struct Case {
    const char* name;
    int64_t inner;
    const char* layer;  // nullptr: fails with `error`
    const char* error;
  } cases[] = {
      {"Top", 0, "top_cu", nullptr},
      {"B.Cu", 0, "bot_cu", nullptr},
      {"BOTTOM", 2, "bot_cu", nullptr},
      {"f.cu", 0, "top_cu", nullptr},
      {"inner2", 2, "in2_cu", nullptr},
      {"In2_Cu", 2, "in2_cu", nullptr},
      {"in2_cu_cu", 2, "in2_cu", nullptr},
      {"inner01", 2, "in1_cu", nullptr},
      {"in+1", 2, "in1_cu", nullptr},
      {"inner2_cu", 2, nullptr, "Invalid copper layer 'inner2_cu', use 'top', 'bottom' or 'inner1'..'inner2'."},
      {"inner3", 2, nullptr, "The board has 2 inner layers, 'inner3' does not exist."},
      {"inner0", 2, nullptr, "The board has 2 inner layers, 'inner0' does not exist."},
      {"inner-1", 2, nullptr, "The board has 2 inner layers, 'inner-1' does not exist."},
      {"inner", 2, nullptr, "Invalid copper layer 'inner', use 'top', 'bottom' or 'inner1'..'inner2'."},
      {"in", 2, nullptr, "Invalid copper layer 'in', use 'top', 'bottom' or 'inner1'..'inner2'."},
      {"in+", 2, nullptr, "Invalid copper layer 'in+', use 'top', 'bottom' or 'inner1'..'inner2'."},
      {"bottom_cu", 2, nullptr, "Invalid copper layer 'bottom_cu', use 'top', 'bottom' or 'inner1'..'inner2'."},
      {"Inner1", 0, nullptr, "The board has 0 inner layers, 'Inner1' does not exist."},
      {"in99999999999999999999", 2, nullptr,
       "Invalid copper layer 'in99999999999999999999', use 'top', 'bottom' or 'inner1'..'inner2'."},
      {"TOPx", 0, nullptr, "Invalid copper layer 'TOPx', use 'top', 'bottom' or 'inner1'..'inner0'."},
  };
  for (const auto& k : cases) {
    auto r = tools::board::cu_layer(k.name, k.inner);
    if (k.layer) {
      ASSERT_TRUE(r) << k.name << ": " << r.error().message;
      EXPECT_EQ(*r, k.layer) << k.name;
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().message, k.error);
    }
  }
}

TEST(BoardAccess, InnerLayers) {
  // The inner count is read from (layers (inner N)): a fraction is cut toward zero (2.9 gives 2),
  // and a non-number or missing entry gives 0.
  EXPECT_EQ(tools::board::inner_layers(parse("(board x (layers (inner 4)))")), 4);
  EXPECT_EQ(tools::board::inner_layers(parse("(board x (layers (inner 2.9)))")), 2);
  EXPECT_EQ(tools::board::inner_layers(parse("(board x (layers (inner x)))")), 0);
  EXPECT_EQ(tools::board::inner_layers(parse("(board x)")), 0);
}

// Each vertex's angle bends the edge to the next vertex; -180 makes each edge a clockwise half
// circle between (40, 40) and (60, 40).
TEST(BoardOutline, TwoHalfCirclesFollowTheCircle) {
  // A round board of radius 10 around [50, 40], drawn clockwise as two arcs.
  auto board = parse(
      "(board x (polygon p (layer brd_outlines) (vertex (position 40.0 40.0) (angle -180.0))"
      " (vertex (position 60.0 40.0) (angle -180.0)) (vertex (position 40.0 40.0) (angle 0.0))))");
  auto polys = tools::board::outline_polygons(board);
  ASSERT_EQ(polys.size(), 1u);
  const Polygon& p = polys[0];
  ASSERT_GT(p.size(), 40u);
  EXPECT_LT(p.size(), 200u);
  EXPECT_EQ(p.front(), (Point{40, 40}));
  EXPECT_EQ(p.back(), (Point{40, 40}));
  for (std::size_t i = 0; i < p.size(); ++i) {
    EXPECT_LT(distance_to_circle(p[i], {50, 40}, 10), 1e-9) << i;
    if (i == 0) continue;
    // The sagitta of each chord stays within the tolerance.
    Point mid{(p[i].x + p[i - 1].x) / 2, (p[i].y + p[i - 1].y) / 2};
    // A chord midpoint's distance from the circle is its sagitta, bounding how far the outline
    // strays from the arc.
    EXPECT_LE(distance_to_circle(mid, {50, 40}, 10), tools::board::arc_tolerance + 1e-12) << i;
  }
  // Clockwise from the left point: over the top first.
  EXPECT_GT(p[1].y, 40);
  // The box comes from the flattened points; the y extremes at (50, 30) and (50, 50) are checked
  // more loosely than x.
  auto box = tools::board::outline_bbox(board);
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->min.x, 40, 1e-9);
  EXPECT_NEAR(box->min.y, 30, 1e-6);
  EXPECT_NEAR(box->max.x, 60, 1e-9);
  EXPECT_NEAR(box->max.y, 50, 1e-6);
}

// flatten turns (x, y, angle) vertices into points, cutting arcs into chords. The clockwise
// quarter from (10, 0) to (0, 10) bends around (10, 10) instead of (0, 0); both ends lie 10 from
// it.
TEST(BoardOutline, ArcDirectionsAndDegenerateAngles) {
  // Each arc must lie on the circle that its direction implies.
  struct Case {
    const char* what;
    util::Path path;
    Point centre;
  } cases[] = {
      {"quarter counter-clockwise", {{10, 0, 90}, {0, 10, 0}}, {0, 0}},
      {"quarter clockwise", {{10, 0, -90}, {0, 10, 0}}, {10, 10}},
      {"three quarters counter-clockwise", {{10, 0, 270}, {0, -10, 0}}, {0, 0}},
      {"three quarters clockwise", {{10, 0, -270}, {0, 10, 0}}, {0, 0}},
  };
  for (const auto& k : cases) {
    Polygon p = tools::board::flatten(k.path);
    EXPECT_GT(p.size(), 10u) << k.what;
    for (const Point& q : p) EXPECT_LT(distance_to_circle(q, k.centre, 10), 1e-9) << k.what;
  }
  struct Straight {
    const char* what;
    double angle;
    Point a;
    Point b;
  } straight[] = {
      {"NaN", NAN, {0, 0}, {10, 0}},        {"infinite", INFINITY, {0, 0}, {10, 0}},
      {"full turn", 360, {0, 0}, {10, 0}},  {"beyond a turn", -400, {0, 0}, {10, 0}},
      {"equal points", 90, {5, 5}, {5, 5}},
  };
  // An angle that is NaN, infinite or at least a full turn, or two equal end points, gives a
  // straight edge: just the two points.
  for (const auto& k : straight) {
    Polygon p = tools::board::flatten({{k.a.x, k.a.y, k.angle}, {k.b.x, k.b.y, 0}});
    EXPECT_EQ(p, (Polygon{k.a, k.b})) << k.what;
  }
  // The last vertex's angle bends nothing.
  EXPECT_EQ(tools::board::flatten({{0, 0, 0}, {10, 0, 90}}), (Polygon{{0, 0}, {10, 0}}));
  // A tiny arc still gets one chord per 90 degrees at least.
  EXPECT_EQ(tools::board::flatten({{0, 0, 180}, {0.001, 0, 0}}).size(), 3u);
  // A huge arc is capped.
  EXPECT_EQ(tools::board::flatten({{0, 0, 359}, {1e6, 0, 0}}).size(), 3601u);
}

// A box is on the board only when wholly inside the outline and outside every hole; touching edges
// count, sticking out by 1e-6 does not.
TEST(BoardOutline, PointsAndBoxesOnTheBoard) {
  std::vector<Polygon> plain = {rect(0, 0, 100, 80)};
  std::vector<Polygon> cutout = {rect(0, 0, 100, 80), rect(40, 30, 60, 50)};
  // Drawn counter-clockwise with +180, this is a circle of radius 10 around (10, 0).
  std::vector<Polygon> round = tools::board::outline_polygons(parse(
      "(board x (polygon p (layer brd_outlines) (vertex (position 0.0 0.0) (angle 180.0))"
      " (vertex (position 20.0 0.0) (angle 180.0)) (vertex (position 0.0 0.0) (angle 0.0))))"));
  // An L: the square [0, 40] with the quarter [20, 40] x [20, 40] missing.
  std::vector<Polygon> ell = {{{0, 0}, {40, 0}, {40, 20}, {20, 20}, {20, 40}, {0, 40}}};
  // The round 'corner' box lies inside the circle's bounding box, but its corner (0, 10) is 14.1
  // from the centre.
  struct Case {
    const char* what;
    const std::vector<Polygon>* outline;
    Box box;
    bool on;
  } cases[] = {
      {"inside", &plain, {{10, 10}, {20, 20}}, true},
      {"touching the outline", &plain, {{0, 0}, {10, 80}}, true},
      {"sticking out by a hair", &plain, {{-0.000001, 10}, {10, 20}}, false},
      {"outside", &plain, {{110, 10}, {120, 20}}, false},
      {"covering the whole board", &plain, {{-10, -10}, {110, 90}}, false},
      {"in a cut-out", &cutout, {{45, 35}, {55, 45}}, false},
      {"across a cut-out's edge", &cutout, {{35, 35}, {45, 45}}, false},
      {"touching a cut-out", &cutout, {{30, 30}, {40, 50}}, true},
      {"in the middle of a round board", &round, {{8, -2}, {12, 2}}, true},
      {"in a corner of its box", &round, {{0, 8}, {2, 10}}, false},
      {"in the arm of an L", &ell, {{25, 5}, {35, 15}}, true},
      {"in the notch of an L", &ell, {{25, 25}, {35, 35}}, false},
      {"over the inner corner of an L", &ell, {{15, 15}, {25, 25}}, false},
  };
  for (const auto& k : cases) EXPECT_EQ(tools::board::box_on_board(*k.outline, k.box), k.on) << k.what;

  // A single point follows the same rules: inside the hole is off, and no outline means nothing is
  // on.
  EXPECT_TRUE(tools::board::on_board(cutout, {10, 10}));
  EXPECT_FALSE(tools::board::on_board(cutout, {50, 40}));
  EXPECT_FALSE(tools::board::on_board({}, {50, 40}));
  // (10, 9.9) is 9.9 from the centre (10, 0), inside; (1, 9) is sqrt(81 + 81) ≈ 12.7 away,
  // outside.
  EXPECT_TRUE(tools::board::on_board(round, {10, 9.9}));
  EXPECT_FALSE(tools::board::on_board(round, {1, 9}));
}

TEST(BoardOutline, BoxOfTheOutlineLayerOnly) {
  auto board = parse(
      "(board x (polygon a (layer brd_outlines) (vertex (position 0.0 0.0)) (vertex (position 100.0 80.0)))"
      " (polygon b (layer brd_cutouts) (vertex (position -5.0 -5.0)) (vertex (position 200.0 1.0))))");
  // Only brd_outlines polygons count: the cut-out reaching (-5, -5) and (200, 1) leaves the box
  // unchanged, and a board without an outline gives no box.
  EXPECT_EQ(tools::board::outline_bbox(board), (Box{{0, 0}, {100, 80}}));
  EXPECT_FALSE(tools::board::outline_bbox(parse(
      "(board x (polygon b (layer brd_cutouts) (vertex (position -5.0 -5.0)) (vertex (position 2.0 1.0))))")));
}
