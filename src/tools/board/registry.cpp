// The list of the board tools, in the order the agent sees them; each part
// declares its tools beside their handlers.
#include "tools/board/parts.hpp"

namespace tools::board {

void register_(std::vector<Tool>& tools) {
  for (Tool (*declare)() : {setup_tool, place_tool, route_tool, unroute_tool, items_tool, status_tool, order_tool})
    tools.push_back(declare());
}

}  // namespace tools::board
