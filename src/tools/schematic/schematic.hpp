// The schematic tools: placing and changing parts (parts.cpp) and connecting
// pins (connect.cpp), built on attribute values (attributes.hpp) and sheet
// drawing (sheet.hpp). Those two stand below the rest, so that the guideline
// warnings and the attribute fuzzer can include them alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx.hpp"
#include "model.hpp"
#include "sexpr.hpp"
#include "tools/mod.hpp"
#include "tools/schematic/attributes.hpp"
#include "tools/schematic/sheet.hpp"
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

// ---- device and part -------------------------------------------------------

struct PartChoice {
  std::optional<util::Json> part;  // {"manufacturer", "mpn"}; none leaves it to the application
  bool custom = false;             // made from the arguments, not one of the device's parts
};

// The part to order for a device, from the "mpn" and "manufacturer" members of `args`.
util::Result<PartChoice> device_part(const sexpr::S& device, const util::Json& args);
// The note that a custom part was used for `designator`.
std::string custom_part_note(std::string_view designator, const util::Json& args);

// ---- schematic_connect -----------------------------------------------------

util::Json connect_schema();
util::Result<Out> connect(ctx::Ctx& c, const util::Json& args);
// The connections themselves; the caller undoes what they did when they fail.
util::Result<Out> connect_impl(ctx::Ctx& c, const model::Project& project, const util::Json& args);

}  // namespace tools::schematic
