// The schematic tools: placing parts and the helpers the other schematic
// tools share with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx.hpp"
#include "model.hpp"
#include "sexpr.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::schematic {

// Appends the schematic tools ("register" is a keyword).
void register_(std::vector<Tool>& tools);

// Places the A4 schematic frame on the first sheet of the project named by
// `project` (a selector as the "project" argument takes it).
util::Result<void> add_frame(ctx::Ctx& c, std::string_view project);

// ---- placement -------------------------------------------------------------

util::Result<Out> parts_add(ctx::Ctx& c, const util::Json& args);
// The placement itself; the caller undoes what it did when it fails.
util::Result<Out> parts_add_impl(ctx::Ctx& c, const model::Project& project, const util::Json& args);

// A placed symbol as the tools report it: {"pins", "position"} in mm, from the
// application's details of the symbol.
util::Json symbol_pins(const util::Json& details);

// Where a further gate of a part goes: its offset from the first gate in the
// component, mirrored and rotated like the part, from where the first gate
// was placed; on the grid.
util::Point gate_position(util::Point placed, util::Point first_gate, util::Point gate, double degrees, bool mirror);

// ---- modification ----------------------------------------------------------

util::Result<Out> parts_modify(ctx::Ctx& c, const util::Json& args);
util::Result<Out> parts_modify_impl(ctx::Ctx& c, const model::Project& project, const util::Json& args);
// Moves, turns or mirrors one symbol of `part` (a component instance UUID) as
// the modification's "position", "rotation", "mirror" and "gate" ask, then
// redraws the label stubs and moves the supply symbols at its pins.
util::Result<util::Json> move_symbol(ctx::Ctx& c, const model::Project& project, std::string_view part,
                                     const util::Json& modification);

// ---- attribute values ------------------------------------------------------

// `list` (the part's current attribute entries) with the values of the tool
// argument `attributes` (names to texts such as "4k7" or "100n") converted
// by the types that `component` (a library component) gives them: a typed
// entry with a plain number and a unit, or the text as written.
util::Result<std::vector<util::Json>> attributes(std::vector<util::Json> list, const sexpr::S* component,
                                                 const util::Json& argument);

// ---- device and part -------------------------------------------------------

struct PartChoice {
  std::optional<util::Json> part;  // {"manufacturer", "mpn"}; none leaves it to the application
  bool custom = false;             // made from the arguments, not one of the device's parts
};

// The part to order for a device, from the "mpn" and "manufacturer" members of `args`.
util::Result<PartChoice> device_part(const sexpr::S& device, const util::Json& args);
// The note that a custom part was used for `designator`.
std::string custom_part_note(std::string_view designator, const util::Json& args);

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

// ---- schematic_connect -----------------------------------------------------

util::Json connect_schema();
util::Result<Out> connect(ctx::Ctx& c, const util::Json& args);
// The connections themselves; the caller undoes what they did when they fail.
util::Result<Out> connect_impl(ctx::Ctx& c, const model::Project& project, const util::Json& args);

}  // namespace tools::schematic
