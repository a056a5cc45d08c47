// Plane geometry that several tools share: the box, the placement of an
// item's own points, the even-odd rule for a point in polygons, and an R-tree
// over boxes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util.hpp"

namespace geom {

using util::Point;

// An axis-aligned rectangle in mm, its edges included.
struct Box {
  Point min;
  Point max;
  bool operator==(const Box&) const = default;
};

// All four coordinates are finite numbers.
bool finite(const Box& b);

// Whether two boxes overlap. Without a margin, boxes that only touch do; a
// positive margin asks for an overlap deeper than it along both axes, so that
// boxes that touch or graze each other within it do not.
bool overlap(const Box& a, const Box& b, double margin = 0);

// Degrees (counter-clockwise positive) as radians.
constexpr double radians(double degrees) { return degrees * 0.017453292519943295; }

// Where an item placed at `at`, turned by `degrees` and mirrored, puts a point
// of its own coordinates: mirrored first (x negated), then rotated, then
// moved. A Placement keeps the sine and cosine for many points of one item.
class Placement {
 public:
  Placement(Point at, double degrees, bool mirror);
  Point operator()(Point local) const;

 private:
  Point at_;
  double cos_, sin_;
  bool mirror_;
};
Point place(Point local, Point at, double degrees, bool mirror);

// "[x, y]" rounded to 0.001 mm, in the shortest form (10 rather than 10.0):
// the position text of a rule check message.
std::string position_text(Point p);

// Whether p lies inside the polygon (closed implicitly): a ray from p towards
// +x crosses its edges an odd number of times. A point on an edge may fall
// either way; a polygon without points contains nothing.
bool inside(Point p, std::span<const Point> polygon);
// Inside an odd number of the polygons, so that a polygon drawn inside another
// one is a hole in it.
bool inside_odd(Point p, std::span<const std::vector<Point>> polygons);

// An R-tree over a list of boxes, built once from the whole list, for
// finding the boxes near a box without comparing every pair. Its cost depends
// on the number of boxes, not on where they lie: one box far away or all of
// them on one point leave each query to the boxes that meet it. A box given
// with min above max along an axis covers the span between them. Items whose
// boxes are not finite are candidates of every query; items without a box are
// candidates of none.
class RTree {
 public:
  RTree();
  explicit RTree(std::span<const std::optional<Box>> boxes);
  RTree(RTree&&) noexcept;
  RTree& operator=(RTree&&) noexcept;
  ~RTree();

  // The items whose boxes may meet `b`, ascending and each once: a superset of
  // those that meet it (edges that touch included); every item with a box
  // when `b` is not finite. The list is valid until the next query.
  const std::vector<std::uint32_t>& query(const Box& b);

 private:
  struct Tree;
  std::unique_ptr<Tree> tree_;
  std::vector<std::uint32_t> boxed_;       // items with a box, ascending
  std::vector<std::uint32_t> everywhere_;  // items whose boxes are not finite
  std::vector<std::uint32_t> out_;
};

}  // namespace geom
