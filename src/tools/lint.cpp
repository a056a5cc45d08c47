/*
 * Produces guideline warnings for schematics and library symbols. A net counts as a supply net
 * when it is reached by a component whose library component has a signal with a non-empty
 * forced_net. It counts as shown when it is a supply net or has a labelled netsegment on some
 * sheet. `schematic` gathers the label and overlap warnings of every sheet and then flags manually
 * named nets that are not shown. `library` checks where a symbol's NAME and VALUE texts sit
 * against its outline rectangle. The overloads that take a circuit root let one circuit read serve
 * several checks; the others fetch the root through ProjectEditor/get_circuit.
 */
#include "tools/lint.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "geom.hpp"
#include "tools/schematic/sheet.hpp"

namespace tools::lint {

using util::Json;
using util::Result;

namespace {

// A component without lib_component gives "", so all such components share one empty key in the
// caches below.
std::string lib_component_of(const sexpr::S& component) { return component.val("lib_component").value_or(""); }

// Any signal with a non-empty forced_net marks the whole library component as forcing a net.
bool forces_a_net(const sexpr::S& lib_component) {
  for (const sexpr::S& signal : lib_component.all("signal")) {
    auto forced = signal.val("forced_net");
    if (forced && !forced->empty()) return true;
  }
  return false;
}

}  // namespace

Result<sexpr::S> circuit_root(ctx::Ctx& c, const model::Project& p) {
  return model::content_of(c, "ProjectEditor/get_circuit", p.obj);
}

// The project library is asked once per distinct library component UUID: ten components built from
// two library components cost two lookups. A failed lookup counts as not forced and does not fail
// the call.
ComponentSet forced_components(ctx::Ctx& c, const model::Project& p, const sexpr::S& root) {
  std::map<std::string, bool> answers;
  for (const sexpr::S& component : root.all("component")) {
    std::string key = lib_component_of(component);
    if (answers.contains(key)) continue;
    auto element = model::prj_lib_get(c, p.obj, "component", key);
    answers[key] = element && forces_a_net(*element);
  }
  ComponentSet out;
  for (const auto& [key, forced] : answers)
    if (forced) out.insert(key);
  return out;
}

NetSet supply_nets(ctx::Ctx& c, const model::Project& p, const sexpr::S& root) {
  return supply_nets(root, forced_components(c, p, root));
}

// Collects the net of every signal of every forced component, leaving out signals whose net is the
// atom none.
NetSet supply_nets(const sexpr::S& root, const ComponentSet& forced) {
  NetSet out;
  for (const sexpr::S& component : root.all("component")) {
    if (!forced.contains(lib_component_of(component))) continue;
    for (const sexpr::S& signal : component.all("signal")) {
      auto net = signal.val("net");
      if (net && *net != "none") out.insert(std::move(*net));
    }
  }
  return out;
}

Result<NetSet> supply_nets(ctx::Ctx& c, const model::Project& p) {
  auto root = circuit_root(c, p);
  if (!root) return root.error();
  return supply_nets(c, p, *root);
}

// Supply nets count as shown without a label. The first sheet that cannot be read fails the whole
// result, not just that sheet.
Result<NetSet> shown_nets(ctx::Ctx& c, const model::Project& p, const sexpr::S& root) {
  NetSet out = supply_nets(c, p, root);
  for (const Json& sheet : p.sheets()) {
    auto doc = model::content_of(c, "SchematicEditor/get", model::member_or_null(sheet, "obj"));
    if (!doc) return doc.error();
    for (const sexpr::S& segment : doc->all("netsegment")) {
      if (!segment.child("label")) continue;
      if (auto net = segment.val("net")) out.insert(std::move(*net));
    }
  }
  return out;
}

Result<NetSet> shown_nets(ctx::Ctx& c, const model::Project& p) {
  auto root = circuit_root(c, p);
  if (!root) return root.error();
  return shown_nets(c, p, *root);
}

// Builds the full shown set for one lookup, so checking many nets this way repeats every sheet
// read each time.
Result<bool> net_shown(ctx::Ctx& c, const model::Project& p, const sexpr::S& root, std::string_view net_uuid) {
  auto shown = shown_nets(c, p, root);
  if (!shown) return shown.error();
  return shown->contains(std::string(net_uuid));
}

Result<bool> net_shown(ctx::Ctx& c, const model::Project& p, std::string_view net_uuid) {
  auto root = circuit_root(c, p);
  if (!root) return root.error();
  return net_shown(c, p, *root, net_uuid);
}

// ---- guideline warnings ------------------------------------------------------

Result<std::vector<std::string>> schematic(ctx::Ctx& c, const model::Project& p) {
  // Sheet warnings come first, in sheet order, each with a sheet prefix when there are several
  // sheets. Net warnings follow in circuit order. Any error drops the warnings gathered so far.
  std::vector<std::string> out;
  const std::vector<Json>& sheets = p.sheets();
  for (const Json& sheet : sheets) {
    // With one sheet there is no doubt where a label lies.
    std::string prefix;
    if (sheets.size() >= 2) {
      const std::string* name = model::str(sheet, "name");
      prefix = util::format("Sheet '{}': ", name ? *name : std::string());
    }
    auto warnings = label_warnings(c, p, model::member_or_null(sheet, "obj"));
    if (!warnings) return warnings.error();
    for (const std::string& w : *warnings) out.push_back(prefix + w);
  }
  // shown_nets reads the circuit and every sheet again; none of the reads made by label_warnings
  // above are reused.
  auto shown = shown_nets(c, p);
  if (!shown) return shown.error();
  auto circuit = model::Circuit::load(c, p.obj);
  if (!circuit) return circuit.error();
  // Only manually named nets (auto_ false) are checked, because an automatic name needs no visible
  // label.
  for (const model::Net& net : circuit->nets)
    if (!net.auto_ && !shown->contains(net.uuid))
      out.push_back(util::format(
          "Net '{}' has a manual name but no net label or supply symbol, so the name is not visible: add a label "
          "(schematic_connect style 'label' at one pin) or give it an automatic name (net_rename with new_name '').",
          net.name));
  return out;
}

// Returns no warnings unless the element is a kestrune_symbol list with exactly one polygon on
// sym_outlines; with none or several outlines, no body is chosen.
std::vector<std::string> symbol_text_warnings(const sexpr::S& element) {
  std::vector<std::string> out;
  if (!element.is_list() || element.name() != "kestrune_symbol") return out;
  const sexpr::S* body = nullptr;
  int outlines = 0;
  for (const sexpr::S& polygon : element.all("polygon")) {
    if (polygon.val("layer") != "sym_outlines") continue;
    body = &polygon;
    ++outlines;
  }
  if (outlines != 1) return out;

  // Only a plain axis-parallel rectangle has corners the conventions can name.
  util::Path vertices = body->vertices();
  // Coordinates are rounded to 0.0001 mm before counting distinct values, so float noise does not
  // add a value. Exactly two xs and two ys put every vertex on the corners of one axis-parallel
  // rectangle.
  std::set<long long> xs, ys;
  for (const util::Vertex& v : vertices) {
    xs.insert(std::llround(v.x * 10000.0));
    ys.insert(std::llround(v.y * 10000.0));
  }
  if (xs.size() != 2 || ys.size() != 2) return out;
  // The right edge is not needed, since both expected texts sit on the left side. Example: a body
  // from (-5,-2.5) to (5,2.5) expects NAME at (-5,2.5) with "left bottom" and VALUE at (-5,-2.5)
  // with "left top".
  double left = vertices.front().x, bottom = vertices.front().y, top = vertices.front().y;
  for (const util::Vertex& v : vertices) {
    left = std::min(left, v.x);
    bottom = std::min(bottom, v.y);
    top = std::max(top, v.y);
  }

  struct Expect {
    const char* value;
    util::Point corner;
    const char* align;
  } expects[] = {{"{{NAME}}", {left, top}, "left bottom"}, {"{{VALUE}}", {left, bottom}, "left top"}};
  for (const Expect& e : expects) {
    // Every text carrying the placeholder is checked, so two NAME texts can give two warnings.
    for (const sexpr::S& text : element.all("text")) {
      if (text.children().empty()) continue;
      const sexpr::S* value = text.child("value");
      if (!value || value->children().empty()) continue;
      if (value->uuid() != e.value) continue;
      util::Point at = text.point("position").value_or(util::Point{});
      // Align atoms are joined in file order, so "bottom left" does not match "left bottom" and is
      // reported.
      std::string align;
      if (const sexpr::S* a = text.child("align"))
        for (const sexpr::S& atom : a->children())
          if (atom.is_atom()) align += (align.empty() ? "" : " ") + atom.text();
      // Each axis allows 0.001 mm of position tolerance; the align text must match exactly.
      if (std::fabs(at.x - e.corner.x) < 0.001 && std::fabs(at.y - e.corner.y) < 0.001 && align == e.align) continue;
      out.push_back(util::format("Text {} should be at the body corner {} with align '{}' (library conventions), not at "
                                 "{} with '{}'.",
                                 e.value, geom::position_text(e.corner), e.align, geom::position_text(at),
                                 align));
    }
  }
  return out;
}

Result<std::vector<std::string>> library(ctx::Ctx& c, const Json& editor) {
  auto element = model::content_of(c, "LibraryElementEditor/get", editor);
  if (!element) return element.error();
  return symbol_text_warnings(*element);
}

// ---- label warnings --------------------------------------------------------

namespace {

// Boxes must intrude more than 0.3 mm on each axis to count as overlapping, so touching or grazing
// does not warn. 1.8 mm is the label height used to build each label's box.
constexpr double kOverlapAllowance = 0.3;
constexpr double kLabelHeight = 1.8;

struct Rect {
  double min_x, min_y, max_x, max_y;
};

// Example: a spans x 0 to 5 and b spans x 4.8 to 10. The test 4.8 < 5 - 0.3 fails, so the two do
// not overlap.
bool overlaps(const Rect& a, const schlayout::SymBox& b) {
  return a.min_x < b.max_x - kOverlapAllowance && b.min_x < a.max_x - kOverlapAllowance &&
         a.min_y < b.max_y - kOverlapAllowance && b.min_y < a.max_y - kOverlapAllowance;
}

}  // namespace

std::vector<std::string> label_warnings(const sexpr::S& sheet, const std::vector<model::Net>& nets,
                                        const std::vector<schlayout::SymBox>& boxes, const NetSet& supply,
                                        const std::vector<std::string>& supply_symbols) {
  std::vector<std::string> out;
  for (const sexpr::S& segment : sheet.all("netsegment")) {
    // A segment without a net, or with a net UUID not in `nets`, gives an empty name. Its labels
    // are still checked.
    std::string net = segment.val("net").value_or("");
    auto named = std::find_if(nets.begin(), nets.end(), [&](const model::Net& n) { return n.uuid == net; });
    std::string name = named == nets.end() ? std::string() : named->name;
    for (const sexpr::S& label : segment.all("label")) {
      util::Point at = label.point("position").value_or(util::Point{});
      double rotation = label.num("rotation").value_or(0.0);
      bool mirrored = label.flag("mirror");
      std::string where = geom::position_text(at);

      // A label on a supply net is reported whether the net is known from forced components or
      // from its name alone.
      if (supply.contains(net) || schematic::supply_component(name))
        out.push_back(util::format("Net label '{}' at {}: supply nets use supply symbols only (schematic_connect style "
                                   "'supply'), remove the label.",
                                   name, where));
      double width = schematic::label_width(name);
      // Rotation is folded into [0,180) before testing for vertical. For example, -90 becomes 90
      // and 270 becomes 90, so both are vertical; 180 becomes 0, so it is horizontal.
      double r = std::fmod(rotation, 180.0);
      if (r < 0) r += 180.0;
      bool vertical = std::fabs(r - 90.0) < 1.0;
      if (vertical)
        out.push_back(util::format("Net label '{}' at {} is vertical: labels should be horizontal (schematic_connect "
                                   "adds a horizontal wire for them).",
                                   name, where));
      // The box grows from the label anchor: right and up when plain, left when mirrored. Vertical
      // labels grow to the anchor's left, upward or, when mirrored, downward. Example: a plain
      // label at (10,20) with width 6 spans (10,20) to (16,21.8).
      Rect box = vertical ? (mirrored ? Rect{at.x - kLabelHeight, at.y - width, at.x, at.y}
                                      : Rect{at.x - kLabelHeight, at.y, at.x, at.y + width})
                          : (mirrored ? Rect{at.x - width, at.y, at.x, at.y + kLabelHeight}
                                      : Rect{at.x, at.y, at.x + width, at.y + kLabelHeight});
      // Frame boxes are skipped, because every label lies inside the sheet frame.
      for (const schlayout::SymBox& b : boxes)
        if (!b.frame && overlaps(box, b))
          out.push_back(util::format(
              "Net label '{}' at {} overlaps {} (with its texts): move the part, or the label along its wire.", name,
              where, b.name));
    }
  }

  auto is_supply = [&](const std::string& uuid) {
    return std::find(supply_symbols.begin(), supply_symbols.end(), uuid) != supply_symbols.end();
  };
  // Each supply symbol's box is tested against every other non-frame box, including non-supply
  // parts and labelled parts alike.
  for (const schlayout::SymBox& a : boxes) {
    if (!is_supply(a.uuid)) continue;
    for (const schlayout::SymBox& b : boxes) {
      if (b.frame || b.uuid == a.uuid) continue;
      // A pair of supply symbols is reported once, from the one that sorts first.
      if (is_supply(b.uuid) && !(a.uuid < b.uuid)) continue;
      if (overlaps(Rect{a.min_x, a.min_y, a.max_x, a.max_y}, b))
        out.push_back(util::format(
            "Supply symbol {} overlaps {}: place the parts so it fits (accept only a slight, unavoidable overlap).",
            a.name, b.name));
    }
  }
  // std::unique removes only adjacent repeats, such as one label reported twice in a row against
  // the same part; repeats further apart remain.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<std::string>> label_warnings(ctx::Ctx& c, const model::Project& p, const Json& sheet) {
  // One circuit read serves the nets, the supply nets and the supply symbols.
  auto root = circuit_root(c, p);
  if (!root) return root.error();
  model::Circuit circuit = model::Circuit::from(*root);
  auto doc = model::content_of(c, "SchematicEditor/get", sheet);
  if (!doc) return doc.error();
  // Without boxes only the overlap checks are lost; the others still hold.
  auto boxes = schlayout::symbol_boxes(c, p, sheet);
  ComponentSet forced = forced_components(c, p, *root);
  NetSet supply = supply_nets(*root, forced);
  auto symbols = model::symbols(c, sheet);
  if (!symbols) return symbols.error();
  std::vector<std::string> supply_symbols;
  // A placed symbol is a supply symbol when its component's library component forces a net.
  // Symbols without a uuid, or whose component is not in the circuit, are left out.
  for (const Json& symbol : *symbols) {
    const model::Comp* comp = circuit.by_uuid(model::str_or_empty(symbol, "component"));
    const std::string* uuid = model::str(symbol, "uuid");
    if (comp && forced.contains(comp->lib_component) && uuid) supply_symbols.push_back(*uuid);
  }
  return label_warnings(*doc, circuit.nets, boxes ? *boxes : std::vector<schlayout::SymBox>{}, supply,
                        supply_symbols);
}

}  // namespace tools::lint
