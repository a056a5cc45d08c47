// Footprints on the board: courtyard boxes and footprint points.
#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "tools/board/board.hpp"

using board_fixture::parse;
using tools::board::Box;
using tools::board::Polygon;
using util::Json;
using util::Point;

// The cases show rounding to 0.001 with halves going away from zero: 2.0005 becomes 2.001 and
// -1.0005 becomes -1.001. -0.0004 prints as 0.0 rather than -0.0, and no box gives JSON null.
TEST(Courtyards, BoxesAreRoundedWithoutNegativeZero) {
  EXPECT_EQ(tools::board::rbox(Box{{-0.0004, 1.2345}, {2.0005, 3}}), Json::parse("[[0.0,1.235],[2.001,3.0]]"));
  EXPECT_EQ(util::dump(tools::board::rbox(Box{{-0.0005, -1.0005}, {0, 0}})), "[[-0.001,-1.001],[0.0,0.0]]");
  EXPECT_TRUE(tools::board::rbox(std::nullopt).is_null());
}

// `lookups` counts calls to the callback, which shows which queries are answered from earlier
// results.
TEST(Courtyards, PlacementAndOneLookupPerFootprint) {
  int lookups = 0;
  tools::board::Courtyards courtyards([&](std::string_view dev, std::string_view, const std::vector<std::string>&)
                                          -> std::optional<std::vector<Point>> {
    ++lookups;
    if (dev == "none") return std::nullopt;
    // The third point lies inside the other two, so only the extremes shape the box.
    return std::vector<Point>{{-2, -1}, {2, 1}, {0, 0}};
  });
  // A rotation of 90 about the position turns the 4 x 2 box into 2 x 4, giving (9, 3) to (11, 7)
  // around (10, 5). A device with no position lands at the origin.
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
  // All four cases share lib device d, footprint f and the layer list, so only one lookup happens.
  EXPECT_EQ(lookups, 1);
  // A miss is kept too, and the pads stand in: those of this device only, on every layer.
  std::vector<Json> pads = Json::parse(R"([
    {"device": "c", "geometries": [{"layer": "top_cu", "outlines": [[[1000000, 2000000], [-499, 0]]]},
                                   {"layer": "bot_cu", "outlines": [[[3000000, -1000000]]]}]},
    {"device": "other", "geometries": [{"layer": "top_cu", "outlines": [[[90000000, 0]]]}]},
    {"device": null, "geometries": [{"layer": "top_cu", "outlines": [[[-90000000, 0]]]}]}])");
  auto none = parse("(device c (lib_device none) (lib_footprint f))");
  // Only c's pads count, across both layers: (1, 2), (-0.000499, 0) and (3, -1) mm. In the
  // expected box the -499 nm point gives x = 0, and the pads at ±90 mm are left out.
  EXPECT_EQ(courtyards.bbox(none, pads), (Box{{0, -1}, {3, 2}}));
  // Device x has no pads, so the miss yields no box. The count stays at 2, showing the miss for
  // (none, f) was reused.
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
  // The courtyard circle is the first listed layer with geometry, so the package outline is not
  // used.
  auto court = tools::board::footprint_points(fp, {"top_courtyard", "top_package_outlines"});
  ASSERT_TRUE(court);
  ASSERT_EQ(court->size(), 16u);
  auto box = tools::library::bbox(*court);
  // The 16 points reach 1/0.981 from the centre (10, 10), a little beyond the diameter-2 circle.
  EXPECT_NEAR(box->min.x, 10 - 1 / 0.981, 1e-12);
  EXPECT_NEAR(box->max.y, 10 + 1 / 0.981, 1e-12);
  // The package outline polygon contributes just its two vertices, and a layer with no geometry
  // gives no result.
  EXPECT_EQ(tools::board::footprint_points(fp, {"top_package_outlines"})->size(), 2u);
  EXPECT_FALSE(tools::board::footprint_points(fp, {"bot_courtyard"}));
}
