// The general tools: status, help, document content and edits, undo, checks, rendering,
// showing documents, output jobs and raw calls.
#pragma once

#include <vector>

#include "ctx.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::general {

// Appends the tools that open the tool list (status, help).
void register_first(std::vector<Tool>& tools);
// Appends the general tools that close the tool list.
void register_last(std::vector<Tool>& tools);

}  // namespace tools::general
