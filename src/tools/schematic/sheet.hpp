// Sheet drawing: what the schematic tools put on a sheet (net label stubs,
// wires, supply symbols) as texts of the sheet format, the one sheet edit that
// sends them, and the rule check summary. Stands below the guideline
// warnings, which measure labels and tell supply nets by the same rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx.hpp"
#include "model.hpp"
#include "util.hpp"

namespace tools::schematic {
// ---- wiring: net label stubs, wires, supply symbols ------------------------
// Items are texts of the sheet format (mm, Y up). Symbols and pins are the
// application's details as SymbolInstance/list gives them (nm, micro-degrees).

// How wide a net label's text is, in mm.
double label_width(std::string_view net_name);
// How far a stub runs sideways so that its label text fits on it.
double stub_length(std::string_view net_name);
// A label at (x, y) whose text runs from there toward `toward_x`, along its wire.
std::string label_at(double x, double y, double toward_x);
// One net segment: a short wire out of the pin, turned horizontal, with the
// net's label at its outer end.
std::string stub(std::string_view net_uuid, std::string_view net_name, const util::Json& symbol,
                 const util::Json& pin);

struct Run {
  util::Point from, to;
};
// A wire through pins in order: its items, and the horizontal runs a label may lie on.
struct Wire {
  std::vector<std::string> items;
  std::vector<Run> horizontal;
};
// `corners` only for a wire between two pins; without them a wire turns once,
// horizontally out of the first pin, then vertically into the next.
Wire draw_wire(const std::vector<model::PinAt>& pins, const std::vector<util::Point>& corners);
// A label at the left end of the wire's longest horizontal run; none when it has no such run.
std::optional<std::string> wire_label(const Wire& wire);
std::string netsegment(std::string_view net_uuid, const std::vector<std::string>& items);

// "Supply GND" or "Supply VCC" for a ground or supply rail name; none otherwise.
std::optional<std::string> supply_component(std::string_view net_name);

struct Placement {
  double x = 0;  // mm
  double y = 0;
  int rotation = 0;  // whole degrees, 0 to 360
};
// Where a supply symbol goes at a pin and how it is turned: straight out of a
// vertical pin, up (supply) or down (ground) beside a horizontal one.
Placement supply_placement(const util::Json& pin, bool ground);

struct SupplyLib {
  std::string uuid;  // library component
  bool ground = false;
};
// The workspace's "Supply GND" and "Supply VCC" components; a name that finds
// none or several is left out.
std::vector<SupplyLib> supply_components(ctx::Ctx& c);
// The supply component among `supplies` that a placed symbol (one of the
// sheet's `symbols`) shows, if it shows one.
const SupplyLib* supply_of(const model::Circuit& circuit, const std::vector<SupplyLib>& supplies,
                           const std::vector<util::Json>& symbols, std::string_view symbol_uuid);
const SupplyLib* supply_of(const model::Circuit& circuit, const std::vector<SupplyLib>& supplies,
                           const model::SymbolList& symbols, std::string_view symbol_uuid);

// The parameters of one SchematicEditor/edit: obj, add, remove, simplify in
// this order. Fails when an item text is not exactly one S-expression.
util::Result<util::Mp> sheet_edit_params(const util::Json& sheet, const std::vector<std::string>& add,
                                         const std::vector<std::string>& remove);
// One edit of a sheet (one undo step), after which the application joins and simplifies wires.
util::Result<void> sheet_edit(ctx::Ctx& c, const util::Json& sheet, const std::vector<std::string>& add,
                              const std::vector<std::string>& remove);
// The application's electrical rule check in short: "no issues" or at most
// eight "severity: message" texts and a count of the rest.
util::Result<util::Json> erc_summary(ctx::Ctx& c, const util::Json& project_handle);


}  // namespace tools::schematic
