/*
 * Computes a box in sheet millimetres for each placed symbol and turns those boxes into layout
 * warnings. symbol_boxes opens the sheet and fetches each component and gate's library symbol once
 * through gate_outline. outline reduces that symbol to points, which are moved by the instance's
 * position, rotation and mirror flag, then bounded. Boxes at least 100 mm on both sides are frames
 * and keep their bare outline; other boxes grow to cover their texts via text_box. warnings checks
 * only the target boxes: against every other non-frame box, and against the first frame's edges
 * and title block.
 */
#include "tools/schlayout.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "geom.hpp"

namespace tools::schlayout {

using util::Json;
using util::Point;
using util::Result;

namespace {

using util::round3;

// A missing or non-numeric rotation reads as 0 instead of failing the whole sheet.
double num_or_zero(const Json& j) { return j.is_number() ? j.get<double>() : 0.0; }

// Outline points of a library symbol in its own coordinates.
std::vector<Point> outline(const sexpr::S& symbol) {
  // Circles add two diagonal corners and pins add both ends, so the later bounding box covers
  // round shapes and pin tips without tracing curves.
  std::vector<Point> pts;
  for (const sexpr::S& polygon : symbol.all("polygon"))
    for (const sexpr::S& vertex : polygon.all("vertex"))
      if (auto p = vertex.point("position")) pts.push_back(*p);
  for (const sexpr::S& circle : symbol.all("circle")) {
    auto p = circle.point("position");
    if (!p) continue;
    // A missing diameter gives r = 0, so the circle counts only as its centre point.
    double r = circle.num("diameter").value_or(0) / 2;
    pts.push_back({p->x - r, p->y - r});
    pts.push_back({p->x + r, p->y + r});
  }
  for (const sexpr::S& pin : symbol.all("pin")) {
    auto p = pin.point("position");
    if (!p) continue;
    double len = pin.num("length").value_or(0);
    // Rotation is in degrees here, so a pin at (0, 0) with length 2.54 and rotation 90 adds an end
    // near (0, 2.54).
    double a = geom::radians(pin.num("rotation").value_or(0));
    pts.push_back(*p);
    pts.push_back({p->x + len * std::cos(a), p->y + len * std::sin(a)});
  }
  return pts;
}

// The library symbol of one gate of a library component; none when any link is missing.
std::optional<std::vector<Point>> gate_outline(ctx::Ctx& c, const Json& project, const std::string& component,
                                               const std::string& gate) {
  // Follows component, variant, gate, symbol in turn; the first gate with a matching UUID decides,
  // even when its symbol link is missing.
  auto comp = model::prj_lib_get(c, project, "component", component);
  if (!comp) return std::nullopt;
  for (const sexpr::S& variant : comp->all("variant")) {
    for (const sexpr::S& g : variant.all("gate")) {
      if (g.uuid() != gate) continue;
      auto symbol_uuid = g.val("symbol");
      if (!symbol_uuid) return std::nullopt;
      auto symbol = model::prj_lib_get(c, project, "symbol", *symbol_uuid);
      if (!symbol) return std::nullopt;
      return outline(*symbol);
    }
  }
  return std::nullopt;
}

void widen(Box& b, const Box& by) {
  // Comparisons, not fmin: a NaN coordinate of a text leaves the box as it is.
  if (by.min.x < b.min.x) b.min.x = by.min.x;
  if (by.min.y < b.min.y) b.min.y = by.min.y;
  if (by.max.x > b.max.x) b.max.x = by.max.x;
  if (by.max.y > b.max.y) b.max.y = by.max.y;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

// Fails only when opening the sheet fails; a symbol without a component, gate or outline is
// skipped.
Result<std::vector<SymBox>> symbol_boxes(ctx::Ctx& c, const model::Project& project, const Json& sheet_handle) {
  auto opened = model::open_sheet(c, project.obj, sheet_handle);
  if (!opened) return opened.error();
  const auto& [circuit, symbols, sheet] = *opened;

  // Sheets hold many symbols of one component and gate: each is looked up once.
  std::unordered_map<std::string, std::optional<std::vector<Point>>> outlines;
  std::vector<SymBox> out;
  for (const Json& entry : symbols) {
    const model::Comp* comp = circuit.by_uuid(model::str_or_empty(entry, "component"));
    if (!comp) continue;
    std::string gate = model::str_or_empty(entry, "gate");
    std::string key = util::format("{}/{}", comp->lib_component, gate);
    auto cached = outlines.find(key);
    if (cached == outlines.end())
      cached = outlines.emplace(key, gate_outline(c, project.obj, comp->lib_component, gate)).first;
    if (!cached->second) continue;

    Json at = util::pt(model::member_or_null(entry, "position"));
    Point origin{at[0].get<double>(), at[1].get<double>()};
    const Json* rot = model::member(entry, "rotation");
    // Rotation arrives in micro-degrees: 90000000 divided by 1e6 and rounded to three places gives
    // 90.
    const geom::Placement place(origin, round3((rot ? num_or_zero(*rot) : 0.0) / 1000000.0),
                                model::is_true(entry, "mirror"));
    std::vector<Point> placed;
    placed.reserve(cached->second->size());
    for (Point p : *cached->second) placed.push_back(place(p));
    auto box = tools::library::bbox(placed);
    if (!box) continue;
    // Only an outline of 100 mm or more in both directions counts as a frame; a long, thin symbol
    // stays an ordinary symbol.
    bool frame = box->max.x - box->min.x >= 100.0 && box->max.y - box->min.y >= 100.0;

    std::string name = model::str_or_empty(entry, "name");
    if (!frame) {
      std::string uuid = model::str_or_empty(entry, "uuid");
      std::string value = model::str_or_empty(entry, "value");
      // The instance's texts are found in the sheet tree by UUID, and only the first matching item
      // is used.
      for (const sexpr::S& item : sheet.tree().all("symbol")) {
        if (item.uuid() != uuid) continue;
        for (const sexpr::S& text : item.all("text"))
          if (auto tb = text_box(text, name, value)) widen(*box, *tb);
        break;
      }
    }
    out.push_back(SymBox{model::str_or_empty(entry, "uuid"), std::move(name), box->min.x, box->min.y,
                         box->max.x, box->max.y, frame});
  }
  return out;
}

// The text's height defaults to 2.5 mm, and its width is 0.7 height per character. For example,
// "R1" at 2.5 mm is 3.5 mm wide. Placeholders are replaced first, so the width is that of the
// shown text.
std::optional<Box> text_box(const sexpr::S& text, std::string_view name, std::string_view value) {
  auto pos = text.point("position");
  if (!pos) return std::nullopt;
  double h = text.num("height").value_or(2.5);
  std::string shown = text.val("value").value_or("");
  replace_all(shown, "{{NAME}}", name);
  replace_all(shown, "{{VALUE}}", value);
  if (shown.empty()) return std::nullopt;
  double w = static_cast<double>(util::char_count(shown)) * h * 0.7;

  // Without an align child, the horizontal alignment stays empty, which acts as left, and the
  // vertical alignment is bottom.
  std::string horizontal, vertical = "bottom";
  if (const sexpr::S* align = text.child("align")) {
    int n = 0;
    // The first atom of align is the horizontal alignment and the second is the vertical one;
    // further atoms are ignored.
    for (const sexpr::S& atom : align->children()) {
      if (!atom.is_atom()) continue;
      (n++ == 0 ? horizontal : vertical) = atom.text();
      if (n == 2) break;
    }
  }
  // These offsets move the box from the anchor. For example, "center" with w = 3.5 gives dx =
  // -1.75, and "top" with h = 2.5 gives dy = -2.5.
  double dx = horizontal == "center" ? -w / 2 : horizontal == "right" ? -w : 0.0;
  double dy = vertical == "center" ? -h / 2 : vertical == "top" ? -h : 0.0;

  // Folds the rotation into [0, 180), so 270 and -90 both become 90, and 180 is handled like 0.
  double r = std::fmod(text.num("rotation").value_or(0), 180.0);
  if (r < 0) r += 180.0;
  // Near 90 degrees the width runs along Y and the height extends to the left of the anchor, with
  // the alignment offsets swapped onto the other axes.
  if (std::fabs(r - 90.0) < 1.0)
    return Box{{pos->x - dy - h, pos->y + dx}, {pos->x - dy, pos->y + dx + w}};
  return Box{{pos->x + dx, pos->y + dy}, {pos->x + dx + w, pos->y + dy + h}};
}

namespace {

std::string box_text(double x0, double y0, double x1, double y1) {
  return util::dump(Json::array({Json::array({round3(x0), round3(y0)}), Json::array({round3(x1), round3(y1)})}));
}

std::string box_text(const SymBox& b) { return box_text(b.min_x, b.min_y, b.max_x, b.max_y); }

// They must share more than 0.3 mm on both axes: symbols drawn edge to edge are fine.
bool overlap(double ax0, double ay0, double ax1, double ay1, const SymBox& b) {
  constexpr double m = 0.3;
  return ax0 < b.max_x - m && b.min_x < ax1 - m && ay0 < b.max_y - m && b.min_y < ay1 - m;
}

}  // namespace

// Two overlapping targets each report the other, giving two warnings. A box outside the frame gets
// no title-block check, and without a frame only overlaps are reported.
std::vector<std::string> warnings(const std::vector<SymBox>& boxes, const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  // Only the first frame in the list is used for the frame and title-block checks.
  auto frame = std::find_if(boxes.begin(), boxes.end(), [](const SymBox& b) { return b.frame; });
  for (const SymBox& b : boxes) {
    if (b.frame || std::find(targets.begin(), targets.end(), b.uuid) == targets.end()) continue;
    for (const SymBox& o : boxes) {
      if (o.frame || o.uuid == b.uuid) continue;
      if (overlap(b.min_x, b.min_y, b.max_x, b.max_y, o))
        out.push_back(util::format("{} {} (with texts) overlaps {} {}; move it.", b.name, box_text(b), o.name,
                                   box_text(o)));
    }
    if (frame == boxes.end()) continue;
    const SymBox& f = *frame;
    // The comparisons are inclusive, so a box touching the frame edge is still inside.
    bool inside = f.min_x <= b.min_x && f.min_y <= b.min_y && b.max_x <= f.max_x && b.max_y <= f.max_y;
    if (!inside) {
      out.push_back(util::format("{} {} is not inside the schematic frame {}.", b.name, box_text(b), box_text(f)));
      continue;
    }
    // The title block is taken as a 117 mm by 15 mm region in the frame's bottom right corner.
    double tx0 = f.max_x - 117, ty0 = f.min_y, tx1 = f.max_x, ty1 = f.min_y + 15;
    if (overlap(tx0, ty0, tx1, ty1, b))
      out.push_back(util::format("{} {} overlaps the title block of the frame {}.", b.name, box_text(b),
                                 box_text(tx0, ty0, tx1, ty1)));
  }
  return out;
}

}  // namespace tools::schlayout
