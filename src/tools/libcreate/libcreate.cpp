/*
 * Appends the five library element creation tools to the tool list in a fixed order: the symbol,
 * package, component and device creators, then the save tool.
 */
#include "tools/libcreate/libcreate.hpp"

#include "tools/libcreate/parts.hpp"

namespace tools::libcreate {

void register_(std::vector<Tool>& tools) {
  tools.push_back(symbol_create_tool());
  tools.push_back(package_create_tool());
  tools.push_back(component_create_tool());
  tools.push_back(device_create_tool());
  tools.push_back(save_tool());
}

}  // namespace tools::libcreate
