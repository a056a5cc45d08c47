// Plane geometry that several tools share: the box, the placement of an
// item's own points, the even-odd rule for a point in polygons, and a uniform
// grid index over boxes.
#pragma once

#include <cstddef>
#include <cstdint>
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

// A uniform grid over a list of boxes, for finding the boxes near a box
// without comparing every pair. Its cells are sized from the number of boxes
// and their extent, so that there are at most about three cells per box
// however far apart the boxes lie. Items whose boxes are not finite, or span
// very many cells, are candidates of every query; items without a box are
// candidates of none.
class Grid {
 public:
  Grid() = default;
  explicit Grid(std::span<const std::optional<Box>> boxes);

  // The items whose boxes may meet `b`, ascending and each once: a superset of
  // those that meet it; every item when `b` is not finite. The list is valid
  // until the next query.
  const std::vector<std::uint32_t>& query(const Box& b);

  // The number of cells, for measuring what the grid holds.
  std::size_t cell_count() const { return starts_.empty() ? 0 : starts_.size() - 1; }

 private:
  struct Range {
    std::size_t x0, y0, x1, y1;
  };
  std::size_t column(double v) const;
  std::size_t row(double v) const;
  Range range(const Box& b) const;

  Point origin_;
  double cell_ = 1;
  std::size_t cols_ = 0, rows_ = 0;
  // Cell c holds the items entries_[starts_[c] .. starts_[c + 1]), ascending.
  std::vector<std::size_t> starts_;
  std::vector<std::uint32_t> entries_;
  std::vector<std::uint32_t> everywhere_;
  std::size_t items_ = 0;
  // Marks of the items already taken by the current query.
  std::vector<std::uint32_t> stamp_;
  std::uint32_t tag_ = 0;
  std::vector<std::uint32_t> out_;
};

}  // namespace geom
