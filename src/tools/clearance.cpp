#include "tools/clearance.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace tools::clearance {

namespace {

constexpr double kTolerance = 1e-4;
constexpr double kFar = DBL_MAX;

double cross(Point u, Point v) { return u.y * v.x - u.x * v.y; }
Point sub(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }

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
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  std::string s = buf;
  // A tiny negative value would read "-0.00".
  if (s.starts_with('-') && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

std::string violation(const Copper& n, double d, const std::string& other, double min, const Namer& namer) {
  return util::format("{} ({}{}): {} mm to {} (min. {} mm)", n.desc, namer(n.net),
                      n.layer ? ", " + *n.layer : std::string(), fixed(std::max(d, 0.0), 3), other,
                      util::shortest(min));
}

bool same_net(const Copper& a, const Copper& b) { return a.net && b.net && *a.net == *b.net; }
bool other_layer(const Copper& a, const Copper& b) { return a.layer && b.layer && *a.layer != *b.layer; }

Copper hole_copper(const Hole& h) { return Copper{Circle{h.diameter, {h.x, h.y}}, {}, {}, {}}; }
std::string hole_text(const Hole& h) { return util::format("hole at [{}, {}]", fixed(h.x, 2), fixed(h.y, 2)); }

Point reference(const Shape& s) {
  if (auto* seg = std::get_if<Segment>(&s)) return seg->a;
  if (auto* c = std::get_if<Circle>(&s)) return c->centre;
  const auto& pts = std::get<Polygon>(s).points;
  return pts.empty() ? Point{} : pts.front();
}

bool on_board(Point p, const Outline& outline) {
  bool odd = false;
  for (const auto& poly : outline)
    if (!poly.empty() && inside(p, poly)) odd = !odd;
  return odd;
}

struct Edge {
  Point a, b;
};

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
  if (on_board(reference(n.shape), outline)) {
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

struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool finite() const { return std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1); }
  Box grown(double by) const {
    double scale = std::max({std::fabs(x0), std::fabs(y0), std::fabs(x1), std::fabs(y1)});
    // Rounding in the distance functions stays far below this slack.
    by = std::max(by, 0.0) + 1e-3 + 1e-9 * scale;
    return {x0 - by, y0 - by, x1 + by, y1 + by};
  }
};

Box span(Point a, Point b, double r) {
  return {std::min(a.x, b.x) - r, std::min(a.y, b.y) - r, std::max(a.x, b.x) + r, std::max(a.y, b.y) + r};
}

// Every point whose copper the distance functions can see. A NaN anywhere, an
// empty polygon or an infinite size makes the box non-finite: such items are
// compared with everything.
Box box_of(const Shape& s) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (auto* seg = std::get_if<Segment>(&s)) {
    double r = seg->width / 2;
    if (std::isnan(r)) return {nan, nan, nan, nan};
    return span(seg->a, seg->b, std::fabs(r));
  }
  if (auto* c = std::get_if<Circle>(&s)) {
    double r = c->diameter / 2;
    if (std::isnan(r)) return {nan, nan, nan, nan};
    return span(c->centre, c->centre, std::fabs(r));
  }
  const auto& pts = std::get<Polygon>(s).points;
  if (pts.empty()) return {nan, nan, nan, nan};
  Box b{pts[0].x, pts[0].y, pts[0].x, pts[0].y};
  for (Point p : pts) {
    if (std::isnan(p.x) || std::isnan(p.y)) return {nan, nan, nan, nan};
    b = {std::min(b.x0, p.x), std::min(b.y0, p.y), std::max(b.x1, p.x), std::max(b.y1, p.y)};
  }
  return b;
}

// A uniform grid over the boxes of one list of items. Items that cannot be
// placed (non-finite boxes, or boxes over very many cells) are candidates of
// every query.
class Grid {
 public:
  explicit Grid(const std::vector<Box>& boxes) : stamp_(boxes.size(), 0) {
    std::size_t finite = 0;
    Box ext{DBL_MAX, DBL_MAX, -DBL_MAX, -DBL_MAX};
    for (const Box& b : boxes) {
      if (!b.finite()) continue;
      ++finite;
      ext = {std::min(ext.x0, b.x0), std::min(ext.y0, b.y0), std::max(ext.x1, b.x1), std::max(ext.y1, b.y1)};
    }
    if (finite > 0) {
      double w = ext.x1 - ext.x0, h = ext.y1 - ext.y0;
      double cells = std::clamp(static_cast<double>(finite), 1.0, 1048576.0);
      cell_ = std::max(std::sqrt(std::max(w * h, 1e-12) / cells), std::max(w, h) / 4096);
      if (!(cell_ > 0) || !std::isfinite(cell_)) cell_ = 1;
      ox_ = ext.x0;
      oy_ = ext.y0;
      nx_ = std::max<long>(1, std::min<long>(4096, static_cast<long>(w / cell_) + 1));
      ny_ = std::max<long>(1, std::min<long>(4096, static_cast<long>(h / cell_) + 1));
      cells_.resize(static_cast<std::size_t>(nx_ * ny_));
    }
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const Box& b = boxes[i];
      if (!b.finite()) {
        everywhere_.push_back(static_cast<uint32_t>(i));
        continue;
      }
      auto [ix0, iy0, ix1, iy1] = range(b);
      if ((ix1 - ix0 + 1) * (iy1 - iy0 + 1) > 4096) {
        everywhere_.push_back(static_cast<uint32_t>(i));
        continue;
      }
      for (long iy = iy0; iy <= iy1; ++iy)
        for (long ix = ix0; ix <= ix1; ++ix) cells_[static_cast<std::size_t>(iy * nx_ + ix)].push_back(static_cast<uint32_t>(i));
    }
  }

  // The items whose boxes may meet `b`, in ascending order.
  const std::vector<uint32_t>& query(const Box& b) {
    out_.clear();
    if (++tag_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      tag_ = 1;
    }
    auto take = [&](uint32_t i) {
      if (stamp_[i] == tag_) return;
      stamp_[i] = tag_;
      out_.push_back(i);
    };
    if (!b.finite()) {
      for (uint32_t i = 0; i < stamp_.size(); ++i) take(i);
      return out_;
    }
    for (uint32_t i : everywhere_) take(i);
    if (!cells_.empty()) {
      auto [ix0, iy0, ix1, iy1] = range(b);
      for (long iy = iy0; iy <= iy1; ++iy)
        for (long ix = ix0; ix <= ix1; ++ix)
          for (uint32_t i : cells_[static_cast<std::size_t>(iy * nx_ + ix)]) take(i);
    }
    std::sort(out_.begin(), out_.end());
    return out_;
  }

 private:
  struct Range {
    long x0, y0, x1, y1;
  };
  long clamp_cell(double v, double origin, long n) const {
    double c = std::floor((v - origin) / cell_);
    if (!(c > 0)) return 0;
    if (c >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<long>(c);
  }
  // Clamping to the grid keeps a query beyond the edge on the edge cells,
  // where everything that reaches that far is registered.
  Range range(const Box& b) const {
    return {clamp_cell(b.x0, ox_, nx_), clamp_cell(b.y0, oy_, ny_), clamp_cell(b.x1, ox_, nx_),
            clamp_cell(b.y1, oy_, ny_)};
  }

  double ox_ = 0, oy_ = 0, cell_ = 1;
  long nx_ = 0, ny_ = 0;
  std::vector<std::vector<uint32_t>> cells_;
  std::vector<uint32_t> everywhere_;
  std::vector<uint32_t> stamp_;
  uint32_t tag_ = 0;
  std::vector<uint32_t> out_;
};

bool finite_rules(const Rules& r) {
  return std::isfinite(r.copper) && std::isfinite(r.board) && std::isfinite(r.npth);
}

}  // namespace

bool inside(Point p, const std::vector<Point>& pts) {
  bool in = false;
  const std::size_t n = pts.size();
  for (std::size_t i = 0; i < n; ++i) {
    Point a = pts[i], b = pts[(i + 1) % n];
    if ((a.y > p.y) != (b.y > p.y)) {
      double x = (p.y - a.y) * (b.x - a.x) / (b.y - a.y) + a.x;
      if (x > p.x) in = !in;
    }
  }
  return in;
}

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

double seg_poly(Point a1, Point a2, const std::vector<Point>& pts) {
  if (pts.empty()) return kFar;
  if (inside(a1, pts) || inside(a2, pts)) return 0;
  double m = kFar;
  for (std::size_t i = 0; i < pts.size(); ++i) keep_min(m, seg_seg(a1, a2, pts[i], pts[(i + 1) % pts.size()]));
  return m;
}

double distance(const Copper& a, const Copper& b) {
  auto gap = [](const Shape& x, const Shape& y) -> double {
    if (auto* s = std::get_if<Segment>(&x)) {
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

struct Index::Impl {
  const std::vector<Copper>& existing;
  const std::vector<Hole>& holes;
  const Outline& outline;
  Rules rules;
  bool scan;  // rules that are no finite numbers: the grids cannot bound them
  Grid copper{std::vector<Box>{}}, hole_grid{std::vector<Box>{}}, edge_grid{std::vector<Box>{}};
  std::vector<Copper> hole_items, edge_items;

  Impl(const std::vector<Copper>& existing, const std::vector<Hole>& holes, const Outline& outline, Rules rules)
      : existing(existing), holes(holes), outline(outline), rules(rules), scan(!finite_rules(rules)) {
    if (scan) return;
    std::vector<Box> boxes;
    boxes.reserve(existing.size());
    for (const Copper& o : existing) boxes.push_back(box_of(o.shape));
    copper = Grid(boxes);
    boxes.clear();
    for (const Hole& h : holes) {
      hole_items.push_back(hole_copper(h));
      boxes.push_back(box_of(hole_items.back().shape));
    }
    hole_grid = Grid(boxes);
    boxes.clear();
    for (const Edge& e : edges_of(outline)) {
      edge_items.push_back(edge_copper(e));
      boxes.push_back(box_of(edge_items.back().shape));
    }
    edge_grid = Grid(boxes);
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
  for (std::size_t i = 0; i < added.size(); ++i) {
    const Copper& n = added[i];
    const Box nb = box_of(n.shape);
    for (uint32_t k : x.copper.query(nb.grown(rules.copper))) copper_check(n, x.existing[k], rules, namer, out);
    for (std::size_t j = i + 1; j < added.size(); ++j) copper_check(n, added[j], rules, namer, out);
    for (uint32_t k : x.hole_grid.query(nb.grown(rules.npth)))
      hole_check(n, x.hole_items[k], x.holes[k], rules, namer, out);
    if (x.outline.empty()) continue;
    // Edges left out are farther than the board clearance: they can change
    // the minimum only where it makes no violation.
    double m = kFar;
    for (uint32_t k : x.edge_grid.query(nb.grown(rules.board))) keep_min(m, distance(n, x.edge_items[k]));
    outline_check(n, m, x.outline, rules, namer, out);
  }
  return out;
}

std::vector<std::string> check(const std::vector<Copper>& added, const std::vector<Copper>& existing,
                               const std::vector<Hole>& holes, const Outline& outline, const Rules& rules,
                               const Namer& namer) {
  return Index(existing, holes, outline, rules).check(added, namer);
}

}  // namespace tools::clearance
