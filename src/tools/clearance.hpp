// The approximate copper clearance check of new board copper against the
// copper already on the board, the non-plated holes and the board outline.
//
// Pads are polygons, traces round-ended segments, vias discs; planes are not
// part of it. It only computes and formats: it reads no board and calls no host.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util.hpp"

namespace tools::clearance {

using util::Point;

// A straight track: every point within width/2 of the piece a-b (round ends).
struct Segment {
  double width = 0;
  Point a, b;
};
// A disc (a via).
struct Circle {
  double diameter = 0;
  Point centre;
};
// A filled polygon, closed implicitly (a pad outline).
struct Polygon {
  std::vector<Point> points;
};
using Shape = std::variant<Segment, Circle, Polygon>;

struct Copper {
  Shape shape;
  std::string desc;                  // names the item in messages
  std::optional<std::string> layer;  // none: on every copper layer (a through via)
  std::optional<std::string> net;    // net UUID; none: no net
};

// A round non-plated hole.
struct Hole {
  double x = 0;
  double y = 0;
  double diameter = 0;
};

struct Rules {
  double copper = 0.2;  // between copper of different nets
  double board = 0.3;   // between copper and the board outline
  double npth = 0.25;   // between copper and a non-plated hole
};

// The board's shape: a point is on the board when it lies inside an odd
// number of these polygons, so cut-outs drawn as inner polygons count as holes.
using Outline = std::vector<std::vector<Point>>;

// Turns an item's net UUID into the text the messages show.
using Namer = std::function<std::string(const std::optional<std::string>&)>;

// Distance between the pieces a1-a2 and b1-b2.
double seg_seg(Point a1, Point a2, Point b1, Point b2);
// Distance between the piece a1-a2 and a polygon (0 when an end lies inside);
// the largest finite double for a polygon without points.
double seg_poly(Point a1, Point a2, const std::vector<Point>& points);
// The gap between the copper of two items, as far as the approximation sees it.
double distance(const Copper& a, const Copper& b);

// One text per violation: for each new item, the existing items, then the
// later new items, then the holes, then the outline. Searches through a
// spatial index; the result equals check_scan's, text for text.
std::vector<std::string> check(const std::vector<Copper>& added, const std::vector<Copper>& existing,
                               const std::vector<Hole>& holes, const Outline& outline, const Rules& rules,
                               const Namer& namer);
// The board side of the check, indexed once for checking many sets of new
// copper (the corner candidates of a route, then its final copper). It
// borrows the lists, which must outlive it and keep their items in place
// (an item's net may change between checks, its shape may not).
class Index {
 public:
  Index(const std::vector<Copper>& existing, const std::vector<Hole>& holes, const Outline& outline,
        const Rules& rules);
  ~Index();
  std::vector<std::string> check(const std::vector<Copper>& added, const Namer& namer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same check comparing every pair: the reference for check.
std::vector<std::string> check_scan(const std::vector<Copper>& added, const std::vector<Copper>& existing,
                                    const std::vector<Hole>& holes, const Outline& outline, const Rules& rules,
                                    const Namer& namer);

}  // namespace tools::clearance
