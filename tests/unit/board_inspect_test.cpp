// board_items: the items of a board, its filters, free copper and the area test of traces.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.hpp"
#include "tools/board/board.hpp"

using board_fixture::parse;
using tools::board::Box;
using tools::board::Polygon;
using util::Json;
using util::Point;
using board_fixture::Inspect;
using board_fixture::pad;

// Queries name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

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
  EXPECT_EQ(items[4]["width"], 0.0);
  EXPECT_EQ(items[4]["to_anchor"], "via:v1");
  EXPECT_EQ(items[2], Json::parse(R"({"type":"via","id":"via:v1","position":[20.0,20.0],"net":"GND","drill":0.3,
      "size":"auto"})"));
  EXPECT_EQ(items[5]["net"], nullptr);
  EXPECT_EQ(items[5]["size"], nullptr);
  EXPECT_EQ(items[6], Json::parse(R"({"type":"plane","id":"pl","bbox":[[1.0,1.0],[99.0,79.0]],"layer":"bot_cu",
      "net":"GND","priority":1.0})"));
  EXPECT_EQ(items[7], Json::parse(R"({"type":"zone","id":"z1","bbox":[[70.0,20.0],[80.0,30.0]],
      "rules":["no_copper","no_exposure"],"layers":["top","bottom"]})"));
  EXPECT_EQ(items[8]["layer"], "top_cu");
  EXPECT_FALSE(items[8].contains("layers"));
  EXPECT_EQ(items[12], Json::parse(R"({"type":"text","id":"tx","bbox":[[68.5,68.5],[71.5,71.5]],"layer":"top_legend",
      "text":"REV A","position":[70.0,70.0]})"));
  EXPECT_EQ(items[13], Json::parse(R"({"type":"hole","id":"h","bbox":[[3.5,73.5],[6.5,76.5]],"diameter":3.0})"));
}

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
  Json r = t.run({.limit = 0});
  EXPECT_TRUE(r["items"].empty());
  EXPECT_EQ(r["truncated"], "14 items, only 0 shown; use a smaller area or filters");
  EXPECT_FALSE(t.run({.limit = 14}).contains("truncated"));
  EXPECT_EQ(t.run({.types = {"pad"}})["items"][3]["id"], "?.5");

  // A footprint without courtyard or outline: the box of the device's own pads.
  t.board = parse("(board b (device c1 (lib_device none) (position 10.0 10.0)))");
  EXPECT_EQ(t.run({})["items"][0]["courtyard"], Json::parse("[[8.5,9.5],[11.5,10.5]]"));
}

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

// board_status names the pad at each air wire end: the first pad of the list
// whose device is present and not null and whose position, its nanometres read
// in mm to 0.001, lies less than 0.005 mm from the end on both axes. The
// reference states that rule from what the test drew, without the product's
// helpers. Pads lie at 0, at negative, shared and nearby positions, off the
// 0.001 mm grid by less than half a step, or at no finite position; some have
// a null or no device. Ends lie on, near, just beyond the tolerance and far
// from pads.
TEST(Status, PadAtAnAirWireEndIsTheFirstOfTheList) {
  std::mt19937 rng(20261215);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const double offsets[] = {0, 0.001, -0.004, 0.0049, -0.004999, 0.005, -0.005, 0.0051, 0.02};
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  long named = 0, unnamed = 0, named_at_origin = 0;
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<Json> pads;
    std::vector<std::optional<Point>> mm;  // where each pad is, none when nowhere
    std::vector<std::pair<long long, long long>> drawn;  // whole micrometres of the finite ones
    for (int i = pick(80); i > 0; --i) {
      auto um = [&] { return pick(6) == 0 ? 0LL : static_cast<long long>(pick(60001)) - 30000; };
      std::pair<long long, long long> u{um(), um()};
      if (!drawn.empty() && pick(3) == 0) u = drawn[pick(static_cast<int>(drawn.size()))];  // a shared position
      if (!drawn.empty() && pick(5) == 0) u = {drawn.back().first + 3, drawn.back().second - 2};
      auto nm = [&](long long micrometres) { return micrometres * 1000 + (pick(3) ? 0 : pick(999) - 499); };
      Json p = pad("dev", util::format("p{}", pads.size()).c_str(), "1", nullptr, 0, 0);
      p["position"] = Json::array({nm(u.first), nm(u.second)});
      std::optional<Point> at = Point{u.first / 1000.0, u.second / 1000.0};
      if (pick(15) == 0) {
        const double bad[] = {nan, inf, -inf};
        p["position"][static_cast<std::size_t>(pick(2))] = bad[pick(3)];
        at.reset();
      } else {
        drawn.push_back(u);
      }
      if (int d = pick(8); d == 0) p["device"] = nullptr;
      else if (d == 1) p.erase("device");
      pads.push_back(std::move(p));
      mm.push_back(at);
    }
    auto first_near = [&](Point end) -> const Json* {
      for (std::size_t i = 0; i < pads.size(); ++i) {
        if (!pads[i].contains("device") || pads[i]["device"].is_null() || !mm[i]) continue;
        if (std::fabs(end.x - mm[i]->x) < 0.005 && std::fabs(end.y - mm[i]->y) < 0.005) return &pads[i];
      }
      return nullptr;
    };
    tools::board::PadFinder finder(pads);
    for (int q = 0; q < 200; ++q) {
      Point p{real(-31, 31), real(-31, 31)};
      if (!pads.empty() && pick(4)) {
        const Point at = mm[pick(static_cast<int>(pads.size()))].value_or(Point{0, 0});
        p = {at.x + offsets[pick(9)], at.y + offsets[pick(9)]};
      }
      if (pick(50) == 0) p.x = pick(2) ? nan : inf;
      const Json* want = first_near(p);
      EXPECT_EQ(finder.at(p), want) << "trial " << trial << " at " << p.x << ", " << p.y;
      (want ? named : unnamed)++;
      if (want && mm[want - pads.data()]->x == 0 && mm[want - pads.data()]->y == 0) ++named_at_origin;
    }
  }
  // Every answer was reached often.
  EXPECT_GT(named, 10000);
  EXPECT_GT(unnamed, 10000);
  EXPECT_GT(named_at_origin, 100);
}

// The tolerance is open: an end 0.005 mm from a pad is not at it.
TEST(Status, PadNearnessEndsAtFiveMicrometres) {
  const std::vector<Json> pads = {pad("dev", "p", "1", nullptr, 0, 0)};
  tools::board::PadFinder finder(pads);
  struct Case {
    Point end;
    bool at_pad;
  } cases[] = {
      {{0, 0}, true},          {{0.004999, -0.004999}, true}, {{0.005, 0}, false},
      {{0, -0.005}, false},    {{-0.005, 0.005}, false},      {{0.0049999, 0.005}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(finder.at(c.end), c.at_pad ? &pads[0] : nullptr) << c.end.x << ", " << c.end.y;
}
