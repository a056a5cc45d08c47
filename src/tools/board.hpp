// The board tools.
#pragma once

#include <string>
#include <vector>

#include "ctx.hpp"
#include "model.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::board {

// Appends the board tools ("register" is a keyword).
void register_(std::vector<Tool>& tools);

// ---- guideline warnings ------------------------------------------------------

// Board conventions the design rule check does not cover (grid, trace angles,
// silkscreen texts), as texts for the agent; empty when there is nothing to report.
util::Result<std::vector<std::string>> lint(ctx::Ctx& c, const model::Project& p, const util::Json& board);

}  // namespace tools::board
