// The library tools.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ctx.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::library {

// Appends the library tools ("register" is a keyword).
void register_(std::vector<Tool>& tools);

// The workspace database names of library elements by UUID, in one query.
// UUIDs the database does not know are absent from the map.
util::Result<std::map<std::string, std::string>> names(ctx::Ctx& c, std::string_view type,
                                                       const std::vector<std::string>& uuids);

}  // namespace tools::library
