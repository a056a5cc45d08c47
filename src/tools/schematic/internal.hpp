// What the parts of the schematic tools share among themselves; not part of
// the module's face.
#pragma once

#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::schematic {

// A position in mm as the application's [x, y] in nm.
inline util::Json nm_point(util::Point p) { return util::Json::array({util::micro(p.x), util::micro(p.y)}); }

// The tool records, each beside its handler; register_ lists them in order.
Tool parts_add_tool();
Tool parts_modify_tool();
Tool connect_tool();

}  // namespace tools::schematic
