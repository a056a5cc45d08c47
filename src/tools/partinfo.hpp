// Live part information.
#pragma once

#include <vector>

#include "ctx.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::partinfo {

// Appends parts_info ("register" is a keyword).
void register_(std::vector<Tool>& tools);

}  // namespace tools::partinfo
