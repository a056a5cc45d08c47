/*
 * Gathers the schematic tools, part placement, part modification and pin connection, into the
 * shared tool list.
 */
#include "tools/schematic/schematic.hpp"

#include "tools/schematic/internal.hpp"

namespace tools::schematic {

// Appends in a fixed order: adding parts, modifying parts, then connecting.
void register_(std::vector<Tool>& tools) {
  tools.push_back(parts_add_tool());
  tools.push_back(parts_modify_tool());
  tools.push_back(connect_tool());
}

}  // namespace tools::schematic
