#include "geom.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace geom {

namespace {

// More cells than this would only make a grid over a huge list larger, not faster.
constexpr double kMaxCells = 1048576;
// A box over more cells than this is cheaper to compare with every query.
constexpr std::size_t kMaxCellsPerBox = 4096;

}  // namespace

bool finite(const Box& b) {
  return std::isfinite(b.min.x) && std::isfinite(b.min.y) && std::isfinite(b.max.x) && std::isfinite(b.max.y);
}

bool overlap(const Box& a, const Box& b, double margin) {
  if (!(margin > 0)) return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
  return a.min.x < b.max.x - margin && b.min.x < a.max.x - margin && a.min.y < b.max.y - margin &&
         b.min.y < a.max.y - margin;
}

Placement::Placement(Point at, double degrees, bool mirror)
    : at_(at), cos_(std::cos(radians(degrees))), sin_(std::sin(radians(degrees))), mirror_(mirror) {}

Point Placement::operator()(Point p) const {
  double x = mirror_ ? -p.x : p.x;
  return Point{at_.x + x * cos_ - p.y * sin_, at_.y + x * sin_ + p.y * cos_};
}

Point place(Point local, Point at, double degrees, bool mirror) { return Placement(at, degrees, mirror)(local); }

std::string position_text(Point p) {
  auto one = [](double v) { return util::shortest(util::round3(v)); };
  return "[" + one(p.x) + ", " + one(p.y) + "]";
}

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

Grid::Grid(std::span<const std::optional<Box>> boxes) : items_(boxes.size()), stamp_(boxes.size(), 0) {
  std::size_t placed = 0;
  Box ext{{DBL_MAX, DBL_MAX}, {-DBL_MAX, -DBL_MAX}};
  for (const std::optional<Box>& b : boxes) {
    if (!b || !finite(*b)) continue;
    ++placed;
    ext = {{std::min(ext.min.x, b->min.x), std::min(ext.min.y, b->min.y)},
           {std::max(ext.max.x, b->max.x), std::max(ext.max.y, b->max.y)}};
  }
  if (placed > 0) {
    // With n boxes, cells of at least the extent's area over n and at least
    // its longer side over n: at most n + 2n + 1 cells, wherever the boxes
    // lie. An extent beyond the doubles makes one cell.
    const double w = ext.max.x - ext.min.x, h = ext.max.y - ext.min.y;
    const double n = std::min(static_cast<double>(placed), kMaxCells);
    cell_ = std::max(std::sqrt(std::max(w * h, 1e-12) / n), std::max(w, h) / n);
    auto count = [&](double span) -> std::size_t {
      double c = std::floor(span / cell_);
      if (!(c >= 0)) return 1;
      return static_cast<std::size_t>(std::min(c, n)) + 1;
    };
    origin_ = ext.min;
    cols_ = count(w);
    rows_ = count(h);
    starts_.assign(cols_ * rows_ + 1, 0);
  }
  auto gridded = [&](const Box& b) {
    if (!finite(b)) return false;
    Range r = range(b);
    return (r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1) <= kMaxCellsPerBox;
  };
  for (std::size_t i = 0; i < boxes.size(); ++i)
    if (boxes[i] && !gridded(*boxes[i])) everywhere_.push_back(static_cast<std::uint32_t>(i));
  if (starts_.empty()) return;
  // Two passes: count the entries of each cell, then fill them in item order.
  auto each_cell = [&](auto&& visit) {
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (!boxes[i] || !gridded(*boxes[i])) continue;
      Range r = range(*boxes[i]);
      for (std::size_t y = r.y0; y <= r.y1; ++y)
        for (std::size_t x = r.x0; x <= r.x1; ++x) visit(y * cols_ + x, static_cast<std::uint32_t>(i));
    }
  };
  each_cell([&](std::size_t c, std::uint32_t) { ++starts_[c + 1]; });
  for (std::size_t c = 1; c < starts_.size(); ++c) starts_[c] += starts_[c - 1];
  entries_.resize(starts_.back());
  std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
  each_cell([&](std::size_t c, std::uint32_t i) { entries_[next[c]++] = i; });
}

std::size_t Grid::column(double v) const {
  // NaN and everything left of the grid fall into the first column, what lies
  // beyond it into the last, where everything that reaches that far is.
  double c = std::floor((v - origin_.x) / cell_);
  if (!(c > 0)) return 0;
  if (c >= static_cast<double>(cols_ - 1)) return cols_ - 1;
  return static_cast<std::size_t>(c);
}

std::size_t Grid::row(double v) const {
  double c = std::floor((v - origin_.y) / cell_);
  if (!(c > 0)) return 0;
  if (c >= static_cast<double>(rows_ - 1)) return rows_ - 1;
  return static_cast<std::size_t>(c);
}

// A box given with min above max still covers the cells between them.
Grid::Range Grid::range(const Box& b) const {
  std::size_t x0 = column(b.min.x), x1 = column(b.max.x), y0 = row(b.min.y), y1 = row(b.max.y);
  return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

const std::vector<std::uint32_t>& Grid::query(const Box& b) {
  out_.clear();
  if (++tag_ == 0) {
    std::fill(stamp_.begin(), stamp_.end(), 0);
    tag_ = 1;
  }
  auto take = [&](std::uint32_t i) {
    if (stamp_[i] == tag_) return;
    stamp_[i] = tag_;
    out_.push_back(i);
  };
  if (!finite(b)) {
    for (std::size_t i = 0; i < items_; ++i) out_.push_back(static_cast<std::uint32_t>(i));
    return out_;
  }
  for (std::uint32_t i : everywhere_) take(i);
  if (!starts_.empty()) {
    Range r = range(b);
    for (std::size_t y = r.y0; y <= r.y1; ++y)
      for (std::size_t x = r.x0; x <= r.x1; ++x) {
        std::size_t c = y * cols_ + x;
        for (std::size_t k = starts_[c]; k < starts_[c + 1]; ++k) take(entries_[k]);
      }
  }
  std::sort(out_.begin(), out_.end());
  return out_;
}

}  // namespace geom
