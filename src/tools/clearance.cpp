/*
 * Finds clearance violations of new copper items against existing copper, holes and the board
 * outline, and against each other, returning one readable line per violation. Shapes are segments
 * with a width, circles and polygons; distance measures the gap between centre lines or outlines,
 * takes off half widths and diameters, and clamps overlaps to zero. Index keeps references to the
 * existing items, holes and outline, so those must outlive it, and builds R-trees over their boxes
 * once; check then queries only boxes grown by the matching clearance. When any rule is not a
 * finite number, check_scan compares every pair instead.
 */
#include "tools/clearance.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "geom.hpp"

namespace tools::clearance {

namespace {

// A gap counts as a violation only when it falls short of the minimum by more than this, so a
// copper gap of 0.19995 against a 0.2 rule passes.
constexpr double kTolerance = 1e-4;
// Start value of every minimum search; a search with nothing to compare, such as an empty polygon,
// returns it and so reports no violation.
constexpr double kFar = DBL_MAX;

// Only whether two results share a sign is used, so the order of the factors, the reverse of the
// usual cross product, doesn't matter.
double cross(Point u, Point v) { return u.y * v.x - u.x * v.y; }
Point sub(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }

// Projects p onto the segment and clamps the parameter to its ends; p (1, 1) with s1 (0, 0) and s2
// (2, 0) gives t 0.5, foot (1, 0), distance 1. A zero-length segment is treated as a point.
double point_seg(Point p, Point s1, Point s2) {
  double dx = s2.x - s1.x, dy = s2.y - s1.y;
  double len2 = dx * dx + dy * dy;
  if (len2 == 0) return std::hypot(p.x - s1.x, p.y - s1.y);
  double t = ((p.x - s1.x) * dx + (p.y - s1.y) * dy) / len2;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (s1.x + t * dx), p.y - (s1.y + t * dy));
}

// Comparisons with NaN are false, so a NaN never becomes the minimum.
void keep_min(double& m, double d) {
  if (d < m) m = d;
}

// Gaps below zero are overlaps; a NaN stays NaN so that it never counts.
double clamp0(double d) { return d > 0 || std::isnan(d) ? d : 0.0; }

std::string fixed(double x, int decimals) {
  // Large enough for %f of any finite double with the two or three decimals used here.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  std::string s = buf;
  // A tiny negative value would read "-0.00".
  if (s.starts_with('-') && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

std::string violation(const Copper& n, double d, const std::string& other, double min, const Namer& namer) {
  // Reads like 'desc (net name, layer): gap mm to other (min. rule mm)'; the layer part is left
  // out when unset and a negative gap shows as 0.
  return util::format("{} ({}{}): {} mm to {} (min. {} mm)", n.desc, namer(n.net),
                      n.layer ? ", " + *n.layer : std::string(), fixed(std::max(d, 0.0), 3), other,
                      util::shortest(min));
}

// Items without a net never share one, and items without a layer, such as holes and outline edges,
// count as on every layer, so neither test skips them.
bool same_net(const Copper& a, const Copper& b) { return a.net && b.net && *a.net == *b.net; }
bool other_layer(const Copper& a, const Copper& b) { return a.layer && b.layer && *a.layer != *b.layer; }

// A hole is a circle of its diameter with no net, layer or description.
Copper hole_copper(const Hole& h) { return Copper{Circle{h.diameter, {h.x, h.y}}, {}, {}, {}}; }
std::string hole_text(const Hole& h) { return util::format("hole at [{}, {}]", fixed(h.x, 2), fixed(h.y, 2)); }

// The point tested for lying inside the outline: a segment's first end, a circle's centre, a
// polygon's first vertex, or the origin for an empty polygon.
Point reference(const Shape& s) {
  if (auto* seg = std::get_if<Segment>(&s)) return seg->a;
  if (auto* c = std::get_if<Circle>(&s)) return c->centre;
  const auto& pts = std::get<Polygon>(s).points;
  return pts.empty() ? Point{} : pts.front();
}

struct Edge {
  Point a, b;
};

// Each ring is closed by an edge from its last vertex back to the first.
std::vector<Edge> edges_of(const Outline& outline) {
  std::vector<Edge> out;
  for (const auto& poly : outline)
    for (std::size_t i = 0; i < poly.size(); ++i) out.push_back({poly[i], poly[(i + 1) % poly.size()]});
  return out;
}

Copper edge_copper(const Edge& e) { return Copper{Segment{0, e.a, e.b}, {}, {}, {}}; }

// Outline test of one new item, given the smallest edge distance m.
void outline_check(const Copper& n, double m, const Outline& outline, const Rules& rules, const Namer& namer,
                   std::vector<std::string>& out) {
  // An item whose reference point is not inside the outline is reported at distance 0 whatever m
  // is; inside, m still at kFar means no edge was near enough to matter.
  if (geom::inside_odd(reference(n.shape), outline)) {
    if (m < rules.board - kTolerance) out.push_back(violation(n, m, "the board outline", rules.board, namer));
  } else {
    out.push_back(violation(n, 0, "the board outline", rules.board, namer));
  }
}

// Test of one new item against copper `o`, which only counts on its layer and
// of another net.
void copper_check(const Copper& n, const Copper& o, const Rules& rules, const Namer& namer,
                  std::vector<std::string>& out) {
  if (same_net(n, o) || other_layer(n, o)) return;
  double d = distance(n, o);
  // A NaN gap fails this test, so it is never reported.
  if (d < rules.copper - kTolerance)
    out.push_back(violation(n, d, util::format("{} ({})", o.desc, namer(o.net)), rules.copper, namer));
}

// Test of one new item against the hole `h`, given as copper too.
void hole_check(const Copper& n, const Copper& hole, const Hole& h, const Rules& rules, const Namer& namer,
                std::vector<std::string>& out) {
  double d = distance(n, hole);
  if (d < rules.npth - kTolerance) out.push_back(violation(n, d, hole_text(h), rules.npth, namer));
}

// ---- spatial index -----------------------------------------------------------

using geom::Box;

// The box grown on every side by `by`, and by a slack that the rounding in the
// distance functions stays far below.
Box grown(const Box& b, double by) {
  // The slack grows with the largest coordinate: a box reaching 1000 gets 1e-3 plus 1e-6, and a
  // negative clearance grows the box by the slack only.
  double scale = std::max({std::fabs(b.min.x), std::fabs(b.min.y), std::fabs(b.max.x), std::fabs(b.max.y)});
  by = std::max(by, 0.0) + 1e-3 + 1e-9 * scale;
  return {{b.min.x - by, b.min.y - by}, {b.max.x + by, b.max.y + by}};
}

Box span(Point a, Point b, double r) {
  return {{std::min(a.x, b.x) - r, std::min(a.y, b.y) - r}, {std::max(a.x, b.x) + r, std::max(a.y, b.y) + r}};
}

// Every point whose copper the distance functions can see. A NaN anywhere, an
// empty polygon or an infinite size makes the box non-finite: such items are
// compared with everything.
Box box_of(const Shape& s) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr Box unknown{{nan, nan}, {nan, nan}};
  if (auto* seg = std::get_if<Segment>(&s)) {
    // The absolute value keeps a negative width from producing an inverted box.
    double r = seg->width / 2;
    if (std::isnan(r)) return unknown;
    return span(seg->a, seg->b, std::fabs(r));
  }
  if (auto* c = std::get_if<Circle>(&s)) {
    double r = c->diameter / 2;
    if (std::isnan(r)) return unknown;
    return span(c->centre, c->centre, std::fabs(r));
  }
  const auto& pts = std::get<Polygon>(s).points;
  if (pts.empty()) return unknown;
  Box b{pts[0], pts[0]};
  for (Point p : pts) {
    if (std::isnan(p.x) || std::isnan(p.y)) return unknown;
    b = {{std::min(b.min.x, p.x), std::min(b.min.y, p.y)}, {std::max(b.max.x, p.x), std::max(b.max.y, p.y)}};
  }
  return b;
}

bool finite_rules(const Rules& r) {
  return std::isfinite(r.copper) && std::isfinite(r.board) && std::isfinite(r.npth);
}

}  // namespace

// Returns 0 for a proper crossing, where each segment's ends lie strictly on opposite sides of the
// other; (0, 0)-(2, 0) and (1, -1)-(1, 1) give d1 2, d2 -2, d3 -2, d4 2. Touching or collinear
// cases fall through to the four end-to-segment distances, which are 0 when an end lies on the
// other segment.
double seg_seg(Point a1, Point a2, Point b1, Point b2) {
  double d1 = cross(sub(a1, b1), sub(b2, b1));
  double d2 = cross(sub(a2, b1), sub(b2, b1));
  double d3 = cross(sub(b1, a1), sub(a2, a1));
  double d4 = cross(sub(b2, a1), sub(a2, a1));
  auto opposite = [](double u, double v) { return (u > 0 && v < 0) || (u < 0 && v > 0); };
  if (opposite(d1, d2) && opposite(d3, d4)) return 0;
  double m = kFar;
  keep_min(m, point_seg(a1, b1, b2));
  keep_min(m, point_seg(a2, b1, b2));
  keep_min(m, point_seg(b1, a1, a2));
  keep_min(m, point_seg(b2, a1, a2));
  return m;
}

// An end inside the polygon gives 0; otherwise the nearest edge decides, and a segment crossing an
// edge gives 0 through seg_seg. Circles are passed as a segment with both ends at the centre.
double seg_poly(Point a1, Point a2, const std::vector<Point>& pts) {
  if (pts.empty()) return kFar;
  if (geom::inside(a1, pts) || geom::inside(a2, pts)) return 0;
  double m = kFar;
  for (std::size_t i = 0; i < pts.size(); ++i) keep_min(m, seg_seg(a1, a2, pts[i], pts[(i + 1) % pts.size()]));
  return m;
}

double distance(const Copper& a, const Copper& b) {
  auto gap = [](const Shape& x, const Shape& y) -> double {
    if (auto* s = std::get_if<Segment>(&x)) {
      // Segment widths and circle diameters are taken off the centre-line distance; polygons carry
      // no width.
      if (auto* t = std::get_if<Segment>(&y)) return seg_seg(s->a, s->b, t->a, t->b) - s->width / 2 - t->width / 2;
      if (auto* c = std::get_if<Circle>(&y)) return point_seg(c->centre, s->a, s->b) - s->width / 2 - c->diameter / 2;
      return seg_poly(s->a, s->b, std::get<Polygon>(y).points) - s->width / 2;
    }
    if (auto* c = std::get_if<Circle>(&x)) {
      if (auto* t = std::get_if<Segment>(&y)) return point_seg(c->centre, t->a, t->b) - t->width / 2 - c->diameter / 2;
      if (auto* e = std::get_if<Circle>(&y))
        return std::hypot(c->centre.x - e->centre.x, c->centre.y - e->centre.y) - c->diameter / 2 - e->diameter / 2;
      return seg_poly(c->centre, c->centre, std::get<Polygon>(y).points) - c->diameter / 2;
    }
    const auto& p = std::get<Polygon>(x).points;
    if (auto* t = std::get_if<Segment>(&y)) return seg_poly(t->a, t->b, p) - t->width / 2;
    if (auto* e = std::get_if<Circle>(&y)) return seg_poly(e->centre, e->centre, p) - e->diameter / 2;
    const auto& q = std::get<Polygon>(y).points;
    // For two polygons, the smallest distance from any vertex of either one to the other polygon.
    double m = kFar;
    for (Point v : p) keep_min(m, seg_poly(v, v, q));
    for (Point v : q) keep_min(m, seg_poly(v, v, p));
    return m;
  };
  return clamp0(gap(a.shape, b.shape));
}

std::vector<std::string> check_scan(const std::vector<Copper>& added, const std::vector<Copper>& existing,
                                    const std::vector<Hole>& holes, const Outline& outline, const Rules& rules,
                                    const Namer& namer) {
  std::vector<std::string> out;
  const std::vector<Edge> edges = edges_of(outline);
  // Each added item is compared with all existing copper, with each later added item once per
  // pair, with every hole, and with every outline edge.
  for (std::size_t i = 0; i < added.size(); ++i) {
    const Copper& n = added[i];
    for (const Copper& o : existing) copper_check(n, o, rules, namer, out);
    for (std::size_t j = i + 1; j < added.size(); ++j) copper_check(n, added[j], rules, namer, out);
    for (const Hole& h : holes) hole_check(n, hole_copper(h), h, rules, namer, out);
    if (outline.empty()) continue;
    double m = kFar;
    for (const Edge& e : edges) keep_min(m, distance(n, edge_copper(e)));
    outline_check(n, m, outline, rules, namer, out);
  }
  return out;
}

// Holds references to the caller's vectors and outline; hole_items and edge_items hold the copper
// made from holes and edges in the order their boxes entered the trees, so a tree index addresses
// them and holes alike.
struct Index::Impl {
  const std::vector<Copper>& existing;
  const std::vector<Hole>& holes;
  const Outline& outline;
  Rules rules;
  bool scan;  // rules that are no finite numbers: the trees cannot bound them
  geom::RTree copper, hole_tree, edge_tree;
  std::vector<Copper> hole_items, edge_items;

  Impl(const std::vector<Copper>& existing, const std::vector<Hole>& holes, const Outline& outline, Rules rules)
      : existing(existing), holes(holes), outline(outline), rules(rules), scan(!finite_rules(rules)) {
    // In scan mode no tree is built and check hands everything to check_scan.
    if (scan) return;
    std::vector<std::optional<Box>> boxes;
    boxes.reserve(existing.size());
    for (const Copper& o : existing) boxes.push_back(box_of(o.shape));
    copper = geom::RTree(boxes);
    boxes.clear();
    for (const Hole& h : holes) {
      hole_items.push_back(hole_copper(h));
      boxes.push_back(box_of(hole_items.back().shape));
    }
    hole_tree = geom::RTree(boxes);
    boxes.clear();
    for (const Edge& e : edges_of(outline)) {
      edge_items.push_back(edge_copper(e));
      boxes.push_back(box_of(edge_items.back().shape));
    }
    edge_tree = geom::RTree(boxes);
  }
};

Index::Index(const std::vector<Copper>& existing, const std::vector<Hole>& holes, const Outline& outline,
             const Rules& rules)
    : impl_(std::make_unique<Impl>(existing, holes, outline, rules)) {}

Index::~Index() = default;

std::vector<std::string> Index::check(const std::vector<Copper>& added, const Namer& namer) {
  Impl& x = *impl_;
  const Rules& rules = x.rules;
  if (x.scan) return check_scan(added, x.existing, x.holes, x.outline, rules, namer);
  std::vector<std::string> out;
  // The new items are compared with each other through a tree of their own:
  // one route can add a hundred thousand pieces.
  std::vector<std::optional<Box>> boxes;
  boxes.reserve(added.size());
  for (const Copper& n : added) boxes.push_back(box_of(n.shape));
  geom::RTree fresh(boxes);
  for (std::size_t i = 0; i < added.size(); ++i) {
    const Copper& n = added[i];
    // box_of always returns a box, so the optional is engaged.
    const Box& nb = *boxes[i];
    // Only items whose boxes come within the copper clearance plus slack can violate it, so the
    // rest are skipped.
    for (uint32_t k : x.copper.query(grown(nb, rules.copper))) copper_check(n, x.existing[k], rules, namer, out);
    // j > i checks each new pair once and never an item against itself.
    for (uint32_t j : fresh.query(grown(nb, rules.copper)))
      if (j > i) copper_check(n, added[j], rules, namer, out);
    for (uint32_t k : x.hole_tree.query(grown(nb, rules.npth)))
      hole_check(n, x.hole_items[k], x.holes[k], rules, namer, out);
    if (x.outline.empty()) continue;
    // Edges left out are farther than the board clearance: they can change
    // the minimum only where it makes no violation.
    double m = kFar;
    for (uint32_t k : x.edge_tree.query(grown(nb, rules.board))) keep_min(m, distance(n, x.edge_items[k]));
    outline_check(n, m, x.outline, rules, namer, out);
  }
  return out;
}

std::vector<std::string> check(const std::vector<Copper>& added, const std::vector<Copper>& existing,
                               const std::vector<Hole>& holes, const Outline& outline, const Rules& rules,
                               const Namer& namer) {
  // A one-off index; a caller checking several batches against the same board can keep an Index
  // instead.
  return Index(existing, holes, outline, rules).check(added, namer);
}

}  // namespace tools::clearance
