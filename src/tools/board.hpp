// The board tools.
#pragma once

#include <vector>

#include "ctx.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::board {

// Appends the board tools ("register" is a keyword).
void register_(std::vector<Tool>& tools);

}  // namespace tools::board
