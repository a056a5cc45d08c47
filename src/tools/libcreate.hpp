// The library element creation tools.
#pragma once

#include <vector>

#include "ctx.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::libcreate {

// Appends the creation tools ("register" is a keyword).
void register_(std::vector<Tool>& tools);

}  // namespace tools::libcreate
