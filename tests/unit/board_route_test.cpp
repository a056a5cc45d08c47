// The routing model of the board tools: how trace ends attach, how traces
// are cut for T-junctions, and the automatic via size.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "model.hpp"
#include "sexpr.hpp"
#include "tools/board/board.hpp"

using util::Json;
using util::Point;
using namespace tools::board;

namespace {

// Parses one s-expression for the fixtures. A parse error is recorded as a non-fatal failure with
// its message and an empty S is returned, so the test runs on and fails at its own checks.
sexpr::S parse(std::string_view text) {
  auto r = sexpr::parse_one(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : sexpr::S();
}

// s1 (GND): via v1 at [10, 10], junction j1 at [20, 10], t1 on top from v1 to
// j1 (width 0.3), t2 on the bottom from j1 to pad R1.1 at [20, 20] (no width).
// s2 (no net): t3 on top from [40, 0] to [40, 10] (width 0.004), t4 without layer.
constexpr const char* kBoard = R"((board b
  (netsegment s1 (net gnd)
    (via v1 (from top_cu) (to bot_cu) (position 10.0 10.0) (drill 0.3) (size auto) (exposure off))
    (junction j1 (position 20.0 10.0))
    (trace t1 (layer top_cu) (width 0.3) (from (via v1)) (to (junction j1)))
    (trace t2 (layer bot_cu) (from (junction j1)) (to (device r1) (pad r1p1))))
  (netsegment s2 (net none)
    (junction j2 (position 40.0 0.0)) (junction j3 (position 40.0 10.0))
    (trace t3 (layer top_cu) (width 0.004) (from (junction j2)) (to (junction j3)))
    (trace t4 (width 0.2) (from (junction j2)) (to (junction j3)))))
)";

// Builds a pad in the form the board tools receive. The position goes from mm to integer nm by
// multiplying by 1e6, so 20 mm becomes 20000000, and each layer gets a geometry with no outlines.
// Device and net are Json, so passing nullptr gives null: a pad of no device or no net.
Json pad(Json device, const char* uuid, const char* name, Json net, double x, double y, std::vector<const char*> layers) {
  Json geoms = Json::array();
  for (const char* l : layers) geoms.push_back({{"layer", l}, {"outlines", Json::array()}});
  return {{"uuid", uuid}, {"device", device}, {"name", name}, {"net", net},
          {"position", {static_cast<long>(x * 1e6), static_cast<long>(y * 1e6)}}, {"geometries", geoms}};
}

// Each test builds its own Fixture, since several of them push pads or segments or mark segments
// removed. R1.1 sits at [20, 20] on top only, where t2 ends. R1.2 lies under via v1 at [10, 10].
// One pad has no device, U1.1 is on both outer layers and U1.2 has no geometries at all.
struct Fixture {
  sexpr::S board = parse(kBoard);
  std::vector<Json> pads{
      pad("r1", "r1p1", "1", "gnd", 20, 20, {"top_cu"}),
      pad("r1", "r1p2", "2", "vcc", 10, 10, {"top_cu"}),
      pad(nullptr, "loose", "", nullptr, 30, 30, {"top_cu"}),
      pad("u1", "u1p1", "1", "vcc", 50, 50, {"top_cu", "bot_cu"}),
      pad("u1", "u1p2", "2", nullptr, 60, 60, {}),
  };
  // Names the nets GND and VCC and the components R1 and U1. Pad references such as "R1.1" and the
  // net names in results are resolved against these names.
  model::Circuit circuit = model::Circuit::from(
      parse("(circuit (net gnd (name GND)) (net vcc (name VCC)) (component r1 (name R1)) (component u1 (name U1)))"));
};

}  // namespace

// resolve turns a trace end into the text of the end, the segment it joins, its position and, for
// a point on a trace, the trace to cut there. The end may be a point in mm, a pad reference such
// as "R1.1" or a "via:" or "junction:" id. The cases walk through the snapping distances against
// kBoard.
TEST(RouteEnds, Resolve) {
  Fixture f;
  Router router(f.board, f.pads, f.circuit);
  struct Case {
    const char* what;
    Json spec;
    const char* layer;
    std::string text;  // the end's text, "(junction" for a new junction, or the error
    // The index into router.segs of the segment the end joins, or nullopt for an end that joins
    // nothing.
    std::optional<std::size_t> seg = std::nullopt;
    Point pos = {};
    const char* split = nullptr;  // the trace cut at the new junction
  };
  // A point 0.004 from v1 snaps to the via, while 0.006 falls on t1 instead. t1 is 0.3 wide, so
  // 0.14 off its axis is within the half width of 0.15 and 0.16 is not. t2 has no width and takes
  // 0.1 either side. t3 is only 0.004 wide but still matches at 0.005. Junctions match by position
  // on any layer. An end that snaps to a via, junction or pad keeps the requested point, while a
  // new junction on a trace lands on its axis: [15, 10.14] becomes [15, 10].
  const Case cases[] = {
      {"a via before the pad under it", {10.004, 10}, "top_cu", "(via \"v1\")", 0, {10.004, 10}},
      {"0.006 beside a via: on its trace", {10.006, 10}, "top_cu", "(junction", 0, {10.006, 10}, "t1"},
      {"within half the width", {15, 10.14}, "top_cu", "(junction", 0, {15, 10}, "t1"},
      {"beyond half the width", {15, 10.16}, "top_cu", "(junction", std::nullopt, {15, 10.16}},
      {"other layer", {15, 10}, "bot_cu", "(junction", std::nullopt, {15, 10}},
      {"no width: 0.1 either side", {20.09, 15}, "bot_cu", "(junction", 0, {20, 15}, "t2"},
      {"no width: not at 0.11", {20.11, 15}, "bot_cu", "(junction", std::nullopt, {20.11, 15}},
      {"thin trace still 0.005", {40.004, 5.0004}, "top_cu", "(junction", 1, {40, 5}, "t3"},
      {"thin trace not at 0.006", {40.006, 5}, "top_cu", "(junction", std::nullopt, {40.006, 5}},
      {"past the end of a trace", {40, 10.05}, "top_cu", "(junction", std::nullopt, {40, 10.05}},
      {"a junction by position", {39.996, 0.004}, "in1_cu", "(junction \"j2\")", 1, {39.996, 0.004}},
      {"pad of no device", {30, 30}, "top_cu", "(junction", std::nullopt, {30, 30}},
      {"pad by position", {50, 50.001}, "bot_cu", "(device \"u1\") (pad \"u1p1\")", std::nullopt, {50, 50.001}},
      {"pad without geometries", {60, 60}, "in1_cu", "(device \"u1\") (pad \"u1p2\")", std::nullopt, {60, 60}},
      {"pad by position, wrong layer", {20, 20}, "top_cu", "(device \"r1\") (pad \"r1p1\")", 0, {20, 20}},
      {"pad by reference on a routed pad", "R1.1", "top_cu", "(device \"r1\") (pad \"r1p1\")", 0, {20, 20}},
      {"via id finds a junction", "via:j1", "top_cu", "(via \"j1\")", 0, {20, 10}},
      {"a free point is not rounded", {1.23456, 2.34567}, "top_cu", "(junction", std::nullopt, {1.23456, 2.34567}},
      {"wrong layer by position", {20, 20}, "bot_cu",
       "Pad R1.1 is not on layer bot_cu (only on top_cu); use a via to change the layer."},
      {"wrong layer by reference", "R1.2", "bot_cu",
       "Pad R1.2 is not on layer bot_cu (only on top_cu); use a via to change the layer."},
      {"upper-case prefix is a pad reference", "VIA:v1", "top_cu",
       "Invalid pad 'VIA:v1', expected '<designator>.<pad name>' (e.g. 'U1.3')."},
      {"unknown junction", "junction:nope", "top_cu", "No junction with id nope exists on this board."},
      {"one number", {1}, "top_cu", "'trace end' must be a point [x, y] in mm."},
      {"missing end", nullptr, "top_cu", "'trace end' must be a point [x, y] in mm."},
      {"text in a point", {"1", 2}, "top_cu", "'trace end' must be a point [x, y] in mm."},
  };
  // Errors are matched by message only. For a successful end, the rest of the record is checked.
  for (const Case& c : cases) {
    auto end = router.resolve(c.spec, c.layer);
    if (!end) {
      EXPECT_EQ(end.error().message, c.text) << c.what;
      continue;
    }
    // A new junction gets a generated id, so only the form "(junction <id>)" can be checked, and
    // that id must be the one held in end->junction.
    if (c.text == "(junction") {
      ASSERT_TRUE(end->junction) << c.what;
      EXPECT_EQ(end->text, "(junction " + *end->junction + ")") << c.what;
    } else {
      EXPECT_EQ(end->text, c.text) << c.what;
      EXPECT_FALSE(end->junction) << c.what;
    }
    EXPECT_EQ(end->seg, c.seg) << c.what;
    EXPECT_EQ(end->pos, c.pos) << c.what;
    // split names the segment by index and the trace by id, and the segment must be the one the
    // end joins.
    if (c.split) {
      ASSERT_TRUE(end->split) << c.what;
      EXPECT_EQ(end->split->first, *c.seg) << c.what;
      EXPECT_EQ(end->split->second, c.split) << c.what;
    } else {
      EXPECT_FALSE(end->split) << c.what;
    }
  }
  // The net comes from the segment that is joined. R1.1 lies on s1 of gnd, while [40, 5] on t3 of
  // s2, written (net none), gives no net.
  EXPECT_EQ(router.resolve("R1.1", "top_cu")->net, std::optional<std::string>("gnd"));
  EXPECT_EQ(router.resolve(Json{40, 5}, "top_cu")->net, std::nullopt);  // (net none)
}

// Covers a segment marked removed, the router built for scanning, and end_pos, which gives the
// position of a stored trace end.
TEST(RouteEnds, RemovedSegmentsAndScanningLookups) {
  Fixture f;
  Router router(f.board, f.pads, f.circuit);
  router.segs[0].removed = true;
  // Still found by position and id (its children live on in the segment that
  // absorbed it), but a pad is no longer routed through it.
  EXPECT_EQ(router.resolve(Json{20, 10}, "top_cu")->seg, std::optional<std::size_t>(0));
  EXPECT_EQ(router.resolve("R1.1", "top_cu")->seg, std::nullopt);

  // The extra false builds the router this test calls scanning. Its answers are compared with the
  // indexed router for three points: one on t2, one on t1 but on the wrong layer, and one 0.11
  // beside t2.
  Router scanning(f.board, f.pads, f.circuit, false);
  for (const Json& spec : {Json{20, 15}, Json{15, 10}, Json{20.11, 15}}) {
    auto a = router.resolve(spec, "bot_cu"), b = scanning.resolve(spec, "bot_cu");
    EXPECT_EQ(a->seg, b->seg);
    EXPECT_EQ(a->pos, b->pos);
  }
  const Seg& s1 = router.segs[0];
  // The second trace of s1 is t2, whose to end is (device r1) (pad r1p1).
  const sexpr::S* to = (*++s1.node.all("trace").begin()).child("to");
  // end_pos accepts the plain pad list or a PadIndex. A pad end gives the pad's position, and an
  // unknown pad or an empty end gives nullopt. (via j1) resolves through the junction j1 at [20,
  // 10].
  EXPECT_EQ(Router::end_pos(f.pads, s1, *to), std::optional<Point>(Point{20, 20}));
  EXPECT_EQ(Router::end_pos(PadIndex(f.pads), s1, *to), std::optional<Point>(Point{20, 20}));
  EXPECT_EQ(Router::end_pos(f.pads, s1, parse("(to (device r1) (pad nope))")), std::nullopt);
  EXPECT_EQ(Router::end_pos(f.pads, s1, parse("(to (via j1))")), std::optional<Point>(Point{20, 10}));
  EXPECT_EQ(Router::end_pos(f.pads, s1, parse("(to)")), std::nullopt);
}

// A (device, pad) pair that the list holds twice is its first entry, through
// the index as through the scan.
TEST(RouteEnds, ARepeatedPadIsItsFirstEntry) {
  Fixture f;
  // The second r1p1 sits at [70, 70] on the bottom, so any lookup that took it would give a
  // different position.
  f.pads.push_back(pad("r1", "r1p1", "9", "vcc", 70, 70, {"bot_cu"}));
  Router router(f.board, f.pads, f.circuit);
  const PadIndex index(f.pads);
  // find returns the address of the first entry, pads[0].
  EXPECT_EQ(index.find("r1", "r1p1"), &f.pads[0]);
  EXPECT_EQ(index.pos_of("r1", "r1p1"), std::optional<Point>(Point{20, 20}));
  const sexpr::S end = parse("(to (device r1) (pad r1p1))");
  EXPECT_EQ(Router::end_pos(index, router.segs[0], end), std::optional<Point>(Point{20, 20}));
  EXPECT_EQ(Router::end_pos(f.pads, router.segs[0], end), std::optional<Point>(Point{20, 20}));
}

// split cuts t1 of segment 0 at junction jx. t1 keeps its start and now ends at jx. A new trace
// with a fresh 36-character UUID and t1's layer and width runs from jx to t1's old end j1, placed
// after t2. The segment is flagged changed.
TEST(RouteEnds, Split) {
  Fixture f;
  Router router(f.board, f.pads, f.circuit);
  Router::split(router.segs, 0, "t1", "jx");
  EXPECT_TRUE(router.segs[0].changed);
  auto traces = router.segs[0].node.all("trace");
  std::vector<sexpr::S> t(traces.begin(), traces.end());
  ASSERT_EQ(t.size(), 3u);
  std::string out;
  sexpr::write_inline(t[0], out);
  EXPECT_EQ(out, "(trace t1 (layer top_cu) (width 0.3) (from (via v1)) (to (junction jx)))");
  EXPECT_NE(t[2].uuid(), "t1");
  EXPECT_EQ(t[2].uuid().size(), 36u);
  out.clear();
  sexpr::write_inline(t[2], out);
  EXPECT_EQ(out, "(trace " + t[2].uuid() + " (layer top_cu) (width 0.3) (from (junction jx)) (to (junction j1)))");

  // An unknown trace leaves the segment alone.
  Router::split(router.segs, 1, "t1", "jy");
  // Segment 1 holds no trace t1, so split leaves it untouched and changed stays false.
  EXPECT_FALSE(router.segs[1].changed);
}

// auto_via_size gives the drill plus twice the annular ring, where the ring is ratio × drill kept
// between min and max. The default cases fit ratio 0.25, min 0.2 and max 2. Drill 0.3 gives a ring
// of 0.075, raised to 0.2, so 0.7. Drill 1.0 gives 0.25, so 1.5. Drill 10 gives 2.5, lowered to 2,
// so 14. With min 0.5 above max 0.3 the ring is 0.3, so 0.9. Non-finite bounds and a ratio that is
// no number fall back to the defaults.
TEST(RouteCopper, AutoViaSize) {
  struct Case {
    const char* what;
    const char* rules;  // nullptr: no design rules node
    double drill, want;
  } cases[] = {
      {"defaults, ring raised to 0.2", nullptr, 0.3, 0.7},
      {"defaults, ring a quarter of the drill", nullptr, 1.0, 1.5},
      {"defaults, ring lowered to 2", nullptr, 10, 14},
      {"rules without a ring rule", "(design_rules (default_trace_width 0.3))", 0.3, 0.7},
      {"own ratio and bounds", "(design_rules (via_annular_ring (ratio 0.5) (min 0.1) (max 0.3)))", 0.4, 0.8},
      {"missing keys take defaults", "(design_rules (via_annular_ring (ratio 0.5)))", 10, 14},
      {"max below min: the max wins", "(design_rules (via_annular_ring (ratio 0.25) (min 0.5) (max 0.3)))", 0.3, 0.9},
      {"bounds that are no finite number", "(design_rules (via_annular_ring (ratio 0.25) (min nan) (max inf)))", 10, 14},
      {"a ratio that is no number", "(design_rules (via_annular_ring (ratio auto)))", 1.0, 1.5},
  };
  for (const Case& c : cases) {
    // A null pointer stands for a board with no design_rules node, which also takes the defaults.
    std::optional<sexpr::S> node;
    if (c.rules) node = parse(c.rules);
    EXPECT_DOUBLE_EQ(auto_via_size(node ? &*node : nullptr, c.drill), c.want) << c.what;
  }
}

// place_holes moves footprint holes into board coordinates: a flip mirrors x first, then the
// rotation turns counter-clockwise, then the device position is added. Take the hole at [1, 0].
// Rotated 90, it becomes [0, 1], so [10, 6]. Flipped, it becomes [-1, 0], then rotated [0, -1], so
// [10, 4]. Flipped only, it lands at [9, 5], and with neither it stays at [1, 0]. The diameter is
// kept.
TEST(RouteCopper, FootprintHolePlacement) {
  const std::vector<tools::clearance::Hole> holes{{1, 0, 0.8}};
  struct Case {
    const char* what;
    const char* device;
    Point want;
  } cases[] = {
      {"rotated by 90", "(device d (position 10.0 5.0) (rotation 90.0) (flip false))", {10, 6}},
      {"rotated and flipped: mirrored first", "(device d (position 10.0 5.0) (rotation 90.0) (flip true))", {10, 4}},
      {"flipped only", "(device d (position 10.0 5.0) (flip true))", {9, 5}},
      {"no position or rotation", "(device d)", {1, 0}},
  };
  for (const Case& c : cases) {
    auto placed = place_holes(holes, parse(c.device));
    ASSERT_EQ(placed.size(), 1u) << c.what;
    EXPECT_NEAR(placed[0].x, c.want.x, 1e-12) << c.what;
    EXPECT_NEAR(placed[0].y, c.want.y, 1e-12) << c.what;
    EXPECT_EQ(placed[0].diameter, 0.8) << c.what;
  }
  // A slot counts at its first vertex; a hole without diameter or vertex is left out.
  auto own = holes_of(parse("(board (hole h1 (diameter 1.0) (vertex (position 1.0 2.0)) (vertex (position 3.0 2.0)))"
                            " (hole h2 (vertex (position 5.0 5.0))) (hole h3 (diameter 1.0)))"));
  // h1 is a slot through [1, 2] and [3, 2] and is placed at its first vertex. h2, without a
  // diameter, and h3, without a vertex, are dropped.
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].x, 1);
  EXPECT_EQ(own[0].y, 2);
}

// Copper, board and NPTH clearances default to 0.2, 0.3 and 0.25. Only a finite number replaces a
// default, so the text x, nan and inf each leave the default in place.
TEST(RouteCopper, ClearanceRules) {
  auto rules = [](const char* board) {
    auto r = clearance_rules(parse(board));
    return std::vector<double>{r.copper, r.board, r.npth};
  };
  EXPECT_EQ(rules("(board b)"), (std::vector<double>{0.2, 0.3, 0.25}));
  EXPECT_EQ(rules("(board b (design_rule_check (min_copper_copper_clearance 0.15) (min_copper_npth_clearance x)))"),
            (std::vector<double>{0.15, 0.3, 0.25}));
  // A value that is no finite number would switch the check off.
  EXPECT_EQ(rules("(board b (design_rule_check (min_copper_copper_clearance nan) (min_copper_board_clearance inf)))"),
            (std::vector<double>{0.2, 0.3, 0.25}));
}

// board_copper lists the copper shapes for the clearance check. The added pad shows which outlines
// count. The stop-mask outline is not copper and is dropped. The bottom outline is kept with its
// nm turned into mm, and its coordinate "x" reads as 0, giving [70, 0]. Segment s3's trace joins
// no existing junction and yields no shape.
TEST(RouteCopper, BoardCopper) {
  Fixture f;
  f.pads.push_back(pad(nullptr, "seg-pad", "", nullptr, 70, 70, {"top_cu"}));
  f.pads.back()["geometries"] = Json::array(
      {{{"layer", "top_stop_mask"}, {"outlines", {{{0, 0}, {1000000, 0}, {0, 1000000}}}}},
       {{"layer", "bot_cu"}, {"outlines", {{{70000000, 70000000}, {70500000, 70000000}, {70000000, "x"}}}}}});
  f.board.push(parse("(netsegment s3 (trace t5 (layer top_cu) (from (junction nowhere)) (to (junction nowhere))))"));
  Router router(f.board, f.pads, f.circuit);
  auto copper = board_copper(f.board, router, nullptr);
  std::vector<std::string> descs;
  for (const auto& c : copper) descs.push_back(c.desc);
  // Pads with outlines only (the fixture's other pads have none), then traces, then vias, per segment.
  EXPECT_EQ(descs, (std::vector<std::string>{"pad ?.", "trace t1", "trace t2", "via:v1", "trace t3", "trace t4"}));
  // copper[0] is the added pad, described as "pad ?." because it has no device and an empty name.
  const auto& pad_poly = std::get<tools::clearance::Polygon>(copper[0].shape);
  EXPECT_EQ(pad_poly.points, (std::vector<Point>{{70, 70}, {70.5, 70}, {70, 0}}));
  EXPECT_EQ(copper[0].layer, std::optional<std::string>("bot_cu"));
  EXPECT_EQ(copper[0].net, std::nullopt);
  const auto& t2 = std::get<tools::clearance::Segment>(copper[2].shape);
  EXPECT_EQ(t2.width, 0.2);  // no width given
  // t2's end on R1.1 takes the pad's position [20, 20].
  EXPECT_EQ(t2.b, (Point{20, 20}));
  EXPECT_EQ(copper[2].net, std::optional<std::string>("gnd"));
  EXPECT_EQ(std::get<tools::clearance::Circle>(copper[3].shape).diameter, 0.7);  // (size auto), drill 0.3
  EXPECT_EQ(copper[5].layer, std::nullopt);  // no layer: every layer
  EXPECT_EQ(copper[4].net, std::nullopt);    // (net none)
}

namespace {

// A 100 x 80 board with no copper; nets A and B.
struct Plain {
  // A 100 × 80 mm outline, no inner layers and a default trace width of 0.2.
  sexpr::S board = parse(
      "(board b (layers (inner 0)) (design_rules (default_trace_width 0.2))"
      " (polygon o (layer brd_outlines) (vertex (position 0.0 0.0)) (vertex (position 100.0 0.0))"
      " (vertex (position 100.0 80.0)) (vertex (position 0.0 80.0))))");
  std::vector<Json> pads;
  model::Circuit circuit = model::Circuit::from(parse("(circuit (net na (name A)) (net nb (name B)))"));
  // Handed to the planner through the callback in route, so holes pushed after construction count
  // in the next plan.
  std::vector<tools::clearance::Hole> holes;

  // The lambda returns a copy of holes each time the planner calls it.
  util::Result<RoutePlan> route(const Json& args) {
    return plan_route(RouteBoard{board, pads, circuit, [this] { return holes; }}, args);
  }
};

}  // namespace

// A trace that is neither straight nor at 45 degrees gets one corner. From [10, 10] to [20, 15]
// the offsets are 10 and 5, so straight first runs 5 to [15, 10], then 45 degrees to the end.
// Reversed, the straight run starts at [20, 15] and stops at [15, 15]. Offsets within 0.0001 of a
// straight or diagonal line need no corner.
TEST(RoutePlan, CornerChoice) {
  auto corners = [](Plain& p, Json from, Json to) {
    auto plan = p.route({{"traces", {{{"from", from}, {"to", to}, {"layer", "top"}, {"net", "A"}}}},
                         {"allow_violations", true}});
    EXPECT_TRUE(plan) << (plan ? "" : plan.error().message);
    // A missing corners_added counts as an empty list. A failed plan gives null, which fails every
    // comparison.
    return plan ? plan->result.value("corners_added", Json::array()) : Json();
  };
  Plain p;
  EXPECT_EQ(corners(p, {10, 10}, {20, 15}), Json::array({"[10.0, 10.0]-[20.0, 15.0]: corner [15.0, 10.0] added"}));
  EXPECT_EQ(corners(p, {20, 15}, {10, 10}), Json::array({"[20.0, 15.0]-[10.0, 10.0]: corner [15.0, 15.0] added"}));
  EXPECT_EQ(corners(p, {10, 10}, {13, 12.99995}), Json::array());  // diagonal within 0.0001
  EXPECT_EQ(corners(p, {10, 10}, {10.00005, 20}), Json::array());  // vertical within 0.0001
  // A hole beside the straight-first corner turns it the other way.
  p.holes.push_back({12, 9.5, 0.5});
  EXPECT_EQ(corners(p, {10, 10}, {20, 15}), Json::array({"[10.0, 10.0]-[20.0, 15.0]: corner [15.0, 15.0] added"}));
  // When both violate equally, straight first.
  p.holes.push_back({17, 15.5, 0.5});
  EXPECT_EQ(corners(p, {10, 10}, {20, 15}), Json::array({"[10.0, 10.0]-[20.0, 15.0]: corner [15.0, 10.0] added"}));
}

// A call with several faults reports the first one the work meets, trace by
// trace, whatever the order in which the request is read; the board's holes
// are read after the vias and before the traces.
TEST(RoutePlan, FirstFaultInTheOrderOfTheWork) {
  // A trace that plans without error. Pairing it with a bad allow_violations shows that the flag
  // is read after the traces.
  const Json ok_trace = {{"from", {0, 0}}, {"to", {5, 0}}, {"layer", "top"}, {"net", "A"}};
  // Its layer x is invalid, so any case that reaches this trace fails there.
  const Json bad_layer = {{"from", {0, 0}}, {"to", {5, 0}}, {"layer", "x"}};
  // The layer error names inner1..inner0 because Plain's board has no inner layers.
  struct Case {
    const char* what;
    Json args;
    const char* error;
    bool holes_read;
  } cases[] = {
      {"an end of the first trace before the layer of the second",
       {{"traces", {{{"from", "junction:nope"}, {"to", {1, 1}}, {"layer", "top"}}, bad_layer}}},
       "No junction with id nope exists on this board.", true},
      {"the ends before the trace's net",
       {{"traces", {{{"from", "junction:nope"}, {"to", {1, 1}}, {"layer", "top"}, {"net", "C"}}}}},
       "No junction with id nope exists on this board.", true},
      {"the layer before the width",
       {{"traces", {{{"from", {0, 0}}, {"to", {1, 1}}, {"layer", "x"}, {"width", "w"}}}}},
       "Invalid copper layer 'x', use 'top', 'bottom' or 'inner1'..'inner0'.", true},
      {"the net before the points",
       {{"traces", {{{"from", {0, 0}}, {"to", {1, 1}}, {"layer", "top"}, {"net", "C"}, {"points", {{1}}}}}}},
       "No net 'C' exists.", true},
      {"the points before the next trace",
       {{"traces", {{{"from", {0, 0}}, {"to", {5, 5}}, {"layer", "top"}, {"net", "A"}, {"points", "p"}}, bad_layer}}},
       "Argument 'points' must be an array.", true},
      {"a via before anything of the traces",
       {{"vias", {{{"position", {1, 1}}, {"net", "C"}}}}, {"traces", "t"}}, "No net 'C' exists.", false},
      {"traces that are no list, once the board is read",
       {{"traces", "t"}}, "Argument 'traces' must be an array.", true},
      {"nothing to do before allow_violations",
       {{"traces", Json::array()}, {"allow_violations", "yes"}}, "Nothing to do, pass 'traces' and/or 'vias'.", true},
      {"allow_violations read even without violations",
       {{"traces", {ok_trace}}, {"allow_violations", "yes"}}, "Argument 'allow_violations' must be a boolean.", true},
  };
  for (const Case& c : cases) {
    Plain p;
    // Counts calls to the holes callback. A via's error must come before any read, and every other
    // error after exactly one.
    int holes_read = 0;
    auto plan = plan_route(RouteBoard{p.board, p.pads, p.circuit, [&] {
                                        ++holes_read;
                                        return p.holes;
                                      }},
                           c.args);
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error().message, c.error) << c.what;
    EXPECT_EQ(holes_read, c.holes_read ? 1 : 0) << c.what;
  }
}

// Holes at [30, 30] and [31, 29] lie close to the via at [30.4, 30] and to both traces, so
// violations are certain. The indexed and scanning plans must then report the same violations and
// corners.
TEST(RoutePlan, IndexedAndScanningPlansAgree) {
  Plain p;
  p.holes = {{30, 30, 1}, {31, 29, 1}};
  Json args = {{"vias", {{{"position", {30.4, 30}}, {"net", "B"}}}},
               {"traces",
                {{{"from", {20, 20}}, {"to", {40, 35}}, {"layer", "top"}, {"net", "A"}, {"points", {{25, 33}}}},
                 {{"from", {29, 20}}, {"to", {31, 40}}, {"layer", "bottom"}, {"net", "B"}}}},
               {"allow_violations", true}};
  auto fast = p.route(args);
  // The fifth RouteBoard field, false here, selects the scanning lookups, as in the random test
  // below.
  auto slow = plan_route(RouteBoard{p.board, p.pads, p.circuit, [&] { return p.holes; }, false}, args);
  ASSERT_TRUE(fast && slow);
  EXPECT_FALSE(fast->result["clearance_violations"].empty());
  EXPECT_EQ(fast->result["clearance_violations"], slow->result["clearance_violations"]);
  EXPECT_EQ(fast->result["corners_added"], slow->result["corners_added"]);
}

// UUIDs read from the application go into the new items as single atoms, even
// when they hold blanks or parentheses.
TEST(RoutePlan, ApplicationUuidsStayOneAtom) {
  // The ids hold blanks and parentheses: junction "j 9)", via "v(2", net "n 1", component "d 1"
  // and pad "p(1)".
  Plain p;
  p.board.push(parse("(netsegment s1 (net \"n 1\") (junction \"j 9)\" (position 20.0 10.0))"
                     " (via \"v(2\" (from top_cu) (to bot_cu) (position 40.0 10.0) (drill 0.3) (size auto)))"));
  p.circuit = model::Circuit::from(parse("(circuit (net \"n 1\" (name A)) (component \"d 1\" (name R1)))"));
  p.pads.push_back(pad("d 1", "p(1)", "1", "n 1", 10, 10, {"top_cu"}));
  auto plan = p.route({{"vias", {{{"position", {30, 30}}, {"net", "A"}}}},
                       {"traces",
                        {{{"from", "R1.1"}, {"to", "junction:j 9)"}, {"layer", "top"}, {"net", "A"}},
                         {{"from", "via:v(2"}, {"to", {50, 10}}, {"layer", "top"}, {"net", "A"}},
                         {{"from", {20, 10}}, {"to", {30, 10}}, {"layer", "top"}, {"net", "A"}}}},
                       {"allow_violations", true}});
  // The three traces start at R1.1, at via v(2 and at [20, 10], where junction "j 9)" stands.
  ASSERT_TRUE(plan) << plan.error().message;
  std::vector<std::string> ends, nets;
  for (const sexpr::S& seg : plan->add) {
    // A segment without a net shows as "?", so a lost net fails the comparison.
    nets.push_back(seg.val("net").value_or("?"));
    for (const sexpr::S& tr : seg.all("trace"))
      for (const char* side : {"from", "to"})
        for (const sexpr::S& e : tr.child(side)->children())
          if (e.is_list() && !e.named("junction")) ends.push_back(e.to_text());
  }
  EXPECT_EQ(nets, (std::vector<std::string>{"n 1", "n 1"}));
  EXPECT_EQ(ends, (std::vector<std::string>{"(device \"d 1\")", "(pad \"p(1)\")", "(via \"v(2\")"}));
  std::vector<std::string> junctions;
  for (const sexpr::S& seg : plan->add)
    for (const sexpr::S& tr : seg.all("trace"))
      for (const char* side : {"from", "to"})
        if (const sexpr::S* j = tr.child(side)->child("junction")) junctions.push_back(j->uuid());
  // "j 9)" is named once by reference and once through the point [20, 10], which lies on it.
  EXPECT_EQ(std::count(junctions.begin(), junctions.end(), "j 9)"), 2);
}

namespace {

// A plan as text, each UUID replaced by the number of its first appearance
// (fresh UUIDs differ from run to run), or the error's message.
std::string canonical(const util::Result<RoutePlan>& plan) {
  // A failed plan becomes its message, so two plans that fail the same way compare equal.
  if (!plan) return "error: " + plan.error().message;
  std::string text;
  for (const auto& s : plan->add) text += s.to_text() + "\n";
  for (const auto& u : plan->remove) text += u + "\n";
  text += util::dump(plan->result);
  // Matches lower-case UUIDs in the 8-4-4-4-12 hex form.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::map<std::string, int> seen;
  std::string out;
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), uuid); it != std::sregex_iterator(); ++it) {
    out += text.substr(last, static_cast<std::size_t>(it->position()) - last);
    // seen.size() is read before try_emplace inserts. So the first UUID becomes #0, the next new
    // one #1, and a repeat keeps its first number.
    out += "#" + std::to_string(seen.try_emplace(it->str(), static_cast<int>(seen.size())).first->second);
    last = static_cast<std::size_t>(it->position() + it->length());
  }
  // Appends the text after the last UUID.
  return out + text.substr(last);
}

}  // namespace

// Random calls on a crowded patch of the fixture board, whose ends fall on
// vias, junctions, pads, the traces of the board and of earlier traces of the
// same call (cutting them), and free points: the indexed lookups must plan
// exactly what the scans plan, errors included.
TEST(RoutePlan, IndexedAndScanningPlansAgreeOnRandomCalls) {
  Fixture f;
  // A fixed seed draws the same 40 calls on every run, so a failure can be replayed.
  std::mt19937_64 rng(20261215);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::size_t planned = 0;
  for (int call = 0; call < 40; ++call) {
    // Holds points on v1, j1, R1.1, j2, the middle of t3 and a point of t1, plus references to v1,
    // R1.1, j1 and j3. Each call starts again from this pool.
    std::vector<Json> pool{Json{10, 10}, Json{20, 10}, Json{20, 20}, Json{40, 0}, Json{40, 5}, Json{15, 10},
                           "R1.1", "via:v1", "junction:j1", "junction:j3"};
    Json traces = Json::array();
    // Each call plans 1 to 30 traces.
    for (int n = 0, count = 1 + static_cast<int>(pick(30)); n < count; ++n) {
      auto end = [&]() -> Json {
        switch (pick(4)) {
          // A point on a 0.5 mm grid from 8 to 22 in both axes: 8 + 0.5 × 28 = 22.
          case 0: return {8 + 0.5 * static_cast<double>(pick(29)), 8 + 0.5 * static_cast<double>(pick(29))};
          case 1: {
            Json p = pool[pick(pool.size())];
            // One pool point in three is moved 0.003 in x.
            if (p.is_array() && pick(3) == 0) p[0] = p[0].get<double>() + 0.003;  // near, not on
            return p;
          }
          // Cases 2 and 3 take a pool entry as it is, so half of the ends reuse one.
          default: return pool[pick(pool.size())];
        }
      };
      Json from = end(), to = end();
      // pick(40) is zero one time in 40, so most traces go on top and most of those with a net
      // carry GND.
      Json t = {{"from", from}, {"to", to}, {"layer", pick(40) ? "top" : "bottom"}};
      if (pick(40)) t["net"] = pick(40) ? "GND" : "VCC";
      // Half the traces get a width, either 0.3 or the thin 0.01.
      if (pick(2)) t["width"] = pick(2) ? 0.3 : 0.01;
      // A third get one corner point, at y 14.5 and the x of a point start, or 12 otherwise.
      if (pick(3) == 0) t["points"] = Json::array({Json{from.is_array() ? from[0] : Json(12), 14.5}});
      traces.push_back(t);
      // Point ends and the midpoint join the pool, so later traces of the same call can end on
      // this one and cut it.
      for (const Json* p : {&from, &to})
        if (p->is_array()) pool.push_back(*p);
      if (from.is_array() && to.is_array())  // the middle of the new trace, on it when it needs no corner
        pool.push_back({(from[0].get<double>() + to[0].get<double>()) / 2,
                        (from[1].get<double>() + to[1].get<double>()) / 2});
    }
    Json args = {{"traces", traces}, {"allow_violations", true}};
    // Same board and arguments; only the last RouteBoard field differs.
    std::string fast = canonical(plan_route(RouteBoard{f.board, f.pads, f.circuit, {}, true}, args));
    std::string slow = canonical(plan_route(RouteBoard{f.board, f.pads, f.circuit, {}, false}, args));
    EXPECT_EQ(fast, slow) << "call " << call << ": " << util::dump(args);
    // Counts calls that planned, so the comparison covers whole plans and not only error messages.
    if (!fast.starts_with("error: ")) ++planned;
  }
  EXPECT_GT(planned, 10u);  // enough calls get through the net checks to compare whole plans
}

// The one 45-degree rule of board_route's corners and the board lint.
TEST(RoutePlan, Slope) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Point a, b;
    Slope want;
  };
  const Case cases[] = {
      {"horizontal", {0, 0}, {10, 0}, Slope::aligned},
      {"vertical within 0.0001", {0, 0}, {0.00009, -10}, Slope::aligned},
      {"45 degrees within 0.0001", {0, 0}, {-3, 2.99991}, Slope::aligned},
      {"just off 45 degrees", {0, 0}, {3, 2.9998}, Slope::angled},
      {"diagonal", {10, 10}, {20, 15}, Slope::angled},
      {"a point upon itself", {5, 5}, {5, 5}, Slope::aligned},
      {"one offset infinite", {0, 0}, {inf, 5}, Slope::angled},
      {"one offset infinite, the other none", {0, 0}, {inf, 0}, Slope::aligned},
      {"both offsets infinite", {-1e308, -1e308}, {1e308, 1e308}, Slope::unknown},
      {"a coordinate that is no number", {0, nan}, {10, 5}, Slope::unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(slope(c.a, c.b), c.want) << c.what;
}
