// Board access: the board chosen, its content and one edit, copper layer
// names, the outline polygons and the area argument of the board tools.
#include "tools/board/parts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "geom.hpp"


namespace tools::board {

using util::Json;
using util::Point;
using util::Result;
using util::ToolError;
using sexpr::S;

using model::member_or_null;

Result<Json> select_board(const model::Project& project, const Json& args) {
  return model::select(project.boards(), member_or_null(args, "board"), "board", true);
}

Result<sexpr::S> board_content(ctx::Ctx& c, const Json& board) {
  auto got = c.rpc("BoardEditor/get", Json{{"obj", member_or_null(board, "obj")}});
  if (!got) return got.error();
  return model::content(*got);
}

Result<void> board_edit(ctx::Ctx& c, const Json& board, const std::vector<sexpr::S>& add,
                        const std::vector<std::string>& remove) {
  std::vector<util::Mp> removed;
  removed.reserve(remove.size());
  for (const std::string& u : remove) removed.push_back(util::Mp::str(u));
  util::Mp params = rpc::codec::map_of({{"obj", util::to_mp(member_or_null(board, "obj"))},
                                        {"add", sexpr::to_mp_list(add)},
                                        {"update", util::Mp(rpc::codec::Array{})},
                                        {"remove", util::Mp(std::move(removed))},
                                        {"simplify", util::Mp(true)}});
  auto r = c.rpc_mp("BoardEditor/edit", std::move(params));
  if (!r) return r.error();
  return {};
}

Result<OpenBoard> open_board(ctx::Ctx& c, const Json& args) {
  auto project = model::project(c, args);
  if (!project) return project.error();
  auto board = select_board(*project, args);
  if (!board) return board.error();
  auto circuit = model::Circuit::load(c, project->obj);
  if (!circuit) return circuit.error();
  auto content = board_content(c, *board);
  if (!content) return content.error();
  return OpenBoard{std::move(*project), std::move(*board), std::move(*circuit), std::move(*content)};
}

namespace {

// A signed 64-bit decimal: optional sign, at least one digit, nothing else.
std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                            : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t d = uint64_t(ch - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) return v == 0 ? 0 : -int64_t(v - 1) - 1;
  return int64_t(v);
}

}  // namespace

Result<std::string> cu_layer(std::string_view name, int64_t inner) {
  // Every accepted name is ASCII, and no other character lower-cases to an
  // ASCII letter or digit that could complete one, so ASCII folding decides
  // exactly as a full Unicode mapping would.
  std::string s(name);
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
  if (s == "top" || s == "top_cu" || s == "f.cu") return std::string("top_cu");
  if (s == "bot" || s == "bottom" || s == "bot_cu" || s == "b.cu") return std::string("bot_cu");
  std::optional<int64_t> n;
  if (s.starts_with("inner")) {
    n = parse_i64(std::string_view(s).substr(5));
  } else if (s.starts_with("in")) {
    std::string_view rest = std::string_view(s).substr(2);
    while (rest.ends_with("_cu")) rest.remove_suffix(3);
    n = parse_i64(rest);
  }
  if (!n)
    return ToolError(util::format("Invalid copper layer '{}', use 'top', 'bottom' or 'inner1'..'inner{}'.", name,
                                  inner));
  if (*n < 1 || *n > inner)
    return ToolError(util::format("The board has {} inner layers, '{}' does not exist.", inner, name));
  return util::format("in{}_cu", *n);
}

int64_t inner_layers(const sexpr::S& board) {
  const sexpr::S* layers = board.child("layers");
  if (!layers) return 0;
  auto n = layers->num("inner");
  return n ? util::truncated(*n) : 0;
}

// ==== area arguments ========================================================

Result<std::optional<Box>> area_arg(const Json& args) {
  auto corners = util::arr(args, "area");
  if (!corners) return corners.error();
  if (corners->empty()) return std::optional<Box>();
  if (corners->size() != 2) return ToolError("'area' must be two corners [[x1, y1], [x2, y2]].");
  auto a = util::point((*corners)[0], "area");
  if (!a) return a.error();
  auto b = util::point((*corners)[1], "area");
  if (!b) return b.error();
  return std::optional<Box>(
      Box{{std::min(a->x, b->x), std::min(a->y, b->y)}, {std::max(a->x, b->x), std::max(a->y, b->y)}});
}

// ==== outline ===============================================================

namespace {

// The points after `a` on the arc of `degrees` (counter-clockwise positive)
// from a to b, b included; just b when the arc degenerates to a line.
void arc_to(Point a, Point b, double degrees, Polygon& out) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double chord = std::hypot(dx, dy);
  if (degrees == 0 || !std::isfinite(degrees) || std::fabs(degrees) >= 360 || !(chord > 0) ||
      !std::isfinite(chord)) {
    out.push_back(b);
    return;
  }
  double theta = geom::radians(degrees);
  double radius = chord / (2 * std::sin(std::fabs(theta) / 2));
  // The centre lies on the chord's bisector, to the left of a->b for a
  // counter-clockwise arc below 180 degrees and to the right beyond it.
  double off = (chord / 2) / std::tan(theta / 2);
  Point centre{(a.x + b.x) / 2 - dy / chord * off, (a.y + b.y) / 2 + dx / chord * off};
  // The widest step whose chord stays within the tolerance of the arc.
  double step = radius <= arc_tolerance / 2 ? std::numbers::pi : 2 * std::acos(1 - arc_tolerance / radius);
  double span = std::fabs(theta);
  double n = std::ceil(span / step * (1 - 1e-12));
  // At least one chord per quarter turn, and a multiple of the quarters: an
  // arc that starts at a multiple of 90 degrees (circles, rounded corners)
  // then has its extreme points among the chord ends, so its box is exact.
  double quarters = std::ceil(std::fabs(degrees) / 90 * (1 - 1e-12));
  n = std::clamp(std::ceil(std::max(n, quarters) / quarters) * quarters, 1.0, 3600.0);
  int count = int(n);
  double start = std::atan2(a.y - centre.y, a.x - centre.x);
  for (int i = 1; i < count; ++i) {
    double t = start + theta * i / count;
    out.push_back(Point{centre.x + radius * std::cos(t), centre.y + radius * std::sin(t)});
  }
  out.push_back(b);
}

}  // namespace

Polygon flatten(const util::Path& path) {
  Polygon out;
  if (path.empty()) return out;
  out.push_back(Point{path.front().x, path.front().y});
  for (std::size_t i = 0; i + 1 < path.size(); ++i)
    arc_to(Point{path[i].x, path[i].y}, Point{path[i + 1].x, path[i + 1].y}, path[i].angle, out);
  return out;
}

std::vector<Polygon> outline_polygons(const sexpr::S& board) {
  std::vector<Polygon> out;
  for (const sexpr::S& poly : board.all("polygon"))
    if (on_layer(poly, "brd_outlines")) out.push_back(flatten(poly.vertices()));
  return out;
}

std::optional<Box> outline_bbox(const sexpr::S& board) { return outline_bbox(outline_polygons(board)); }

std::optional<Box> outline_bbox(const std::vector<Polygon>& outline) {
  std::vector<Point> all;
  for (const Polygon& p : outline) all.insert(all.end(), p.begin(), p.end());
  return library::bbox(all);
}

bool on_board(const std::vector<Polygon>& outline, Point p) { return geom::inside_odd(p, outline); }

namespace {

// Whether the segment a-b has a point strictly inside the box: the piece of it
// within the closed box (Liang-Barsky) is convex, so it reaches the interior
// exactly when its midpoint does.
bool crosses_interior(Point a, Point b, const Box& box) {
  double t0 = 0, t1 = 1;
  double d[2] = {b.x - a.x, b.y - a.y};
  double lo[2] = {box.min.x - a.x, box.min.y - a.y};
  double hi[2] = {box.max.x - a.x, box.max.y - a.y};
  for (int k = 0; k < 2; ++k) {
    if (d[k] == 0) {
      if (lo[k] > 0 || hi[k] < 0) return false;
      continue;
    }
    double ta = lo[k] / d[k], tb = hi[k] / d[k];
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
    if (t0 > t1) return false;
  }
  double t = (t0 + t1) / 2;
  double x = a.x + t * d[0], y = a.y + t * d[1];
  return box.min.x < x && x < box.max.x && box.min.y < y && y < box.max.y;
}

}  // namespace

bool box_on_board(const std::vector<Polygon>& outline, const Box& box) {
  Point centre{(box.min.x + box.max.x) / 2, (box.min.y + box.max.y) / 2};
  if (!on_board(outline, centre)) return false;
  for (const Polygon& poly : outline) {
    std::size_t n = poly.size();
    for (std::size_t i = 0; i < n; ++i)
      if (crosses_interior(poly[i], poly[(i + 1) % n], box)) return false;
  }
  return true;
}

}  // namespace tools::board
