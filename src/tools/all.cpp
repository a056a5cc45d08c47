/*
 * Builds the full tool list by letting each tool module append its tools in a fixed order, with
 * the general module's first and last groups framing the rest.
 */
#include "tools/all.hpp"

#include "tools/board/board.hpp"
#include "tools/general/general.hpp"
#include "tools/libcreate/libcreate.hpp"
#include "tools/library.hpp"
#include "tools/partinfo.hpp"
#include "tools/project.hpp"
#include "tools/schematic/schematic.hpp"

namespace tools {

std::vector<Tool> all() {
  std::vector<Tool> list;
  general::register_first(list);
  library::register_(list);
  libcreate::register_(list);
  project::register_(list);
  partinfo::register_(list);
  schematic::register_(list);
  board::register_(list);
  general::register_last(list);
  return list;
}

}  // namespace tools
