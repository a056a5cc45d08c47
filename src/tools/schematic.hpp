// The schematic tools.
#pragma once

#include <string_view>

#include "ctx.hpp"
#include "util.hpp"

namespace tools::schematic {

// Places the A4 schematic frame on the first sheet of the project named by
// `project` (a selector as the "project" argument takes it).
util::Result<void> add_frame(ctx::Ctx& c, std::string_view project);

}  // namespace tools::schematic
