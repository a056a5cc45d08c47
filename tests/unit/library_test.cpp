#include "tools/library.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sexpr.hpp"

namespace {

using tools::library::bbox;
using tools::library::Box;
using util::Point;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(Bbox, CornersOverEveryPoint) {
  struct Case {
    const char* what;
    std::vector<Point> points;
    std::optional<Box> box;
  } cases[] = {
      {"no points", {}, std::nullopt},
      {"one point", {{1.5, -2}}, Box{{1.5, -2}, {1.5, -2}}},
      {"mixed signs", {{0, 0}, {2, -1}, {-3, 5}}, Box{{-3, -1}, {2, 5}}},
      {"nan x later leaves x alone", {{1, 1}, {nan, 7}, {3, 2}}, Box{{1, 1}, {3, 7}}},
      {"nan x first is replaced", {{nan, 1}, {4, 2}, {-1, 0}}, Box{{-1, 0}, {4, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(bbox(c.points), c.box) << c.what;
}

TEST(Bbox, CoordinateWithoutAnyNumberStaysNan) {
  auto b = bbox(std::vector<Point>{{nan, 1}, {nan, 2}});
  ASSERT_TRUE(b);
  EXPECT_TRUE(std::isnan(b->min.x) && std::isnan(b->max.x));
  EXPECT_EQ(b->min.y, 1);
  EXPECT_EQ(b->max.y, 2);
}

TEST(Bbox, TakesVerticesAndOwnedSources) {
  EXPECT_EQ(bbox(util::Path{{1, 2, 90}, {-1, 0, 0}}), (Box{{-1, 0}, {1, 2}}));
}

TEST(Bbox, FootprintCourtyardCountsVerticesOfBothCourtyardLayersOnly) {
  auto fp = sexpr::parse_one(R"((footprint 0f1 (name "default")
    (polygon a (layer top_courtyard) (vertex (position -1 -1) (angle 90)) (vertex (position 1 2) (angle 0)))
    (polygon b (layer top_package_outlines) (vertex (position -9 -9) (angle 0)))
    (circle c (layer top_courtyard) (diameter 20) (position 0 0))
    (polygon d (layer bot_courtyard) (vertex (position 3 nan) (angle 0)) (vertex (position x 9) (angle 0)) (vertex (position 0.5 -4) (angle 0)))
  ))");
  ASSERT_TRUE(fp) << fp.error().message;
  EXPECT_EQ(bbox(tools::library::courtyard_points(*fp)), (Box{{-1, -4}, {3, 2}}));

  auto bare = sexpr::parse_one("(footprint 0f2 (circle c (layer top_courtyard) (diameter 2)))");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bbox(tools::library::courtyard_points(*bare)), std::nullopt);
}

}  // namespace
