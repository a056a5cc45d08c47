/*
 * Implements the board tools (setup, place, route, unroute, items, status, order) and the board
 * lint on top of the editor's RPC calls. A board is read as an S tree from BoardEditor/get, with
 * its pads and the project's circuit beside it; the tools compute on these copies and write back
 * through BoardEditor/edit, BoardEditor/set or DeviceInstance calls. Routing works on a Router
 * holding copies of the board's net segments: resolve maps each trace end to an End, plan_route
 * merges segments, cuts traces and adds corners, the new copper is checked against clearances, and
 * changed segments are replaced whole in one edit. Many helpers take an `indexed` flag that swaps
 * plain scans for hash or grid indexes, which the Finder's comments say answer as the scans do.
 */
#include "tools/board.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <numbers>
#include <unordered_set>

#include "geom.hpp"
#include "tools/project.hpp"
#include "tools/schlayout.hpp"

namespace tools::board {

using util::Json;
using util::Point;
using util::Result;
using util::ToolError;
using sexpr::S;

using model::member_or_null;

namespace {

// An item without a layer child counts as on no layer, whatever `layer` names; the comparison is
// with the layer child's uuid() text.
bool on_layer(const sexpr::S& item, std::string_view layer) {
  const sexpr::S* l = item.child("layer");
  return l && l->uuid() == layer;
}

// Circuit::designator through a hash map, for calls that name every device or
// pad of a board: the first component of a UUID counts, "?" for none.
class Designators {
 public:
  // try_emplace keeps the first component of a repeated UUID, as the class comment requires. The
  // map stores views into `circuit.comps`, so a Designators must not outlive the circuit or see
  // its components change.
  explicit Designators(const model::Circuit& circuit) {
    for (const model::Comp& comp : circuit.comps) by_uuid_.try_emplace(comp.uuid, comp.name);
  }
  // A UUID that names no component of the circuit gives "?", so a device or pad whose component is
  // gone still gets a printable label.
  std::string operator()(std::string_view uuid) const {
    auto it = by_uuid_.find(uuid);
    return it == by_uuid_.end() ? std::string("?") : std::string(it->second);
  }

 private:
  std::unordered_map<std::string_view, std::string_view> by_uuid_;
};

}  // namespace

// ==== board access ===========================================================

Result<Json> select_board(const model::Project& project, const Json& args) {
  // A missing 'board' argument is passed on as null, leaving model::select to decide which of the
  // project's boards that means.
  return model::select(project.boards(), member_or_null(args, "board"), "board", true);
}

// Fetches the board by the 'obj' member of its entry; an RPC failure is returned as it came,
// otherwise model::content turns the answer into the S tree the tools work on.
Result<sexpr::S> board_content(ctx::Ctx& c, const Json& board) {
  auto got = c.rpc("BoardEditor/get", Json{{"obj", member_or_null(board, "obj")}});
  if (!got) return got.error();
  return model::content(*got);
}

Result<void> board_edit(ctx::Ctx& c, const Json& board, const std::vector<sexpr::S>& add,
                        const std::vector<std::string>& remove) {
  // The edit call takes the UUIDs to remove as msgpack strings, so each is wrapped in turn,
  // keeping the given order.
  std::vector<util::Mp> removed;
  removed.reserve(remove.size());
  for (const std::string& u : remove) removed.push_back(util::Mp::str(u));
  // One BoardEditor/edit call carries the additions and removals together, with an empty update
  // list; callers that replace an item pass its old UUID in `remove` and its new form in `add`.
  util::Mp params = rpc::codec::map_of({{"obj", util::to_mp(member_or_null(board, "obj"))},
                                        {"add", sexpr::to_mp_list(add)},
                                        {"update", util::Mp(rpc::codec::Array{})},
                                        {"remove", util::Mp(std::move(removed))},
                                        {"simplify", util::Mp(true)}});
  // Only the success of the edit matters; its answer is dropped.
  auto r = c.rpc_mp("BoardEditor/edit", std::move(params));
  if (!r) return r.error();
  return {};
}

namespace {

// What every board tool reads first.
struct OpenBoard {
  model::Project project;
  Json board;  // the entry of the project's boards
  model::Circuit circuit;
  // The board tree as open_board read it; it does not follow edits made later in the call.
  S content;
};

// Reads in the order each step needs: the project first, since the board entry and the circuit are
// found through it, then the board's content. The first failing step returns its error and nothing
// after it is read.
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

// A signed 64-bit decimal: optional sign, at least one digit, nothing else.
std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign or an empty text has no digit and is refused.
  if (s.empty()) return std::nullopt;
  // A negative value may reach 2^63 in magnitude, one more than the positive limit, so
  // "-9223372036854775808" parses while "9223372036854775808" does not.
  uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                            : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t d = uint64_t(ch - '0');
    // Rejects the digit when v * 10 + d would pass the limit, tested without overflowing: for the
    // positive limit 9223372036854775807, v = 922337203685477580 and d = 8 give (limit - 8) / 10 =
    // 922337203685477579, below v, so the text is refused; with the negative limit the same digits
    // pass.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negating v directly would overflow for 2^63; subtracting one first keeps the value in range,
  // and "-0" gives 0.
  if (negative) return v == 0 ? 0 : -int64_t(v - 1) - 1;
  return int64_t(v);
}

}  // namespace

// Maps the agent's layer names to the application's: the top and bottom aliases first, then
// 'innerN' or 'inN' with any number of trailing '_cu'. With `inner` = 2, "Inner2" gives "in2_cu",
// "in1_cu" gives "in1_cu", and "inner3" is refused as beyond the board.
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
  // 'inner' is tested before 'in', which it also starts with; otherwise "inner2" would leave
  // "ner2" to parse.
  if (s.starts_with("inner")) {
    n = parse_i64(std::string_view(s).substr(5));
  } else if (s.starts_with("in")) {
    std::string_view rest = std::string_view(s).substr(2);
    while (rest.ends_with("_cu")) rest.remove_suffix(3);
    n = parse_i64(rest);
  }
  // The message quotes the name as the agent wrote it, not its lower-cased form.
  if (!n)
    return ToolError(util::format("Invalid copper layer '{}', use 'top', 'bottom' or 'inner1'..'inner{}'.", name,
                                  inner));
  // A board without inner layers (inner = 0) refuses every inner name here; zero and negative
  // numbers are refused on any board.
  if (*n < 1 || *n > inner)
    return ToolError(util::format("The board has {} inner layers, '{}' does not exist.", inner, name));
  return util::format("in{}_cu", *n);
}

// The 'inner' number of the board's 'layers' node; a board without that node or number counts as
// having none.
int64_t inner_layers(const sexpr::S& board) {
  const sexpr::S* layers = board.child("layers");
  if (!layers) return 0;
  auto n = layers->num("inner");
  return n ? util::truncated(*n) : 0;
}

// ==== outline ================================================================

namespace {

// The points after `a` on the arc of `degrees` (counter-clockwise positive)
// from a to b, b included; just b when the arc degenerates to a line.
void arc_to(Point a, Point b, double degrees, Polygon& out) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double chord = std::hypot(dx, dy);
  // A zero, non-finite or full-turn angle, or a chord that is zero or not a finite number, leaves
  // no circle to follow, so the path goes straight to b.
  if (degrees == 0 || !std::isfinite(degrees) || std::fabs(degrees) >= 360 || !(chord > 0) ||
      !std::isfinite(chord)) {
    out.push_back(b);
    return;
  }
  double theta = geom::radians(degrees);
  // Chord and angle fix the radius through chord = 2 r sin(|theta| / 2): a 90 degree arc over a
  // chord of sqrt(2) has radius 1.
  double radius = chord / (2 * std::sin(std::fabs(theta) / 2));
  // The centre lies on the chord's bisector, to the left of a->b for a
  // counter-clockwise arc below 180 degrees and to the right beyond it.
  double off = (chord / 2) / std::tan(theta / 2);
  // For a = (1, 0), b = (0, 1) and 90 degrees, off = (sqrt(2) / 2) / tan(45) = 0.7071 and the
  // centre comes out at (0, 0), giving the counter-clockwise quarter circle between them. A
  // negative angle makes `off` negative and moves the centre to the other side of the chord.
  Point centre{(a.x + b.x) / 2 - dy / chord * off, (a.y + b.y) / 2 + dx / chord * off};
  // The widest step whose chord stays within the tolerance of the arc.
  double step = radius <= arc_tolerance / 2 ? std::numbers::pi : 2 * std::acos(1 - arc_tolerance / radius);
  double span = std::fabs(theta);
  // `step` solves radius * (1 - cos(step / 2)) = arc_tolerance, the bulge of one chord; when the
  // radius is at most half the tolerance that has no answer and pi is used. The factor just under
  // one keeps a span that is an exact multiple of the step from gaining a chord through rounding.
  double n = std::ceil(span / step * (1 - 1e-12));
  // At least one chord per quarter turn, and a multiple of the quarters: an
  // arc that starts at a multiple of 90 degrees (circles, rounded corners)
  // then has its extreme points among the chord ends, so its box is exact.
  double quarters = std::ceil(std::fabs(degrees) / 90 * (1 - 1e-12));
  // `n` is rounded up to a multiple of the quarter count and kept within 1..3600: a 180 degree arc
  // needing 3 chords has 2 quarters and gets 4, a 90 degree arc needing 5 keeps 5.
  n = std::clamp(std::ceil(std::max(n, quarters) / quarters) * quarters, 1.0, 3600.0);
  int count = int(n);
  // Points are placed by angle from the centre, starting at a's angle; i runs from 1 to count - 1
  // because a is already in `out` and b is pushed exactly below, free of the rounding of cos and
  // sin.
  double start = std::atan2(a.y - centre.y, a.x - centre.x);
  for (int i = 1; i < count; ++i) {
    double t = start + theta * i / count;
    out.push_back(Point{centre.x + radius * std::cos(t), centre.y + radius * std::sin(t)});
  }
  out.push_back(b);
}

}  // namespace

// Each vertex's `angle` gives the arc from it to the next vertex, so the last vertex's angle is
// not used. An empty path gives an empty polygon and a single vertex gives that one point.
Polygon flatten(const util::Path& path) {
  Polygon out;
  if (path.empty()) return out;
  out.push_back(Point{path.front().x, path.front().y});
  for (std::size_t i = 0; i + 1 < path.size(); ++i)
    arc_to(Point{path[i].x, path[i].y}, Point{path[i + 1].x, path[i + 1].y}, path[i].angle, out);
  return out;
}

// Only polygons on brd_outlines count as outline; cut-outs and other layers are left out. Each
// polygon is flattened into straight edges for the geometry tests below.
std::vector<Polygon> outline_polygons(const sexpr::S& board) {
  std::vector<Polygon> out;
  for (const sexpr::S& poly : board.all("polygon"))
    if (on_layer(poly, "brd_outlines")) out.push_back(flatten(poly.vertices()));
  return out;
}

// The bounding box of the outline's flattened points, as library::bbox gives it for them.
std::optional<Box> outline_bbox(const sexpr::S& board) { return outline_bbox(outline_polygons(board)); }

// Pools the points of all polygons, so several outline polygons give one box around all of them.
std::optional<Box> outline_bbox(const std::vector<Polygon>& outline) {
  std::vector<Point> all;
  for (const Polygon& p : outline) all.insert(all.end(), p.begin(), p.end());
  return library::bbox(all);
}

// One test over all outline polygons together, by geom::inside_odd, rather than a test of each
// polygon alone.
bool on_board(const std::vector<Polygon>& outline, Point p) { return geom::inside_odd(p, outline); }

namespace {

// Whether the segment a-b has a point strictly inside the box: the piece of it
// within the closed box (Liang-Barsky) is convex, so it reaches the interior
// exactly when its midpoint does.
bool crosses_interior(Point a, Point b, const Box& box) {
  // t0..t1 is the part of the segment's parameter range still inside the box after each axis has
  // clipped it.
  double t0 = 0, t1 = 1;
  double d[2] = {b.x - a.x, b.y - a.y};
  double lo[2] = {box.min.x - a.x, box.min.y - a.y};
  double hi[2] = {box.max.x - a.x, box.max.y - a.y};
  for (int k = 0; k < 2; ++k) {
    // A segment parallel to this axis stays inside the slab all along or is outside it all along;
    // only the second case decides.
    if (d[k] == 0) {
      if (lo[k] > 0 || hi[k] < 0) return false;
      continue;
    }
    // Parameters where the segment enters and leaves the slab of axis k; dividing by a negative
    // step reverses them, hence the swap.
    double ta = lo[k] / d[k], tb = hi[k] / d[k];
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
    if (t0 > t1) return false;
  }
  // The midpoint of the clipped piece must lie strictly inside: a = (0,0), b = (2,0) against the
  // box (0,0)-(1,1) clips to t in [0, 0.5], but its midpoint (0.5, 0) lies on the edge, so a
  // segment along the box's side does not count.
  double t = (t0 + t1) / 2;
  double x = a.x + t * d[0], y = a.y + t * d[1];
  return box.min.x < x && x < box.max.x && box.min.y < y && y < box.max.y;
}

}  // namespace

// A box is on the board when its centre is and no outline edge passes through its interior. Edges
// that only touch the box's sides are allowed, so a courtyard may sit flush against the outline.
bool box_on_board(const std::vector<Polygon>& outline, const Box& box) {
  Point centre{(box.min.x + box.max.x) / 2, (box.min.y + box.max.y) / 2};
  if (!on_board(outline, centre)) return false;
  for (const Polygon& poly : outline) {
    std::size_t n = poly.size();
    // The index wraps, so the edge from the last point back to the first is tested too.
    for (std::size_t i = 0; i < n; ++i)
      if (crosses_interior(poly[i], poly[(i + 1) % n], box)) return false;
  }
  return true;
}

// ==== courtyards =============================================================

std::optional<std::vector<Point>> footprint_points(const sexpr::S& footprint, const std::vector<std::string>& layers) {
  // Layers are tried in the given order; the first one that yields any point wins and later layers
  // are only fallbacks. Polygon vertices are taken as points, and arcs between them are not
  // flattened.
  for (const std::string& layer : layers) {
    std::vector<Point> points;
    for (const sexpr::S& poly : footprint.all("polygon"))
      if (on_layer(poly, layer))
        for (const util::Vertex& v : poly.vertices()) points.push_back(Point{v.x, v.y});
    // A circle on the layer gives 16 points around its position, 22.5 degrees apart, starting on
    // the +x side; a missing diameter gives 16 copies of the centre.
    for (const sexpr::S& circle : footprint.all("circle")) {
      if (!on_layer(circle, layer)) continue;
      Point c = circle.point("position").value_or(Point{});
      double r = circle.num("diameter").value_or(0) * 0.5;
      // Dividing by 0.981 puts the 16-gon just outside the circle.
      for (int i = 0; i < 16; ++i) {
        double a = geom::radians(i * 22.5);
        points.push_back(Point{c.x + r * std::cos(a) / 0.981, c.y + r * std::sin(a) / 0.981});
      }
    }
    // A layer without points moves on to the next; no points on any layer gives nullopt.
    if (!points.empty()) return points;
  }
  return std::nullopt;
}

namespace {

// A footprint of a library device's package, from the project's library (else
// the workspace); none when any of it cannot be found. The application's error
// texts are not the agent's news here: the caller goes on without it.
std::optional<sexpr::S> project_footprint(ctx::Ctx& c, const Json& project, std::string_view device,
                                          std::string_view footprint) {
  // Lookup chain: the library device, its package reference, the package, then its footprint with
  // the given UUID. A failing step returns none and its error is dropped.
  auto dev = model::prj_lib_get(c, project, "device", device);
  if (!dev) return std::nullopt;
  const sexpr::S* pkg_ref = dev->child("package");
  // An empty package reference is treated as missing without a second lookup.
  if (!pkg_ref || pkg_ref->uuid().empty()) return std::nullopt;
  auto pkg = model::prj_lib_get(c, project, "package", pkg_ref->uuid());
  if (!pkg) return std::nullopt;
  // The footprint is matched by UUID only, not by name.
  for (const sexpr::S& fp : pkg->all("footprint"))
    if (fp.uuid() == footprint) return fp;
  return std::nullopt;
}

}  // namespace

// The fetch closure holds `c` by reference and a copy of the project's obj, so a Courtyards must
// not outlive the Ctx it was made with.
Courtyards::Courtyards(ctx::Ctx& c, const model::Project& project)
    : fetch_([&c, handle = project.obj](std::string_view device, std::string_view footprint,
                                         const std::vector<std::string>& layers)
                 -> std::optional<std::vector<Point>> {
        // Whatever cannot be found leaves the device without a box.
        auto fp = project_footprint(c, handle, device, footprint);
        return fp ? footprint_points(*fp, layers) : std::nullopt;
      }) {}

// Results are cached per library device, footprint and layer list, in footprint coordinates, so
// devices sharing a footprint cost one fetch; a key looks like
// "<device>/<footprint>/top_courtyard,top_package_outlines". Each call then places the cached
// points by this device's position, rotation and flip and boxes them.
std::optional<Box> Courtyards::layers_bbox(const sexpr::S& device, const std::vector<std::string>& layers) {
  auto first_atom = [&](std::string_view name) {
    const sexpr::S* ch = device.child(name);
    // A missing child gives an empty part in the key, so devices without library references share
    // one cache entry.
    return ch ? ch->uuid() : std::string();
  };
  std::string dev = first_atom("lib_device"), fp = first_atom("lib_footprint");
  std::string key = util::format("{}/{}/{}", dev, fp, model::join(layers, ","));
  auto hit = cache_.find(key);
  // A failed fetch is cached as none too, so a missing footprint is looked up once, not once per
  // device.
  if (hit == cache_.end()) hit = cache_.emplace(key, fetch_(dev, fp, layers)).first;
  if (!hit->second) return std::nullopt;
  // A device without position or rotation is placed at the origin unrotated.
  const geom::Placement place(device.point("position").value_or(Point{}), device.num("rotation").value_or(0),
                              device.flag("flip"));
  std::vector<Point> placed;
  placed.reserve(hit->second->size());
  for (Point p : *hit->second) placed.push_back(place(p));
  return library::bbox(placed);
}

namespace {

double nm_to_mm(const Json& path_vertex, std::size_t i) {
  double nm = 0;
  if (path_vertex.is_array() && path_vertex.size() > i && path_vertex[i].is_number()) nm = path_vertex[i].get<double>();
  return util::round3(nm / 1000000.0);
}

// The points of the outlines of one pad geometry, in mm.
void outline_points(const Json& geometry, std::vector<Point>& out) {
  // Each outline is a list of [x, y] vertices in nanometres; entries that are not arrays are
  // skipped.
  for (const Json& path : model::list_member(geometry, "outlines")) {
    if (!path.is_array()) continue;
    for (const Json& v : path) out.push_back(Point{nm_to_mm(v, 0), nm_to_mm(v, 1)});
  }
}

// Collects the outline points of every geometry of the pad, whatever its layer.
void pad_points(const Json& pad, std::vector<Point>& out) {
  for (const Json& g : model::list_member(pad, "geometries")) outline_points(g, out);
}

// The box around the outlines of the given pads together, as library::bbox gives it for their
// pooled points.
std::optional<Box> pads_box(const std::vector<const Json*>& pads) {
  std::vector<Point> points;
  for (const Json* pad : pads) pad_points(*pad, points);
  return library::bbox(points);
}

// The box of one geometry's outlines, used for the per-layer blocking test of items_report.
std::optional<Box> geometry_box(const Json& geometry) {
  std::vector<Point> points;
  outline_points(geometry, points);
  return library::bbox(points);
}

}  // namespace

// Scans the whole pad list for pads whose 'device' is `component`, so it costs one pass per call;
// device_records' indexed form groups the pads once instead.
std::optional<Box> pad_bbox(const std::vector<Json>& pads, std::string_view component) {
  std::vector<Point> points;
  for (const Json& pad : pads) {
    const std::string* dev = model::str(pad, "device");
    if (dev && *dev == component) pad_points(pad, points);
  }
  return library::bbox(points);
}

namespace {
const std::vector<std::string> kCourtyardLayers{"top_courtyard", "top_package_outlines"};
}  // namespace

// The courtyard layer or, failing it, the package outline layer gives the box; a device whose
// footprint has neither falls back to the box of its pads.
std::optional<Box> Courtyards::bbox(const sexpr::S& device, const std::vector<Json>& pads) {
  auto box = layers_bbox(device, kCourtyardLayers);
  if (box) return box;
  return pad_bbox(pads, device.uuid());
}

// Same choice as the other overload, but with the device's pads already picked out, so no scan of
// all pads is needed.
std::optional<Box> Courtyards::bbox(const sexpr::S& device, const std::vector<const Json*>& own_pads) {
  auto box = layers_bbox(device, kCourtyardLayers);
  if (box) return box;
  return pads_box(own_pads);
}

// [[min x, min y], [max x, max y]] with util::round3 applied to each coordinate; null for no box.
Json rbox(const std::optional<Box>& box) {
  if (!box) return Json();
  auto r = util::round3;
  return Json::array({Json::array({r(box->min.x), r(box->min.y)}), Json::array({r(box->max.x), r(box->max.y)})});
}

// ==== placement ==============================================================

std::vector<DeviceRecord> device_records(const sexpr::S& board, const std::vector<Json>& pads, Courtyards& courtyards,
                                         bool indexed) {
  // One record per board device, in board order, with its courtyard box. With `indexed`, pads are
  // grouped by device once so each device looks only at its own; otherwise each device's fallback
  // scans all pads.
  std::vector<DeviceRecord> out;
  std::unordered_map<std::string, std::vector<const Json*>> by_device;
  if (indexed)
    for (const Json& pad : pads)
      if (const std::string* dev = model::str(pad, "device")) by_device[*dev].push_back(&pad);
  // A static empty list gives devices without pads a reference that lives past this call.
  static const std::vector<const Json*> none;
  for (const sexpr::S& dev : board.all("device")) {
    // The record keeps a pointer into `board`, so the records are valid only while that tree is
    // alive and unchanged.
    DeviceRecord rec{&dev, dev.uuid(), dev.flag("flip"), std::nullopt};
    if (indexed) {
      auto it = by_device.find(rec.component);
      rec.box = courtyards.bbox(dev, it == by_device.end() ? none : it->second);
    } else {
      rec.box = courtyards.bbox(dev, pads);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

namespace {

// Courtyards that only touch, or meet within this, do not overlap.
constexpr double kOverlapMargin = 0.000001;

// The position and rotation as the board holds them, unrounded, while the courtyard is rounded by
// rbox; a missing position or rotation becomes null.
Json placed_json(const std::string& designator, const DeviceRecord& rec) {
  auto pos = rec.node->point("position");
  auto rot = rec.node->num("rotation");
  return Json{{"designator", designator},
              {"position", pos ? Json::array({pos->x, pos->y}) : Json()},
              {"rotation", rot ? Json(*rot) : Json()},
              {"side", rec.bottom ? "bottom" : "top"},
              {"courtyard", rbox(rec.box)}};
}

}  // namespace

// For each handled device found on the board: a placed entry, a warning when its courtyard is not
// on the board, and one per device of the same side whose courtyard overlaps. `remaining` counts
// circuit components with a device that have no board device. Handled devices missing from
// `records` are left out.
PlaceReport place_report(const std::vector<DeviceRecord>& records, const std::vector<Handled>& handled,
                         const std::vector<Polygon>& outline, const std::optional<Box>& outline_box,
                         const model::Circuit& circuit, bool indexed) {
  PlaceReport out;
  std::unordered_map<std::string_view, std::size_t> first;
  std::optional<geom::Grid> grid;
  if (indexed) {
    // emplace keeps the first record of a component, the one the plain scan finds first.
    for (std::size_t i = 0; i < records.size(); ++i) first.emplace(records[i].component, i);
    std::vector<std::optional<Box>> boxes;
    boxes.reserve(records.size());
    for (const DeviceRecord& r : records) boxes.push_back(r.box);
    // A grid over the courtyard boxes, queried by box below; its answers are indices into
    // `records`.
    grid.emplace(boxes);
  }
  auto find = [&](const std::string& component) -> const DeviceRecord* {
    if (indexed) {
      auto it = first.find(component);
      return it == first.end() ? nullptr : &records[it->second];
    }
    for (const DeviceRecord& r : records)
      if (r.component == component) return &r;
    return nullptr;
  };
  // Formatted once, as it is the same in every outline warning.
  std::string outline_text = outline_box ? util::dump(rbox(outline_box)) : std::string();
  for (const Handled& h : handled) {
    const DeviceRecord* rec = find(h.component);
    if (!rec) continue;
    out.placed.push_back(placed_json(h.designator, *rec));
    // A device without a box can be checked neither against the outline nor for overlaps.
    if (!rec->box) continue;
    // Only a board with an outline box gets the outline test, so a board without outline gives no
    // warning here.
    if (outline_box && !box_on_board(outline, *rec->box))
      out.warnings.push_back(util::format("{}: the courtyard {} is not inside the board outline {}.", h.designator,
                                          util::dump(rbox(rec->box)), outline_text));
    auto check = [&](const DeviceRecord& other) {
      // Skips the device itself, devices of the other side and devices without a box. Two handled
      // devices that overlap each get a warning naming the other.
      if (other.component == rec->component || other.bottom != rec->bottom || !other.box) return;
      // Boxes that only touch, or meet within kOverlapMargin, do not count.
      if (geom::overlap(*rec->box, *other.box, kOverlapMargin))
        out.warnings.push_back(util::format("{}: the courtyard overlaps the one of {}.", h.designator,
                                            circuit.designator(other.component)));
    };
    if (grid) {
      for (std::uint32_t i : grid->query(*rec->box)) check(records[i]);
    } else {
      for (const DeviceRecord& other : records) check(other);
    }
  }
  std::unordered_set<std::string_view> on_board_set;
  if (indexed)
    for (const DeviceRecord& r : records) on_board_set.insert(r.component);
  // Only components with a chosen device can be placed, so the others are not counted as
  // remaining.
  for (const model::Comp& comp : circuit.comps) {
    if (!comp.device) continue;
    bool placed = false;
    if (indexed) {
      placed = on_board_set.contains(comp.uuid);
    } else {
      for (const DeviceRecord& r : records) placed = placed || r.component == comp.uuid;
    }
    if (!placed) ++out.remaining;
  }
  return out;
}

namespace {

constexpr double kDefaultGrid = 0.635;

// The board's grid interval, else kDefaultGrid when the board has no grid node or no interval in
// it.
double grid_interval(const sexpr::S& board) {
  const sexpr::S* grid = board.child("grid");
  if (!grid) return kDefaultGrid;
  return grid->num("interval").value_or(kDefaultGrid);
}

// Rounds to the nearest grid multiple, then to six decimals to drop the float error of the
// multiplication: v = 1.0 on g = 0.635 gives round(1.5748) = 2 and 1.27. A result of -0, as from v
// = -0.2, becomes 0 so the text shows no sign.
double snap_axis(double v, double g) {
  double s = std::round(std::round(v / g) * g * 1000000.0) / 1000000.0;
  return s == 0 ? 0.0 : s;
}

// The first board device of the component, as a pointer into `board`; null when it has none.
const sexpr::S* device_node(const sexpr::S& board, std::string_view component) {
  for (const sexpr::S& dev : board.all("device"))
    if (dev.uuid() == component) return &dev;
  return nullptr;
}

// Moves the name and value texts of one device; nothing when the board no
// longer has it.
Result<void> move_texts(ctx::Ctx& c, const Json& board, const std::string& component, const Json& texts) {
  // Reads the board again because the device may have been added by the call just before, and its
  // texts must be found in the board as it is now.
  auto content = board_content(c, board);
  if (!content) return content.error();
  const sexpr::S* dev = device_node(*content, component);
  if (!dev) return {};
  std::vector<sexpr::S> update;
  // Each requested text is matched through its placeholder value, so a device text whose value no
  // longer is the placeholder is not moved.
  for (auto [key, placeholder] : {std::pair{"name", "{{NAME}}"}, std::pair{"value", "{{VALUE}}"}}) {
    auto it = texts.find(key);
    if (it == texts.end() || it->is_null()) continue;
    const Json& spec = *it;
    std::vector<sexpr::S> matching;
    for (const sexpr::S& t : dev->all("stroke_text")) {
      const sexpr::S* v = t.child("value");
      // A copy of every matching text is kept; there may be several per placeholder, and all are
      // moved the same way.
      if (v && v->uuid() == placeholder) matching.push_back(t);
    }
    // A request for a text the device lacks fails the whole call rather than moving only the other
    // one.
    if (matching.empty()) return ToolError(util::format("The device has no {} text.", placeholder));
    auto pos = util::point(member_or_null(spec, "position"), "texts position");
    if (!pos) return pos.error();
    const Json* rot = model::member(spec, "rotation");
    // A missing or non-numeric rotation sets 0, not the text's old rotation.
    double rotation = rot && rot->is_number() ? rot->get<double>() : 0.0;
    const std::string* align = model::str(spec, "align");
    for (sexpr::S& t : matching) {
      t.set("position", {sexpr::S::atom(util::fmt(pos->x)), sexpr::S::atom(util::fmt(pos->y))});
      t.set("rotation", {sexpr::S::atom(util::fmt(rotation))});
      if (align) {
        std::vector<sexpr::S> words;
        for (std::string_view w : util::words(*align)) words.push_back(sexpr::S::atom(std::string(w)));
        // The align text must split into exactly two words, e.g. "center bottom"; the check runs
        // per text, so it fails on the first one.
        if (words.size() != 2)
          return ToolError(util::format("Invalid text 'align' '{}', e.g. 'center bottom'.", *align));
        t.set("align", std::move(words));
      }
      update.push_back(std::move(t));
    }
  }
  // No text requested means no edit call at all.
  if (update.empty()) return {};
  // The edit names the device and sends the changed copies as its 'update' list.
  auto r = c.rpc_mp("BoardEditor/edit",
                    rpc::codec::map_of({{"obj", util::to_mp(member_or_null(board, "obj"))},
                                        {"device", util::Mp::str(component)},
                                        {"update", sexpr::to_mp_list(update)}}));
  if (!r) return r.error();
  return {};
}

}  // namespace

// Handles the devices in argument order, each with its own RPC calls, then reads the board again
// to report on all handled devices together. A device's argument error returns at once; undoing
// earlier devices is left to the caller's rollback.
Result<Out> place_impl(ctx::Ctx& c, const model::Project& project, const Json& args) {
  auto board = select_board(project, args);
  if (!board) return board.error();
  auto circuit = model::Circuit::load(c, project.obj);
  if (!circuit) return circuit.error();
  auto start = board_content(c, *board);
  if (!start) return start.error();
  // Read once from the board before any change; every position in this call snaps to it.
  double grid = grid_interval(*start);
  auto devices = util::arr(args, "devices");
  if (!devices) return devices.error();

  std::vector<Handled> handled;
  std::vector<std::string> snapped;
  for (const Json& d : *devices) {
    auto designator = util::req_str(d, "designator");
    if (!designator) return designator.error();
    // The designator names a circuit component; its UUID is the key of the board device.
    auto comp = circuit->comp(*designator);
    if (!comp) return comp.error();
    const std::string& component = (*comp)->uuid;
    // Decides below whether the device is added or changed: a component already on the board is
    // set, not added.
    const sexpr::S* on_board = device_node(*start, component);
    Json params{{"obj", member_or_null(*board, "obj")}, {"component", component}};

    auto device_arg = util::opt_str(d, "device");
    if (!device_arg) return device_arg.error();
    std::string device;
    // The library device comes from the argument first, then from the device already on the board,
    // then from the component's device in the schematic; with none of them the call fails.
    if (*device_arg) {
      auto found = model::lib_find(c, "device", **device_arg);
      if (!found) return found.error();
      device = found->uuid;
      params["device"] = device;
    } else if (const sexpr::S* lib_dev = on_board ? on_board->child("lib_device") : nullptr;
               lib_dev && !lib_dev->uuid().empty()) {
      device = lib_dev->uuid();
    } else if ((*comp)->device) {
      device = *(*comp)->device;
    } else {
      return ToolError(util::format(
          "{} has no device yet: pass 'device' (see library_get of its component for the devices), or set it with "
          "parts_modify.",
          *designator));
    }

    auto footprint = util::opt_str(d, "footprint");
    if (!footprint) return footprint.error();
    // A footprint is looked up in the package of the chosen library device, by UUID first and only
    // then by case-insensitive name.
    if (*footprint) {
      auto dev = model::lib_get(c, "device", device);
      if (!dev) return dev.error();
      const sexpr::S* pkg_ref = dev->child("package");
      // A device without a package reference asks for an empty UUID, and model::lib_get's error is
      // returned.
      auto pkg = model::lib_get(c, "package", pkg_ref ? pkg_ref->uuid() : std::string());
      if (!pkg) return pkg.error();
      const sexpr::S* match = nullptr;
      for (const sexpr::S& fp : pkg->all("footprint"))
        if (fp.uuid() == **footprint) {
          match = &fp;
          break;
        }
      if (!match)
        for (const sexpr::S& fp : pkg->all("footprint")) {
          auto name = fp.val("name");
          if (name && util::eq_ci(*name, **footprint)) {
            match = &fp;
            break;
          }
        }
      if (!match) return ToolError(util::format("The package has no footprint '{}'.", **footprint));
      params["footprint"] = match->uuid();
    }

    auto position = util::opt_point(d, "position");
    if (!position) return position.error();
    if (*position) {
      auto off_grid = util::opt_bool(d, "off_grid");
      if (!off_grid) return off_grid.error();
      Point p = **position, s = p;
      // Snaps unless 'off_grid' is true; a grid interval that is not positive (or is NaN) also
      // leaves the point as given.
      if (!off_grid->value_or(false) && grid > 0) s = Point{snap_axis(p.x, grid), snap_axis(p.y, grid)};
      // Only positions that moved are reported, e.g. "U1: [1, 0] -> [1.27, 0]" on a 0.635 grid.
      if (s.x != p.x || s.y != p.y)
        snapped.push_back(util::format("{}: [{}, {}] -> [{}, {}]", *designator, util::fmt(p.x), util::fmt(p.y),
                                       util::fmt(s.x), util::fmt(s.y)));
      // Positions and rotation go to the application through util::micro.
      params["position"] = Json::array({util::micro(s.x), util::micro(s.y)});
    } else if (!on_board) {
      return ToolError(util::format("{}: 'position' is required to place a new device.", *designator));
    }

    auto rotation = util::opt_f64(d, "rotation");
    if (!rotation) return rotation.error();
    if (*rotation) params["rotation"] = util::micro(**rotation);
    auto bottom = util::opt_bool(d, "bottom");
    if (!bottom) return bottom.error();
    // 'bottom' is sent as the application's 'mirror'.
    if (*bottom) params["mirror"] = **bottom;

    // A new device is added first and then locked by a separate set call; a placed one gets
    // 'locked' in the same set call as its other changes.
    if (!on_board) {
      auto added = c.rpc("DeviceInstance/add", params);
      if (!added) return added.error();
      auto lock = util::opt_bool(d, "lock");
      if (!lock) return lock.error();
      if (lock->value_or(false)) {
        auto locked = c.rpc("DeviceInstance/set",
                            Json{{"obj", member_or_null(*board, "obj")}, {"component", component}, {"locked", true}});
        if (!locked) return locked.error();
      }
    } else {
      auto lock = util::opt_bool(d, "lock");
      if (!lock) return lock.error();
      if (*lock) params["locked"] = **lock;
      auto set = c.rpc("DeviceInstance/set", params);
      if (!set) return set.error();
    }

    // Texts are moved last, after the device is in place, and only when 'texts' is an object.
    if (const Json* texts = model::member(d, "texts"); texts && texts->is_object()) {
      auto moved = move_texts(c, *board, component, *texts);
      if (!moved) return moved.error();
    }
    handled.push_back(Handled{*designator, component});
  }

  // The report is built from the board after all changes, so overlaps with devices placed later in
  // the same call are caught.
  auto after = board_content(c, *board);
  if (!after) return after.error();
  auto pads = model::pads(c, member_or_null(*board, "obj"));
  if (!pads) return pads.error();
  Courtyards courtyards(c, project);
  auto records = device_records(*after, *pads, courtyards);
  auto outline = outline_polygons(*after);
  // The outline is flattened once and given both as polygons and as its box.
  auto report = place_report(records, handled, outline, outline_bbox(outline), *circuit);
  Json out{{"placed", std::move(report.placed)}, {"grid", grid}, {"remaining_unplaced_with_device", report.remaining}};
  if (!snapped.empty()) out["snapped_to_grid"] = snapped;
  if (!report.warnings.empty()) out["warnings"] = report.warnings;
  return Out::json(std::move(out));
}

// check_micro refuses the listed number paths before anything is read or changed. The work runs
// inside model::with_rollback, matching the tool description's promise that an error leaves
// nothing changed.
Result<Out> place(ctx::Ctx& c, const Json& args) {
  if (auto ok = util::check_micro(args, {"devices[].position", "devices[].rotation", "devices[].texts.name.position",
                                         "devices[].texts.name.rotation", "devices[].texts.value.position",
                                         "devices[].texts.value.rotation"});
      !ok)
    return ok.error();
  auto project = model::project(c, args);
  if (!project) return project.error();
  return model::with_rollback(c, project->obj, [&] { return place_impl(c, *project, args); });
}

// ==== board setup ============================================================

Result<void> apply_rules(sexpr::S& node, const Json& value, const std::string& path) {
  // Merges a JSON object into `node` key by key, in place: each key must name an existing child.
  // Booleans become true/false atoms, numbers util::fmt text, strings one atom, arrays one atom
  // per element, and objects recurse into that child; e.g. {"stopmask_clearance": {"min": 0.05}}
  // at path design_rules sets (min 0.05) under stopmask_clearance. An error returns after earlier
  // keys were already set, so callers pass a copy.
  if (!value.is_object()) return ToolError(util::format("'{}' must be an object.", path));
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    sexpr::S* target = node.child(key);
    if (!target) {
      std::vector<std::string> keys;
      // The list of keys offered in the error skips atoms and message approvals.
      for (const sexpr::S& ch : node.children())
        if (ch.is_list() && !ch.named("approved")) keys.push_back(ch.text());
      return ToolError(util::format("Unknown key '{}' in '{}'. Keys: {}", key, path, model::join(keys, ", ")));
    }
    const Json& v = *it;
    switch (v.type()) {
      case Json::value_t::null:
        return ToolError(util::format("'{}.{}' must not be null.", path, key));
      case Json::value_t::boolean:
        node.set(key, {sexpr::S::atom(v.get<bool>() ? "true" : "false")});
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        // Integers go through double too, so very large integers come out as util::fmt prints the
        // double.
        node.set(key, {sexpr::S::atom(util::fmt(v.get<double>()))});
        break;
      case Json::value_t::string:
        node.set(key, {sexpr::S::atom(v.get<std::string>())});
        break;
      case Json::value_t::array: {
        std::vector<sexpr::S> atoms;
        for (const Json& e : v) {
          if (e.is_string())
            atoms.push_back(sexpr::S::atom(e.get<std::string>()));
          else if (e.is_number())
            atoms.push_back(sexpr::S::atom(util::fmt(e.get<double>())));
          else
            atoms.push_back(sexpr::S::atom(""));
        }
        node.set(key, std::move(atoms));
        break;
      }
      case Json::value_t::object: {
        // Nested objects extend the path, so an error names e.g.
        // 'design_rules.stopmask_clearance.max'.
        auto r = apply_rules(*target, v, util::format("{}.{}", path, key));
        if (!r) return r;
        break;
      }
      default:
        return ToolError(util::format("'{}.{}' must not be null.", path, key));
    }
  }
  return {};
}

namespace {

// One settable rule node: the tool's argument name, the board node it edits, and the parameter of
// BoardEditor/set that takes the merged node.
struct RuleNode {
  const char* arg;
  const char* node;
  const char* param;
};
// 'drc' edits the board's design_rule_check node and is sent as drc_settings.
constexpr RuleNode kRuleNodes[] = {
    {"design_rules", "design_rules", "design_rules"},
    {"drc", "design_rule_check", "drc_settings"},
};

// A rule node on one line, without its message approvals.
std::string rules_text(const sexpr::S& board, const char* name) {
  // An absent node gives an empty text. Otherwise a new list of the same name is filled with every
  // child except the approved lists and written inline.
  const sexpr::S* node = board.child(name);
  if (!node) return "";
  sexpr::S shown = sexpr::S::list(node->text());
  for (const sexpr::S& ch : node->children())
    if (!(ch.is_list() && ch.named("approved"))) shown.push(ch);
  std::string out;
  sexpr::write_inline(shown, out);
  return out;
}

// Unlike rbox, the coordinates are not rounded.
Json box_json(const std::optional<Box>& b) {
  if (!b) return Json();
  return Json::array({Json::array({b->min.x, b->min.y}), Json::array({b->max.x, b->max.y})});
}

// The setup as read from `content`; `done` lists what this call changed, empty for a call without
// changes.
Json setup_result(const Json& board, const sexpr::S& content, const std::vector<std::string>& done) {
  auto thickness = content.num("thickness");
  return Json{{"board", member_or_null(board, "name")},
              {"design_rules", rules_text(content, "design_rules")},
              {"done", done},
              {"drc", rules_text(content, "design_rule_check")},
              {"inner_layers", inner_layers(content)},
              {"outline_bbox", box_json(outline_bbox(content))},
              {"thickness", thickness ? Json(*thickness) : Json()}};
}

}  // namespace

namespace {

// Reads and checks the outline, layer, thickness and rule arguments, then changes the board in two
// steps (outline edit, then settings), and reads the board again when anything changed so the
// answer shows the new setup.
Result<Out> setup_impl(ctx::Ctx& c, const model::Project& project, const Json& args) {
  auto board = select_board(project, args);
  if (!board) return board.error();
  auto content = board_content(c, *board);
  if (!content) return content.error();

  // Every argument is read and checked before the first change, so that a
  // refused call leaves the board as it was.
  std::optional<util::Path> path;
  auto size = util::opt_point(args, "outline_size");
  if (!size) return size.error();
  if (*size) {
    double w = (*size)->x, h = (*size)->y;
    // min/max lets a negative width or height draw the rectangle on the other side of the origin:
    // [-10, 5] spans x -10..0 and y 0..5.
    double x0 = std::min(0.0, w), x1 = std::max(0.0, w), y0 = std::min(0.0, h), y1 = std::max(0.0, h);
    // Five vertices with straight (angle 0) edges, the last repeating the first to close the
    // rectangle.
    path = util::Path{{x0, y1, 0}, {x1, y1, 0}, {x1, y0, 0}, {x0, y0, 0}, {x0, y1, 0}};
  } else if (auto it = args.find("outline"); it != args.end() && !it->is_null()) {
    // 'outline' is only read when 'outline_size' is absent or null.
    auto p = util::closed_path(*it, "outline");
    if (!p) return p.error();
    path = std::move(*p);
  }
  std::optional<sexpr::S> polygon;
  std::vector<std::string> old_outline;
  if (path) {
    // The UUIDs of the current outline polygons are removed in the same edit that adds the new
    // one, so the new polygon replaces them.
    for (const sexpr::S& poly : content->all("polygon"))
      if (on_layer(poly, "brd_outlines")) old_outline.push_back(poly.uuid());
    // The polygon gets a fresh UUID and the path's vertices through util::vertices_sexpr; parsing
    // the text gives the S node to add.
    auto parsed = sexpr::parse_one(util::format(
        "(polygon {} (layer brd_outlines) (width 0.0) (fill false) (grab_area false) (lock false) {})",
        util::new_uuid(), util::vertices_sexpr(*path)));
    if (!parsed) return parsed.error();
    polygon = std::move(*parsed);
  }

  Json settings = Json::object();
  // A count that is not an integer is ignored, leaving the board's layer count unchanged.
  if (auto it = args.find("inner_layers"); it != args.end()) {
    // The integer test holds for unsigned values too: those are tested first,
    // so that one above the signed range is ignored rather than wrapped.
    if (it->is_number_unsigned()) {
      // An unsigned value up to the largest int64 is taken; a larger one leaves inner_layers
      // unset.
      if (it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        settings["inner_layers"] = int64_t(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
      // A negative integer is passed on as it is, for the application to judge.
      settings["inner_layers"] = it->get<int64_t>();
    }
  }
  auto thickness = util::opt_f64(args, "thickness");
  if (!thickness) return thickness.error();
  // Thickness is sent through util::micro, as are the place and route positions.
  if (*thickness) settings["thickness"] = util::micro(**thickness);
  for (const RuleNode& row : kRuleNodes) {
    auto it = args.find(row.arg);
    if (it == args.end() || it->is_null()) continue;
    const sexpr::S* node = content->child(row.node);
    if (!node) return ToolError(util::format("The board has no {}.", row.node));
    // apply_rules changes its node in place, so it works on a copy and the board's node is left
    // alone until the set call.
    sexpr::S copy = *node;
    auto merged = apply_rules(copy, *it, row.arg);
    if (!merged) return merged.error();
    // The whole merged node is sent, converted from its msgpack form to JSON.
    settings[row.param] = util::to_json(copy.to_mp());
  }

  std::vector<std::string> done;
  // The outline edit comes first and the settings second; the caller's rollback takes back the
  // edit when the set call fails.
  if (polygon) {
    auto edited = board_edit(c, *board, {*polygon}, old_outline);
    if (!edited) return edited.error();
    done.push_back("outline replaced");
  }
  if (!settings.empty()) {
    settings["obj"] = member_or_null(*board, "obj");
    auto set = c.rpc("BoardEditor/set", settings);
    if (!set) return set.error();
    done.push_back("settings changed");
  }
  // Re-read only after a change; a call without changes answers from the content read at the
  // start.
  if (!done.empty()) {
    content = board_content(c, *board);
    if (!content) return content.error();
  }
  return Out::json(setup_result(*board, *content, done));
}

}  // namespace

// The outline edit and the settings are two steps: a refused second one
// takes back the first.
Result<Out> setup(ctx::Ctx& c, const Json& args) {
  // 'outline' counts only without 'outline_size'.
  const Json* size_arg = model::member(args, "outline_size");
  // Only the outline form that setup_impl will read is checked by check_micro: 'outline_size' when
  // it is present and not null, else every point of 'outline'.
  auto outline = size_arg && !size_arg->is_null() ? util::check_micro(args, {"outline_size"})
                                                  : util::check_micro(args, {"outline[]"});
  if (!outline) return outline.error();
  // Thickness and the rule values are checked the same way before anything is read.
  if (auto ok = util::check_micro(args, {"thickness", "design_rules.*", "drc.*"}); !ok) return ok.error();
  auto project = model::project(c, args);
  if (!project) return project.error();
  return model::with_rollback(c, project->obj, [&] { return setup_impl(c, *project, args); });
}

// ==== registration ===========================================================

void register_(std::vector<Tool>& tools) {
  {
    // Rule values are free-form objects; apply_rules checks the keys against the board's nodes, so
    // the schema lists none.
    Json rules = {{"type", "object"},
                  {"description",
                   "Design rule values to change (mm or ratio), keys as returned, e.g. {\"default_trace_width\": 0.25, "
                   "\"default_via_drill_diameter\": 0.3}. Nested values as object, e.g. {\"stopmask_clearance\": "
                   "{\"min\": 0.05}}"}};
    Json drc = {{"type", "object"},
                {"description",
                 "DRC settings to change (mm), keys as returned, e.g. {\"min_copper_copper_clearance\": 0.15, "
                 "\"min_copper_width\": 0.15}"}};
    // No argument is required: a call without changes returns the current setup.
    Json schema = obj({{"project", sel(kProjectArg)},
                       {"board", sel(kBoardArg)},
                       {"outline_size", pt("Replace the outline by a rectangle from (0, 0) to [width, height]")},
                       {"outline", path("Replace the outline by a polygon (closed automatically)")},
                       {"inner_layers", int_("Number of inner copper layers (0 = 2-layer board, 2 = 4-layer board)")},
                       {"thickness", n("PCB thickness in mm")},
                       {"design_rules", std::move(rules)},
                       {"drc", std::move(drc)}},
                      {});
    // The last field is false for the tools that change the board and true for board_items and
    // board_status, which only read it.
    tools.push_back(Tool{
        "board_setup",
        "Get and change the board setup: outline (rectangle from (0, 0) to [width, height], or a polygon), number of "
        "inner copper layers, PCB thickness, design rules (defaults for new traces/vias, stop mask, solder paste, "
        "annular rings) and DRC settings (minimum clearances, widths, drills - set them to the capabilities of the "
        "PCB manufacturer). Without changes, returns the current setup.",
        std::move(schema), setup, false});
  }
  {
    // One text's move; 'position' is required and no other keys are allowed, matching what
    // move_texts reads.
    Json text = {{"type", "object"},
                 {"properties",
                  {{"position", pt("Text anchor position")},
                   {"rotation", n("Rotation in degrees, default 0 (texts are kept readable automatically)")},
                   {"align", s("Alignment '<left|center|right> <bottom|center|top>', default unchanged")}}},
                 {"required", Json::array({"position"})},
                 {"additionalProperties", false}};
    Json texts = {
        {"type", "object"},
        {"description",
         "Move the device's name/value texts (only when needed, e.g. after routing: they must not overlap package "
         "outlines or pads and must stay on the board), e.g. {\"name\": {\"position\": [x, y], \"rotation\": 0, "
         "\"align\": \"center bottom\"}}. Absolute board coordinates"},
        {"properties", {{"name", text}, {"value", text}}},
        {"additionalProperties", false}};
    // 'designator' is the only required key; place_impl requires 'position' itself when the device
    // is new.
    Json device = {
        {"type", "object"},
        {"properties",
         {{"designator", s("Designator, e.g. 'U1'")},
          {"position", pt("Position of the device origin (usually the package center), snapped to the board grid")},
          {"rotation", n("Rotation in degrees (counter-clockwise), default 0 (or unchanged)")},
          {"bottom", b("Place on the bottom side, default false (or unchanged)")},
          {"device", s("Library device name or UUID; default: the device chosen in the schematic")},
          {"footprint", s("Footprint name of the package, default: the default footprint")},
          {"lock", b("Lock the device against accidental moves")},
          {"off_grid", b("Exception only: do not snap 'position' to the board grid")},
          {"texts", std::move(texts)}}},
        {"required", Json::array({"designator"})},
        {"additionalProperties", false}};
    // 'devices' is the one required argument.
    Json schema = obj({{"project", sel(kProjectArg)},
                       {"board", sel(kBoardArg)},
                       {"devices", a(std::move(device), "The devices")}},
                      {"devices"});
    tools.push_back(Tool{
        "board_place",
        "Place devices (footprints) of parts on a board, or move/rotate/flip already placed ones (attached traces "
        "stay connected). Several devices per call (one unit: on errors nothing is changed). Positions are snapped "
        "to the board grid (see result). Name/value texts keep their default positions from the package; move them "
        "with 'texts' only at the end (after routing) where they collide. Returns the courtyard box of each device "
        "in board coordinates, and warnings for courtyards outside the board outline or overlapping other ones (fix "
        "them). Check free space with board_items first.",
        std::move(schema), place, false});
  }
  {
    Json via = {{"type", "object"},
                {"properties",
                 {{"position", pt("Center")},
                  {"net", s("Net name")},
                  {"drill", n("Drill diameter in mm, default: from the design rules")},
                  {"size", n("Outer diameter in mm, default: automatic from the design rules")}}},
                {"required", {"position", "net"}},
                {"additionalProperties", false}};
    // The end forms Router::resolve accepts: a pad reference, 'via:'/'junction:' ids, or a point.
    const char* end_text =
        "A pad ('U1.3'), a via or junction id ('via:<uuid>', 'junction:<uuid>'), or a position [x, y] (mm) on a pad, "
        "via, junction or trace of the net (traces are split for a T-junction), or anywhere (free trace end)";
    // A string or an array of numbers; resolve checks that an array holds exactly two.
    Json end = {{"type", Json::array({"string", "array"})}, {"items", {{"type", "number"}}}, {"description", end_text}};
    Json trace = {{"type", "object"},
                  {"properties",
                   {{"from", end},
                    {"to", end},
                    {"points", a(pt(""), "Corner points in between")},
                    {"layer", s("Copper layer: 'top', 'bottom', or 'inner1'... 'innerN'")},
                    {"width", n("Trace width in mm, default: the board's default trace width")},
                    {"net", s("Net name (only needed if no end determines it)")}}},
                  {"required", {"from", "to", "layer"}},
                  {"additionalProperties", false}};
    // No argument is required here; plan_route refuses a call that adds neither traces nor vias.
    Json schema = obj({{"project", sel(kProjectArg)},
                       {"board", sel(kBoardArg)},
                       {"vias", a(std::move(via), "Vias to add")},
                       {"traces", a(std::move(trace), "Traces to add")},
                       {"allow_violations", b("Add the copper even if the clearance check fails, default false")}},
                      {});
    tools.push_back(Tool{
        "board_route",
        "Add traces (on one copper layer each, optionally through corners) and through-hole vias (connecting all "
        "copper layers) of nets, as one undo step. To change the layer, end a trace at a via and continue from it. "
        "Vias are added first, so traces of the same call can start/end at their positions. Ends are pads ('R1.2', "
        "or the signal name if it has only one pad), existing vias/junctions, points on traces (T-junction) or free "
        "positions; traces at already routed pads are merged into their net segment. Segments which are not at "
        "0/45/90 degrees get an extra corner automatically (reported in 'corners_added'). Before adding anything, a "
        "fast clearance check of the new copper runs (against pads, traces, vias, holes and the outline, with the "
        "board's DRC clearances; planes ignored): on violations nothing is changed and they are reported, so retry "
        "with other 'points'. This replaces running the DRC after each route; run run_checks 'drc' with 'quick' "
        "after a group of routes. Use board_status for the remaining air wires.",
        std::move(schema), route, false});
  }
  {
    // The area is parsed by area_arg; unroute refuses a call without 'nets', 'area' or 'all'.
    Json schema = obj({{"project", sel(kProjectArg)},
                       {"board", sel(kBoardArg)},
                       {"nets", a(s(""), "Net names whose traces and vias are removed")},
                       {"area", a(pt(""), "Rectangle as two corners [[x1, y1], [x2, y2]]: traces and vias overlapping "
                                          "it are removed")},
                       {"all", b("Remove all traces and vias of the board, default false")},
                       {"planes", b("Also remove the planes of the nets (with 'all': all planes), default false")}},
                      {});
    tools.push_back(Tool{"board_unroute",
                         "Remove routing (rip-up): all traces and vias of the given 'nets', those within an 'area', or "
                         "everything with 'all'. Optionally also the planes of these nets (or all planes). One undo "
                         "step. Use it to redo a messy routing instead of patching it.",
                         std::move(schema), unroute, false});
  }
  {
    // 'limit' is parsed loosely in items(); the schema only documents it as an integer.
    Json schema = obj(
        {{"project", sel(kProjectArg)},
         {"board", sel(kBoardArg)},
         {"area", a(pt(""), "Rectangle as two corners [[x1, y1], [x2, y2]]")},
         {"net", s("Only items of this net (in 'free': copper of this net does not count as blocking)")},
         {"layer", s("Only items on this layer, e.g. 'top', 'bottom', 'top_legend'")},
         {"types", a(s(""), "Only these types: device, pad, trace, via, plane, zone, polygon, text, hole")},
         {"limit", int_("Maximum number of items, default 200")}},
        {});
    tools.push_back(Tool{
        "board_items",
        "List board items with their ids (UUIDs for 'edit' remove/update) and geometry: devices (with courtyard box), "
        "pads, traces (from/to positions), vias, planes, zones, polygons (e.g. outline), texts and holes. Filter by a "
        "rectangle 'area' (items whose bounding box overlaps it; then also reports for each copper layer whether the "
        "area is free of copper of other nets, and whether it lies inside the outline), by 'net', 'layer' and "
        "'types'. Pads are only listed with 'area', 'net' or types ['pad']. Keep the area small, a whole board gives "
        "a long answer.",
        std::move(schema), items, true});
  }
  {
    // Only the project and board are taken.
    Json schema = obj({{"project", sel(kProjectArg)}, {"board", sel(kBoardArg)}}, {});
    tools.push_back(Tool{"board_status",
                         "Get the routing status of a board: unplaced parts and the unrouted connections (air wires) "
                         "per net, with examples (pad references like 'R1.2' or positions, usable as board_route "
                         "ends). Also lists air wires between pads of the same part, which need traces too.",
                         std::move(schema), status, true});
  }
  {
    // Both flags are read in order(): 'ignore_warnings' lets warnings pass, while errors still
    // block.
    Json schema = obj({{"project", sel(kProjectArg)},
                       {"board", sel(kBoardArg)},
                       {"ignore_warnings", b("Order despite unapproved ERC/DRC warnings (errors always block), default "
                                             "false. Only if the user agrees")},
                       {"open_browser", b("Open the order page in the web browser, default true")}},
                      {});
    tools.push_back(Tool{
        "board_order",
        "Order the PCB: checks the design (saved project, ERC and full DRC without unapproved errors/warnings), then "
        "uploads the project (this board only) to the order service configured in Kestrune and opens the web "
        "browser, where the user continues the order (manufacturer, options, payment; nothing is ordered or paid "
        "before). Only call it when the user asks to order. When a design is finished (DRC clean, output generated), "
        "ask the user whether to order the PCB now. Uploads the design to an external server.",
        std::move(schema), order, false});
  }
}

// ---- routing model ---------------------------------------------------------

namespace {

// Whether two positions are one point to the agent, who sees them rounded to
// 0.001 mm.
bool near(Point a, Point b) { return std::fabs(a.x - b.x) < 0.005 && std::fabs(a.y - b.y) < 0.005; }

// The newline separator keeps pairs apart that a plain concatenation would merge, such as ("ab",
// "c") and ("a", "bc").
std::string pad_key(std::string_view device, std::string_view uuid) {
  std::string k(device);
  k += '\n';
  k += uuid;
  return k;
}

// Whether the node's first atom is `id`, without copying it.
bool atom_is(const S& node, std::string_view id) {
  // Only the first atom child is compared; a node without atoms matches only the empty id.
  for (const S& c : node.children())
    if (c.is_atom()) return c.text() == id;
  return id.empty();
}

// The first pad of (device, pad UUID), found by a scan of the list.
const Json* scan_pad(const std::vector<Json>& pads, std::string_view device, std::string_view uuid) {
  // A linear scan, used where no PadIndex is built; the first matching pad wins, as PadIndex keeps
  // the first pad of a key.
  for (const Json& p : pads) {
    const std::string* d = model::str(p, "device");
    const std::string* u = model::str(p, "uuid");
    if (d && u && *d == device && *u == uuid) return &p;
  }
  return nullptr;
}

// A static empty list, so an unindexed Router's PadIndex has nothing to build while still holding
// a valid reference.
const std::vector<Json>& no_pads() {
  static const std::vector<Json> none;
  return none;
}

// A junction reference is looked at first, then a via; an end with neither has no anchor position.
std::optional<Point> anchor_of(const S& seg, const S& end) {
  std::optional<std::string> id = end.val("junction");
  if (!id) id = end.val("via");
  if (!id) return std::nullopt;
  return Seg::anchor_in(seg, *id);
}

}  // namespace

std::optional<Point> Seg::anchor_pos(std::string_view id) const { return anchor_in(node, id); }

// The first via or junction child of the segment whose first atom is `id`; it returns that child's
// position, which may itself be missing.
std::optional<Point> Seg::anchor_in(const S& node, std::string_view id) {
  for (const S& c : node.children()) {
    if (!c.is_list() || !(c.named("via") || c.named("junction"))) continue;
    if (atom_is(c, id)) return c.point("position");
  }
  return std::nullopt;
}

std::optional<std::string> Seg::net() const { return net_of(node); }

// An atom "none" counts as no net, the same as a missing net node.
std::optional<std::string> Seg::net_of(const S& node) {
  auto n = node.val("net");
  if (!n || *n == "none") return std::nullopt;
  return n;
}

// Marks the segment changed, so plan_route sends it again.
void Seg::push(S item) {
  node.push(std::move(item));
  changed = true;
}

// Classifies a segment as aligned when horizontal, vertical or at 45 degrees within 1e-4 mm:
// (0,0)-(1,1.00005) is aligned, (0,0)-(1,0.5) is angled. A NaN coordinate, or two infinite
// differences, make `skew` NaN and give unknown.
Slope slope(Point a, Point b) {
  constexpr double kTolerance = 1e-4;
  const double dx = std::fabs(b.x - a.x), dy = std::fabs(b.y - a.y), skew = std::fabs(dx - dy);
  if (std::isnan(skew)) return Slope::unknown;
  return dx < kTolerance || dy < kTolerance || skew < kTolerance ? Slope::aligned : Slope::angled;
}

// A pad's 'position' in nanometres, converted as nm_to_mm does; a pad without one is placed at the
// origin.
Point pad_pos(const Json& pad) {
  const Json* at = model::member(pad, "position");
  return at ? Point{nm_to_mm(*at, 0), nm_to_mm(*at, 1)} : Point{0, 0};
}

// pos_ has one entry per pad in list order, so pos(i) matches pads[i]; only pads with both device
// and uuid get a key, and try_emplace keeps the first like scan_pad. The index keeps a pointer to
// `pads`, which must outlive it.
PadIndex::PadIndex(const std::vector<Json>& pads) : pads_(&pads) {
  pos_.reserve(pads.size());
  for (const Json& pad : pads) {
    pos_.push_back(pad_pos(pad));
    const std::string* dev = model::str(pad, "device");
    const std::string* uuid = model::str(pad, "uuid");
    if (dev && uuid) by_key_.try_emplace(pad_key(*dev, *uuid), pos_.size() - 1);
  }
}

// The pad for a (device, pad UUID) pair through the hash map; null when no pad has that pair.
const Json* PadIndex::find(std::string_view device, std::string_view uuid) const {
  auto it = by_key_.find(pad_key(device, uuid));
  return it == by_key_.end() ? nullptr : &(*pads_)[it->second];
}

// Like find, but returns the position computed at construction instead of the pad.
std::optional<Point> PadIndex::pos_of(std::string_view device, std::string_view uuid) const {
  auto it = by_key_.find(pad_key(device, uuid));
  if (it == by_key_.end()) return std::nullopt;
  return pos_[it->second];
}

// Each board net segment is copied into `segs` in board order; collect_copper counts segments in
// the same order, which keeps its segment indices equal to these. The pad index is only built when
// `indexed`.
Router::Router(const S& board, const std::vector<Json>& pads, const model::Circuit& circuit, bool indexed)
    : pads(pads), circuit(circuit), indexed(indexed), index_(indexed ? pads : no_pads()) {
  for (const S& c : board.all("netsegment")) segs.push_back(Seg{c});
}

namespace {

// A pad end is found by (device, pad) in the list, a pad end without a pad child asking for an
// empty pad UUID; other ends resolve through the segment's vias and junctions.
std::optional<Point> scan_end(const std::vector<Json>& pads, const S& seg, const S& end) {
  if (auto dev = end.val("device")) {
    const Json* pad = scan_pad(pads, *dev, end.val("pad").value_or(""));
    return pad ? std::optional<Point>(pad_pos(*pad)) : std::nullopt;
  }
  return anchor_of(seg, end);
}

// Same answer as scan_end, through the index.
std::optional<Point> index_end(const PadIndex& pads, const S& seg, const S& end) {
  if (auto dev = end.val("device")) return pads.pos_of(*dev, end.val("pad").value_or(""));
  return anchor_of(seg, end);
}

}  // namespace

std::optional<Point> Router::end_pos(const std::vector<Json>& pads, const Seg& seg, const S& end) {
  return scan_end(pads, seg.node, end);
}

std::optional<Point> Router::end_pos(const PadIndex& pads, const Seg& seg, const S& end) {
  return index_end(pads, seg.node, end);
}

// Picks the indexed or scanning way by the router's flag; both place a given end at the same
// point.
std::optional<Point> Router::end_at(const S& seg, const S& end) const {
  return indexed ? index_end(index_, seg, end) : scan_end(pads, seg, end);
}

// The first segment not removed by a merge that has a trace with either end at the pad; none when
// the pad is not routed yet or lacks device or uuid.
std::optional<std::size_t> Router::pad_seg(const std::vector<Seg>& segs, const Json& pad) {
  const std::string* dev = model::str(pad, "device");
  const std::string* uuid = model::str(pad, "uuid");
  if (!dev || !uuid) return std::nullopt;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].removed) continue;
    for (const S& t : segs[i].node.all("trace")) {
      for (const char* side : {"from", "to"}) {
        const S* end = t.child(side);
        if (!end) continue;
        const S* d = end->child("device");
        const S* p = end->child("pad");
        if (d && p && atom_is(*d, *dev) && atom_is(*p, *uuid)) return i;
      }
    }
  }
  return std::nullopt;
}

// A pad whose geometries name no layer is accepted on any layer; otherwise the trace's layer must
// be one of them. A top-only pad asked for on bot_cu gives the error, listing top_cu.
Result<void> Router::check_pad_layer(const Json& pad, std::string_view ref, std::string_view layer) {
  std::vector<std::string> layers;
  for (const Json& g : model::list_member(pad, "geometries"))
    if (const std::string* l = model::str(g, "layer")) layers.push_back(*l);
  if (layers.empty() || std::find(layers.begin(), layers.end(), layer) != layers.end()) return {};
  return ToolError(util::format("Pad {} is not on layer {} (only on {}); use a via to change the layer.", ref, layer,
                                model::join(layers, ", ")));
}

namespace {

// How far from its centre line a trace of this width takes a trace end.
double trace_tolerance(const S& trace) {
  // Half the width, at least 0.005 mm, so a 0.25 mm trace accepts points up to 0.125 mm from its
  // centre line; a trace without width gets 0.1.
  auto w = trace.num("width");
  return w ? std::max(*w * 0.5, 0.005) : 0.1;
}

// on_trace for a trace whose ends lie at a and b.
std::optional<Point> foot_on(const S& trace, std::string_view layer, Point a, Point b, Point p) {
  // Projects p onto a-b; t outside 0..1 lies past an end, which pads and anchors cover instead.
  // For a = (0,0), b = (10,0), p = (4, 0.1) and width 0.25, t = 0.4 and the foot (4, 0) is 0.1
  // away, within 0.125, so (4, 0) is returned. NaN values fail the negated tests and give none.
  if (trace.val("layer") != std::optional<std::string>(layer)) return std::nullopt;
  double tol = trace_tolerance(trace);
  double dx = b.x - a.x, dy = b.y - a.y;
  double len2 = dx * dx + dy * dy;
  if (len2 == 0) return std::nullopt;
  double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2;
  if (!(t >= 0 && t <= 1)) return std::nullopt;
  Point f{a.x + t * dx, a.y + t * dy};
  if (!(std::hypot(p.x - f.x, p.y - f.y) <= tol)) return std::nullopt;
  // The foot goes through util::round3, so a junction put there lands on coordinates as the agent
  // sees them.
  return Point{util::round3(f.x), util::round3(f.y)};
}

}  // namespace

// The layer is tested before the ends are resolved, to skip that lookup for traces of other
// layers; foot_on tests it again.
std::optional<Point> Router::on_trace(const Seg& seg, const S& trace, std::string_view layer, Point p) const {
  if (trace.val("layer") != std::optional<std::string>(layer)) return std::nullopt;
  const S* from = trace.child("from");
  const S* to = trace.child("to");
  if (!from || !to) return std::nullopt;
  auto a = end_at(seg.node, *from);
  auto b = end_at(seg.node, *to);
  if (!a || !b) return std::nullopt;
  return foot_on(trace, layer, *a, *b, p);
}

// ---- the finder of resolve -------------------------------------------------

namespace {

// Grid cells of points near which vias and junctions are looked for, and of
// trace boxes. Coordinates beyond kFar are not put in cells.
constexpr double kAnchorCell = 0.01;  // at least twice the distance `near` accepts
// Trace boxes are registered per 1 mm cell; a long trace fills many cells.
constexpr double kTraceCell = 1.0;
// Coordinates beyond this go to the far lists rather than cells, keeping the cell numbers within
// int64_t.
constexpr double kFar = 1e12;

using Cell = std::pair<int64_t, int64_t>;
// Mixes both cell coordinates, scaling the first, so that (x, y) and (y, x) do not hash alike by
// construction.
struct CellHash {
  std::size_t operator()(const Cell& c) const noexcept {
    return std::hash<int64_t>()(c.first) * 1000003u ^ std::hash<int64_t>()(c.second);
  }
};
// floor, not truncation, so negative coordinates fall in their own cells: x = -0.005 with size
// 0.01 is cell -1, not cell 0.
Cell cell_of(Point p, double size) {
  return {static_cast<int64_t>(std::floor(p.x / size)), static_cast<int64_t>(std::floor(p.y / size))};
}
// A NaN coordinate fails both comparisons and counts as not within.
bool within(Point p, double limit) { return std::fabs(p.x) < limit && std::fabs(p.y) < limit; }

// The first atom's text of a node, empty without one (as atom_is compares).
std::string_view atom_or_empty(const S& node) {
  // Returns a view into `node`, valid while the node is.
  for (const S& c : node.children())
    if (c.is_atom()) return c.text();
  return {};
}

}  // namespace

// The plain scans of resolve visit segments in order and each segment's
// children in order; the finder keeps that order as (segment, child) keys
// and returns the first hit, so it answers as the scans do. Children are only
// ever appended or (a cut trace) replaced in place, so a key stays valid.
struct Router::Finder {
  using Key = std::pair<std::size_t, std::size_t>;
  // Per segment: how far its children have been indexed, its anchors and the traces waiting on an
  // anchor.
  struct SegState {
    // Children are only appended or replaced in place, so indexing resumes from here.
    std::size_t done = 0;  // children looked at
    bool dirty = false;
    // The first via or junction of each id in the segment, with its position.
    std::unordered_map<std::string, std::optional<Point>> anchors;
    std::vector<std::size_t> waiting;  // traces with an end on an anchor the segment lacks so far
  };
  // A via or junction's key and position, kept in anchor_cells or far_anchors.
  struct Anchor {
    Key key;
    Point at;
  };
  // A trace's key and its end points as resolved when it was indexed.
  struct Trace {
    Key key;
    Point a, b;
  };

  const Router& router;
  std::vector<SegState> state;
  // Segments marked since the last sync, each listed once thanks to SegState::dirty.
  std::vector<std::size_t> dirty;
  // Traces cut in place by split: their key is unchanged but an end is not, so they are indexed
  // anew at the next sync.
  std::vector<Key> replaced;
  // Only anchors entered with a position are listed, and the lowest segment index wins.
  std::unordered_map<std::string, std::size_t> first_seg;  // anchor id -> first segment that places it
  std::unordered_map<Cell, std::vector<Anchor>, CellHash> anchor_cells;
  std::vector<Anchor> far_anchors;
  std::vector<Trace> traces;  // entries of replaced traces stay, no longer current
  // Key to the entry of `traces` that is current for it; stale ids left in cells are recognised by
  // comparing with this map.
  std::map<Key, uint32_t> current;
  std::unordered_map<Cell, std::vector<uint32_t>, CellHash> trace_cells;
  std::vector<uint32_t> far_traces;
  std::unordered_map<std::string, std::set<std::size_t>> pad_segs;  // pad key -> segments with a trace ending there

  explicit Finder(const Router& router) : router(router) {}

  // Out-of-range and already marked segments are ignored, so marking twice lists a segment once.
  void mark(std::size_t k) {
    if (k >= state.size() || state[k].dirty) return;
    state[k].dirty = true;
    dirty.push_back(k);
  }

  // Brings the index up to the router's state: segments added since the last call are marked,
  // marked ones index their new children, and cut traces are indexed again last, after the
  // junctions their new ends name.
  void sync() {
    while (state.size() < router.segs.size()) {
      state.emplace_back();
      mark(state.size() - 1);
    }
    for (std::size_t k : dirty) {
      state[k].dirty = false;
      index_seg(k);
    }
    dirty.clear();
    for (Key key : replaced) add_trace(key.first, key.second);
    replaced.clear();
  }

  // Indexes children from `done` on: anchors first, then traces waiting on an anchor are retried,
  // then the new traces, so a trace appended together with its anchor finds it in the same pass.
  void index_seg(std::size_t k) {
    const auto& kids = router.segs[k].node.children();
    const std::size_t from = state[k].done;
    bool anchors_added = false;
    for (std::size_t c = from; c < kids.size(); ++c)
      if (kids[c].is_list() && (kids[c].named("via") || kids[c].named("junction"))) {
        add_anchor(k, c);
        anchors_added = true;
      }
    if (anchors_added) {
      std::vector<std::size_t> retry;
      retry.swap(state[k].waiting);
      for (std::size_t c : retry) add_trace(k, c);
    }
    for (std::size_t c = from; c < kids.size(); ++c)
      if (kids[c].is_list() && kids[c].named("trace")) add_trace(k, c);
    state[k].done = kids.size();
  }

  // try_emplace keeps the first anchor of an id within the segment, as Seg::anchor_in finds the
  // first. first_seg keeps the lowest segment index placing the id, the one the segment scan of
  // resolve meets first, even when segments are indexed out of order.
  void add_anchor(std::size_t k, std::size_t c) {
    const S& node = router.segs[k].node.children()[c];
    std::optional<Point> at = node.point("position");
    auto [it, fresh] = state[k].anchors.try_emplace(node.uuid(), at);
    if (fresh && at) {
      auto [first, added] = first_seg.try_emplace(it->first, k);
      if (!added && k < first->second) first->second = k;
    }
    // A position that is no finite number is near no point.
    if (!at || !std::isfinite(at->x) || !std::isfinite(at->y)) return;
    if (within(*at, kFar))
      anchor_cells[cell_of(*at, kAnchorCell)].push_back({{k, c}, *at});
    else
      far_anchors.push_back({{k, c}, *at});
  }

  enum class EndState { at, never, waiting };
  // Resolves a trace end for indexing: a pad through the index, or an anchor of this segment. An
  // anchor id not seen yet is `waiting`, as it may be appended later; an anchor seen without a
  // position, an unknown pad, or an end naming nothing is `never`.
  EndState end_in(std::size_t k, const S& end, Point& out) const {
    if (auto dev = end.val("device")) {
      auto p = router.index_.pos_of(*dev, end.val("pad").value_or(""));
      if (!p) return EndState::never;
      out = *p;
      return EndState::at;
    }
    std::optional<std::string> id = end.val("junction");
    if (!id) id = end.val("via");
    if (!id) return EndState::never;
    auto it = state[k].anchors.find(*id);
    if (it == state[k].anchors.end()) return EndState::waiting;
    if (!it->second) return EndState::never;
    out = *it->second;
    return EndState::at;
  }

  // Indexes trace child c of segment k, replacing any earlier entry of the same key. Pad ends are
  // recorded for pad_seg whether or not the trace's ends resolve, as Router::pad_seg only looks at
  // the end nodes.
  void add_trace(std::size_t k, std::size_t c) {
    const S& t = router.segs[k].node.children()[c];
    const Key key{k, c};
    current.erase(key);
    for (const char* side : {"from", "to"})
      if (const S* end = t.child(side)) {
        const S* d = end->child("device");
        const S* p = end->child("pad");
        if (d && p) pad_segs[pad_key(atom_or_empty(*d), atom_or_empty(*p))].insert(k);
      }
    const S* from = t.child("from");
    const S* to = t.child("to");
    if (!from || !to) return;
    Point a, b;
    EndState ea = end_in(k, *from, a), eb = end_in(k, *to, b);
    // A trace with an end that can never be placed is not put in cells, as the scan's end_at gives
    // it no position either.
    if (ea == EndState::never || eb == EndState::never) return;
    // Retried by index_seg once the segment gets a new anchor.
    if (ea == EndState::waiting || eb == EndState::waiting) {
      state[k].waiting.push_back(c);
      return;
    }
    const double tol = trace_tolerance(t);
    if (std::isnan(tol)) return;  // within no distance of any point
    const uint32_t id = static_cast<uint32_t>(traces.size());
    traces.push_back({key, a, b});
    current[key] = id;
    // Every point the foot test accepts, with room for rounding.
    const double reach = tol + 1e-6 + 1e-9 * std::max({std::fabs(a.x), std::fabs(a.y), std::fabs(b.x), std::fabs(b.y)});
    const Point lo{std::min(a.x, b.x) - reach, std::min(a.y, b.y) - reach};
    const Point hi{std::max(a.x, b.x) + reach, std::max(a.y, b.y) + reach};
    if (!within(lo, kFar) || !within(hi, kFar)) {
      far_traces.push_back(id);
      return;
    }
    const Cell c0 = cell_of(lo, kTraceCell), c1 = cell_of(hi, kTraceCell);
    // A box over 4096 cells goes to the far list to bound the cell map; a diagonal trace spanning
    // 100 mm on both axes covers about 101 x 101 cells and is one of them.
    if ((c1.first - c0.first + 1) * (c1.second - c0.second + 1) > 4096) {
      far_traces.push_back(id);
      return;
    }
    // The trace id is added to every cell its grown box touches.
    for (int64_t y = c0.second; y <= c1.second; ++y)
      for (int64_t x = c0.first; x <= c1.first; ++x) trace_cells[{x, y}].push_back(id);
  }

  // The segment that places anchor `id` first, and where.
  std::optional<std::pair<std::size_t, Point>> anchor(const std::string& id) const {
    // first_seg only holds ids entered with a position, so the stored optional has a value here.
    auto it = first_seg.find(id);
    if (it == first_seg.end()) return std::nullopt;
    return std::make_pair(it->second, *state[it->second].anchors.at(id));
  }

  // Whether the finder answers for p; a point beyond kFar / 10 goes to the scans.
  static bool covers(Point p) { return within(p, kFar / 10); }

  // The first via or junction near p (covers(p)).
  std::optional<Key> near_anchor(Point p) const {
    // The 3 x 3 cells around p hold every anchor within the `near` distance, as a cell is at least
    // twice that wide. The smallest key among the hits is the one the scan, going segment by
    // segment and child by child, meets first.
    std::optional<Key> best;
    auto take = [&](const Anchor& a) {
      if (near(a.at, p) && (!best || a.key < *best)) best = a.key;
    };
    const Cell c = cell_of(p, kAnchorCell);
    for (int64_t y = c.second - 1; y <= c.second + 1; ++y)
      for (int64_t x = c.first - 1; x <= c.first + 1; ++x)
        if (auto it = anchor_cells.find({x, y}); it != anchor_cells.end())
          for (const Anchor& a : it->second) take(a);
    for (const Anchor& a : far_anchors) take(a);
    return best;
  }

  // The first trace on `layer` that passes p within its tolerance (covers(p)),
  // and the foot point.
  std::optional<std::pair<Key, Point>> on_trace(std::string_view layer, Point p) const {
    // Candidates come from p's cell and the far list; stale entries, whose key now maps to a newer
    // id, are dropped, and sorting by key with duplicates removed restores scan order, so the
    // first trace with a foot on `layer` wins.
    std::vector<uint32_t> ids = far_traces;
    if (auto it = trace_cells.find(cell_of(p, kTraceCell)); it != trace_cells.end())
      ids.insert(ids.end(), it->second.begin(), it->second.end());
    std::vector<const Trace*> found;
    for (uint32_t id : ids) {
      auto it = current.find(traces[id].key);
      if (it != current.end() && it->second == id) found.push_back(&traces[id]);
    }
    std::sort(found.begin(), found.end(), [](const Trace* x, const Trace* y) { return x->key < y->key; });
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (const Trace* t : found) {
      const S& node = router.segs[t->key.first].node.children()[t->key.second];
      if (auto f = foot_on(node, layer, t->a, t->b, p)) return std::make_pair(t->key, *f);
    }
    return std::nullopt;
  }

  // As Router::pad_seg.
  std::optional<std::size_t> pad_seg(const Json& pad) const {
    // pad_segs keeps segment indices sorted, so the first one not removed by a merge is the
    // lowest, as the scan finds it.
    const std::string* dev = model::str(pad, "device");
    const std::string* uuid = model::str(pad, "uuid");
    if (!dev || !uuid) return std::nullopt;
    auto it = pad_segs.find(pad_key(*dev, *uuid));
    if (it == pad_segs.end()) return std::nullopt;
    for (std::size_t k : it->second)
      if (!router.segs[k].removed) return k;
    return std::nullopt;
  }
};

// Defined here, where Finder is complete, as std::unique_ptr needs the full type to destroy it.
Router::~Router() = default;

// Made on first use and synced on every use, so pushes and splits since the last call are in the
// index when it answers.
Router::Finder& Router::finder() const {
  if (!finder_) finder_ = std::make_unique<Finder>(*this);
  finder_->sync();
  return *finder_;
}

// Pushes go through here so an existing finder learns which segment changed; without a finder
// there is nothing to tell.
void Router::push(std::size_t k, S item) {
  segs[k].push(std::move(item));
  if (finder_) finder_->mark(k);
}

// No mark is needed: sync marks every segment beyond the ones it has state for.
std::size_t Router::add_seg(Seg seg) {
  segs.push_back(std::move(seg));
  return segs.size() - 1;
}

// Turns a trace end argument into an End: its segment, the S text of the end, its net, the id of a
// junction to create, a trace to split and the position. A string is a via or junction id or a pad
// reference; a point is matched against anchors, then pads, then traces, and otherwise becomes a
// free junction.
Result<End> Router::resolve(const Json& spec, std::string_view layer) const {
  Finder* find = indexed ? &finder() : nullptr;
  // The segment a pad is already routed in, through the finder or the scan.
  auto routed = [&](const Json& pad) { return find ? find->pad_seg(pad) : pad_seg(segs, pad); };
  if (spec.is_string()) {
    const std::string& text = spec.get_ref<const std::string&>();
    std::string kind;
    if (text.starts_with("via:"))
      kind = "via";
    else if (text.starts_with("junction:"))
      kind = "junction";
    if (!kind.empty()) {
      // The id is the text after the prefix: "via:abc" gives "abc".
      std::string id = text.substr(kind.size() + 1);
      if (find) {
        // The finder returns the first segment placing the id and the anchor's position.
        if (auto hit = find->anchor(id))
          return End{hit->first, util::format("({} {})", kind, util::q(id)), segs[hit->first].net(), std::nullopt,
                     std::nullopt, hit->second};
      } else {
        for (std::size_t i = 0; i < segs.size(); ++i)
          if (auto p = segs[i].anchor_pos(id))
            return End{i, util::format("({} {})", kind, util::q(id)), segs[i].net(), std::nullopt, std::nullopt, *p};
      }
      return ToolError(util::format("No {} with id {} exists on this board.", kind, id));
    }
    // Any other string is a pad reference, resolved by model::find_pad against the pads and
    // circuit.
    auto pad = model::find_pad(pads, circuit, text);
    if (!pad) return pad.error();
    if (auto ok = check_pad_layer(**pad, text, layer); !ok) return ok.error();
    // A pad end belongs to the segment already routed at the pad, if any, and carries the pad's
    // own net and position.
    return End{routed(**pad),
               util::format("(device {}) (pad {})", util::q(model::str_or_empty(**pad, "device")),
                            util::q(model::str_or_empty(**pad, "uuid"))),
               model::str(**pad, "net") ? std::optional<std::string>(*model::str(**pad, "net")) : std::nullopt,
               std::nullopt, std::nullopt, pad_pos(**pad)};
  }

  if (!spec.is_array() || spec.size() != 2 || !spec[0].is_number() || !spec[1].is_number())
    return ToolError("'trace end' must be a point [x, y] in mm.");
  const Point p{spec[0].get<double>(), spec[1].get<double>()};
  // Points beyond kFar / 10 are not covered by the finder, so they go through the scans.
  if (!Finder::covers(p)) find = nullptr;

  if (find) {
    // An anchor near p is taken by reference, and p itself, not the anchor's position, becomes the
    // end's position.
    if (auto key = find->near_anchor(p)) {
      const S& c = segs[key->first].node.children()[key->second];
      return End{key->first, util::format("({} {})", c.name(), util::q(c.uuid())), segs[key->first].net(), std::nullopt,
                 std::nullopt, p};
    }
  } else {
    for (std::size_t i = 0; i < segs.size(); ++i) {
      for (const S& c : segs[i].node.children()) {
        if (!c.is_list() || !(c.named("via") || c.named("junction"))) continue;
        auto at = c.point("position");
        if (at && near(*at, p))
          return End{i, util::format("({} {})", c.name(), util::q(c.uuid())), segs[i].net(), std::nullopt,
                     std::nullopt, p};
      }
    }
  }
  // Pads are tried after anchors, in list order; pads without a device are skipped.
  for (std::size_t i = 0; i < pads.size(); ++i) {
    const Json& pad = pads[i];
    const Json* dev = model::member(pad, "device");
    if (!dev || dev->is_null() || !near(indexed ? index_.pos(i) : pad_pos(pad), p)) continue;
    std::string device = dev->is_string() ? dev->get<std::string>() : std::string();
    // A reference such as "U1.3" from the designator and the pad's name, used in the layer error.
    std::string ref = circuit.designator(device) + "." + model::str_or_empty(pad, "name");
    if (auto ok = check_pad_layer(pad, ref, layer); !ok) return ok.error();
    return End{routed(pad), util::format("(device {}) (pad {})", util::q(device), util::q(model::str_or_empty(pad, "uuid"))),
               model::str(pad, "net") ? std::optional<std::string>(*model::str(pad, "net")) : std::nullopt,
               std::nullopt, std::nullopt, p};
  }
  // A point on a trace of the layer becomes a new junction at the foot, with the segment and the
  // trace UUID to split there.
  if (find) {
    if (auto hit = find->on_trace(layer, p)) {
      auto [key, f] = *hit;
      std::string j = util::new_uuid();
      return End{key.first, util::format("(junction {})", j), segs[key.first].net(), j,
                 std::make_pair(key.first, segs[key.first].node.children()[key.second].uuid()), f};
    }
  } else {
    for (std::size_t i = 0; i < segs.size(); ++i) {
      for (const S& t : segs[i].node.all("trace")) {
        auto f = on_trace(segs[i], t, layer, p);
        if (!f) continue;
        std::string j = util::new_uuid();
        return End{i, util::format("(junction {})", j), segs[i].net(), j, std::make_pair(i, t.uuid()), *f};
      }
    }
  }
  // No copper at p: a new junction there, with no segment and no net.
  std::string j = util::new_uuid();
  return End{std::nullopt, util::format("(junction {})", j), std::nullopt, j, std::nullopt, p};
}

namespace {

// Router::split's cut, telling also which child of the segment it replaced.
std::optional<std::pair<std::string, std::size_t>> cut_trace(Seg& seg, std::string_view trace,
                                                             std::string_view junction) {
  // Replaces trace `trace` by two pieces meeting at `junction`: the first keeps its UUID and place
  // among the children and ends at the junction; the second, a copy with a new UUID, starts there
  // and is appended. A trace A-B cut at J becomes A-J in place and J-B at the end. Returns the new
  // UUID and the index of the replaced child.
  auto& kids = seg.node.children();
  auto it = std::find_if(kids.begin(), kids.end(),
                         [&](const S& c) { return c.is_list() && c.named("trace") && atom_is(c, trace); });
  if (it == kids.end()) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(it - kids.begin());
  S first = *it;
  S second = *it;
  first.set("to", {S::list("junction", {S::atom(std::string(junction))})});
  std::string id = util::new_uuid();
  // The first atom of the copy is its UUID; only that atom is replaced.
  for (S& c : second.children())
    if (c.is_atom()) {
      c = S::atom(id);
      break;
    }
  second.set("from", {S::list("junction", {S::atom(std::string(junction))})});
  *it = std::move(first);
  seg.push(std::move(second));
  return std::make_pair(id, at);
}

}  // namespace

// The cut without a finder to tell, for callers working on a plain segment list.
std::optional<std::string> Router::split(std::vector<Seg>& segs, std::size_t index, std::string_view trace,
                                         std::string_view junction) {
  auto cut = cut_trace(segs[index], trace, junction);
  if (!cut) return std::nullopt;
  return cut->first;
}

// Keeps the finder in step: the appended piece is found through the mark, the piece changed in
// place through `replaced`.
std::optional<std::string> Router::split(std::size_t index, std::string_view trace, std::string_view junction) {
  auto cut = cut_trace(segs[index], trace, junction);
  if (!cut) return std::nullopt;
  if (finder_) {
    finder_->mark(index);
    finder_->replaced.push_back({index, cut->second});
  }
  return cut->first;
}

// ---- board copper and holes ------------------------------------------------

double auto_via_size(const S* rules, double drill) {
  // Size from the drill and the annular ring rule: ring = ratio * drill, kept within min..max,
  // added on both sides. With the defaults, a 0.3 mm drill gives 0.075, raised to 0.2, so 0.7; a
  // 1.0 mm drill gives 0.25 and 1.5.
  double ratio = 0.25, min = 0.2, max = 2.0;
  if (const S* ring = rules ? rules->child("via_annular_ring") : nullptr) {
    // A bound that is no finite number would make every automatic via
    // unmeasurable; it counts as absent.
    auto take = [&](const char* key, double& v) {
      if (auto n = ring->num(key); n && std::isfinite(*n)) v = *n;
    };
    take("ratio", ratio);
    take("min", min);
    take("max", max);
  }
  double r = ratio * drill;
  if (r < min) r = min;
  if (r > max) r = max;
  return drill + 2 * r;
}

namespace {

// board_copper, telling for each item the index of its net segment among the
// board's (none for pads).
std::vector<clearance::Copper> collect_copper(const S& board, const Router& router, const S* rules,
                                              std::vector<std::optional<std::size_t>>& seg_of) {
  // Lists pads first, one polygon per outline of a copper geometry, then for each board net
  // segment its traces as segments and its vias as circles. seg_of gets one entry per item: none
  // for pads, the segment's board index otherwise, which equals its index in Router::segs.
  std::vector<clearance::Copper> out;
  const Designators designator(router.circuit);
  for (const Json& pad : router.pads) {
    const std::string* dev = model::str(pad, "device");
    std::string desc =
        util::format("pad {}.{}", dev ? designator(*dev) : std::string("?"), model::str_or_empty(pad, "name"));
    const std::string* net = model::str(pad, "net");
    for (const Json& g : model::list_member(pad, "geometries")) {
      const std::string* layer = model::str(g, "layer");
      // Only geometries on a layer ending in '_cu' are copper; others are skipped.
      if (!layer || layer->size() < 3 || !layer->ends_with("_cu")) continue;
      for (const Json& path : model::list_member(g, "outlines")) {
        clearance::Polygon poly;
        if (path.is_array())
          for (const Json& v : path) poly.points.push_back({nm_to_mm(v, 0), nm_to_mm(v, 1)});
        // The pad's net, or none, is attached to every polygon of the pad.
        out.push_back({std::move(poly), desc, *layer, net ? std::optional<std::string>(*net) : std::nullopt});
        seg_of.push_back(std::nullopt);
      }
    }
  }
  std::size_t index = 0;
  for (const S& node : board.all("netsegment")) {
    const Seg seg{node};
    const std::size_t k = index++;
    const std::optional<std::string> net = Seg::net_of(node);
    for (const S& t : node.all("trace")) {
      const S* from = t.child("from");
      const S* to = t.child("to");
      // Ends are placed by the router, so traces with an end it cannot place are left out.
      auto a = from ? router.end_at(node, *from) : std::nullopt;
      auto b = to ? router.end_at(node, *to) : std::nullopt;
      if (!a || !b) continue;
      // A trace without width is taken as 0.2 mm wide.
      out.push_back({clearance::Segment{t.num("width").value_or(0.2), *a, *b}, "trace " + t.uuid(), t.val("layer"),
                     net});
      seg_of.push_back(k);
    }
    for (const S& v : node.all("via")) {
      auto at = v.point("position");
      if (!at) continue;
      // A via without drill counts as 0.3 mm, and without a numeric size its size comes from
      // auto_via_size; a via gets no layer here.
      double drill = v.num("drill").value_or(0.3);
      auto size = v.num("size");
      out.push_back({clearance::Circle{size ? *size : auto_via_size(rules, drill), *at}, "via:" + v.uuid(),
                     std::nullopt, net});
      seg_of.push_back(k);
    }
  }
  return out;
}

}  // namespace

std::vector<clearance::Copper> board_copper(const S& board, const Router& router, const S* rules) {
  std::vector<std::optional<std::size_t>> seg_of;
  return collect_copper(board, router, rules, seg_of);
}

// A hole's centre is its first vertex; holes without vertices or diameter are skipped.
std::vector<clearance::Hole> holes_of(const S& node) {
  std::vector<clearance::Hole> out;
  for (const S& h : node.all("hole")) {
    util::Path vs = h.vertices();
    auto d = h.num("diameter");
    if (!vs.empty() && d) out.push_back({vs[0].x, vs[0].y, *d});
  }
  return out;
}

// Moves footprint holes to board coordinates by the device's position, rotation and flip, with the
// origin and 0 as defaults.
std::vector<clearance::Hole> place_holes(const std::vector<clearance::Hole>& holes, const S& device) {
  const geom::Placement place(device.point("position").value_or(Point{}), device.num("rotation").value_or(0),
                              device.flag("flip"));
  std::vector<clearance::Hole> out;
  for (clearance::Hole h : holes) {
    Point p = place(Point{h.x, h.y});
    out.push_back({p.x, p.y, h.diameter});
  }
  return out;
}

// The board's own holes plus the footprint holes of every placed device that names both a library
// device and a footprint.
std::vector<clearance::Hole> board_holes(ctx::Ctx& c, const Json& project, const S& board) {
  std::vector<clearance::Hole> out = holes_of(board);
  // Many devices share a footprint: each is looked up once per call.
  std::map<std::string, std::vector<clearance::Hole>> cache;
  for (const S& dev : board.all("device")) {
    auto lib_device = dev.val("lib_device");
    auto lib_footprint = dev.val("lib_footprint");
    if (!lib_device || !lib_footprint) continue;
    std::string key = util::format("{}/{}", *lib_device, *lib_footprint);
    auto it = cache.find(key);
    if (it == cache.end()) {
      auto fp = project_footprint(c, project, *lib_device, *lib_footprint);
      it = cache.emplace(key, fp ? holes_of(*fp) : std::vector<clearance::Hole>{}).first;
    }
    for (const clearance::Hole& h : place_holes(it->second, dev)) out.push_back(h);
  }
  return out;
}

// Starts from clearance::Rules' defaults; only finite DRC values replace them.
clearance::Rules clearance_rules(const S& board) {
  clearance::Rules r;
  if (const S* drc = board.child("design_rule_check")) {
    // A value that is no finite number would switch the check off.
    auto take = [&](const char* key, double& v) {
      if (auto n = drc->num(key); n && std::isfinite(*n)) v = *n;
    };
    take("min_copper_copper_clearance", r.copper);
    take("min_copper_board_clearance", r.board);
    take("min_copper_npth_clearance", r.npth);
  }
  return r;
}

// ---- routing ---------------------------------------------------------------

namespace {

// Parses one S item from text built with util::format.
Result<S> item(const std::string& text) { return sexpr::parse_one(text); }

// A point as "[x, y]" in util::fmt form, for messages.
std::string pt_text(Point p) { return util::format("[{}, {}]", util::fmt(p.x), util::fmt(p.y)); }

// The working state of one route call.
struct Routing {
  // The board, pads, circuit, hole source and indexed flag of this call.
  const RouteBoard& in;
  // Working copies of the segments: all changes are made here and become the plan at the end.
  Router router;
  // Chains form when a target is merged later; live() follows them.
  std::map<std::size_t, std::size_t> merged;  // absorbed segment -> the one that absorbed it
  // The new copper of this call, checked together at the end.
  std::vector<clearance::Copper> added;
  std::vector<clearance::Copper> existing;
  std::vector<std::optional<std::size_t>> existing_seg;  // the board segment of each existing item
  // Filled through in.holes when the existing copper is read.
  std::vector<clearance::Hole> holes;
  clearance::Outline outline;
  clearance::Rules rules;
  clearance::Namer namer;
  std::optional<clearance::Index> index;  // over the lists above, once they are read

  // The namer prints a net by its circuit name, "no net" when it has none or no name.
  Routing(const RouteBoard& in) : in(in), router(in.board, in.pads, in.circuit, in.indexed) {
    namer = [&circuit = in.circuit](const std::optional<std::string>& net) {
      std::optional<std::string> name = net ? circuit.net_name(*net) : std::nullopt;
      return name ? *name : std::string("no net");
    };
  }

  // Follows the merge chain to the segment that holds the copper now: with 3 -> 5 and 5 -> 7
  // recorded, live(3) is 7.
  std::size_t live(std::size_t i) const {
    for (auto it = merged.find(i); it != merged.end(); it = merged.find(i)) i = it->second;
    return i;
  }

  // Needs `index` to be set when indexed, which plan_route does before the first trace.
  std::vector<std::string> check(const std::vector<clearance::Copper>& items) {
    return in.indexed ? index->check(items, namer) : clearance::check_scan(items, existing, holes, outline, rules, namer);
  }

  // Existing copper without a net that now lies in segment k (its own, or
  // merged into it) is checked as copper of k's net from here on.
  void take_net(std::size_t k, const std::string& net) {
    for (std::size_t i = 0; i < existing.size(); ++i)
      if (!existing[i].net && existing_seg[i] && live(*existing_seg[i]) == k) existing[i].net = net;
  }

  std::size_t add_seg(S node) {
    return router.add_seg(Seg{std::move(node), false, false, true});
  }
};

}  // namespace

// Builds the whole route in memory: vias first, each in a new segment, then each trace with its
// ends resolved, segments merged, traces cut at T-junctions and corners added to angled runs. All
// new copper is checked against the board as read, and the segments that changed become the edit:
// new ones added, absorbed ones removed, changed ones removed and added again.
Result<RoutePlan> plan_route(const RouteBoard& in, const Json& args) {
  const S& board = in.board;
  // Fallbacks when the board has no design rules or the rule lacks a value.
  double default_width = 0.5, default_drill = 0.3;
  const int64_t inner = inner_layers(board);
  const S* rules = board.child("design_rules");
  if (rules) {
    default_width = rules->num("default_trace_width").value_or(default_width);
    default_drill = rules->num("default_via_drill_diameter").value_or(default_drill);
  }
  Routing r(in);
  std::vector<Seg>& segs = r.router.segs;
  Json via_ids = Json::array();

  auto vias = util::arr(args, "vias");
  if (!vias) return vias.error();
  // Each via becomes a netsegment of its own, of the named net; segment merging later joins it
  // with traces that end at it.
  for (const Json& v : *vias) {
    auto pos = util::point(model::member_or_null(v, "position"), "position");
    if (!pos) return pos.error();
    auto net_text = util::req_str(v, "net");
    if (!net_text) return net_text.error();
    auto found = in.circuit.net(*net_text);
    if (!found) return found.error();
    const model::Net* net = *found;
    auto drill = util::opt_f64(v, "drill");
    if (!drill) return drill.error();
    auto size = util::opt_f64(v, "size");
    if (!size) return size.error();
    // Without 'size', the node says auto while the clearance check measures the via by
    // auto_via_size.
    double d = drill->value_or(default_drill);
    double measured = *size ? **size : auto_via_size(rules, d);
    r.added.push_back({clearance::Circle{measured, *pos}, util::format("via at {}", pt_text(*pos)), std::nullopt,
                       net->uuid});
    std::string via_id = util::new_uuid();
    auto node = item(util::format(
        "(netsegment {} (net {}) (via {} (from top_cu) (to bot_cu) (position {} {}) (drill {}) (size {}) (exposure "
        "off)))",
        util::new_uuid(), util::q(net->uuid), via_id, util::fmt(pos->x), util::fmt(pos->y), util::fmt(d),
        *size ? util::fmt(**size) : std::string("auto")));
    if (!node) return node.error();
    r.add_seg(std::move(*node));
    via_ids.push_back(via_id);
  }

  // The board as read: nothing this call adds is part of it.
  r.existing = collect_copper(board, r.router, rules, r.existing_seg);
  // Holes are fetched through the callback only here, after every via argument is checked; without
  // a callback none are used.
  r.holes = in.holes ? in.holes() : std::vector<clearance::Hole>{};
  r.outline = outline_polygons(board);
  r.rules = clearance_rules(board);
  // The clearance index is built over what was just read and used for every check below.
  r.index.emplace(r.existing, r.holes, r.outline, r.rules);

  auto traces = util::arr(args, "traces");
  if (!traces) return traces.error();
  Json widths = Json::array();
  Json corners = Json::array();
  std::size_t items = 0;
  // Traces are numbered from 1, as in the descriptions of the check's messages.
  for (std::size_t n = 1; n <= traces->size(); ++n) {
    const Json& t = (*traces)[n - 1];
    auto layer_name = util::req_str(t, "layer");
    if (!layer_name) return layer_name.error();
    auto layer = cu_layer(*layer_name, inner);
    if (!layer) return layer.error();
    auto width_arg = util::opt_f64(t, "width");
    if (!width_arg) return width_arg.error();
    const double width = width_arg->value_or(default_width);
    widths.push_back(width);

    // Both ends are resolved against the same state, so they may land on the same trace; the cut
    // below handles that case.
    auto from = r.router.resolve(model::member_or_null(t, "from"), *layer);
    if (!from) return from.error();
    auto to = r.router.resolve(model::member_or_null(t, "to"), *layer);
    if (!to) return to.error();
    // Copper found in a segment that an earlier trace merged away belongs to
    // the segment that took it in, and to that segment's net.
    for (End* e : {&*from, &*to})
      if (e->seg && !e->text.starts_with("(device ")) e->net = segs[r.live(*e->seg)].net();

    // An explicit 'net' wins; otherwise from's net, then to's.
    auto net_arg = util::opt_str(t, "net");
    if (!net_arg) return net_arg.error();
    std::optional<std::string> net;
    if (*net_arg) {
      auto found = in.circuit.net(**net_arg);
      if (!found) return found.error();
      net = (*found)->uuid;
    } else {
      net = from->net ? from->net : to->net;
    }
    // Free ends on both sides carry no net, so the agent has to give one.
    if (!net) return ToolError("Cannot determine the net of the trace, pass 'net'.");
    // Each end with a net must match the trace's net: a pad of another net cannot be connected.
    for (auto [side, e] : {std::pair<const char*, const End*>{"from", &*from}, {"to", &*to}}) {
      if (e->net && *e->net != *net)
        return ToolError(util::format(
            "Trace end '{}' belongs to net '{}', but the trace connects net '{}'. Traces must connect copper of one "
            "net.",
            side, in.circuit.net_name(*e->net).value_or("?"), in.circuit.net_name(*net).value_or("?")));
    }

    // Only segments of the trace's net, or of none, take part: copper of
    // another net reached through a pad without a net stays where it is.
    std::vector<std::size_t> joined;
    // Collects the live segments of both ends, once each, keeping only those of the trace's net or
    // of none.
    for (const End* e : {&*from, &*to}) {
      if (!e->seg) continue;
      std::size_t k = r.live(*e->seg);
      auto seg_net = segs[k].net();
      if ((!seg_net || *seg_net == *net) && std::find(joined.begin(), joined.end(), k) == joined.end())
        joined.push_back(k);
    }
    std::size_t target;
    // Neither end lies in a usable segment: a new segment of the net holds the trace.
    if (joined.empty()) {
      auto node = item(util::format("(netsegment {} (net {}))", util::new_uuid(), util::q(*net)));
      if (!node) return node.error();
      target = r.add_seg(std::move(*node));
    } else {
      // A segment already of the net is preferred as target; otherwise the first joined one is
      // given the net.
      auto of_net = std::find_if(joined.begin(), joined.end(), [&](std::size_t k) { return segs[k].net() == net; });
      target = of_net != joined.end() ? *of_net : joined.front();
      if (!segs[target].net()) {
        segs[target].node.set("net", {S::atom(*net)});
        segs[target].changed = true;
      }
      // The other joined segments are absorbed: their vias, junctions and traces are copied into
      // the target, they are marked removed, and `merged` records where their copper went.
      for (std::size_t k : joined) {
        if (k == target) continue;
        for (const S& c : segs[k].node.children())
          if (c.is_list() && (c.named("via") || c.named("junction") || c.named("trace"))) r.router.push(target, c);
        segs[k].removed = true;
        segs[k].changed = true;
        r.merged[k] = target;
      }
      r.take_net(target, *net);
    }

    std::optional<std::pair<std::string, std::string>> from_cut;  // (trace, its new second piece)
    // Ends that need a junction get it in the target segment; a trace foot also cuts that trace at
    // the junction.
    for (End* e : {&*from, &*to}) {
      if (!e->junction) continue;
      auto j = item(util::format("(junction {} (position {} {}))", *e->junction, util::fmt(e->pos.x),
                                 util::fmt(e->pos.y)));
      if (!j) return j.error();
      r.router.push(target, std::move(*j));
      if (!e->split) continue;
      std::string trace = e->split->second;
      // From and to hit the same trace: after from's cut, to's point may lie on the new second
      // piece rather than on the original one, so the cut goes to whichever holds it.
      if (e == &*to && from_cut && from_cut->first == trace) {
        // from cut this trace already: cut the piece that holds to's point.
        auto piece_holds = [&](const std::string& id) {
          for (const S& tr : segs[target].node.all("trace"))
            if (tr.uuid() == id) return r.router.on_trace(segs[target], tr, *layer, e->pos).has_value();
          return false;
        };
        if (!piece_holds(trace) && piece_holds(from_cut->second)) trace = from_cut->second;
      }
      auto second = r.router.split(target, trace, *e->junction);
      // Remembers from's cut so to can find the piece that holds its point.
      if (e == &*from && second) from_cut = std::make_pair(trace, *second);
    }

    auto points = util::arr(t, "points");
    if (!points) return points.error();
    std::vector<Point> kept;
    for (const Json& pj : *points) {
      auto p = util::point(pj, "points");
      if (!p) return p.error();
      // A corner point near the previous kept point, or near the from position for the first, is
      // dropped as a duplicate.
      if (near(*p, kept.empty() ? from->pos : kept.back())) continue;
      kept.push_back(*p);
    }
    while (!kept.empty() && near(kept.back(), to->pos)) kept.pop_back();

    // The path is from, the kept corners, then to; trailing corners near to were dropped just
    // before.
    std::vector<Point> path{from->pos};
    path.insert(path.end(), kept.begin(), kept.end());
    path.push_back(to->pos);
    std::vector<Point> final_pts{from->pos};
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      Point a = path[i], b = path[i + 1];
      // An angled run gets one corner so both parts are straight or diagonal. For a = (0,0), b =
      // (3,1): d = 1, c1 = (2,0) runs straight then diagonal, c2 = (1,1) diagonal then straight;
      // the one with fewer clearance violations is taken, c1 on a tie. Runs of unknown slope stay
      // as they are.
      if (slope(a, b) == Slope::angled) {
        double dx = b.x - a.x, dy = b.y - a.y;
        double d = std::min(std::fabs(dx), std::fabs(dy));
        double sx = dx > 0 ? 1 : -1, sy = dy > 0 ? 1 : -1;
        Point c1{b.x - d * sx, b.y - d * sy};
        Point c2{a.x + d * sx, a.y + d * sy};
        auto key = [&](Point c) {
          std::vector<clearance::Copper> pieces{{clearance::Segment{width, a, c}, "", *layer, net},
                                                {clearance::Segment{width, c, b}, "", *layer, net}};
          return r.check(pieces).size();
        };
        Point c = key(c2) < key(c1) ? c2 : c1;
        corners.push_back(util::format("{}-{}: corner {} added", pt_text(a), pt_text(b), pt_text(c)));
        final_pts.push_back(c);
      }
      final_pts.push_back(b);
    }

    std::string prev = from->text;
    Point prevpt = from->pos;
    // Each piece is a trace from the previous end text to `to_text`, pushed to the target and
    // added to the copper checked at the end.
    auto piece = [&](Point p, const std::string& to_text) -> Result<void> {
      std::string id = util::new_uuid();
      auto tr = item(util::format("(trace {} (layer {}) (width {}) (from {}) (to {}))", id, *layer, util::fmt(width),
                                  prev, to_text));
      if (!tr) return tr.error();
      r.router.push(target, std::move(*tr));
      ++items;
      r.added.push_back({clearance::Segment{width, prevpt, p},
                         util::format("trace {} {}-{}", n, pt_text(prevpt), pt_text(p)), *layer, net});
      return {};
    };
    // Every inner point becomes a junction of its own, which ends one piece and starts the next.
    for (std::size_t i = 1; i + 1 < final_pts.size(); ++i) {
      Point p = final_pts[i];
      std::string j = util::new_uuid();
      auto jn = item(util::format("(junction {} (position {} {}))", j, util::fmt(p.x), util::fmt(p.y)));
      if (!jn) return jn.error();
      r.router.push(target, std::move(*jn));
      if (auto ok = piece(p, util::format("(junction {})", j)); !ok) return ok.error();
      prev = util::format("(junction {})", j);
      prevpt = p;
    }
    // The last piece ends at the to end's own text: a pad, an anchor or its new junction.
    if (auto ok = piece(to->pos, to->text); !ok) return ok.error();
  }
  // A call with neither vias nor trace pieces is refused.
  if (via_ids.empty() && items == 0) return ToolError("Nothing to do, pass 'traces' and/or 'vias'.");

  // All new copper is checked at once, against the board as read.
  std::vector<std::string> violations = r.check(r.added);
  auto allow = util::opt_bool(args, "allow_violations");
  if (!allow) return allow.error();
  // Up to 10 violations are listed and the rest counted; 'allow_violations' turns the refusal into
  // a report in the result.
  if (!violations.empty() && !allow->value_or(false)) {
    std::size_t shown = std::min<std::size_t>(violations.size(), 10);
    std::string list;
    for (std::size_t i = 0; i < shown; ++i) list += (i ? "\n- " : "") + violations[i];
    std::string more = violations.size() > 10 ? util::format("\n- ... ({} more)", violations.size() - 10) : "";
    return ToolError(util::format(
        "Nothing was changed: the new copper would violate clearances (approximate check against pads, traces, "
        "vias, holes and the outline; planes ignored):\n- {}{}\nChoose other corner 'points' (or positions/sides), "
        "or pass 'allow_violations': true to add it anyway.",
        list, more));
  }

  RoutePlan plan;
  // New segments not absorbed are added; read segments that were absorbed are removed; changed
  // read segments are removed and added again in their new form. Unchanged ones stay out of the
  // edit.
  for (const Seg& s : segs) {
    if (!s.existing) {
      if (!s.removed) plan.add.push_back(s.node);
    } else if (s.removed) {
      plan.remove.push_back(s.node.uuid());
    } else if (s.changed) {
      plan.remove.push_back(s.node.uuid());
      plan.add.push_back(s.node);
    }
  }
  // Only the first trace's width is reported; null when the call had no traces.
  plan.result = Json{{"vias", via_ids},
                     {"net_traces_added", items},
                     {"trace_width", widths.empty() ? Json(nullptr) : widths[0]}};
  if (!corners.empty()) plan.result["corners_added"] = corners;
  if (!violations.empty()) plan.result["clearance_violations"] = violations;
  return plan;
}

Result<Out> route(ctx::Ctx& c, const Json& args) {
  // The listed numbers are checked by check_micro before any RPC.
  if (auto ok = util::check_micro(args, {"vias[].position", "vias[].drill", "vias[].size", "traces[].width",
                                         "traces[].from", "traces[].to", "traces[].points[]"});
      !ok)
    return ok.error();
  auto open = open_board(c, args);
  if (!open) return open.error();
  auto& [project, board, circuit, content] = *open;
  auto pads = model::pads(c, member_or_null(board, "obj"));
  if (!pads) return pads.error();
  // Structured bindings are captured through references: clang refuses them in a lambda.
  RouteBoard in{content, *pads, circuit, [&, &project = project, &content = content] {
                  return board_holes(c, project.obj, content);
                }};
  // plan_route runs the hole callback once, after the via arguments are checked, so a bad via
  // returns before any library footprint is fetched.
  auto plan = plan_route(in, args);
  if (!plan) return plan.error();
  // The whole plan goes in one edit; nothing is written when planning fails.
  if (auto ok = board_edit(c, board, plan->add, plan->remove); !ok) return ok.error();
  return Out::json(std::move(plan->result));
}

// ==== shared by unroute, items, status and lint ===============================

namespace {

// Closed box: points on the edges count as inside.
bool inside(const Box& b, Point p) { return b.min.x <= p.x && p.x <= b.max.x && b.min.y <= p.y && p.y <= b.max.y; }

// Two corners [[x1, y1], [x2, y2]] as a box; none for an empty list.
Result<std::optional<Box>> area_arg(const Json& args) {
  // Corners are sorted per axis, so [[5, 1], [2, 4]] gives the box (2, 1)-(5, 4). An empty 'area'
  // list gives no box; one or three corners are an error.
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

// Where an existing trace end of the net segment `seg` lies: at a pad (found
// through the index, or by a scan without one), rounded as the pads are, or at
// the segment's item that the end names, as the board has it.
std::optional<Point> trace_end(const PadIndex* index, const std::vector<Json>& pads, const S& seg, const S* end) {
  // A pad end is placed through the index or a scan; an end naming a junction or via is placed at
  // the first list child of the segment with that UUID; ends naming neither give none.
  if (!end) return std::nullopt;
  if (const S* dev = end->child("device"); dev && !dev->uuid().empty()) {
    const S* pad = end->child("pad");
    if (!pad) return std::nullopt;
    std::string device = dev->uuid(), uuid = pad->uuid();
    const Json* p = index ? index->find(device, uuid) : scan_pad(pads, device, uuid);
    return p ? std::optional<Point>(pad_pos(*p)) : std::nullopt;
  }
  auto ref = end->val("junction");
  if (!ref) ref = end->val("via");
  if (!ref) return std::nullopt;
  for (const S& item : seg.children())
    if (item.is_list() && item.uuid() == *ref) return item.point("position");
  return std::nullopt;
}

// Whether a trace whose ends lie in `lo`..`hi` can reach `area` at all: its
// sample points lie between its ends, up to rounding, which the hair covers.
bool may_reach(Point a, Point b, const Box& area) {
  double scale = std::max({std::fabs(a.x), std::fabs(a.y), std::fabs(b.x), std::fabs(b.y), std::fabs(area.min.x),
                           std::fabs(area.min.y), std::fabs(area.max.x), std::fabs(area.max.y)});
  // The margin grows with the coordinates' size, so rounding of large values is covered too.
  double hair = 1e-6 + 1e-12 * scale;
  Box grown{{area.min.x - hair, area.min.y - hair}, {area.max.x + hair, area.max.y + hair}};
  Box trace{{std::min(a.x, b.x), std::min(a.y, b.y)}, {std::max(a.x, b.x), std::max(a.y, b.y)}};
  // A NaN end fails every comparison: no sample of such a trace hits either.
  return geom::overlap(trace, grown);
}

// The sample test of a trace's centre line against a box: an end inside, or
// one of the points spaced at most `step` apart between them.
bool samples_hit(Point a, Point b, const Box& box, double step) {
  // An end inside counts; otherwise points spaced no more than `step` apart are tried between the
  // ends. A trace of length 10 with step 1 gives n = 10 and tries the 9 inner points at 1, 2 ...
  // 9. Short traces (n below 2) are decided by their ends, and at most 100000 points are tried.
  if (inside(box, a) || inside(box, b)) return true;
  double n = std::ceil(std::hypot(b.x - a.x, b.y - a.y) / step);
  if (!(n >= 2)) return false;
  double count = std::min(n, 100000.0);
  for (double i = 1; i < count; ++i) {
    Point p{a.x + (i / count) * (b.x - a.x), a.y + (i / count) * (b.y - a.y)};
    if (inside(box, p)) return true;
  }
  return false;
}

// An empty text for no net or a net the circuit does not name.
std::string net_name_or_empty(const model::Circuit& circuit, const std::optional<std::string>& net) {
  if (!net) return "";
  return circuit.net_name(*net).value_or("");
}

// The net's name, or null when there is no net or no name.
Json net_json(const model::Circuit& circuit, const std::optional<std::string>& net) {
  if (!net) return Json();
  auto name = circuit.net_name(*net);
  return name ? Json(*name) : Json();
}

Json point_json(Point p) { return Json::array({p.x, p.y}); }

Json opt_point_json(const std::optional<Point>& p) { return p ? point_json(*p) : Json(); }

Json opt_num_json(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

}  // namespace

// ==== unroute ================================================================

UnroutePlan unroute_plan(const S& board, const std::vector<Json>& pads, const UnrouteQuery& query, bool indexed) {
  // Whole segments go when 'all' is set or their net is listed; with an area, traces of other
  // segments go when a sample point lies in it and vias when their position does. Planes are only
  // removed with 'planes', by 'all' or net. The counts tell what was removed.
  UnroutePlan out;
  std::optional<PadIndex> index;
  if (indexed && query.area) index.emplace(pads);
  double step = 0.01;
  // The sample step is half the smaller side of the area, at least 0.01: a 2 x 1 area gives 0.5.
  if (query.area)
    step = std::max(0.5 * std::min(query.area->max.x - query.area->min.x, query.area->max.y - query.area->min.y), 0.01);
  auto listed = [&](const std::optional<std::string>& net) {
    return net && std::find(query.nets.begin(), query.nets.end(), *net) != query.nets.end();
  };
  for (const S& node : board.all("netsegment")) {
    if (query.all || listed(node.val("net"))) {
      out.remove.push_back(node.uuid());
      // A whole segment counts all its traces and vias.
      out.traces += int64_t(node.all("trace").size());
      out.vias += int64_t(node.all("via").size());
      continue;
    }
    if (!query.area) continue;
    const Box& area = *query.area;
    for (const S& t : node.all("trace")) {
      auto a = trace_end(index ? &*index : nullptr, pads, node, t.child("from"));
      auto b = trace_end(index ? &*index : nullptr, pads, node, t.child("to"));
      // Traces with an end that cannot be placed are kept.
      if (!a || !b) continue;
      // With the index, traces whose box cannot reach the area are skipped before sampling.
      if (indexed && !may_reach(*a, *b, area)) continue;
      if (samples_hit(*a, *b, area, step)) {
        out.remove.push_back(t.uuid());
        ++out.traces;
      }
    }
    for (const S& v : node.all("via")) {
      auto at = v.point("position");
      // A via counts by its centre alone.
      if (at && inside(area, *at)) {
        out.remove.push_back(v.uuid());
        ++out.vias;
      }
    }
  }
  if (query.planes)
    for (const S& plane : board.all("plane"))
      if (query.all || listed(plane.val("net"))) {
        out.remove.push_back(plane.uuid());
        ++out.planes;
      }
  return out;
}

Result<Out> unroute(ctx::Ctx& c, const Json& args) {
  auto open = open_board(c, args);
  if (!open) return open.error();
  auto& [project, board, circuit, content] = *open;

  UnrouteQuery query;
  auto all = util::opt_bool(args, "all");
  if (!all) return all.error();
  query.all = all->value_or(false);
  auto nets = util::arr(args, "nets");
  if (!nets) return nets.error();
  // Nets are resolved to UUIDs before anything is removed, so an unknown net name fails the call;
  // non-string entries are skipped.
  for (const Json& n : *nets) {
    if (!n.is_string()) continue;
    auto net = circuit.net(n.get<std::string>());
    if (!net) return net.error();
    query.nets.push_back((*net)->uuid);
  }
  auto area = area_arg(args);
  if (!area) return area.error();
  query.area = *area;
  // At least one selector is needed; 'planes' alone selects nothing.
  if (!query.area && !query.all && query.nets.empty()) return ToolError("Pass 'nets', 'area' or 'all'.");
  auto pads = model::pads(c, member_or_null(board, "obj"));
  if (!pads) return pads.error();
  auto planes = util::opt_bool(args, "planes");
  if (!planes) return planes.error();
  query.planes = planes->value_or(false);

  // Called without the indexed flag, so its default applies.
  UnroutePlan plan = unroute_plan(content, *pads, query);
  // Nothing to remove means no edit.
  if (!plan.remove.empty()) {
    auto edited = board_edit(c, board, {}, plan.remove);
    if (!edited) return edited.error();
  }
  return Out::json(Json{{"removed", {{"planes", plan.planes}, {"traces", plan.traces}, {"vias", plan.vias}}}});
}

// ==== items ==================================================================

bool trace_hits(Point a, Point b, double width, const Box& area, bool indexed) {
  // The area is grown by half the width, so a trace whose edge enters the area counts. An end
  // inside hits; otherwise the step is half the grown area's smaller side, at least 0.01.
  Box grown{{area.min.x - width * 0.5, area.min.y - width * 0.5}, {area.max.x + width * 0.5, area.max.y + width * 0.5}};
  if (inside(grown, a) || inside(grown, b)) return true;
  if (indexed && !may_reach(a, b, grown)) return false;
  double step = std::max(0.5 * std::min(grown.max.x - grown.min.x, grown.max.y - grown.min.y), 0.01);
  return samples_hit(a, b, grown, step);
}

namespace {

// top_cu, then in1_cu to inN_cu (at most 1000), then bot_cu: 2 inner layers give top_cu, in1_cu,
// in2_cu, bot_cu.
std::vector<std::string> copper_layers(int64_t inner) {
  std::vector<std::string> out{"top_cu"};
  for (int64_t i = 1; i <= inner && i <= 1000; ++i) out.push_back(util::format("in{}_cu", i));
  out.push_back("bot_cu");
  return out;
}

// A name ending in '_cu' counts as copper.
bool is_copper(std::string_view layer) { return layer.size() >= 3 && layer.ends_with("_cu"); }

// The layer the agent named, as the application calls it: copper layers by
// their short names, silkscreen by either name; anything else as given.
std::string layer_filter(const std::string& name, int64_t inner) {
  // A name cu_layer accepts becomes its copper layer; a name it refuses, such as "inner9" on a
  // 2-layer board, falls through and is used as given.
  if (auto cu = cu_layer(name, inner)) return *cu;
  if (name == "top_legend" || name == "top_silkscreen") return "top_legend";
  if (name == "bottom_legend" || name == "bottom_silkscreen") return "bot_legend";
  return name;
}

// The box of a node's vertices, arcs not flattened.
std::optional<Box> vertex_box(const S& node) {
  std::vector<Point> pts;
  for (const util::Vertex& v : node.vertices()) pts.push_back(Point{v.x, v.y});
  return library::bbox(pts);
}

// Descriptions of copper that lies in the area, per layer.
struct Blocking {
  std::map<std::string, std::vector<std::string>> by_layer;
  void add(const std::string& layer, std::string description) { by_layer[layer].push_back(std::move(description)); }
};

}  // namespace

// Lists devices, pads, vias, traces, planes, zones, polygons, texts and holes under the query's
// filters, then cuts the list to the limit. With an area it also reports per copper layer the
// copper of other nets there, and whether the area lies on the board clear of cut-out boxes.
Json items_report(const S& board, const std::vector<Json>& pads, const model::Circuit& circuit, Courtyards& courtyards,
                  const ItemsQuery& q, bool indexed) {
  int64_t inner = inner_layers(board);
  const Designators designator(circuit);
  auto wanted = [&](std::string_view type) {
    return q.types.empty() || std::find(q.types.begin(), q.types.end(), type) != q.types.end();
  };
  // Copper blocks the area unless it belongs to the net the query names.
  auto blocks = [&](const std::optional<std::string>& net) { return !(q.net && net && *net == *q.net); };
  std::vector<Json> list;
  Blocking blocking;
  std::optional<PadIndex> index;
  // The pad index is built only when indexed, for placing trace ends.
  if (indexed) index.emplace(pads);

  // Devices.
  // Devices have no net: a net filter leaves none, and no courtyard is looked up.
  if (wanted("device") && !q.net) {
    // A device shows in an area only when its courtyard box overlaps it; devices without a box are
    // left out then.
    for (const DeviceRecord& rec : device_records(board, pads, courtyards, indexed)) {
      if (q.area && (!rec.box || !geom::overlap(*rec.box, *q.area))) continue;
      const S& dev = *rec.node;
      list.push_back(Json{{"type", "device"},
                          {"id", rec.component},
                          {"designator", designator(rec.component)},
                          {"position", opt_point_json(dev.point("position"))},
                          {"rotation", opt_num_json(dev.num("rotation"))},
                          {"side", rec.bottom ? "bottom" : "top"},
                          {"courtyard", rbox(rec.box)},
                          {"locked", dev.flag("lock")}});
    }
  }

  // Pads: always walked, their copper may block the area.
  bool pads_listed = wanted("pad") && (q.area || q.net ||
                                       std::find(q.types.begin(), q.types.end(), "pad") != q.types.end());
  // Every pad is walked, listed or not, because its copper can block the area.
  for (const Json& pad : pads) {
    std::optional<std::string> net;
    if (const std::string* n = model::str(pad, "net")) net = *n;
    // The label is made only for pads that show.
    std::optional<std::string> label_text;
    // Built on first use and kept, so unlisted, unblocking pads cost no designator lookup.
    auto label = [&]() -> const std::string& {
      if (!label_text)
        label_text = designator(model::str_or_empty(pad, "device")) + "." + model::str_or_empty(pad, "name");
      return *label_text;
    };
    Json layers = Json::array();
    for (const Json& g : model::list_member(pad, "geometries")) {
      const std::string* layer = model::str(g, "layer");
      if (layer) layers.push_back(*layer);
      if (!q.area) continue;
      auto box = geometry_box(g);
      std::string name = layer ? *layer : std::string();
      // Blocking is decided per geometry: its own box, its layer and the pad's net.
      if (box && geom::overlap(*box, *q.area) && is_copper(name) && blocks(net)) blocking.add(name, "pad " + label());
    }
    if (!pads_listed) continue;
    if (q.area) {
      auto box = pads_box({&pad});
      // A listed pad must overlap the area with the box of all its outlines.
      if (!box || !geom::overlap(*box, *q.area)) continue;
    }
    // With a net filter, pads without a net are left out.
    if (q.net && net != q.net) continue;
    // The layer filter must match one of the pad's geometry layers.
    if (q.layer && std::find(layers.begin(), layers.end(), Json(*q.layer)) == layers.end()) continue;
    list.push_back(Json{{"type", "pad"},
                        {"id", label()},
                        {"position", util::pt(member_or_null(pad, "position"))},
                        {"net", net_json(circuit, net)},
                        {"layers", std::move(layers)}});
  }

  // Net segments: their vias, then their traces.
  auto anchor = [&](const S* end) -> Json {
    // An anchor as the agent names it: 'U1.3' for a pad end ('?' for an unknown pad name),
    // '<kind>:<uuid>' for a via or junction end, null for none.
    if (!end) return Json();
    if (const S* dev = end->child("device")) {
      std::string d = dev->uuid();
      std::string pad_uuid = end->val("pad").value_or("");
      const Json* pad = nullptr;
      if (end->child("pad")) pad = index ? index->find(d, pad_uuid) : scan_pad(pads, d, pad_uuid);
      const std::string* name = pad ? model::str(*pad, "name") : nullptr;
      return designator(d) + "." + (name ? *name : std::string("?"));
    }
    if (end->children().empty()) return Json();
    const S& first = end->children().front();
    return std::string(first.name()) + ":" + first.uuid();
  };
  // The board's copper layers, reused for via blocking and for the 'free' report.
  std::vector<std::string> cu = copper_layers(inner);
  for (const S& node : board.all("netsegment")) {
    auto net = Seg::net_of(node);
    for (const S& via : node.all("via")) {
      Point at = via.point("position").value_or(Point{});
      // The via box reaches the drill value each way from the centre.
      double r = via.num("drill").value_or(0.3);
      Box box{{at.x - r, at.y - r}, {at.x + r, at.y + r}};
      bool hit = q.area && geom::overlap(box, *q.area);
      if (hit && blocks(net))
        for (const std::string& layer : cu) blocking.add(layer, "via");
      // The layer filter lets vias through for any copper layer, matching the blocking above.
      if (!wanted("via") || (q.area && !hit) || (q.net && net != q.net) || (q.layer && !is_copper(*q.layer))) continue;
      auto size = via.val("size");
      list.push_back(Json{{"type", "via"},
                          {"id", "via:" + via.uuid()},
                          {"position", point_json(at)},
                          {"net", net_json(circuit, net)},
                          {"drill", opt_num_json(via.num("drill"))},
                          {"size", size ? Json(*size) : Json()}});
    }
    for (const S& t : node.all("trace")) {
      auto a = trace_end(index ? &*index : nullptr, pads, node, t.child("from"));
      auto b = trace_end(index ? &*index : nullptr, pads, node, t.child("to"));
      if (!a || !b) continue;
      std::string layer = t.val("layer").value_or("");
      double width = t.num("width").value_or(0);
      // A trace's hit takes its width into account, through trace_hits.
      bool hit = q.area && trace_hits(*a, *b, width, *q.area, indexed);
      if (hit && blocks(net)) blocking.add(layer, "trace of net " + net_name_or_empty(circuit, net));
      // A trace is listed only if it also passes the type, net and layer filters; its blocking was
      // counted above regardless.
      if ((q.area && !hit) || !wanted("trace") || (q.net && net != q.net) || (q.layer && layer != *q.layer)) continue;
      list.push_back(Json{{"type", "trace"},
                          {"id", t.uuid()},
                          {"net", net_json(circuit, net)},
                          {"layer", layer},
                          {"width", width},
                          {"from", point_json(*a)},
                          {"to", point_json(*b)},
                          {"from_anchor", anchor(t.child("from"))},
                          {"to_anchor", anchor(t.child("to"))}});
    }
  }

  // Planes, zones, polygons, board texts and holes.
  struct Kind {
    const char* type;
    const char* node;
  };
  for (Kind k : {Kind{"plane", "plane"}, Kind{"zone", "zone"}, Kind{"polygon", "polygon"},
                 Kind{"text", "stroke_text"}, Kind{"hole", "hole"}}) {
    if (!wanted(k.type)) continue;
    std::string_view type = k.type;
    for (const S& node : board.all(k.node)) {
      std::optional<Box> box;
      // A board text's box is its position grown by its height each way, 1 mm without a height.
      if (type == "text") {
        Point at = node.point("position").value_or(Point{});
        double h = node.num("height").value_or(1);
        box = Box{{at.x - h, at.y - h}, {at.x + h, at.y + h}};
      } else if (type == "hole") {
        // A hole's vertex box is grown by its radius.
        box = vertex_box(node);
        double r = node.num("diameter").value_or(0) * 0.5;
        if (box) box = Box{{box->min.x - r, box->min.y - r}, {box->max.x + r, box->max.y + r}};
      } else {
        box = vertex_box(node);
      }
      if (q.area && (!box || !geom::overlap(*box, *q.area))) continue;
      // A net filter keeps only planes of that net; other kinds are dropped by it.
      if (q.net && !(type == "plane" && node.val("net") == q.net)) continue;
      auto layer = node.val("layer");
      if (q.layer && layer != q.layer) continue;
      Json item{{"type", k.type}, {"id", node.uuid()}, {"bbox", rbox(box)}};
      if (layer) item["layer"] = *layer;
      // A zone reports its rule flags; a zone without a single layer reports its sides instead.
      if (type == "zone") {
        Json rules = Json::array();
        for (const char* r : {"no_copper", "no_planes", "no_exposure", "no_devices"})
          if (node.flag(r)) rules.push_back(r);
        item["rules"] = std::move(rules);
        if (!layer) {
          Json sides = Json::array();
          for (const char* side : {"top", "inner", "bottom"})
            if (node.flag(side)) sides.push_back(side);
          item["layers"] = std::move(sides);
        }
      } else if (type == "plane") {
        auto n = node.val("net");
        item["net"] = n ? net_json(circuit, *n) : Json();
        item["priority"] = opt_num_json(node.num("priority"));
      } else if (type == "text") {
        auto v = node.val("value");
        item["text"] = v ? Json(*v) : Json();
        item["position"] = opt_point_json(node.point("position"));
      } else if (type == "hole") {
        item["diameter"] = opt_num_json(node.num("diameter"));
      }
      list.push_back(std::move(item));
    }
  }

  // Device texts, only around an area.
  if (q.area && wanted("text")) {
    // Device texts are listed only around an area, with the same box rule as board texts.
    for (const S& dev : board.all("device")) {
      for (const S& t : dev.all("stroke_text")) {
        Point at = t.point("position").value_or(Point{});
        double h = t.num("height").value_or(1);
        if (!geom::overlap(Box{{at.x - h, at.y - h}, {at.x + h, at.y + h}}, *q.area)) continue;
        auto layer = t.val("layer");
        if (q.layer && layer != q.layer) continue;
        auto v = t.val("value");
        list.push_back(Json{{"type", "device_text"},
                            {"device", designator(dev.uuid())},
                            {"id", t.uuid()},
                            {"layer", layer ? Json(*layer) : Json()},
                            {"text", v ? Json(*v) : Json()},
                            {"position", point_json(at)}});
      }
    }
  }

  Json out;
  std::size_t found = list.size();
  // A limit below the count cuts the list, and the answer says how many were found.
  if (found > q.limit) list.resize(std::size_t(q.limit));
  out["items"] = std::move(list);
  if (q.limit < found)
    out["truncated"] = util::format("{} items, only {} shown; use a smaller area or filters", found, q.limit);
  if (q.area) {
    Json free = Json::object();
    // Each copper layer is true when nothing blocks it, else up to five descriptions of what does.
    for (const std::string& layer : cu) {
      auto it = blocking.by_layer.find(layer);
      if (it == blocking.by_layer.end() || it->second.empty()) {
        free[layer] = true;
      } else {
        std::vector<std::string> first(it->second.begin(),
                                       it->second.begin() + std::ptrdiff_t(std::min<std::size_t>(5, it->second.size())));
        free[layer] = first;
      }
    }
    out["free"] = std::move(free);
    bool within = false;
    // Only a board with an outline can hold the area; it must be on the board and clear of every
    // cut-out polygon's box.
    if (auto outline = outline_polygons(board); outline_bbox(outline)) {
      within = box_on_board(outline, *q.area);
      for (const S& poly : board.all("polygon")) {
        if (!within) break;
        if (!on_layer(poly, "brd_cutouts")) continue;
        auto box = vertex_box(poly);
        if (box && geom::overlap(*box, *q.area)) within = false;
      }
    }
    out["within_board"] = within;
  }
  return out;
}

Result<Out> items(ctx::Ctx& c, const Json& args) {
  auto open = open_board(c, args);
  if (!open) return open.error();
  auto& [project, board, circuit, content] = *open;
  auto pads = model::pads(c, member_or_null(board, "obj"));
  if (!pads) return pads.error();

  ItemsQuery q;
  auto area = area_arg(args);
  if (!area) return area.error();
  q.area = *area;
  auto net = util::opt_str(args, "net");
  if (!net) return net.error();
  if (*net) {
    auto n = circuit.net(**net);
    if (!n) return n.error();
    q.net = (*n)->uuid;
  }
  auto layer = util::opt_str(args, "layer");
  if (!layer) return layer.error();
  // The layer is mapped to the application's name with the board's inner layer count.
  if (*layer) q.layer = layer_filter(**layer, inner_layers(content));
  auto types = util::arr(args, "types");
  if (!types) return types.error();
  for (const Json& t : *types)
    if (t.is_string()) q.types.push_back(t.get<std::string>());
  // 'limit' is taken from an unsigned, a non-negative integer or a whole float; anything else
  // keeps the default in ItemsQuery.
  if (const Json* limit = model::member(args, "limit")) {
    if (limit->is_number_unsigned())
      q.limit = limit->get<uint64_t>();
    else if (limit->is_number_integer() && limit->get<int64_t>() >= 0)
      q.limit = uint64_t(limit->get<int64_t>());
    else if (double v = limit->is_number_float() ? limit->get<double>() : -1; v >= 0 && std::floor(v) == v)
      // 50.0 is the count 50 as some clients write it; 5.5 is no count.
      q.limit = v >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : uint64_t(v);
  }
  Courtyards courtyards(c, project);
  // Called without the indexed flag, so items_report's default applies.
  return Out::json(items_report(content, *pads, circuit, courtyards, q));
}

// ==== status =================================================================

Result<Out> status(ctx::Ctx& c, const Json& args) {
  // Reports the placed device count, the unplaced parts, and air wires per net with up to three
  // examples each, plus air wires between pads of one part.
  auto open = open_board(c, args);
  if (!open) return open.error();
  auto& [project, board, circuit, content] = *open;

  std::unordered_set<std::string> placed;
  std::size_t devices = 0;
  for (const S& dev : content.all("device")) {
    placed.insert(dev.uuid());
    ++devices;
  }
  std::unordered_map<std::string, bool> schematic_only;
  std::vector<std::pair<project::NaturalKey, Json>> unplaced;
  // Components without a board device are unplaced, unless their library component is
  // schematic-only.
  for (const model::Comp& comp : circuit.comps) {
    if (placed.contains(comp.uuid)) continue;
    auto cached = schematic_only.find(comp.lib_component);
    if (cached == schematic_only.end()) {
      auto element = model::prj_lib_get(c, project.obj, "component", comp.lib_component);
      // Looked up once per library component; a failed lookup counts as not schematic-only.
      cached = schematic_only.emplace(comp.lib_component, element && element->val("schematic_only") == "true").first;
    }
    if (cached->second) continue;
    unplaced.emplace_back(project::natural_key(comp.name),
                          Json{{"designator", comp.name}, {"has_device", comp.device.has_value()}});
  }
  // Sorted by natural designator order; stable, so equal keys keep circuit order.
  std::stable_sort(unplaced.begin(), unplaced.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json unplaced_json = Json::array();
  for (auto& [key, entry] : unplaced) unplaced_json.push_back(std::move(entry));

  auto wires = c.rpc("BoardEditor/get_airwires", Json{{"obj", member_or_null(board, "obj")}});
  if (!wires) return wires.error();
  const std::vector<Json>& airwires = model::list_member(*wires, "airwires");
  auto pads = model::pads(c, member_or_null(board, "obj"));
  if (!pads) return pads.error();

  // Positions read once: each air wire end looks through all the pads.
  std::vector<std::pair<Point, const Json*>> device_pads;
  // Pads without a device cannot give a part reference and are left out.
  for (const Json& pad : *pads)
    if (const Json* dev = model::member(pad, "device"); dev && !dev->is_null())
      device_pads.emplace_back(pad_pos(pad), &pad);
  // The first pad within the `near` distance of p.
  auto pad_at = [&](Point p) -> const Json* {
    for (const auto& [at, pad] : device_pads)
      if (near(at, p)) return pad;
    return nullptr;
  };
  const Designators designator(circuit);
  auto ref = [&](const Json& pad) {
    return designator(model::str_or_empty(pad, "device")) + "." + model::str_or_empty(pad, "name");
  };
  std::map<std::string, std::vector<Json>> by_net;  // byte order of the names
  std::vector<std::string> same_part;
  for (const Json& wire : airwires) {
    std::string net = "?";
    if (const std::string* uuid = model::str(wire, "net"))
      if (auto name = circuit.net_name(*uuid)) net = *name;
    Json from_json = util::pt(member_or_null(wire, "from")), to_json = util::pt(member_or_null(wire, "to"));
    Point from{from_json[0].get<double>(), from_json[1].get<double>()};
    Point to{to_json[0].get<double>(), to_json[1].get<double>()};
    const Json* a = pad_at(from);
    const Json* b = pad_at(to);
    // Both ends on pads of one device: the air wire needs a trace between pads of the same part.
    if (a && b && model::member_or_null(*a, "device") == model::member_or_null(*b, "device"))
      same_part.push_back(ref(*a) + " - " + ref(*b));
    // An end on a pad is shown as its reference, else as the point.
    by_net[net].push_back(Json::array({a ? Json(ref(*a)) : from_json, b ? Json(ref(*b)) : to_json}));
  }
  Json rows = Json::array();
  // std::map gives the nets in byte order of their names; a net the circuit cannot name shows as
  // '?'.
  for (auto& [net, examples] : by_net) {
    std::size_t count = examples.size();
    // Only the first three examples are kept, while count keeps the full number.
    if (examples.size() > 3) examples.resize(3);
    rows.push_back(Json{{"net", net}, {"count", count}, {"examples", std::move(examples)}});
  }
  // 'complete' holds only when no part is unplaced and no air wire is left.
  Json out{{"board", member_or_null(board, "name")},
           {"placed_devices", devices},
           {"unplaced_parts", unplaced_json},
           {"airwires_total", airwires.size()},
           {"airwires_by_net", std::move(rows)},
           {"complete", unplaced_json.empty() && airwires.empty()}};
  if (!same_part.empty()) {
    out["same_part_airwires"] = same_part;
    out["same_part_note"] =
        "Pads of the same signal of one part (e.g. the 4 pads of a tactile switch) are not connected inside the part "
        "for Kestrune: route traces between them too.";
  }
  return Out::json(std::move(out));
}

// ==== lint ===================================================================

Result<std::vector<std::string>> lint(ctx::Ctx& c, const model::Project& project, const Json& board) {
  // Loads circuit, board and pads and hands them to board_warnings.
  auto circuit = model::Circuit::load(c, project.obj);
  if (!circuit) return circuit.error();
  auto content = board_content(c, board);
  if (!content) return content.error();
  auto pads = model::pads(c, member_or_null(board, "obj"));
  if (!pads) return pads.error();
  Courtyards courtyards(c, project);
  return board_warnings(*content, *pads, *circuit, courtyards);
}

// Three checks: devices off the board grid, traces not at 0/45/90 degrees, and silkscreen texts
// over a package outline of their side, off the board or upside-down.
std::vector<std::string> board_warnings(const S& board, const std::vector<Json>& pads, const model::Circuit& circuit,
                                        Courtyards& courtyards) {
  std::vector<std::string> out;
  const Designators designator(circuit);

  double grid = grid_interval(board);
  std::vector<std::string> off_grid;
  for (const S& dev : board.all("device")) {
    auto at = dev.point("position");
    // Devices without position, and boards whose grid is not positive, are not checked.
    if (!at || !(grid > 0)) continue;
    // On grid within 1e-6: with grid 0.635, x = 1.27 is on it and x = 1.3 is not.
    auto on = [&](double v) { return std::fabs(std::round(v / grid) * grid - v) < 1e-6; };
    if (!on(at->x) || !on(at->y)) off_grid.push_back(designator(dev.uuid()) + " " + geom::position_text(*at));
  }
  if (!off_grid.empty())
    out.push_back(util::format(
        "Devices not on the board grid ({} mm): {}. Place devices on the grid (board_place snaps automatically) "
        "unless intended as exception.",
        util::shortest(grid), model::join(off_grid, ", ")));

  PadIndex index(pads);
  std::vector<std::string> angled;
  for (const S& node : board.all("netsegment")) {
    std::string net = net_name_or_empty(circuit, node.val("net"));
    for (const S& t : node.all("trace")) {
      auto a = trace_end(&index, pads, node, t.child("from"));
      auto b = trace_end(&index, pads, node, t.child("to"));
      if (!a || !b) continue;
      // Only aligned traces pass; a trace of unknown slope is listed with the angled ones.
      if (slope(*a, *b) == Slope::aligned) continue;
      angled.push_back(net + " " + geom::position_text(*a) + " -> " + geom::position_text(*b));
    }
  }
  if (!angled.empty()) {
    // At most eight are named, followed by '...' when there are more.
    std::vector<std::string> shown(angled.begin(), angled.begin() + std::ptrdiff_t(std::min<std::size_t>(8, angled.size())));
    out.push_back(util::format("{} trace(s) not at 0/45/90 degrees: {}{}. Re-route them with corner points "
                               "(board_unroute + board_route).",
                               angled.size(), model::join(shown, "; "), angled.size() > 8 ? "; ..." : ""));
  }

  // Silkscreen texts: over a package outline of their side, off the board, upside-down.
  std::vector<std::string> top_layers, bot_layers;
  // The silkscreen layer names of each side, from the atoms of the board's silkscreen_layers_top
  // and silkscreen_layers_bot nodes.
  auto atoms_of = [&](const char* name, std::vector<std::string>& into) {
    if (const S* n = board.child(name))
      for (const S& a : n->children())
        if (a.is_atom()) into.push_back(a.text());
  };
  atoms_of("silkscreen_layers_top", top_layers);
  atoms_of("silkscreen_layers_bot", bot_layers);
  struct Outline {
    std::string designator;
    bool flipped;
    std::optional<Box> box;
  };
  std::vector<Outline> outlines;
  // Package outline boxes, from that layer only, with the side the device is on.
  for (const S& dev : board.all("device"))
    outlines.push_back(Outline{designator(dev.uuid()), dev.flag("flip"),
                               courtyards.layers_bbox(dev, {"top_package_outlines"})});
  auto board_outline = outline_polygons(board);
  auto outline_box = outline_bbox(board_outline);
  std::vector<std::pair<const S*, std::string>> texts;
  // Device texts are owned by their device's designator, board texts by no one.
  for (const S& dev : board.all("device"))
    for (const S& t : dev.all("stroke_text")) texts.emplace_back(&t, designator(dev.uuid()));
  for (const S& t : board.all("stroke_text")) texts.emplace_back(&t, std::string());
  // The value of the first component of each designator.
  std::unordered_map<std::string_view, std::string_view> values;
  // try_emplace keeps the value of the first component of a designator.
  for (const model::Comp& comp : circuit.comps) values.try_emplace(comp.name, comp.value);
  // Searching on after the inserted text keeps a replacement that contains `from` from being
  // replaced again: "{{NAME}}" replaced by "A{{NAME}}" gives "A{{NAME}}" once.
  auto replace_all = [](std::string text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  for (const auto& [text, owner] : texts) {
    std::string layer = text->val("layer").value_or("");
    bool bottom;
    // Texts on neither side's silkscreen layers are not checked; the bottom list is tried first.
    if (std::find(bot_layers.begin(), bot_layers.end(), layer) != bot_layers.end())
      bottom = true;
    else if (std::find(top_layers.begin(), top_layers.end(), layer) != top_layers.end())
      bottom = false;
    else
      continue;
    auto by_name = values.find(owner);
    std::string value = by_name == values.end() ? std::string() : std::string(by_name->second);
    // A text whose box schlayout::text_box cannot give is skipped.
    auto box = schlayout::text_box(*text, owner, value);
    if (!box) continue;
    // Placeholders are filled in as they print, for the message.
    std::string shown = replace_all(replace_all(text->val("value").value_or(""), "{{NAME}}", owner), "{{VALUE}}", value);
    std::string label = owner.empty() ? util::format("Silkscreen text '{}' at {}", shown, geom::position_text(box->min))
                                      : util::format("Silkscreen text '{}' of {}", shown, owner);
    for (const Outline& o : outlines) {
      // Only outlines of devices on the same side as the text, and with a box, can hide it.
      if (o.flipped != bottom || !o.box) continue;
      if (geom::overlap(*box, *o.box, kOverlapMargin))
        out.push_back(util::format(
            "{} lies over the package outline of {} (not visible after assembly): move it (board_place 'texts').", label,
            o.designator));
    }
    if (outline_box && !box_on_board(board_outline, *box))
      out.push_back(util::format("{} is outside of the board outline: move it.", label));
    // The rotation is brought into 0..360 and mirrored for bottom texts: -90 gives 270 on top, and
    // on the bottom 360 - 270 = 90.
    double r = std::fmod(text->num("rotation").value_or(0), 360.0);
    if (r < 0) r += 360;
    if (bottom) {
      r = std::fmod(360 - r, 360.0);
      if (r < 0) r += 360;
    }
    // Between 90.5 and 270.5 degrees a text reads upside-down, unless it has auto_rotate set.
    if (!text->flag("auto_rotate") && 90.5 < r && r < 270.5)
      out.push_back(util::format("{} is upside-down (rotation {}): rotate it by 180 degrees.", label, util::shortest(r)));
  }
  return out;
}

// ==== order ==================================================================

std::vector<std::string> blocking_messages(const Json& result, std::string_view label, bool warnings) {
  // Unapproved errors, and unapproved warnings when `warnings` is set, as "<label> <severity>:
  // <message>"; other severities are ignored.
  std::vector<std::string> out;
  for (const Json& m : model::list_member(result, "messages")) {
    if (model::member_or_null(m, "approved") == Json(true)) continue;
    const std::string* severity = model::str(m, "severity");
    if (!severity || !(*severity == "error" || (warnings && *severity == "warning"))) continue;
    out.push_back(util::format("{} {}: {}", label, *severity, model::str_or_empty(m, "message")));
  }
  return out;
}

Result<Out> order(ctx::Ctx& c, const Json& args) {
  auto project = model::project(c, args);
  if (!project) return project.error();
  // A null board is no choice either: the current board must not be uploaded
  // unless the user picked it.
  if (project->boards().size() > 1 && member_or_null(args, "board").is_null())
    return ToolError("The project has several boards: pass 'board' (ask the user which one).");
  // Comes after the several-boards test, so with one board a missing argument still selects it.
  auto board = select_board(*project, args);
  if (!board) return board.error();
  // The upload uses the saved state, so a project with unsaved changes is refused.
  if (model::member_or_null(project->info, "dirty") == Json(true))
    return ToolError("The project has unsaved changes, but the saved state is uploaded: project_save first.");
  auto ignore = util::opt_bool(args, "ignore_warnings");
  if (!ignore) return ignore.error();
  // Warnings block unless 'ignore_warnings' is true; errors block in any case.
  bool warnings = !ignore->value_or(false);
  // ERC runs on the project, DRC on the chosen board; both run before either result is read.
  auto erc = c.rpc("RuleCheck/run", Json{{"obj", project->obj}});
  if (!erc) return erc.error();
  auto drc = c.rpc("RuleCheck/run", Json{{"obj", member_or_null(*board, "obj")}});
  if (!drc) return drc.error();
  std::vector<std::string> blocking = blocking_messages(*erc, "ERC", warnings);
  for (std::string& m : blocking_messages(*drc, "DRC", warnings)) blocking.push_back(std::move(m));
  if (!blocking.empty()) {
    // At most ten issues are named in the refusal.
    std::vector<std::string> shown(blocking.begin(),
                                   blocking.begin() + std::ptrdiff_t(std::min<std::size_t>(10, blocking.size())));
    return ToolError(util::format(
        "Not ordered, the design has {} unapproved issue(s): {}{} Fix them (run_checks 'erc'/'drc' for details). "
        "Warnings which are acceptable can be ignored with 'ignore_warnings' if the user agrees.",
        blocking.size(), model::join(shown, "; "), blocking.size() > 10 ? "; ..." : "."));
  }
  auto open_browser = util::opt_bool(args, "open_browser");
  if (!open_browser) return open_browser.error();
  bool open = open_browser->value_or(true);
  // Only reached with no blocking issue; the redirect_url of its answer is passed on as 'url'.
  auto uploaded =
      c.rpc("BoardEditor/order", Json{{"obj", member_or_null(*board, "obj")}, {"open_browser", open}});
  if (!uploaded) return uploaded.error();
  return Out::json(Json{
      {"board", member_or_null(*board, "name")},
      {"note", open ? "Uploaded. The order page was opened in the web browser: the user continues there "
                      "(manufacturer, options, payment). Nothing is ordered yet."
                    : "Uploaded. Give the user the URL to continue the order in the web browser (manufacturer, "
                      "options, payment). Nothing is ordered yet."},
      {"url", member_or_null(*uploaded, "redirect_url")}});
}

}  // namespace tools::board
