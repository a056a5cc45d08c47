#include "tools/board.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tools::board {

using util::Json;
using util::Point;
using util::Result;
using util::ToolError;
using sexpr::S;

using model::member_or_null;

namespace {

constexpr const char* kProjectArg = "Project name, path or index; default: the current or only open project";
constexpr const char* kBoardArg = "Board name or index; default: the current or first one";

bool on_layer(const sexpr::S& item, std::string_view layer) {
  const sexpr::S* l = item.child("layer");
  return l && l->uuid() == layer;
}

}  // namespace

// ==== board access ===========================================================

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
  if (!n || std::isnan(*n)) return 0;
  if (*n >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (*n <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(*n);
}

int64_t to_nano(double value) {
  double v = std::round(value * 1000000.0);
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

// ==== outline ================================================================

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
  double theta = degrees * std::numbers::pi / 180.0;
  double radius = chord / (2 * std::sin(std::fabs(theta) / 2));
  // The centre lies on the chord's bisector, to the left of a->b for a
  // counter-clockwise arc below 180 degrees and to the right beyond it.
  double off = (chord / 2) / std::tan(theta / 2);
  Point centre{(a.x + b.x) / 2 - dy / chord * off, (a.y + b.y) / 2 + dx / chord * off};
  // The widest step whose chord stays within the tolerance of the arc.
  double step = radius <= arc_tolerance / 2 ? std::numbers::pi : 2 * std::acos(1 - arc_tolerance / radius);
  double span = std::fabs(theta);
  double n = std::ceil(span / step * (1 - 1e-12));
  n = std::max(n, std::ceil(std::fabs(degrees) / 90 * (1 - 1e-12)));
  n = std::clamp(n, 1.0, 3600.0);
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

std::optional<Box> outline_bbox(const sexpr::S& board) {
  std::vector<Point> all;
  for (Polygon& p : outline_polygons(board)) all.insert(all.end(), p.begin(), p.end());
  return library::bbox(all);
}

bool on_board(const std::vector<Polygon>& outline, Point p) {
  bool inside = false;
  for (const Polygon& poly : outline) {
    std::size_t n = poly.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Point& a = poly[i];
      const Point& b = poly[(i + 1) % n];
      if ((a.y > p.y) != (b.y > p.y)) {
        double x = (p.y - a.y) * (b.x - a.x) / (b.y - a.y) + a.x;
        if (x > p.x) inside = !inside;
      }
    }
  }
  return inside;
}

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

// ==== board setup ============================================================

Result<void> apply_rules(sexpr::S& node, const Json& value, const std::string& path) {
  if (!value.is_object()) return ToolError(util::format("'{}' must be an object.", path));
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    sexpr::S* target = node.child(key);
    if (!target) {
      std::vector<std::string> keys;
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

struct RuleNode {
  const char* arg;
  const char* node;
  const char* param;
};
constexpr RuleNode kRuleNodes[] = {
    {"design_rules", "design_rules", "design_rules"},
    {"drc", "design_rule_check", "drc_settings"},
};

// A rule node on one line, without its message approvals.
std::string rules_text(const sexpr::S& board, const char* name) {
  const sexpr::S* node = board.child(name);
  if (!node) return "";
  sexpr::S shown = sexpr::S::list(node->text());
  for (const sexpr::S& ch : node->children())
    if (!(ch.is_list() && ch.named("approved"))) shown.push(ch);
  std::string out;
  sexpr::write_inline(shown, out);
  return out;
}

Json box_json(const std::optional<Box>& b) {
  if (!b) return Json();
  return Json::array({Json::array({b->min.x, b->min.y}), Json::array({b->max.x, b->max.y})});
}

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

Result<Out> setup(ctx::Ctx& c, const Json& args) {
  auto project = model::project(c, args);
  if (!project) return project.error();
  auto board = select_board(*project, args);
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
    double x0 = std::min(0.0, w), x1 = std::max(0.0, w), y0 = std::min(0.0, h), y1 = std::max(0.0, h);
    path = util::Path{{x0, y1, 0}, {x1, y1, 0}, {x1, y0, 0}, {x0, y0, 0}, {x0, y1, 0}};
  } else if (auto it = args.find("outline"); it != args.end() && !it->is_null()) {
    auto p = util::closed_path(*it, "outline");
    if (!p) return p.error();
    path = std::move(*p);
  }
  std::optional<sexpr::S> polygon;
  std::vector<std::string> old_outline;
  if (path) {
    for (const sexpr::S& poly : content->all("polygon"))
      if (on_layer(poly, "brd_outlines")) old_outline.push_back(poly.uuid());
    auto parsed = sexpr::parse_one(util::format(
        "(polygon {} (layer brd_outlines) (width 0.0) (fill false) (grab_area false) (lock false) {})",
        util::new_uuid(), util::vertices_sexpr(*path)));
    if (!parsed) return parsed.error();
    polygon = std::move(*parsed);
  }

  Json settings = Json::object();
  if (auto it = args.find("inner_layers"); it != args.end()) {
    if (it->is_number_integer())
      settings["inner_layers"] = it->get<int64_t>();
    else if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
      settings["inner_layers"] = int64_t(it->get<uint64_t>());
  }
  auto thickness = util::opt_f64(args, "thickness");
  if (!thickness) return thickness.error();
  if (*thickness) settings["thickness"] = to_nano(**thickness);
  for (const RuleNode& row : kRuleNodes) {
    auto it = args.find(row.arg);
    if (it == args.end() || it->is_null()) continue;
    const sexpr::S* node = content->child(row.node);
    if (!node) return ToolError(util::format("The board has no {}.", row.node));
    sexpr::S copy = *node;
    auto merged = apply_rules(copy, *it, row.arg);
    if (!merged) return merged.error();
    settings[row.param] = util::to_json(copy.to_mp());
  }

  std::vector<std::string> done;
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
  if (!done.empty()) {
    content = board_content(c, *board);
    if (!content) return content.error();
  }
  return Out::json(setup_result(*board, *content, done));
}

// ==== registration ===========================================================

void register_(std::vector<Tool>& tools) {
  {
    Json rules = {{"type", "object"},
                  {"description",
                   "Design rule values to change (mm or ratio), keys as returned, e.g. {\"default_trace_width\": 0.25, "
                   "\"default_via_drill_diameter\": 0.3}. Nested values as object, e.g. {\"stopmask_clearance\": "
                   "{\"min\": 0.05}}"}};
    Json drc = {{"type", "object"},
                {"description",
                 "DRC settings to change (mm), keys as returned, e.g. {\"min_copper_copper_clearance\": 0.15, "
                 "\"min_copper_width\": 0.15}"}};
    Json schema = obj({{"project", sel(kProjectArg)},
                       {"board", sel(kBoardArg)},
                       {"outline_size", pt("Replace the outline by a rectangle from (0, 0) to [width, height]")},
                       {"outline", path("Replace the outline by a polygon (closed automatically)")},
                       {"inner_layers", int_("Number of inner copper layers (0 = 2-layer board, 2 = 4-layer board)")},
                       {"thickness", n("PCB thickness in mm")},
                       {"design_rules", std::move(rules)},
                       {"drc", std::move(drc)}},
                      {});
    tools.push_back(Tool{
        "board_setup",
        "Get and change the board setup: outline (rectangle from (0, 0) to [width, height], or a polygon), number of "
        "inner copper layers, PCB thickness, design rules (defaults for new traces/vias, stop mask, solder paste, "
        "annular rings) and DRC settings (minimum clearances, widths, drills - set them to the capabilities of the "
        "PCB manufacturer). Without changes, returns the current setup.",
        std::move(schema), setup, false});
  }
}

// ---- routing model ---------------------------------------------------------

namespace {

// Half away from zero to 0.001 mm, without a negative zero.
double round3(double v) {
  double r = std::round(v * 1000.0) / 1000.0;
  return r == 0 ? 0.0 : r;
}

bool near(Point p, double x, double y) { return std::fabs(p.x - x) < 0.005 && std::fabs(p.y - y) < 0.005; }

std::string pad_key(std::string_view device, std::string_view uuid) {
  std::string k(device);
  k += '\n';
  k += uuid;
  return k;
}

const std::vector<Json>& no_pads() {
  static const std::vector<Json> none;
  return none;
}

std::optional<Point> anchor_of(const Seg& seg, const S& end) {
  std::optional<std::string> id = end.val("junction");
  if (!id) id = end.val("via");
  if (!id) return std::nullopt;
  return seg.anchor_pos(*id);
}

}  // namespace

std::optional<Point> Seg::anchor_pos(std::string_view id) const {
  for (const S& c : node.children()) {
    if (!c.is_list() || !(c.named("via") || c.named("junction"))) continue;
    if (c.uuid() == id) return c.point("position");
  }
  return std::nullopt;
}

std::optional<std::string> Seg::net() const {
  auto n = node.val("net");
  if (!n || *n == "none") return std::nullopt;
  return n;
}

void Seg::push(S item) {
  node.push(std::move(item));
  changed = true;
}

Point pad_pos(const Json& pad) {
  Json p = util::pt(model::member_or_null(pad, "position"));
  return {p[0].get<double>(), p[1].get<double>()};
}

PadIndex::PadIndex(const std::vector<Json>& pads) {
  for (const Json& pad : pads) {
    const std::string* dev = model::str(pad, "device");
    const std::string* uuid = model::str(pad, "uuid");
    if (dev && uuid) by_key_.try_emplace(pad_key(*dev, *uuid), &pad);
  }
}

const Json* PadIndex::find(std::string_view device, std::string_view uuid) const {
  auto it = by_key_.find(pad_key(device, uuid));
  return it == by_key_.end() ? nullptr : it->second;
}

Router::Router(const S& board, const std::vector<Json>& pads, const model::Circuit& circuit, bool indexed)
    : pads(pads), circuit(circuit), indexed(indexed), index_(indexed ? pads : no_pads()) {
  for (const S& c : board.all("netsegment")) segs.push_back(Seg{c});
}

std::optional<Point> Router::end_pos(const std::vector<Json>& pads, const Seg& seg, const S& end) {
  if (auto dev = end.val("device")) {
    std::string pad = end.val("pad").value_or("");
    for (const Json& p : pads) {
      const std::string* d = model::str(p, "device");
      const std::string* u = model::str(p, "uuid");
      if (d && u && *d == *dev && *u == pad) return pad_pos(p);
    }
    return std::nullopt;
  }
  return anchor_of(seg, end);
}

std::optional<Point> Router::end_pos(const PadIndex& pads, const Seg& seg, const S& end) {
  if (auto dev = end.val("device")) {
    const Json* p = pads.find(*dev, end.val("pad").value_or(""));
    if (!p) return std::nullopt;
    return pad_pos(*p);
  }
  return anchor_of(seg, end);
}

std::optional<Point> Router::end_at(const Seg& seg, const S& end) const {
  return indexed ? end_pos(index_, seg, end) : end_pos(pads, seg, end);
}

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
        if (d && p && d->uuid() == *dev && p->uuid() == *uuid) return i;
      }
    }
  }
  return std::nullopt;
}

Result<void> Router::check_pad_layer(const Json& pad, std::string_view ref, std::string_view layer) {
  std::vector<std::string> layers;
  for (const Json& g : model::list_member(pad, "geometries"))
    if (const std::string* l = model::str(g, "layer")) layers.push_back(*l);
  if (layers.empty() || std::find(layers.begin(), layers.end(), layer) != layers.end()) return {};
  return ToolError(util::format("Pad {} is not on layer {} (only on {}); use a via to change the layer.", ref, layer,
                                model::join(layers, ", ")));
}

std::optional<Point> Router::on_trace(const Seg& seg, const S& trace, std::string_view layer, Point p) const {
  if (trace.val("layer") != std::optional<std::string>(layer)) return std::nullopt;
  const S* from = trace.child("from");
  const S* to = trace.child("to");
  if (!from || !to) return std::nullopt;
  auto a = end_at(seg, *from);
  auto b = end_at(seg, *to);
  if (!a || !b) return std::nullopt;
  auto w = trace.num("width");
  double tol = w ? std::max(*w * 0.5, 0.005) : 0.1;
  double dx = b->x - a->x, dy = b->y - a->y;
  double len2 = dx * dx + dy * dy;
  if (len2 == 0) return std::nullopt;
  double t = ((p.x - a->x) * dx + (p.y - a->y) * dy) / len2;
  if (!(t >= 0 && t <= 1)) return std::nullopt;
  Point f{a->x + t * dx, a->y + t * dy};
  if (!(std::hypot(p.x - f.x, p.y - f.y) <= tol)) return std::nullopt;
  return Point{round3(f.x), round3(f.y)};
}

Result<End> Router::resolve(const Json& spec, std::string_view layer) const {
  if (spec.is_string()) {
    const std::string& text = spec.get_ref<const std::string&>();
    std::string kind;
    if (text.starts_with("via:"))
      kind = "via";
    else if (text.starts_with("junction:"))
      kind = "junction";
    if (!kind.empty()) {
      std::string id = text.substr(kind.size() + 1);
      for (std::size_t i = 0; i < segs.size(); ++i)
        if (auto p = segs[i].anchor_pos(id))
          return End{i, util::format("({} {})", kind, id), segs[i].net(), std::nullopt, std::nullopt, *p};
      return ToolError(util::format("No {} with id {} exists on this board.", kind, id));
    }
    auto pad = model::find_pad(pads, circuit, text);
    if (!pad) return pad.error();
    if (auto ok = check_pad_layer(**pad, text, layer); !ok) return ok.error();
    return End{pad_seg(segs, **pad),
               util::format("(device {}) (pad {})", model::str_or_empty(**pad, "device"),
                            model::str_or_empty(**pad, "uuid")),
               model::str(**pad, "net") ? std::optional<std::string>(*model::str(**pad, "net")) : std::nullopt,
               std::nullopt, std::nullopt, pad_pos(**pad)};
  }

  if (!spec.is_array() || spec.size() != 2 || !spec[0].is_number() || !spec[1].is_number())
    return ToolError("'trace end' must be a point [x, y] in mm.");
  const Point p{spec[0].get<double>(), spec[1].get<double>()};

  for (std::size_t i = 0; i < segs.size(); ++i) {
    for (const S& c : segs[i].node.children()) {
      if (!c.is_list() || !(c.named("via") || c.named("junction"))) continue;
      auto at = c.point("position");
      if (at && near(*at, p.x, p.y))
        return End{i, util::format("({} {})", c.name(), c.uuid()), segs[i].net(), std::nullopt, std::nullopt, p};
    }
  }
  for (const Json& pad : pads) {
    const Json* dev = model::member(pad, "device");
    if (!dev || dev->is_null() || !near(pad_pos(pad), p.x, p.y)) continue;
    std::string device = dev->is_string() ? dev->get<std::string>() : std::string();
    std::string ref = circuit.designator(device) + "." + model::str_or_empty(pad, "name");
    if (auto ok = check_pad_layer(pad, ref, layer); !ok) return ok.error();
    return End{pad_seg(segs, pad), util::format("(device {}) (pad {})", device, model::str_or_empty(pad, "uuid")),
               model::str(pad, "net") ? std::optional<std::string>(*model::str(pad, "net")) : std::nullopt,
               std::nullopt, std::nullopt, p};
  }
  for (std::size_t i = 0; i < segs.size(); ++i) {
    for (const S& t : segs[i].node.all("trace")) {
      auto f = on_trace(segs[i], t, layer, p);
      if (!f) continue;
      std::string j = util::new_uuid();
      return End{i, util::format("(junction {})", j), segs[i].net(), j, std::make_pair(i, t.uuid()), *f};
    }
  }
  std::string j = util::new_uuid();
  return End{std::nullopt, util::format("(junction {})", j), std::nullopt, j, std::nullopt, p};
}

void Router::split(std::vector<Seg>& segs, std::size_t index, std::string_view trace, std::string_view junction) {
  Seg& seg = segs[index];
  auto& kids = seg.node.children();
  auto it = std::find_if(kids.begin(), kids.end(),
                         [&](const S& c) { return c.is_list() && c.named("trace") && c.uuid() == trace; });
  if (it == kids.end()) return;
  S first = *it;
  S second = *it;
  first.set("to", {S::list("junction", {S::atom(std::string(junction))})});
  for (S& c : second.children())
    if (c.is_atom()) {
      c = S::atom(util::new_uuid());
      break;
    }
  second.set("from", {S::list("junction", {S::atom(std::string(junction))})});
  *it = std::move(first);
  seg.push(std::move(second));
}

// ---- board copper and holes ------------------------------------------------

double auto_via_size(const S* rules, double drill) {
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

// ---- guideline warnings ------------------------------------------------------

// No conventions are checked yet: the list stays empty until the board tools bring theirs.
util::Result<std::vector<std::string>> lint(ctx::Ctx&, const model::Project&, const util::Json&) {
  return std::vector<std::string>();
}

}  // namespace tools::board
