#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tools/board.hpp"

using tools::board::Box;
using tools::board::Polygon;
using util::Json;
using util::Point;

namespace {

sexpr::S parse(std::string_view text) {
  auto r = sexpr::parse_one(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : sexpr::S();
}

double distance_to_circle(Point p, Point c, double r) { return std::fabs(std::hypot(p.x - c.x, p.y - c.y) - r); }

Polygon rect(double x0, double y0, double x1, double y1) { return {{x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}, {x0, y1}}; }

}  // namespace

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

TEST(BoardAccess, InnerLayersAndNanometres) {
  EXPECT_EQ(tools::board::inner_layers(parse("(board x (layers (inner 4)))")), 4);
  EXPECT_EQ(tools::board::inner_layers(parse("(board x (layers (inner 2.9)))")), 2);
  EXPECT_EQ(tools::board::inner_layers(parse("(board x (layers (inner x)))")), 0);
  EXPECT_EQ(tools::board::inner_layers(parse("(board x)")), 0);
  EXPECT_EQ(tools::board::to_nano(1.6), 1600000);
  EXPECT_EQ(tools::board::to_nano(-0.0000005), -1);
  EXPECT_EQ(tools::board::to_nano(1e300), INT64_MAX);
  EXPECT_EQ(tools::board::to_nano(-1e300), INT64_MIN);
  EXPECT_EQ(tools::board::to_nano(NAN), 0);
}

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
  EXPECT_NEAR(box->min.y, 30, 1e-6);
  EXPECT_NEAR(box->max.x, 60, 1e-9);
  EXPECT_NEAR(box->max.y, 50, 1e-6);
}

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

TEST(BoardOutline, PointsAndBoxesOnTheBoard) {
  std::vector<Polygon> plain = {rect(0, 0, 100, 80)};
  std::vector<Polygon> cutout = {rect(0, 0, 100, 80), rect(40, 30, 60, 50)};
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
  EXPECT_FALSE(tools::board::on_board(round, {1, 9}));
}

TEST(BoardOutline, BoxOfTheOutlineLayerOnly) {
  auto board = parse(
      "(board x (polygon a (layer brd_outlines) (vertex (position 0.0 0.0)) (vertex (position 100.0 80.0)))"
      " (polygon b (layer brd_cutouts) (vertex (position -5.0 -5.0)) (vertex (position 200.0 1.0))))");
  EXPECT_EQ(tools::board::outline_bbox(board), (Box{{0, 0}, {100, 80}}));
  EXPECT_FALSE(tools::board::outline_bbox(parse(
      "(board x (polygon b (layer brd_cutouts) (vertex (position -5.0 -5.0)) (vertex (position 2.0 1.0))))")));
}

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
  EXPECT_EQ(tools::board::rbox(Box{{-0.0004, 1.2345}, {2.0005, 3}}), Json::parse("[[0.0,1.235],[2.001,3.0]]"));
  EXPECT_EQ(util::dump(tools::board::rbox(Box{{-0.0005, -1.0005}, {0, 0}})), "[[-0.001,-1.001],[0.0,0.0]]");
  EXPECT_TRUE(tools::board::rbox(std::nullopt).is_null());
}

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
  EXPECT_EQ(lookups, 2);
  // The layer list is part of the key.
  EXPECT_TRUE(courtyards.layers_bbox(parse(cases[0].device), {"top_package_outlines"}));
  EXPECT_EQ(lookups, 3);
}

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

TEST(Placement, IndexedReportEqualsThePlainScan) {
  // Random boards: boxes of all sizes (some huge, some missing or NaN), both
  // sides, repeated components, handled devices in any order.
  std::mt19937 rng(7);
  std::size_t warned = 0;
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  for (int round = 0; round < 30; ++round) {
    std::vector<sexpr::S> nodes;
    int count = 1 + int(rng() % 300);
    nodes.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) nodes.push_back(parse(util::format("(device c{} (position 1.0 2.0))", rng() % 250)));
    std::vector<tools::board::DeviceRecord> records;
    model::Circuit circuit;
    for (int i = 0; i < count; ++i) {
      tools::board::DeviceRecord r{&nodes[std::size_t(i)], nodes[std::size_t(i)].uuid(), rng() % 4 == 0, std::nullopt};
      int kind = int(rng() % 20);
      double x = uni(-10, 110), y = uni(-10, 90), w = uni(0, 6), h = uni(0, 6);
      if (kind == 0) {
        r.box = Box{{x, y}, {x + 200, y + 150}};
      } else if (kind == 1) {
        r.box = Box{{NAN, y}, {NAN, y + h}};
      } else if (kind > 3) {
        r.box = Box{{x, y}, {x + w, y + h}};
      }
      records.push_back(std::move(r));
    }
    for (int i = 0; i < 260; ++i) {
      model::Comp comp;
      comp.uuid = util::format("c{}", i);
      comp.name = util::format("R{}", i);
      if (i % 3) comp.device = "d";
      circuit.comps.push_back(std::move(comp));
    }
    std::vector<tools::board::Handled> handled;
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
  EXPECT_GT(warned, 100u);
}
