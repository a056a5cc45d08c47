// The schematic tools.
#pragma once

#include <string_view>
#include <vector>

#include "ctx.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::schematic {

// Appends the schematic tools ("register" is a keyword).
void register_(std::vector<Tool>& tools);

// Places the A4 schematic frame on the first sheet of the project named by
// `project` (a selector as the "project" argument takes it).
util::Result<void> add_frame(ctx::Ctx& c, std::string_view project);

}  // namespace tools::schematic
