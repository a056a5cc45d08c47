// board_items and board_status: what a board holds, where copper blocks an
// area, and what is left to place and route.
#include "tools/board/parts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_set>

#include "geom.hpp"
#include "tools/project.hpp"

namespace tools::board {

using util::Json;
using util::Point;
using util::Result;
using util::ToolError;
using sexpr::S;

using model::member_or_null;

// ---- the area test of board_unroute and board_items ------------------------

// Whether a trace whose ends lie in `lo`..`hi` can reach `area` at all: its
// sample points lie between its ends, up to rounding, which the hair covers.
bool may_reach(Point a, Point b, const Box& area) {
  // The hair grows with the largest coordinate so that rounding at large values is still covered.
  // For example, coordinates up to 100 give 1e-6 + 1e-10.
  double scale = std::max({std::fabs(a.x), std::fabs(a.y), std::fabs(b.x), std::fabs(b.y), std::fabs(area.min.x),
                           std::fabs(area.min.y), std::fabs(area.max.x), std::fabs(area.max.y)});
  double hair = 1e-6 + 1e-12 * scale;
  Box grown{{area.min.x - hair, area.min.y - hair}, {area.max.x + hair, area.max.y + hair}};
  Box trace{{std::min(a.x, b.x), std::min(a.y, b.y)}, {std::max(a.x, b.x), std::max(a.y, b.y)}};
  // A NaN end fails every comparison: no sample of such a trace hits either.
  return geom::overlap(trace, grown);
}

// Checks both ends, then points spaced evenly along the segment. n = ceil(length / step) pieces
// give n - 1 inner samples at i / n. For example, length 10 with step 3 gives n = 4 and samples at
// 2.5, 5 and 7.5.
bool samples_hit(Point a, Point b, const Box& box, double step) {
  if (inside(box, a) || inside(box, b)) return true;
  double n = std::ceil(std::hypot(b.x - a.x, b.y - a.y) / step);
  // This catches n < 2 and also a NaN length, which fails every comparison. Such a trace has only
  // its ends tested.
  if (!(n >= 2)) return false;
  // Caps the sample count at 100000 for very long traces or tiny steps.
  double count = std::min(n, 100000.0);
  for (double i = 1; i < count; ++i) {
    Point p{a.x + (i / count) * (b.x - a.x), a.y + (i / count) * (b.y - a.y)};
    if (inside(box, p)) return true;
  }
  return false;
}

// The area is grown by half the trace width, so testing the centre line against the grown box
// covers the trace's copper. For example, width 0.4 grows each side by 0.2. With `indexed`, traces
// whose end box cannot reach the area are rejected before any sampling.
bool trace_hits(Point a, Point b, double width, const Box& area, bool indexed) {
  Box grown{{area.min.x - width * 0.5, area.min.y - width * 0.5}, {area.max.x + width * 0.5, area.max.y + width * 0.5}};
  if (inside(grown, a) || inside(grown, b)) return true;
  if (indexed && !may_reach(a, b, grown)) return false;
  // The step is half the narrower side of the grown box, but never below 0.01. For example, a 2 x
  // 1 box gives a step of 0.5.
  double step = std::max(0.5 * std::min(grown.max.x - grown.min.x, grown.max.y - grown.min.y), 0.01);
  return samples_hit(a, b, grown, step);
}

// ---- items -----------------------------------------------------------------

std::string net_name_or_empty(const model::Circuit& circuit, const std::optional<std::string>& net) {
  // Gives an empty string both for no net and for a net uuid the circuit has no name for.
  if (!net) return "";
  return circuit.net_name(*net).value_or("");
}

namespace {

// Gives null both for no net and for an unnamed one, so the JSON never carries a raw uuid.
Json net_json(const model::Circuit& circuit, const std::optional<std::string>& net) {
  if (!net) return Json();
  auto name = circuit.net_name(*net);
  return name ? Json(*name) : Json();
}

Json point_json(Point p) { return Json::array({p.x, p.y}); }

Json opt_point_json(const std::optional<Point>& p) { return p ? point_json(*p) : Json(); }

Json opt_num_json(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

// Lists top, then in1..inN, then bottom; inner layers are capped at 1000. For example, inner = 2
// gives top_cu, in1_cu, in2_cu, bot_cu.
std::vector<std::string> copper_layers(int64_t inner) {
  std::vector<std::string> out{"top_cu"};
  for (int64_t i = 1; i <= inner && i <= 1000; ++i) out.push_back(util::format("in{}_cu", i));
  out.push_back("bot_cu");
  return out;
}

// Any name ending in "_cu" counts as copper, inner layers included.
bool is_copper(std::string_view layer) { return layer.size() >= 3 && layer.ends_with("_cu"); }

// The layer the agent named, as the application calls it: copper layers by
// their short names, silkscreen by either name; anything else as given.
std::string layer_filter(const std::string& name, int64_t inner) {
  if (auto cu = cu_layer(name, inner)) return *cu;
  if (name == "top_legend" || name == "top_silkscreen") return "top_legend";
  if (name == "bottom_legend" || name == "bottom_silkscreen") return "bot_legend";
  return name;
}

std::optional<Box> vertex_box(const S& node) {
  std::vector<Point> pts;
  for (const util::Vertex& v : node.vertices()) pts.push_back(Point{v.x, v.y});
  return library::bbox(pts);
}

// Holds, for each layer, the descriptions of the items blocking the queried area, in the order
// they were found.
struct Blocking {
  std::map<std::string, std::vector<std::string>> by_layer;
  void add(const std::string& layer, std::string description) { by_layer[layer].push_back(std::move(description)); }
};

}  // namespace

// Builds the item list kind by kind, applying the area, net, layer and type filters. While walking
// pads, vias and traces, it also records which copper overlaps the area on each layer. Then it
// cuts the list to the limit and, with an area, adds the per-layer "free" report and
// "within_board".
Json items_report(const S& board, const std::vector<Json>& pads, const model::Circuit& circuit, Courtyards& courtyards,
                  const ItemsQuery& q, bool indexed) {
  int64_t inner = inner_layers(board);
  const Designators designator(circuit);
  // An empty types list means every type is wanted.
  auto wanted = [&](std::string_view type) {
    return q.types.empty() || std::find(q.types.begin(), q.types.end(), type) != q.types.end();
  };
  // Copper blocks unless the query names a net and the item has that same net. Copper with no net
  // always blocks.
  auto blocks = [&](const std::optional<std::string>& net) { return !(q.net && net && *net == *q.net); };
  std::vector<Json> list;
  Blocking blocking;
  std::optional<PadIndex> index;
  // The pad index is built only in indexed mode; otherwise pad lookups scan the list.
  if (indexed) index.emplace(pads);

  // Devices.
  // Devices have no net: a net filter leaves none, and no courtyard is looked up.
  if (wanted("device") && !q.net) {
    for (const DeviceRecord& rec : device_records(board, pads, courtyards, indexed)) {
      // With an area, devices with no box are left out.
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
  for (const Json& pad : pads) {
    std::optional<std::string> net;
    if (const std::string* n = model::str(pad, "net")) net = *n;
    // The label is made only for pads that show.
    std::optional<std::string> label_text;
    // The label is built on first use and reused, so it serves both a blocking entry and the
    // listed item.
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
      // Each geometry is checked on its own layer, so a pad with copper on several layers blocks
      // each of those layers.
      if (box && geom::overlap(*box, *q.area) && is_copper(name) && blocks(net)) blocking.add(name, "pad " + label());
    }
    if (!pads_listed) continue;
    if (q.area) {
      // A pad is listed if the box of all its geometries overlaps the area, whichever layer
      // overlaps.
      auto box = pads_box({&pad});
      if (!box || !geom::overlap(*box, *q.area)) continue;
    }
    // With a net filter, a pad without a net never matches, since an empty optional differs from
    // any value.
    if (q.net && net != q.net) continue;
    // The layer filter compares against the raw geometry layer names, after layer_filter has
    // turned the query into the application's name.
    if (q.layer && std::find(layers.begin(), layers.end(), Json(*q.layer)) == layers.end()) continue;
    list.push_back(Json{{"type", "pad"},
                        {"id", label()},
                        {"position", util::pt(member_or_null(pad, "position"))},
                        {"net", net_json(circuit, net)},
                        {"layers", std::move(layers)}});
  }

  // Net segments: their vias, then their traces.
  auto anchor = [&](const S* end) -> Json {
    // A device end reads as "designator.padname", with "?" for a pad that cannot be found. Any
    // other end reads as "childname:uuid" of its first child. An end with no children gives null.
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
  std::vector<std::string> cu = copper_layers(inner);
  for (const S& node : board.all("netsegment")) {
    auto net = Seg::net_of(node);
    for (const S& via : node.all("via")) {
      Point at = via.point("position").value_or(Point{});
      // A via without a drill value is taken as 0.3.
      double r = via.num("drill").value_or(0.3);
      Box box{{at.x - r, at.y - r}, {at.x + r, at.y + r}};
      bool hit = q.area && geom::overlap(box, *q.area);
      if (hit && blocks(net))
        for (const std::string& layer : cu) blocking.add(layer, "via");
      // A layer filter naming a non-copper layer excludes every via.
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
      // A trace with an end that cannot be resolved is neither recorded as blocking nor listed.
      if (!a || !b) continue;
      std::string layer = t.val("layer").value_or("");
      double width = t.num("width").value_or(0);
      bool hit = q.area && trace_hits(*a, *b, width, *q.area, indexed);
      // A trace blocks only its own layer.
      if (hit && blocks(net)) blocking.add(layer, "trace of net " + net_name_or_empty(circuit, net));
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
  // Pairs the reported type with the node name in the board; only texts differ ("text" versus
  // "stroke_text").
  for (Kind k : {Kind{"plane", "plane"}, Kind{"zone", "zone"}, Kind{"polygon", "polygon"},
                 Kind{"text", "stroke_text"}, Kind{"hole", "hole"}}) {
    if (!wanted(k.type)) continue;
    std::string_view type = k.type;
    for (const S& node : board.all(k.node)) {
      std::optional<Box> box;
      if (type == "text") {
        Point at = node.point("position").value_or(Point{});
        double h = node.num("height").value_or(1);
        // A text's box is a square reaching its height from its position in each direction, with
        // height 1 when none is given.
        box = Box{{at.x - h, at.y - h}, {at.x + h, at.y + h}};
      } else if (type == "hole") {
        box = vertex_box(node);
        double r = node.num("diameter").value_or(0) * 0.5;
        // A hole's vertex box is grown by its radius on every side.
        if (box) box = Box{{box->min.x - r, box->min.y - r}, {box->max.x + r, box->max.y + r}};
      } else {
        box = vertex_box(node);
      }
      if (q.area && (!box || !geom::overlap(*box, *q.area))) continue;
      // With a net filter, only planes of that net survive; zones, polygons, texts and holes are
      // all dropped.
      if (q.net && !(type == "plane" && node.val("net") == q.net)) continue;
      auto layer = node.val("layer");
      if (q.layer && layer != q.layer) continue;
      Json item{{"type", k.type}, {"id", node.uuid()}, {"bbox", rbox(box)}};
      if (layer) item["layer"] = *layer;
      if (type == "zone") {
        Json rules = Json::array();
        for (const char* r : {"no_copper", "no_planes", "no_exposure", "no_devices"})
          if (node.flag(r)) rules.push_back(r);
        item["rules"] = std::move(rules);
        // A zone with no single layer reports its side flags instead.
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
  // The "truncated" note reports the full count found before cutting.
  if (found > q.limit) list.resize(std::size_t(q.limit));
  out["items"] = std::move(list);
  if (q.limit < found)
    out["truncated"] = util::format("{} items, only {} shown; use a smaller area or filters", found, q.limit);
  if (q.area) {
    Json free = Json::object();
    // Each copper layer reads true when nothing blocks it; otherwise it lists the first five
    // blockers.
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
    // Without an outline box, the area is not within the board. An area overlapping any board
    // cutout is not within it either.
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

// Parses each argument in turn and returns the first error as is. The report runs in non-indexed
// mode, the default of items_report.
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
    // A net named in the query must exist in the circuit; the filter then uses its uuid.
    auto n = circuit.net(**net);
    if (!n) return n.error();
    q.net = (*n)->uuid;
  }
  auto layer = util::opt_str(args, "layer");
  if (!layer) return layer.error();
  // The layer is normalised with the inner layer count of the board content.
  if (*layer) q.layer = layer_filter(**layer, inner_layers(content));
  auto types = util::arr(args, "types");
  if (!types) return types.error();
  // Entries of types that are not strings are ignored.
  for (const Json& t : *types)
    if (t.is_string()) q.types.push_back(t.get<std::string>());
  // A limit counts only if it is an unsigned, a non-negative integer or a whole non-negative
  // float. Any other value keeps the default. Floats at or above 2^64 clamp to the largest count.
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
  return Out::json(items_report(content, *pads, circuit, courtyards, q));
}

// ---- status ----------------------------------------------------------------

PadFinder::PadFinder(const std::vector<Json>& pads, bool indexed) {
  // Only pads that belong to a device are kept, in list order. In indexed mode, a tree holds each
  // distinct finite position once.
  for (const Json& pad : pads)
    if (const Json* dev = model::member(pad, "device"); dev && !dev->is_null())
      pads_.emplace_back(pad_pos(pad), &pad);
  if (!indexed) return;
  // A pad whose position is no finite number is near no point. The pads are
  // sorted by position (then by their place in the list) to find the first at
  // each one: no hash of positions that a crowded board could make collide.
  std::vector<std::uint32_t> order;
  order.reserve(pads_.size());
  for (std::size_t i = 0; i < pads_.size(); ++i)
    if (std::isfinite(pads_[i].first.x) && std::isfinite(pads_[i].first.y)) order.push_back(static_cast<std::uint32_t>(i));
  auto pos = [&](std::uint32_t i) { return std::pair(pads_[i].first.x, pads_[i].first.y); };
  // Ties in position are broken by list index, so the first pad at a position is the
  // lowest-indexed one.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::tuple(pos(a), a) < std::tuple(pos(b), b);
  });
  std::vector<bool> first(pads_.size(), false);
  for (std::size_t k = 0; k < order.size(); ++k) first[order[k]] = k == 0 || pos(order[k - 1]) != pos(order[k]);
  std::vector<std::optional<Box>> boxes;
  boxes.reserve(order.size());
  // Walking in list order makes firsts_ ascending, so tree entry k maps back through firsts_[k].
  for (std::size_t i = 0; i < pads_.size(); ++i) {
    if (!first[i]) continue;
    firsts_.push_back(static_cast<std::uint32_t>(i));
    boxes.push_back(Box{pads_[i].first, pads_[i].first});
  }
  tree_.emplace(boxes);
}

// Only the first pad at each position is in the tree, so a later pad at the same spot is never
// returned; the linear scan stops at that same first pad.
const Json* PadFinder::at(Point p) {
  if (!tree_) {
    for (const auto& [at, pad] : pads_)
      if (near(at, p)) return pad;
    return nullptr;
  }
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return nullptr;
  // Every pad near p lies in this box: `near` compares the rounded
  // difference with the same distance, and rounding keeps the order.
  const Box around{{p.x - kNear, p.y - kNear}, {p.x + kNear, p.y + kNear}};
  // The candidates come in list order, so the first near one is the scan's.
  for (std::uint32_t k : tree_->query(around))
    if (const auto& [at, pad] = pads_[firsts_[k]]; near(at, p)) return pad;
  return nullptr;
}

Result<Out> status(ctx::Ctx& c, const Json& args) {
  auto open = open_board(c, args);
  if (!open) return open.error();
  auto& [project, board, circuit, content] = *open;

  std::unordered_set<std::string> placed;
  std::size_t devices = 0;
  // Placed parts are known by device uuid, which matches the component uuid.
  for (const S& dev : content.all("device")) {
    placed.insert(dev.uuid());
    ++devices;
  }
  std::unordered_map<std::string, bool> schematic_only;
  std::vector<std::pair<project::NaturalKey, Json>> unplaced;
  for (const model::Comp& comp : circuit.comps) {
    if (placed.contains(comp.uuid)) continue;
    // Whether a library component is schematic-only is fetched once per component. A component
    // that cannot be found counts as not schematic-only, so its parts are reported as unplaced.
    auto cached = schematic_only.find(comp.lib_component);
    if (cached == schematic_only.end()) {
      auto element = model::prj_lib_get(c, project.obj, "component", comp.lib_component);
      cached = schematic_only.emplace(comp.lib_component, element && element->val("schematic_only") == "true").first;
    }
    if (cached->second) continue;
    // The sort is stable, so parts with equal natural keys keep their circuit order.
    unplaced.emplace_back(project::natural_key(comp.name),
                          Json{{"designator", comp.name}, {"has_device", comp.device.has_value()}});
  }
  std::stable_sort(unplaced.begin(), unplaced.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json unplaced_json = Json::array();
  for (auto& [key, entry] : unplaced) unplaced_json.push_back(std::move(entry));

  // The unrouted connections come from the application, not from the board content.
  auto wires = c.rpc("BoardEditor/get_airwires", Json{{"obj", member_or_null(board, "obj")}});
  if (!wires) return wires.error();
  const std::vector<Json>& airwires = model::list_member(*wires, "airwires");
  auto pads = model::pads(c, member_or_null(board, "obj"));
  if (!pads) return pads.error();

  PadFinder device_pads(*pads);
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
    const Json* a = device_pads.at(from);
    const Json* b = device_pads.at(to);
    if (a && b && model::member_or_null(*a, "device") == model::member_or_null(*b, "device"))
      same_part.push_back(ref(*a) + " - " + ref(*b));
    // Each end is shown as a pad reference when a pad lies at it, otherwise as its raw position.
    by_net[net].push_back(Json::array({a ? Json(ref(*a)) : from_json, b ? Json(ref(*b)) : to_json}));
  }
  Json rows = Json::array();
  // "count" is the full number of air wires of the net, while the examples are cut to 3.
  for (auto& [net, examples] : by_net) {
    std::size_t count = examples.size();
    if (examples.size() > 3) examples.resize(3);
    rows.push_back(Json{{"net", net}, {"count", count}, {"examples", std::move(examples)}});
  }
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

// The schema fields listed here are the ones items reads; unknown keys play no part in the report.
Tool items_tool() {
  Json schema = obj({{"project", sel(kProjectArg)},
                     {"board", sel(kBoardArg)},
                     {"area", a(pt(""), "Rectangle as two corners [[x1, y1], [x2, y2]]")},
                     {"net", s("Only items of this net (in 'free': copper of this net does not count as blocking)")},
                     {"layer", s("Only items on this layer, e.g. 'top', 'bottom', 'top_legend'")},
                     {"types", a(s(""), "Only these types: device, pad, trace, via, plane, zone, polygon, text, hole")},
                     {"limit", int_("Maximum number of items, default 200")}},
                    {});
  return Tool{
      "board_items",
      "List board items with their ids (UUIDs for 'edit' remove/update) and geometry: devices (with courtyard box), "
      "pads, traces (from/to positions), vias, planes, zones, polygons (e.g. outline), texts and holes. Filter by a "
      "rectangle 'area' (items whose bounding box overlaps it; then also reports for each copper layer whether the "
      "area is free of copper of other nets, and whether it lies inside the outline), by 'net', 'layer' and "
      "'types'. Pads are only listed with 'area', 'net' or types ['pad']. Keep the area small, a whole board gives "
      "a long answer.",
      std::move(schema), items, true};
}

Tool status_tool() {
  Json schema = obj({{"project", sel(kProjectArg)}, {"board", sel(kBoardArg)}}, {});
  return Tool{"board_status",
              "Get the routing status of a board: unplaced parts and the unrouted connections (air wires) "
              "per net, with examples (pad references like 'R1.2' or positions, usable as board_route "
              "ends). Also lists air wires between pads of the same part, which need traces too.",
              std::move(schema), status, true};
}

}  // namespace tools::board
