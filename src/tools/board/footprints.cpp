// Footprints on the board: the points of a footprint, the courtyard boxes of
// placed devices, the boxes of their pads, and the holes they bring.
#include "tools/board/parts.hpp"

#include <map>
#include <numbers>

#include "geom.hpp"

namespace tools::board {

using util::Json;
using util::Point;
using util::Result;
using util::ToolError;
using sexpr::S;

using model::member_or_null;

// Tries the layers in the given order and returns the points of the first layer that has any. A
// layer's points are its polygon vertices plus a 16-point ring for each circle. When no layer
// gives a point, the result is nullopt. With kCourtyardLayers, a footprint without courtyard
// shapes falls back to its package outline.
std::optional<std::vector<Point>> footprint_points(const sexpr::S& footprint, const std::vector<std::string>& layers) {
  for (const std::string& layer : layers) {
    std::vector<Point> points;
    for (const sexpr::S& poly : footprint.all("polygon"))
      if (on_layer(poly, layer))
        for (const util::Vertex& v : poly.vertices()) points.push_back(Point{v.x, v.y});
    for (const sexpr::S& circle : footprint.all("circle")) {
      if (!on_layer(circle, layer)) continue;
      Point c = circle.point("position").value_or(Point{});
      // A missing diameter gives radius 0, so all 16 points land on the centre. A missing position
      // puts the circle at the origin.
      double r = circle.num("diameter").value_or(0) * 0.5;
      // Dividing by 0.981 puts the 16-gon just outside the circle.
      for (int i = 0; i < 16; ++i) {
        // 16 steps of 22.5 degrees go once around the full 360.
        double a = geom::radians(i * 22.5);
        points.push_back(Point{c.x + r * std::cos(a) / 0.981, c.y + r * std::sin(a) / 0.981});
      }
    }
    // The first layer with points wins; points of later layers are never merged in.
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
  // Each failed lookup ends in nullopt with no error, so callers treat the device as having no
  // footprint shapes.
  auto dev = model::prj_lib_get(c, project, "device", device);
  if (!dev) return std::nullopt;
  const sexpr::S* pkg_ref = dev->child("package");
  // A package reference without a uuid cannot be looked up.
  if (!pkg_ref || pkg_ref->uuid().empty()) return std::nullopt;
  auto pkg = model::prj_lib_get(c, project, "package", pkg_ref->uuid());
  if (!pkg) return std::nullopt;
  // The footprint is matched by uuid, and the first match is returned.
  for (const sexpr::S& fp : pkg->all("footprint"))
    if (fp.uuid() == footprint) return fp;
  return std::nullopt;
}

}  // namespace

// The lambda holds the context by reference, so a Courtyards must not outlive `c`. The
// init-capture keeps its own copy of the project handle.
Courtyards::Courtyards(ctx::Ctx& c, const model::Project& project)
    : fetch_([&c, handle = project.obj](std::string_view device, std::string_view footprint,
                                         const std::vector<std::string>& layers)
                 -> std::optional<std::vector<Point>> {
        // Whatever cannot be found leaves the device without a box.
        auto fp = project_footprint(c, handle, device, footprint);
        return fp ? footprint_points(*fp, layers) : std::nullopt;
      }) {}

// Shapes are fetched once per device/footprint/layers key, for example
// "D/F/top_courtyard,top_package_outlines". Each point is then moved by the device's position,
// rotation and flip before the box is taken. So a rotated device gets the axis-aligned box of its
// rotated shape, not a rotated box.
std::optional<Box> Courtyards::layers_bbox(const sexpr::S& device, const std::vector<std::string>& layers) {
  auto first_atom = [&](std::string_view name) {
    const sexpr::S* ch = device.child(name);
    // A missing reference becomes an empty key part, and the fetch is still made with it.
    return ch ? ch->uuid() : std::string();
  };
  std::string dev = first_atom("lib_device"), fp = first_atom("lib_footprint");
  std::string key = util::format("{}/{}/{}", dev, fp, model::join(layers, ","));
  auto hit = cache_.find(key);
  // A failed fetch is cached too, so a device type without shapes is not looked up again.
  if (hit == cache_.end()) hit = cache_.emplace(key, fetch_(dev, fp, layers)).first;
  if (!hit->second) return std::nullopt;
  const geom::Placement place(device.point("position").value_or(Point{}), device.num("rotation").value_or(0),
                              device.flag("flip"));
  std::vector<Point> placed;
  placed.reserve(hit->second->size());
  for (Point p : *hit->second) placed.push_back(place(p));
  return library::bbox(placed);
}

// Reads element `i` of a vertex array as nanometres and turns it into millimetres rounded to 3
// decimals, for example 1500000 gives 1.5. A non-array, a short array or a non-number gives 0.
double nm_to_mm(const Json& path_vertex, std::size_t i) {
  double nm = 0;
  if (path_vertex.is_array() && path_vertex.size() > i && path_vertex[i].is_number()) nm = path_vertex[i].get<double>();
  return util::round3(nm / 1000000.0);
}

namespace {

// The points of the outlines of one pad geometry, in mm.
void outline_points(const Json& geometry, std::vector<Point>& out) {
  for (const Json& path : model::list_member(geometry, "outlines")) {
    // Paths that are not arrays are skipped rather than treated as errors.
    if (!path.is_array()) continue;
    for (const Json& v : path) out.push_back(Point{nm_to_mm(v, 0), nm_to_mm(v, 1)});
  }
}

// Collects the outlines of every geometry of the pad, whatever its layer.
void pad_points(const Json& pad, std::vector<Point>& out) {
  for (const Json& g : model::list_member(pad, "geometries")) outline_points(g, out);
}

}  // namespace

// Gives the box of the outline points of exactly the pads passed in, with no filtering by device.
std::optional<Box> pads_box(const std::vector<const Json*>& pads) {
  std::vector<Point> points;
  for (const Json* pad : pads) pad_points(*pad, points);
  return library::bbox(points);
}

std::optional<Box> geometry_box(const Json& geometry) {
  std::vector<Point> points;
  outline_points(geometry, points);
  return library::bbox(points);
}

// Keeps only the pads whose "device" string equals `component`. Pads with no device string never
// match.
std::optional<Box> pad_bbox(const std::vector<Json>& pads, std::string_view component) {
  std::vector<Point> points;
  for (const Json& pad : pads) {
    const std::string* dev = model::str(pad, "device");
    if (dev && *dev == component) pad_points(pad, points);
  }
  return library::bbox(points);
}

namespace {
// The courtyard comes first; the package outline is used only when a footprint has no courtyard
// shapes.
const std::vector<std::string> kCourtyardLayers{"top_courtyard", "top_package_outlines"};
}  // namespace

// Falls back to the box of this device's pads, picked from the full pad list by the device uuid.
std::optional<Box> Courtyards::bbox(const sexpr::S& device, const std::vector<Json>& pads) {
  auto box = layers_bbox(device, kCourtyardLayers);
  if (box) return box;
  return pad_bbox(pads, device.uuid());
}

// Same fallback as above, but the caller has already picked the device's pads.
std::optional<Box> Courtyards::bbox(const sexpr::S& device, const std::vector<const Json*>& own_pads) {
  auto box = layers_bbox(device, kCourtyardLayers);
  if (box) return box;
  return pads_box(own_pads);
}

// No box gives JSON null. Otherwise the result is [[min x, min y], [max x, max y]], each value
// rounded to 3 decimals.
Json rbox(const std::optional<Box>& box) {
  if (!box) return Json();
  auto r = util::round3;
  return Json::array({Json::array({r(box->min.x), r(box->min.y)}), Json::array({r(box->max.x), r(box->max.y)})});
}
// ==== holes =================================================================

std::vector<clearance::Hole> holes_of(const S& node) {
  std::vector<clearance::Hole> out;
  // A hole takes its first vertex as its centre. A hole with no vertex or no diameter is dropped.
  for (const S& h : node.all("hole")) {
    util::Path vs = h.vertices();
    auto d = h.num("diameter");
    if (!vs.empty() && d) out.push_back({vs[0].x, vs[0].y, *d});
  }
  return out;
}

// Only the centres move; the diameter stays the same, because rotation and flip do not change a
// circle's size.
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

// The board's own holes come first, then the holes of each device's footprint, placed at that
// device.
std::vector<clearance::Hole> board_holes(ctx::Ctx& c, const Json& project, const S& board) {
  std::vector<clearance::Hole> out = holes_of(board);
  // Many devices share a footprint: each is looked up once per call.
  std::map<std::string, std::vector<clearance::Hole>> cache;
  for (const S& dev : board.all("device")) {
    auto lib_device = dev.val("lib_device");
    auto lib_footprint = dev.val("lib_footprint");
    // A device without both library references adds no holes.
    if (!lib_device || !lib_footprint) continue;
    std::string key = util::format("{}/{}", *lib_device, *lib_footprint);
    auto it = cache.find(key);
    if (it == cache.end()) {
      auto fp = project_footprint(c, project, *lib_device, *lib_footprint);
      // A footprint that cannot be found caches an empty list, so every device using it adds
      // nothing.
      it = cache.emplace(key, fp ? holes_of(*fp) : std::vector<clearance::Hole>{}).first;
    }
    for (const clearance::Hole& h : place_holes(it->second, dev)) out.push_back(h);
  }
  return out;
}

}  // namespace tools::board
