/*
 * Implements the shared plane geometry: box tests, a placement transform that keeps the sine and
 * cosine of one angle, the even-odd test for a point in polygons, and an R-tree over boxes built
 * on Boost.Geometry. The RTree constructor sorts the items by their boxes into three groups: tree
 * entries, a list of items with non-finite boxes that every query returns, and the list of all
 * items that have a box. query merges the tree hits with the non-finite items into one sorted
 * buffer that is reused across calls.
 */
#include "geom.hpp"

#include <algorithm>
#include <cmath>

// Boost 1.74's headers note their own deprecated parts on inclusion.
#define BOOST_ALLOW_DEPRECATED_HEADERS
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <boost/iterator/function_output_iterator.hpp>

namespace geom {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

bool finite(const Box& b) {
  return std::isfinite(b.min.x) && std::isfinite(b.min.y) && std::isfinite(b.max.x) && std::isfinite(b.max.y);
}

bool overlap(const Box& a, const Box& b, double margin) {
  // !(margin > 0) also sends NaN and negative margins down this path, where touching edges count
  // as overlap.
  if (!(margin > 0)) return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
  // Example on x: a spans 0..10 and b spans 9..20, an overlap of depth 1. With margin 0.5 the test
  // is 9 < 9.5, true. With margin 2 it is 9 < 8, false.
  return a.min.x < b.max.x - margin && b.min.x < a.max.x - margin && a.min.y < b.max.y - margin &&
         b.min.y < a.max.y - margin;
}

Placement::Placement(Point at, double degrees, bool mirror)
    : at_(at), cos_(std::cos(radians(degrees))), sin_(std::sin(radians(degrees))), mirror_(mirror) {}

// Mirrors first, then rotates. Example: a local (1, 0) at 90° mirrored becomes x = -1, then (x·cos
// − y·sin, x·sin + y·cos) ≈ (0, −1), offset by at.
Point Placement::operator()(Point p) const {
  double x = mirror_ ? -p.x : p.x;
  return Point{at_.x + x * cos_ - p.y * sin_, at_.y + x * sin_ + p.y * cos_};
}

Point place(Point local, Point at, double degrees, bool mirror) { return Placement(at, degrees, mirror)(local); }

std::string position_text(Point p) {
  std::string out = "[";
  out += util::shortest(util::round3(p.x));
  out += ", ";
  out += util::shortest(util::round3(p.y));
  out += ']';
  return out;
}

// Ray casting. An edge counts only if it straddles the horizontal line through p, which also
// ensures b.y != a.y, so the division is never by zero. The % n closes the polygon from the last
// point back to the first.
bool inside(Point p, std::span<const Point> pts) {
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

bool inside_odd(Point p, std::span<const std::vector<Point>> polygons) {
  bool odd = false;
  for (const std::vector<Point>& poly : polygons)
    if (inside(p, poly)) odd = !odd;
  return odd;
}

// ---- the R-tree --------------------------------------------------------------

using BgPoint = bg::model::point<double, 2, bg::cs::cartesian>;
using BgBox = bg::model::box<BgPoint>;
using Entry = std::pair<BgBox, std::uint32_t>;

// Hides the Boost tree behind RTree's pointer; quadratic splitting with at most 8 entries per
// node.
struct RTree::Tree {
  bgi::rtree<Entry, bgi::quadratic<8>> rtree;
};

namespace {

// The box with each axis in order: the tree must never see min above max (its
// packing asserts on such a box, and a query box given so would miss items).
BgBox ordered(const Box& b) {
  return BgBox(BgPoint(std::min(b.min.x, b.max.x), std::min(b.min.y, b.max.y)),
               BgPoint(std::max(b.min.x, b.max.x), std::max(b.min.y, b.max.y)));
}

}  // namespace

RTree::RTree() = default;
RTree::RTree(RTree&&) noexcept = default;
RTree& RTree::operator=(RTree&&) noexcept = default;
RTree::~RTree() = default;

// Item numbers are indices into `boxes`, narrowed to 32 bits. An item goes into exactly one of the
// tree or everywhere_, and into boxed_ if it has any box.
RTree::RTree(std::span<const std::optional<Box>> boxes) {
  std::vector<Entry> entries;
  entries.reserve(boxes.size());
  boxed_.reserve(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (!boxes[i]) continue;
    const auto item = static_cast<std::uint32_t>(i);
    boxed_.push_back(item);
    if (finite(*boxes[i]))
      entries.emplace_back(ordered(*boxes[i]), item);
    else
      everywhere_.push_back(item);
  }
  // Built packed from the whole list at once: a better tree than one grown
  // item by item, in less time.
  tree_ = std::make_unique<Tree>(Tree{{entries.begin(), entries.end()}});
}

// out_ is cleared and refilled on each call, so a previous result is overwritten. A non-finite
// query box returns boxed_, which is ascending by construction. Otherwise the unordered tree hits
// plus everywhere_ are sorted; each item appears once because it lies in only one of the two.
// tree_ is null only in a default-constructed RTree.
const std::vector<std::uint32_t>& RTree::query(const Box& b) {
  out_.clear();
  if (!finite(b)) {
    out_ = boxed_;
    return out_;
  }
  if (tree_)
    tree_->rtree.query(bgi::intersects(ordered(b)),
                       boost::make_function_output_iterator([&](const Entry& e) { out_.push_back(e.second); }));
  out_.insert(out_.end(), everywhere_.begin(), everywhere_.end());
  std::sort(out_.begin(), out_.end());
  return out_;
}

}  // namespace geom
