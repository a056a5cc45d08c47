/*
 * Exercises the board helpers that the board tools share: copper layer names, outlines flattened
 * from arcs, the checks for points and boxes on the board, merging of rule values, courtyard boxes
 * and their lookup cache, the placement report, the items inspection, the unroute plan and the
 * lint warnings. Geometry is in mm, while pads arrive as JSON whose positions and outlines are
 * integer nm. Several helpers take a flag that picks an indexed lookup or a plain scan. The tests
 * run both and require equal results, on fixed cases and on random boards drawn from fixed seeds.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "tools/board/board.hpp"

using tools::board::Box;
using tools::board::Polygon;
using util::Json;
using util::Point;

namespace {

// Parses one s-expression. A failure is recorded without stopping the test, and an empty S is
// returned.
sexpr::S parse(std::string_view text) {
  auto r = sexpr::parse_one(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : sexpr::S();
}

// The radial distance of p from the circle, 0 for a point on it.
double distance_to_circle(Point p, Point c, double r) { return std::fabs(std::hypot(p.x - c.x, p.y - c.y) - r); }

// A closed rectangle: five points with the first repeated at the end, from top left to top right,
// bottom right and bottom left.
Polygon rect(double x0, double y0, double x1, double y1) { return {{x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}, {x0, y1}}; }

}  // namespace

// cu_layer maps a user's layer name to the board's layer name, given the board's number of inner
// layers. Case and an F./B. prefix don't matter. For inner layers, a trailing _cu (even twice), a
// leading zero and a plus sign are accepted. A number outside 1..inner, including inner0 and
// negatives, gets the "does not exist" message. A name of the wrong form, including one with a
// twenty-digit number, gets the list of valid names.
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
  EXPECT_EQ(tools::board::inner_layers(parse("(board x (layers (inner 4)))")), 4);
  // The inner count is truncated, so 2.9 gives 2. A non-number or a missing layers node gives 0.
  EXPECT_EQ(tools::board::inner_layers(parse("(board x (layers (inner 2.9)))")), 2);
  EXPECT_EQ(tools::board::inner_layers(parse("(board x (layers (inner x)))")), 0);
  EXPECT_EQ(tools::board::inner_layers(parse("(board x)")), 0);
}

// Two arcs of -180 degrees, from [40, 40] to [60, 40] and back, draw the circle of radius 10
// around [50, 40] clockwise. Each flattened point must lie on the circle within 1e-9, and each
// chord's midpoint within arc_tolerance of it. There must be 41 to 199 points, starting and ending
// at [40, 40].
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
    EXPECT_LE(distance_to_circle(mid, {50, 40}, 10), tools::board::arc_tolerance + 1e-12) << i;
  }
  // Clockwise from the left point: over the top first.
  EXPECT_GT(p[1].y, 40);
  auto box = tools::board::outline_bbox(board);
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->min.x, 40, 1e-9);
  // The lowest and highest points of the circle need not be vertices, so y is only required within
  // 1e-6 of 30 and 50.
  EXPECT_NEAR(box->min.y, 30, 1e-6);
  EXPECT_NEAR(box->max.x, 60, 1e-9);
  EXPECT_NEAR(box->max.y, 50, 1e-6);
}

// flatten turns a path whose vertices carry an angle into points. A nonzero angle bends the edge
// to the next vertex into an arc of that many degrees, positive counter-clockwise. From [10, 0] to
// [0, 10], +90 centres the arc on [0, 0] and -90 on [10, 10]. 270 to [0, -10] and -270 to [0, 10]
// both centre on [0, 0].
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
  // Angles that cannot make an arc leave the edge straight: NaN, infinity, a full turn, more than
  // a turn, and any angle between equal points.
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

// box_on_board holds when the whole box lies inside an outline polygon and clear of the polygons
// that act as cut-outs, and touching an edge counts as on. on_board asks the same of a point, and
// an empty outline holds no point.
TEST(BoardOutline, PointsAndBoxesOnTheBoard) {
  std::vector<Polygon> plain = {rect(0, 0, 100, 80)};
  std::vector<Polygon> cutout = {rect(0, 0, 100, 80), rect(40, 30, 60, 50)};
  // Two 180-degree arcs between [0, 0] and [20, 0] give a circle of radius 10 around [10, 0].
  std::vector<Polygon> round = tools::board::outline_polygons(parse(
      "(board x (polygon p (layer brd_outlines) (vertex (position 0.0 0.0) (angle 180.0))"
      " (vertex (position 20.0 0.0) (angle 180.0)) (vertex (position 0.0 0.0) (angle 0.0))))"));
  // An L: the square [0, 40] with the quarter [20, 40] x [20, 40] missing.
  std::vector<Polygon> ell = {{{0, 0}, {40, 0}, {40, 20}, {20, 20}, {20, 40}, {0, 40}}};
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

  EXPECT_TRUE(tools::board::on_board(cutout, {10, 10}));
  EXPECT_FALSE(tools::board::on_board(cutout, {50, 40}));
  EXPECT_FALSE(tools::board::on_board({}, {50, 40}));
  EXPECT_TRUE(tools::board::on_board(round, {10, 9.9}));
  // [1, 9] is about 12.7 from the centre [10, 0], beyond the radius 10, while [10, 9.9] is 9.9
  // away.
  EXPECT_FALSE(tools::board::on_board(round, {1, 9}));
}

// outline_bbox uses brd_outlines polygons only. The cut-out reaching from -5 to 200 leaves the box
// at [0, 0]-[100, 80], and a board with no outline polygon gives no box.
TEST(BoardOutline, BoxOfTheOutlineLayerOnly) {
  auto board = parse(
      "(board x (polygon a (layer brd_outlines) (vertex (position 0.0 0.0)) (vertex (position 100.0 80.0)))"
      " (polygon b (layer brd_cutouts) (vertex (position -5.0 -5.0)) (vertex (position 200.0 1.0))))");
  EXPECT_EQ(tools::board::outline_bbox(board), (Box{{0, 0}, {100, 80}}));
  EXPECT_FALSE(tools::board::outline_bbox(parse(
      "(board x (polygon b (layer brd_cutouts) (vertex (position -5.0 -5.0)) (vertex (position 2.0 1.0))))")));
}

// A number or atom replaces a value, a nested object merges key by key, a string replaces a whole
// nested node, and an array becomes a list with 1 as 1.0 and null as "". Keys left out stay.
// Non-objects, unknown keys and nulls fail with messages that name the dotted path.
TEST(BoardSetup, MergingRules) {
  const char* node =
      "(design_rules (default_trace_width 0.2) (stopmask_clearance (ratio 0.0) (min 0.0) (max 0.0)) "
      "(names a b) (approved x))";
  struct Case {
    const char* value;
    const char* result;  // nullptr: fails with `error`
    const char* error;
  } cases[] = {
      {R"({"default_trace_width": 0.25})",
       "(design_rules (default_trace_width 0.25) (stopmask_clearance (ratio 0.0) (min 0.0) (max 0.0)) (names a b) "
       "(approved x))",
       nullptr},
      {R"({"stopmask_clearance": {"min": 0.05}})",
       "(design_rules (default_trace_width 0.2) (stopmask_clearance (ratio 0.0) (min 0.05) (max 0.0)) (names a b) "
       "(approved x))",
       nullptr},
      {R"({"default_trace_width": true, "names": ["c", 1, null], "stopmask_clearance": "auto"})",
       "(design_rules (default_trace_width true) (stopmask_clearance auto) (names c 1.0 \"\") (approved x))",
       nullptr},
      {R"({"names": []})",
       "(design_rules (default_trace_width 0.2) (stopmask_clearance (ratio 0.0) (min 0.0) (max 0.0)) (names) "
       "(approved x))",
       nullptr},
      {R"([1])", nullptr, "'rules' must be an object."},
      {R"({"x": 1})", nullptr, "Unknown key 'x' in 'rules'. Keys: default_trace_width, stopmask_clearance, names"},
      {R"({"stopmask_clearance": {"min": null}})", nullptr, "'rules.stopmask_clearance.min' must not be null."},
      {R"({"stopmask_clearance": 1, "default_trace_width": null})", nullptr,
       "'rules.default_trace_width' must not be null."},
  };
  for (const auto& k : cases) {
    // A fresh node per case, since apply_rules edits it in place.
    sexpr::S n = parse(node);
    auto r = tools::board::apply_rules(n, Json::parse(k.value), "rules");
    if (k.result) {
      ASSERT_TRUE(r) << k.value << ": " << r.error().message;
      std::string out;
      sexpr::write_inline(n, out);
      EXPECT_EQ(out, k.result) << k.value;
    } else {
      ASSERT_FALSE(r) << k.value;
      EXPECT_EQ(r.error().message, k.error) << k.value;
    }
  }
}

TEST(Courtyards, BoxesAreRoundedWithoutNegativeZero) {
  // rbox rounds box corners to three decimals. -0.0004 becomes 0.0 rather than -0.0, -0.0005
  // becomes -0.001 and 2.0005 becomes 2.001. No box gives null.
  EXPECT_EQ(tools::board::rbox(Box{{-0.0004, 1.2345}, {2.0005, 3}}), Json::parse("[[0.0,1.235],[2.001,3.0]]"));
  EXPECT_EQ(util::dump(tools::board::rbox(Box{{-0.0005, -1.0005}, {0, 0}})), "[[-0.001,-1.001],[0.0,0.0]]");
  EXPECT_TRUE(tools::board::rbox(std::nullopt).is_null());
}

// Courtyards calls its lookup once per key and keeps the answer. The counter shows that four
// devices of one library device and footprint cost a single call. The points [-2, -1], [2, 1] and
// [0, 0] at [10, 5] give [8, 4]-[12, 6]. Rotated 90 they become [1, -2] and [-1, 2], giving [9,
// 3]-[11, 7]. The box is symmetric, so a flip leaves it as it is.
TEST(Courtyards, PlacementAndOneLookupPerFootprint) {
  int lookups = 0;
  tools::board::Courtyards courtyards([&](std::string_view dev, std::string_view, const std::vector<std::string>&)
                                          -> std::optional<std::vector<Point>> {
    ++lookups;
    if (dev == "none") return std::nullopt;
    return std::vector<Point>{{-2, -1}, {2, 1}, {0, 0}};
  });
  struct Case {
    const char* device;
    Box box;
  } cases[] = {
      {"(device c (lib_device d) (lib_footprint f) (position 10.0 5.0))", {{8, 4}, {12, 6}}},
      {"(device c (lib_device d) (lib_footprint f) (position 10.0 5.0) (rotation 90.0))", {{9, 3}, {11, 7}}},
      {"(device c (lib_device d) (lib_footprint f) (flip true))", {{-2, -1}, {2, 1}}},
      {"(device c (lib_device d) (lib_footprint f))", {{-2, -1}, {2, 1}}},
  };
  for (const auto& k : cases) {
    auto box = courtyards.layers_bbox(parse(k.device), {"top_courtyard"});
    ASSERT_TRUE(box) << k.device;
    EXPECT_NEAR(box->min.x, k.box.min.x, 1e-12) << k.device;
    EXPECT_NEAR(box->min.y, k.box.min.y, 1e-12) << k.device;
    EXPECT_NEAR(box->max.x, k.box.max.x, 1e-12) << k.device;
    EXPECT_NEAR(box->max.y, k.box.max.y, 1e-12) << k.device;
  }
  EXPECT_EQ(lookups, 1);
  // A miss is kept too, and the pads stand in: those of this device only, on every layer.
  std::vector<Json> pads = Json::parse(R"([
    {"device": "c", "geometries": [{"layer": "top_cu", "outlines": [[[1000000, 2000000], [-499, 0]]]},
                                   {"layer": "bot_cu", "outlines": [[[3000000, -1000000]]]}]},
    {"device": "other", "geometries": [{"layer": "top_cu", "outlines": [[[90000000, 0]]]}]},
    {"device": null, "geometries": [{"layer": "top_cu", "outlines": [[[-90000000, 0]]]}]}])");
  auto none = parse("(device c (lib_device none) (lib_footprint f))");
  EXPECT_EQ(courtyards.bbox(none, pads), (Box{{0, -1}, {3, 2}}));
  EXPECT_FALSE(courtyards.bbox(parse("(device x (lib_device none) (lib_footprint f))"), pads));
  // Both "none" devices share one key, so the miss cost a single call.
  EXPECT_EQ(lookups, 2);
  // The layer list is part of the key.
  EXPECT_TRUE(courtyards.layers_bbox(parse(cases[0].device), {"top_package_outlines"}));
  EXPECT_EQ(lookups, 3);
}

// footprint_points takes the shapes of the first listed layer that has any. The courtyard circle
// of diameter 2 at [10, 10] becomes 16 points whose box reaches 1/0.981 from the centre, past the
// radius 1. The package outline alone gives its 2 vertices, and a layer with no shapes gives
// nothing.
TEST(Courtyards, FootprintPointsFromTheFirstLayerWithAny) {
  auto fp = parse(
      "(footprint f (polygon a (layer top_package_outlines) (vertex (position 0.0 0.0)) (vertex (position 2.0 1.0)))"
      " (circle c (layer top_courtyard) (diameter 2.0) (position 10.0 10.0)))");
  auto court = tools::board::footprint_points(fp, {"top_courtyard", "top_package_outlines"});
  ASSERT_TRUE(court);
  ASSERT_EQ(court->size(), 16u);
  auto box = tools::library::bbox(*court);
  EXPECT_NEAR(box->min.x, 10 - 1 / 0.981, 1e-12);
  EXPECT_NEAR(box->max.y, 10 + 1 / 0.981, 1e-12);
  EXPECT_EQ(tools::board::footprint_points(fp, {"top_package_outlines"})->size(), 2u);
  EXPECT_FALSE(tools::board::footprint_points(fp, {"bot_courtyard"}));
}

// place_report, once indexed and once as a plain scan, must give the same placed list, warnings
// and remaining list on 30 random boards.
TEST(Placement, IndexedReportEqualsThePlainScan) {
  // Random boards: boxes of all sizes (some huge, some missing or NaN, some
  // far off the board or without end), both sides, repeated components,
  // handled devices in any order.
  std::mt19937 rng(7);
  std::size_t warned = 0;
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  for (int round = 0; round < 30; ++round) {
    std::vector<sexpr::S> nodes;
    // Up to 300 devices with uuids from c0 to c249, so components repeat.
    int count = 1 + int(rng() % 300);
    nodes.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) nodes.push_back(parse(util::format("(device c{} (position 1.0 2.0))", rng() % 250)));
    std::vector<tools::board::DeviceRecord> records;
    model::Circuit circuit;
    for (int i = 0; i < count; ++i) {
      // One record in four has the third field set. The box is filled in below.
      tools::board::DeviceRecord r{&nodes[std::size_t(i)], nodes[std::size_t(i)].uuid(), rng() % 4 == 0, std::nullopt};
      // Kind 0 gets a box larger than the board, 1 a NaN x, 2 a box far off or infinite, and 3 no
      // box. Kinds 4 to 19 get a box up to 6 × 6 near the board.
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
    // 260 components c0 to c259, named R0 to R259, two of every three with a device.
    for (int i = 0; i < 260; ++i) {
      model::Comp comp;
      comp.uuid = util::format("c{}", i);
      comp.name = util::format("R{}", i);
      if (i % 3) comp.device = "d";
      circuit.comps.push_back(std::move(comp));
    }
    std::vector<tools::board::Handled> handled;
    // 40 handled entries taken from random components, repeats possible.
    for (int i = 0; i < 40; ++i) {
      std::string c = util::format("c{}", rng() % 260);
      handled.push_back({"X" + c, c});
    }
    std::vector<Polygon> outline = {rect(0, 0, 100, 80), rect(40, 30, 60, 50)};
    auto outline_box = std::optional<Box>(Box{{0, 0}, {100, 80}});
    auto fast = tools::board::place_report(records, handled, outline, outline_box, circuit, true);
    auto slow = tools::board::place_report(records, handled, outline, outline_box, circuit, false);
    EXPECT_EQ(util::dump(fast.placed), util::dump(slow.placed));  // NaN never equals itself
    EXPECT_EQ(fast.warnings, slow.warnings);
    EXPECT_EQ(fast.remaining, slow.remaining);
    warned += fast.warnings.size();
  }
  // Over 100 warnings in all, so the compared warning lists have content.
  EXPECT_GT(warned, 100u);
}

// ---- inspection -------------------------------------------------------------

// Queries name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// A pad of `device` with a square copper outline of side `size` on each layer, in nm.
Json pad(const char* device, const char* uuid, const char* name, const char* net, double x, double y,
         std::vector<const char*> layers = {"top_cu"}, double size = 1.0) {
  // Each outline is two opposite corners of the square, at x ± size/2 and y ± size/2, rounded to
  // nm, so 11.0004 mm becomes 11000400.
  auto nm = [](double mm) { return std::llround(mm * 1000000); };
  Json geometries = Json::array();
  for (const char* l : layers)
    geometries.push_back(Json{{"layer", l},
                              {"outlines", Json::array({Json::array({Json::array({nm(x - size / 2), nm(y - size / 2)}),
                                                                     Json::array({nm(x + size / 2), nm(y + size / 2)})})})}});
  return Json{{"device", device ? Json(device) : Json()}, {"uuid", uuid}, {"name", name},
              {"net", net ? Json(net) : Json()},      {"position", {nm(x), nm(y)}}, {"geometries", geometries}};
}

// The board has 2 inner layers, grid 0.635, a 100 × 80 outline with a triangular cut-out, and a
// legend polygon. R1 sits on top at [10, 10], locked, with a name text; R2 is flipped at [30, 10]
// and rotated 90. GND segment s1 has a t3 that names a pad that doesn't exist, and s2 holds only a
// via of no net. There are also a GND plane, two zones, a legend text and a hole.
struct Inspect {
  sexpr::S board = parse(R"((board b (layers (inner 2)) (grid (interval 0.635))
    (polygon o (layer brd_outlines) (vertex (position 0.0 0.0)) (vertex (position 100.0 0.0))
      (vertex (position 100.0 80.0)) (vertex (position 0.0 80.0)))
    (polygon k (layer brd_cutouts) (vertex (position 40.0 40.0)) (vertex (position 50.0 40.0))
      (vertex (position 50.0 50.0)))
    (polygon s (layer top_legend) (vertex (position 60.0 10.0)) (vertex (position 62.0 12.0)))
    (device c1 (lib_device d) (lib_footprint f) (position 10.0 10.0) (rotation 0.0) (flip false) (lock true)
      (stroke_text n1 (layer top_names) (height 1.0) (position 10.0 12.0) (value "{{NAME}}")))
    (device c2 (lib_device d) (lib_footprint f) (position 30.0 10.0) (rotation 90.0) (flip true) (lock false))
    (netsegment s1 (net gnd) (junction j1 (position 20.0 10.0)) (via v1 (position 20.0 20.0) (drill 0.3) (size auto))
      (trace t1 (layer top_cu) (width 0.4) (from (device c1) (pad p1)) (to (junction j1)))
      (trace t2 (layer bot_cu) (from (junction j1)) (to (via v1)))
      (trace t3 (layer top_cu) (from (device c1) (pad nope)) (to (junction j1))))
    (netsegment s2 (net none) (via v2 (position 60.0 60.0) (drill 0.4)))
    (plane pl (net gnd) (layer bot_cu) (priority 1) (vertex (position 1.0 1.0)) (vertex (position 99.0 79.0)))
    (zone z1 (top true) (inner false) (bottom true) (no_copper true) (no_planes false) (no_exposure true)
      (no_devices false) (vertex (position 70.0 20.0)) (vertex (position 80.0 30.0)))
    (zone z2 (layer top_cu) (no_copper false) (vertex (position 70.0 40.0)) (vertex (position 80.0 50.0)))
    (stroke_text tx (layer top_legend) (height 1.5) (position 70.0 70.0) (value "REV A"))
    (hole h (diameter 3.0) (vertex (position 5.0 75.0)))))");
  // R1.1 sits 0.0004 mm right of 11, so the rounding of pad-based trace ends shows. The last pad
  // has no device.
  std::vector<Json> pads = {pad("c1", "p1", "1", "gnd", 11.0004, 10.0), pad("c1", "p2", "2", "vcc", 9.0, 10.0),
                            pad("c2", "p1", "1", nullptr, 30.0, 11.0, {"bot_cu"}), pad(nullptr, "x", "5", nullptr, 90, 5)};
  model::Circuit circuit = [] {
    model::Circuit c;
    c.comps.push_back(model::Comp{"c1", "R1", "10k", "", {}, "d", {}, {}});
    c.comps.push_back(model::Comp{"c2", "R2", "4k7", "", {}, "d", {}, {}});
    c.nets.push_back(model::Net{"gnd", "GND", false});
    c.nets.push_back(model::Net{"vcc", "VCC", false});
    return c;
  }();
  // A device of lib_device "none" has no shapes. Otherwise the package outlines give 2 × 1, and
  // any other first layer 4 × 2, around the origin.
  tools::board::Courtyards courtyards{[](std::string_view dev, std::string_view, const std::vector<std::string>& layers)
                                          -> std::optional<std::vector<Point>> {
    if (dev == "none") return std::nullopt;
    if (layers.front() == "top_package_outlines") return std::vector<Point>{{-1, -0.5}, {1, 0.5}};
    return std::vector<Point>{{-2, -1}, {2, 1}};
  }};

  // Runs items_report indexed and scanning, fails on any difference and returns the indexed
  // report.
  Json run(tools::board::ItemsQuery q) {
    Json a = tools::board::items_report(board, pads, circuit, courtyards, q, true);
    Json b = tools::board::items_report(board, pads, circuit, courtyards, q, false);
    EXPECT_EQ(a, b);
    return a;
  }
  // Reduces a report to "type:id" entries in report order.
  static std::vector<std::string> ids(const Json& r) {
    std::vector<std::string> out;
    for (const Json& i : r["items"]) out.push_back(i["type"].get<std::string>() + ":" + i["id"].get<std::string>());
    return out;
  }
};

}  // namespace

// The order is devices, then each segment's vias and traces, then planes, zones, polygons, texts
// and holes. t3, whose pad doesn't exist, is left out, and via ids keep a "via:" prefix. R1's
// courtyard is the 4 × 2 box around [10, 10]. R2, rotated 90, gets [29, 8]-[31, 12] and side
// bottom.
TEST(Items, WholeBoardListsEveryKindButPadsAndDeviceTexts) {
  Inspect t;
  Json r = t.run({});
  EXPECT_EQ(Inspect::ids(r), (std::vector<std::string>{"device:c1", "device:c2", "via:via:v1", "trace:t1", "trace:t2",
                                                        "via:via:v2", "plane:pl", "zone:z1", "zone:z2", "polygon:o",
                                                        "polygon:k", "polygon:s", "text:tx", "hole:h"}));
  EXPECT_FALSE(r.contains("free") || r.contains("within_board") || r.contains("truncated"));
  const Json& items = r["items"];
  EXPECT_EQ(items[0], Json::parse(R"({"type":"device","id":"c1","designator":"R1","position":[10.0,10.0],
      "rotation":0.0,"side":"top","courtyard":[[8.0,9.0],[12.0,11.0]],"locked":true})"));
  EXPECT_EQ(items[1]["side"], "bottom");
  EXPECT_EQ(items[1]["courtyard"], Json::parse("[[29.0,8.0],[31.0,12.0]]"));
  // Pad ends come rounded from the pads, junction and via ends as the board has them.
  EXPECT_EQ(items[3], Json::parse(R"({"type":"trace","id":"t1","net":"GND","layer":"top_cu","width":0.4,
      "from":[11.0,10.0],"to":[20.0,10.0],"from_anchor":"R1.1","to_anchor":"junction:j1"})"));
  // t2 has no width and is reported with 0.0.
  EXPECT_EQ(items[4]["width"], 0.0);
  EXPECT_EQ(items[4]["to_anchor"], "via:v1");
  EXPECT_EQ(items[2], Json::parse(R"({"type":"via","id":"via:v1","position":[20.0,20.0],"net":"GND","drill":0.3,
      "size":"auto"})"));
  // v2 is in the segment of no net and has no size.
  EXPECT_EQ(items[5]["net"], nullptr);
  EXPECT_EQ(items[5]["size"], nullptr);
  EXPECT_EQ(items[6], Json::parse(R"({"type":"plane","id":"pl","bbox":[[1.0,1.0],[99.0,79.0]],"layer":"bot_cu",
      "net":"GND","priority":1.0})"));
  // z1 lists the rules and the layers that are set true. z2, with a single layer, gives layer
  // instead.
  EXPECT_EQ(items[7], Json::parse(R"({"type":"zone","id":"z1","bbox":[[70.0,20.0],[80.0,30.0]],
      "rules":["no_copper","no_exposure"],"layers":["top","bottom"]})"));
  EXPECT_EQ(items[8]["layer"], "top_cu");
  EXPECT_FALSE(items[8].contains("layers"));
  // The text box is the square of the height around its position, [70, 70] ± 1.5. The hole box
  // spans its diameter around [5, 75].
  EXPECT_EQ(items[12], Json::parse(R"({"type":"text","id":"tx","bbox":[[68.5,68.5],[71.5,71.5]],"layer":"top_legend",
      "text":"REV A","position":[70.0,70.0]})"));
  EXPECT_EQ(items[13], Json::parse(R"({"type":"hole","id":"h","bbox":[[3.5,73.5],[6.5,76.5]],"diameter":3.0})"));
}

// Filters combine types, net, layer, area and limit. Pads are named by designator and pad name,
// with "?" for no device. Device texts appear only in area queries: the type text selects them and
// device_text selects nothing.
TEST(Items, Filters) {
  struct Case {
    const char* what;
    tools::board::ItemsQuery q;
    std::vector<std::string> ids;
  } cases[] = {
      {"pads only", {.types = {"pad"}}, {"pad:R1.1", "pad:R1.2", "pad:R2.1", "pad:?.5"}},
      {"device texts answer to 'text'", {.types = {"device_text"}}, {}},
      {"a net: its pads, vias, traces and planes",
       {.net = "gnd"},
       {"pad:R1.1", "via:via:v1", "trace:t1", "trace:t2", "plane:pl"}},
      {"a copper layer without area: no pads, devices whatever their side",
       {.layer = "top_cu"},
       {"device:c1", "device:c2", "via:via:v1", "trace:t1", "via:via:v2", "zone:z2"}},
      {"a legend layer", {.layer = "top_legend", .types = {"polygon", "text"}}, {"polygon:s", "text:tx"}},
      {"an inner layer the board lacks matches nothing", {.layer = "in3_cu", .types = {"trace", "plane"}}, {}},
      {"an area touching a courtyard and a trace end",
       {.area = Box{{12, 10}, {20, 12}}},
       {"device:c1", "trace:t1", "trace:t2", "plane:pl", "polygon:o"}},
      {"an area over pads and a device text",
       {.area = Box{{9, 9}, {12, 13}}, .types = {"pad", "text"}},
       {"pad:R1.1", "pad:R1.2", "device_text:n1"}},
      {"area and layer",
       {.area = Box{{9, 9}, {21, 21}}, .layer = "bot_cu"},
       {"device:c1", "via:via:v1", "trace:t2", "plane:pl"}},
      {"area and net: device texts still listed",
       {.area = Box{{9, 9}, {12, 13}}, .net = "vcc"},
       {"pad:R1.2", "device_text:n1"}},
      {"limit", {.types = {"device", "hole"}, .limit = 2}, {"device:c1", "device:c2"}},
  };
  Inspect t;
  for (const auto& k : cases) EXPECT_EQ(Inspect::ids(t.run(k.q)), k.ids) << k.what;
  // With limit 0 none are shown, and the note counts all 14 items. With limit 14 all are shown and
  // there is no note.
  Json r = t.run({.limit = 0});
  EXPECT_TRUE(r["items"].empty());
  EXPECT_EQ(r["truncated"], "14 items, only 0 shown; use a smaller area or filters");
  EXPECT_FALSE(t.run({.limit = 14}).contains("truncated"));
  // The fourth pad, of no device, is "?.5".
  EXPECT_EQ(t.run({.types = {"pad"}})["items"][3]["id"], "?.5");

  // A footprint without courtyard or outline: the box of the device's own pads.
  t.board = parse("(board b (device c1 (lib_device none) (position 10.0 10.0)))");
  EXPECT_EQ(t.run({})["items"][0]["courtyard"], Json::parse("[[8.5,9.5],[11.5,10.5]]"));
}

// An area query reports, for each copper layer of the board, either true or up to five
// descriptions of the copper in the area. It also reports within_board, whether the area lies on
// the board.
TEST(Items, FreeCopperPerLayerAndTheBoardOutline) {
  Inspect t;
  // Around R1's pads and t1: both pads, the trace of GND, no via.
  Json r = t.run({.area = Box{{8, 9}, {12, 11}}, .types = {"hole"}});
  EXPECT_EQ(r["free"], Json::parse(R"({"top_cu":["pad R1.1","pad R1.2","trace of net GND"],"in1_cu":true,
      "in2_cu":true,"bot_cu":true})"));
  EXPECT_EQ(r["within_board"], true);
  // The net's own copper does not block.
  EXPECT_EQ(t.run({.area = Box{{8, 9}, {12, 11}}, .net = "gnd"})["free"]["top_cu"], Json::parse(R"(["pad R1.2"])"));
  // A via blocks every copper layer; a trace only its own.
  r = t.run({.area = Box{{19.9, 19.9}, {20.1, 20.1}}});
  EXPECT_EQ(r["free"], Json::parse(R"({"top_cu":["via"],"in1_cu":["via"],"in2_cu":["via"],
      "bot_cu":["via","trace of net GND"]})"));
  // At most five descriptions.
  for (int i = 0; i < 7; ++i) t.pads.push_back(pad("c2", "q", "9", nullptr, 50.5, 60.5));
  EXPECT_EQ(t.run({.area = Box{{50, 60}, {51, 61}}})["free"]["top_cu"].size(), 5u);

  // within_board follows box_on_board. The triangular cut-out under [45, 45]-[55, 55] and a box
  // past x 100 put the area off the board.
  struct Case {
    const char* what;
    Box area;
    bool within;
  } cases[] = {
      {"inside", {{10, 10}, {20, 20}}, true},
      {"touching the outline", {{0, 0}, {20, 20}}, true},
      {"over a cut-out polygon", {{45, 45}, {55, 55}}, false},
      {"sticking out", {{90, 70}, {101, 75}}, false},
  };
  for (const auto& k : cases) EXPECT_EQ(t.run({.area = k.area})["within_board"], k.within) << k.what;

  // A cut-out drawn on the outline layer, a round board, no outline at all.
  Inspect round;
  // The second brd_outlines polygon lies inside the round one and acts as a cut-out. [9, 11] ×
  // [-1, 1] falls in it, [2, 4] × [-1, 1] doesn't, and [0, 8]-[2, 10] lies outside the circle.
  round.board = parse(
      "(board b (polygon o (layer brd_outlines) (vertex (position 0.0 0.0) (angle 180.0))"
      " (vertex (position 20.0 0.0) (angle 180.0)) (vertex (position 0.0 0.0)))"
      " (polygon c (layer brd_outlines) (vertex (position 8.0 -2.0)) (vertex (position 12.0 -2.0))"
      " (vertex (position 12.0 2.0)) (vertex (position 8.0 2.0))))");
  EXPECT_EQ(round.run({.area = Box{{2, -1}, {4, 1}}})["within_board"], true);
  EXPECT_EQ(round.run({.area = Box{{9, -1}, {11, 1}}})["within_board"], false);
  EXPECT_EQ(round.run({.area = Box{{0, 8}, {2, 10}}})["within_board"], false);
  round.board = parse("(board b)");
  EXPECT_EQ(round.run({.area = Box{{0, 0}, {1, 1}}})["within_board"], false);
}

// trace_hits widens the trace by half its width and is checked with its last flag true and false.
// The area spans x 0 to 10 and y 5 to 5.1. An end at x 10.15 is 0.15 away, inside the half width
// of 0.2, while 10.25 is 0.25 away. A zero-width trace from y -50 to 50 crosses the strip between
// its ends, and one along y 12 misses.
TEST(Items, TraceTestGrowsByHalfTheWidthAndSamples) {
  struct Case {
    const char* what;
    Point a, b;
    double width;
    bool hit;
  } cases[] = {
      {"end within half the width", {10.15, 5.05}, {20, 5.05}, 0.4, true},
      {"end beyond half the width", {10.25, 5.05}, {20, 5.05}, 0.4, false},
      {"crossing a thin area, both ends outside", {5, -50}, {5.2, 50}, 0, true},
      {"passing beside it", {-50, 12}, {50, 12}, 0, false},
  };
  Box area{{0, 5}, {10, 5.1}};
  for (const auto& k : cases) {
    EXPECT_EQ(tools::board::trace_hits(k.a, k.b, k.width, area, true), k.hit) << k.what;
    EXPECT_EQ(tools::board::trace_hits(k.a, k.b, k.width, area, false), k.hit) << k.what;
  }
}

// unroute_plan lists the ids to remove and counts the traces, vias and planes they hold. A net
// removes whole segments. An area removes single traces and vias that touch it, in any segment.
// Planes go only with planes set, either by net or with all.
TEST(Unroute, WhatIsRemoved) {
  auto board = parse(R"((board b
    (netsegment s1 (net gnd) (junction j1 (position 0.0 0.0)) (junction j2 (position 10.0 0.0))
      (junction j3 (position 3.8 0.6)) (junction j4 (position 4.4 1.2)) (via v1 (position 6.0 1.0)) (via v2 (position 6.0 1.001))
      (trace t1 (layer top_cu) (from (junction j1)) (to (junction j2)))
      (trace t2 (layer top_cu) (from (junction j3)) (to (junction j4)))
      (trace t3 (layer top_cu) (from (junction j1)) (to (junction nope))))
    (netsegment s2 (net none) (junction k1 (position 5.0 -5.0)) (junction k2 (position 5.0 5.0))
      (trace u1 (layer bot_cu) (from (junction k1)) (to (junction k2))) (trace u2 (layer bot_cu) (from (device c) (pad p)) (to (junction k2))))
    (plane p1 (net gnd)) (plane p2 (net vcc))))");
  // Pad p of device c at [5, 0.5] anchors u2's start inside the area.
  std::vector<Json> pads = {pad("c", "p", "1", nullptr, 5.0, 0.5)};
  using tools::board::UnrouteQuery;
  // With the area [4, -1]-[6, 1], t1 along y 0 crosses it and v1 at [6, 1] lies on its edge. v2,
  // at y 1.001, is just outside. t2 runs from [3.8, 0.6] to [4.4, 1.2], partly inside, yet is not
  // taken. t3 ends at a junction that doesn't exist. u1 crosses at x 5, and u2 starts on pad p.
  struct Case {
    const char* what;
    UnrouteQuery q;
    std::vector<std::string> remove;
    int64_t traces, vias, planes;
  } cases[] = {
      {"a net: whole segments, also with an area",
       {.nets = {"gnd"}, .area = Box{{4, -1}, {6, 1}}},
       {"s1", "u1", "u2"}, 5, 2, 0},
      {"a trace found by its samples, a via on the edge, a short trace never",
       {.area = Box{{4, -1}, {6, 1}}},
       {"t1", "v1", "u1", "u2"}, 3, 1, 0},
      {"planes never by area", {.area = Box{{100, 100}, {101, 101}}, .planes = true}, {}, 0, 0, 0},
      {"all, with every plane", {.all = true, .planes = true}, {"s1", "s2", "p1", "p2"}, 5, 2, 2},
      {"planes of the nets", {.nets = {"vcc"}, .planes = true}, {"p2"}, 0, 0, 1},
  };
  for (const auto& k : cases) {
    // Each case must give the same plan with the flag true and false.
    for (bool indexed : {true, false}) {
      auto plan = tools::board::unroute_plan(board, pads, k.q, indexed);
      EXPECT_EQ(plan.remove, k.remove) << k.what;
      EXPECT_EQ(plan.traces, k.traces) << k.what;
      EXPECT_EQ(plan.vias, k.vias) << k.what;
      EXPECT_EQ(plan.planes, k.planes) << k.what;
    }
  }
}

// board_warnings reports devices off the grid interval and traces not at 0, 45 or 90 degrees, with
// their net and ends. c1 at 1.905 is 3 × 0.635 and passes. c2 at [1, -0.0004] is reported as R2
// [1, 0]. c3 has no position and is not listed.
TEST(Lint, GridAndTraceAngles) {
  Inspect t;
  std::string segs;
  // Ten traces, x0 to x9, from [0, 10i] to [10, 10i + 0.5], each off-angle.
  for (int i = 0; i < 10; ++i)
    segs += util::format("(junction a{} (position 0.0 {}.0)) (junction b{} (position 10.0 {}.5)) "
                         "(trace x{} (layer top_cu) (from (junction a{})) (to (junction b{}))) ",
                         i, i * 10, i, i * 10, i, i, i);
  t.board = parse(util::format(R"((board b
    (device c1 (position 1.905 0.0)) (device c2 (position 1.0 -0.0004)) (device c3)
    (netsegment s (net gnd) (junction j0 (position 0.0 0.0)) (junction j1 (position 10.0 10.00005))
      (trace ok (layer top_cu) (from (junction j0)) (to (junction j1)))
      (trace gone (layer top_cu) (from (device c1) (pad missing)) (to (junction j1))) {})))",
                               segs));
  // ok rises 10.00005 over 10, within 0.0001 of 45 degrees, and gone names a missing pad, so
  // neither is reported. Eight of the ten traces are printed, then "....".
  auto w = tools::board::board_warnings(t.board, t.pads, t.circuit, t.courtyards);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0],
            "Devices not on the board grid (0.635 mm): R2 [1, 0]. Place devices on the grid (board_place snaps "
            "automatically) unless intended as exception.");
  EXPECT_EQ(w[1],
            "10 trace(s) not at 0/45/90 degrees: GND [0, 0] -> [10, 0.5]; GND [0, 10] -> [10, 10.5]; GND [0, 20] -> "
            "[10, 20.5]; GND [0, 30] -> [10, 30.5]; GND [0, 40] -> [10, 40.5]; GND [0, 50] -> [10, 50.5]; GND [0, 60] "
            "-> [10, 60.5]; GND [0, 70] -> [10, 70.5]; .... Re-route them with corner points (board_unroute + "
            "board_route).");

  // An interval of 0 turns the grid check off.
  t.board = parse("(board b (grid (interval 0.0)) (device c2 (position 1.0 0.3)))");
  EXPECT_TRUE(tools::board::board_warnings(t.board, t.pads, t.circuit, t.courtyards).empty());
  t.board = parse("(board b (grid (interval 2.54)) (device c2 (position 1.0 0.3)))");
  EXPECT_EQ(tools::board::board_warnings(t.board, t.pads, t.circuit, t.courtyards)[0].substr(0, 45),
            "Devices not on the board grid (2.54 mm): R2 [");
}

// The expected warnings cover four cases: a text over the package outline of a device on its own
// side, a text outside the board outline, a text inside a cut-out, and a text that reads
// upside-down. R1 is on top, so its name text at its own position warns. The top text X over the
// flipped R2 doesn't, while the bottom text Y does. B, on the bottom at rotation 90, is reported
// as 270, and B0 at 0 is not. The text on top_copper_text is not on a silkscreen layer and is
// skipped.
TEST(Lint, SilkscreenTexts) {
  Inspect t;
  // R1 (top) and R2 (bottom) have package outlines of 2 x 1 around their positions;
  // texts of height 1 and 0.7 mm per character, anchored at their lower left.
  t.board = parse(R"((board b (grid (interval 0.635))
    (silkscreen_layers_top top_legend top_names) (silkscreen_layers_bot bot_legend bot_names)
    (polygon o (layer brd_outlines) (vertex (position 0.0 0.0) (angle 0.0)) (vertex (position 100.0 0.0) (angle 0.0))
      (vertex (position 100.0 80.0) (angle 0.0)) (vertex (position 0.0 80.0) (angle 0.0)))
    (polygon c (layer brd_outlines) (vertex (position 60.0 60.0)) (vertex (position 70.0 60.0))
      (vertex (position 70.0 70.0)) (vertex (position 60.0 70.0)))
    (device c1 (lib_device d) (lib_footprint f) (position 10.16 10.16) (flip false)
      (stroke_text n1 (layer top_names) (height 1.0) (align left bottom) (position 10.16 10.16) (rotation 0.0)
        (auto_rotate false) (value "{{NAME}}"))
      (stroke_text n2 (layer top_names) (height 1.0) (align left bottom) (position 10.16 20.32) (rotation 180.0)
        (auto_rotate true) (value "{{VALUE}}")))
    (device c2 (lib_device d) (lib_footprint f) (position 30.48 10.16) (flip true))
    (stroke_text a (layer top_legend) (height 1.0) (align left bottom) (position 30.0 10.0) (rotation 0.0) (value "X"))
    (stroke_text b (layer bot_legend) (height 1.0) (align left bottom) (position 30.0 10.0) (rotation 0.0) (value "Y"))
    (stroke_text c (layer top_legend) (height 1.0) (align left bottom) (position 99.9 40.0) (value "EDGE"))
    (stroke_text d (layer top_legend) (height 1.0) (align left bottom) (position 64.0 64.0) (value "HOLE"))
    (stroke_text e (layer top_legend) (height 1.0) (position 50.0 40.0) (rotation 270.0) (value "UP"))
    (stroke_text f (layer bot_legend) (height 1.0) (position 50.0 30.0) (rotation 90.0) (value "B"))
    (stroke_text g (layer bot_legend) (height 1.0) (position 50.0 20.0) (rotation 0.0) (value "B0"))
    (stroke_text h (layer top_copper_text) (height 1.0) (position -50.0 20.0) (rotation 180.0) (value "skip"))))");
  auto w = tools::board::board_warnings(t.board, t.pads, t.circuit, t.courtyards);
  EXPECT_EQ(w, (std::vector<std::string>{
                   "Silkscreen text 'R1' of R1 lies over the package outline of R1 (not visible after assembly): move "
                   "it (board_place 'texts').",
                   "Silkscreen text 'Y' at [30, 10] lies over the package outline of R2 (not visible after assembly): "
                   "move it (board_place 'texts').",
                   "Silkscreen text 'EDGE' at [99.9, 40] is outside of the board outline: move it.",
                   "Silkscreen text 'HOLE' at [64, 64] is outside of the board outline: move it.",
                   "Silkscreen text 'UP' at [49, 40] is upside-down (rotation 270): rotate it by 180 degrees.",
                   "Silkscreen text 'B' at [49, 30] is upside-down (rotation 270): rotate it by 180 degrees.",
               }));
}
