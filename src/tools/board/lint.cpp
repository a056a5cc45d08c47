// The board guideline warnings: what the design rule check does not cover
// (grid, trace angles, silkscreen texts).
#include "tools/board/parts.hpp"

#include <algorithm>
#include <cmath>

#include "geom.hpp"
#include "tools/schlayout.hpp"

namespace tools::board {

using util::Json;
using util::Point;
using util::Result;
using util::ToolError;
using sexpr::S;

using model::member_or_null;

// Loads the circuit, the board content and the pads in that order, returns the first error, then
// builds the warnings.
Result<std::vector<std::string>> lint(ctx::Ctx& c, const model::Project& project, const Json& board) {
  auto circuit = model::Circuit::load(c, project.obj);
  if (!circuit) return circuit.error();
  auto content = board_content(c, board);
  if (!content) return content.error();
  auto pads = model::pads(c, member_or_null(board, "obj"));
  if (!pads) return pads.error();
  Courtyards courtyards(c, project);
  return board_warnings(*content, *pads, *circuit, courtyards);
}

// Runs three checks: device grid, trace angles, and silkscreen texts. The grid and angle checks
// give at most one warning each. The text check can give several warnings for each text.
std::vector<std::string> board_warnings(const S& board, const std::vector<Json>& pads, const model::Circuit& circuit,
                                        Courtyards& courtyards) {
  std::vector<std::string> out;
  const Designators designator(circuit);

  double grid = grid_interval(board);
  std::vector<std::string> off_grid;
  for (const S& dev : board.all("device")) {
    auto at = dev.point("position");
    // A grid that is not positive (or is NaN) disables the grid check.
    if (!at || !(grid > 0)) continue;
    // A coordinate is on the grid when it lies within 1e-6 of the nearest multiple. For example,
    // with 2.54, x = 5.08 passes and 5.1 does not.
    auto on = [&](double v) { return std::fabs(std::round(v / grid) * grid - v) < 1e-6; };
    if (!on(at->x) || !on(at->y)) off_grid.push_back(designator(dev.uuid()) + " " + geom::position_text(*at));
  }
  if (!off_grid.empty())
    out.push_back(util::format(
        "Devices not on the board grid ({} mm): {}. Place devices on the grid (board_place snaps automatically) "
        "unless intended as exception.",
        util::shortest(grid), model::join(off_grid, ", ")));

  // The index resolves trace ends at pads without scanning the pad list for each end.
  PadIndex index(pads);
  std::vector<std::string> angled;
  for (const S& node : board.all("netsegment")) {
    std::string net = net_name_or_empty(circuit, node.val("net"));
    for (const S& t : node.all("trace")) {
      auto a = trace_end(&index, pads, node, t.child("from"));
      auto b = trace_end(&index, pads, node, t.child("to"));
      if (!a || !b) continue;
      if (slope(*a, *b) == Slope::aligned) continue;
      angled.push_back(net + " " + geom::position_text(*a) + " -> " + geom::position_text(*b));
    }
  }
  if (!angled.empty()) {
    // At most 8 traces are named; "; ..." marks that there are more.
    std::vector<std::string> shown(angled.begin(), angled.begin() + std::ptrdiff_t(std::min<std::size_t>(8, angled.size())));
    out.push_back(util::format("{} trace(s) not at 0/45/90 degrees: {}{}. Re-route them with corner points "
                               "(board_unroute + board_route).",
                               angled.size(), model::join(shown, "; "), angled.size() > 8 ? "; ..." : ""));
  }

  // Silkscreen texts: over a package outline of their side, off the board, upside-down.
  std::vector<std::string> top_layers, bot_layers;
  // Only atom children are taken as layer names.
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
  // Outlines use only the package outline layer. A flipped device's outline counts as on the
  // bottom side.
  for (const S& dev : board.all("device"))
    outlines.push_back(Outline{designator(dev.uuid()), dev.flag("flip"),
                               courtyards.layers_bbox(dev, {"top_package_outlines"})});
  auto board_outline = outline_polygons(board);
  auto outline_box = outline_bbox(board_outline);
  std::vector<std::pair<const S*, std::string>> texts;
  for (const S& dev : board.all("device"))
    for (const S& t : dev.all("stroke_text")) texts.emplace_back(&t, designator(dev.uuid()));
  // Board texts have no owner, so their label uses the position instead.
  for (const S& t : board.all("stroke_text")) texts.emplace_back(&t, std::string());
  // The value of the first component of each designator.
  std::unordered_map<std::string_view, std::string_view> values;
  // try_emplace keeps the first component's value when designators repeat.
  for (const model::Comp& comp : circuit.comps) values.try_emplace(comp.name, comp.value);
  // The search goes on after the inserted text. So when a value itself contains "{{NAME}}", that
  // placeholder is not replaced again.
  auto replace_all = [](std::string text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  for (const auto& [text, owner] : texts) {
    std::string layer = text->val("layer").value_or("");
    bool bottom;
    // Texts on layers named in neither silkscreen list are not checked.
    if (std::find(bot_layers.begin(), bot_layers.end(), layer) != bot_layers.end())
      bottom = true;
    else if (std::find(top_layers.begin(), top_layers.end(), layer) != top_layers.end())
      bottom = false;
    else
      continue;
    auto by_name = values.find(owner);
    std::string value = by_name == values.end() ? std::string() : std::string(by_name->second);
    auto box = schlayout::text_box(*text, owner, value);
    if (!box) continue;
    std::string shown = replace_all(replace_all(text->val("value").value_or(""), "{{NAME}}", owner), "{{VALUE}}", value);
    std::string label = owner.empty() ? util::format("Silkscreen text '{}' at {}", shown, geom::position_text(box->min))
                                      : util::format("Silkscreen text '{}' of {}", shown, owner);
    for (const Outline& o : outlines) {
      // Only outlines on the text's own side can hide it.
      if (o.flipped != bottom || !o.box) continue;
      if (geom::overlap(*box, *o.box, kOverlapMargin))
        out.push_back(util::format(
            "{} lies over the package outline of {} (not visible after assembly): move it (board_place 'texts').", label,
            o.designator));
    }
    // Without a board outline box, no text is reported as outside.
    if (outline_box && !box_on_board(board_outline, *box))
      out.push_back(util::format("{} is outside of the board outline: move it.", label));
    // The rotation is brought into [0, 360), so -90 becomes 270. On the bottom it is mirrored as
    // 360 - r, so 100 becomes 260.
    double r = std::fmod(text->num("rotation").value_or(0), 360.0);
    if (r < 0) r += 360;
    if (bottom) {
      r = std::fmod(360 - r, 360.0);
      if (r < 0) r += 360;
    }
    // Rotations strictly between 90.5 and 270.5 read as upside-down. For example, 180 warns and 90
    // does not. Texts with auto_rotate are exempt.
    if (!text->flag("auto_rotate") && 90.5 < r && r < 270.5)
      out.push_back(util::format("{} is upside-down (rotation {}): rotate it by 180 degrees.", label, util::shortest(r)));
  }
  return out;
}

}  // namespace tools::board
