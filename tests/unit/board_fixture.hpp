// What the board unit tests share: S-expression boards, JSON pads in
// nanometres as the application sends them, and a small board with a bit of
// everything for inspection and lint.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"
#include "sexpr.hpp"
#include "tools/board/board.hpp"

namespace board_fixture {

using util::Json;
using util::Point;

// On a parse error this records a non-fatal test failure carrying the parser's message and returns
// an empty node. The test keeps running instead of aborting on a bad fixture string.
inline sexpr::S parse(std::string_view text) {
  auto r = sexpr::parse_one(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : sexpr::S();
}

// Gives a closed ring of five points. It runs from (x0, y1) through (x1, y1), (x1, y0) and (x0,
// y0), then repeats the first corner to close.
inline tools::board::Polygon rect(double x0, double y0, double x1, double y1) {
  return {{x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}, {x0, y1}};
}

// A pad of `device` with a square copper outline of side `size` on each layer, in nm.
inline Json pad(const char* device, const char* uuid, const char* name, const char* net, double x, double y,
         std::vector<const char*> layers = {"top_cu"}, double size = 1.0) {
  // Converts millimetres to whole nanometres, rounded to nearest; for example 11.0004 mm becomes
  // 11000400.
  auto nm = [](double mm) { return std::llround(mm * 1000000); };
  Json geometries = Json::array();
  // Each layer gets one outline holding just the square's two opposite corners. For x = 10 and
  // size 1 these are 9500000 and 10500000 nm.
  for (const char* l : layers)
    geometries.push_back(Json{{"layer", l},
                              {"outlines", Json::array({Json::array({Json::array({nm(x - size / 2), nm(y - size / 2)}),
                                                                     Json::array({nm(x + size / 2), nm(y + size / 2)})})})}});
  // A null device or net becomes JSON null rather than a string, so a pad can stand without a
  // device or a net.
  return Json{{"device", device ? Json(device) : Json()}, {"uuid", uuid}, {"name", name},
              {"net", net ? Json(net) : Json()},      {"position", {nm(x), nm(y)}}, {"geometries", geometries}};
}

// Each instance builds its own copy of the scenario. A test may replace `board` or append to
// `pads` before calling `run`.
struct Inspect {
  // c1 is on top and locked; c2 is rotated 90 and flipped. Trace t3 names pad "nope", which has no
  // entry in `pads`, and segment s2 uses net "none", which the circuit does not define.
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
  // c1's first pad sits at 11.0004 so that rounding shows up in reports. c2's pad lies only on
  // bot_cu and has no net, and the last pad has no device.
  std::vector<Json> pads = {pad("c1", "p1", "1", "gnd", 11.0004, 10.0), pad("c1", "p2", "2", "vcc", 9.0, 10.0),
                            pad("c2", "p1", "1", nullptr, 30.0, 11.0, {"bot_cu"}), pad(nullptr, "x", "5", nullptr, 90, 5)};
  // An immediately invoked lambda maps the uuids c1 and c2 to designators R1 and R2, and the nets
  // gnd and vcc to GND and VCC.
  model::Circuit circuit = [] {
    model::Circuit c;
    c.comps.push_back(model::Comp{"c1", "R1", "10k", "", {}, "d", {}, {}});
    c.comps.push_back(model::Comp{"c2", "R2", "4k7", "", {}, "d", {}, {}});
    c.nets.push_back(model::Net{"gnd", "GND", false});
    c.nets.push_back(model::Net{"vcc", "VCC", false});
    return c;
  }();
  // A stub lookup: lib device "none" has no outline, the package outline layer gives a 2 x 1 box,
  // and any other layer list gives 4 x 2.
  tools::board::Courtyards courtyards{[](std::string_view dev, std::string_view, const std::vector<std::string>& layers)
                                          -> std::optional<std::vector<Point>> {
    if (dev == "none") return std::nullopt;
    if (layers.front() == "top_package_outlines") return std::vector<Point>{{-1, -0.5}, {1, 0.5}};
    return std::vector<Point>{{-2, -1}, {2, 1}};
  }};

  // Builds the report once with the last flag true and once with it false, and requires both to be
  // equal. Every query run through here therefore checks that the two paths agree.
  Json run(tools::board::ItemsQuery q) {
    Json a = tools::board::items_report(board, pads, circuit, courtyards, q, true);
    Json b = tools::board::items_report(board, pads, circuit, courtyards, q, false);
    EXPECT_EQ(a, b);
    return a;
  }
  // Flattens the items to "type:id" strings in report order; via ids carry their own prefix,
  // giving "via:via:v1".
  static std::vector<std::string> ids(const Json& r) {
    std::vector<std::string> out;
    for (const Json& i : r["items"]) out.push_back(i["type"].get<std::string>() + ":" + i["id"].get<std::string>());
    return out;
  }
};

}  // namespace board_fixture
