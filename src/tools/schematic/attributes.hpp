// Attribute values as agents write them ("4k7", "100n", "16V") turned into the
// application's typed entries. Stands on util and sexpr alone, so that its
// fuzzer builds without the rest of the tools.
#pragma once

#include <vector>

#include "sexpr.hpp"
#include "util.hpp"

namespace tools::schematic {

// `list` (the part's current attribute entries) with the values of the tool
// argument `attributes` (names to texts such as "4k7" or "100n") converted
// by the types that `component` (a library component) gives them: a typed
// entry with a plain number and a unit, or the text as written.
util::Result<std::vector<util::Json>> attributes(std::vector<util::Json> list, const sexpr::S* component,
                                                 const util::Json& argument);

}  // namespace tools::schematic
