#include "tools/schematic.hpp"

namespace tools::schematic {

void register_(std::vector<Tool>&) {}

util::Result<void> add_frame(ctx::Ctx&, std::string_view) {
  return util::ToolError("the schematic part tools (parts_add) are not in this build");
}

}  // namespace tools::schematic
