// The list of every tool. Only the message loop and the tests include it: the
// tool modules include the registry's types in tools/mod.hpp, never this list.
#pragma once

#include <vector>

#include "tools/mod.hpp"

namespace tools {

// Every tool, in the order of tools/list; built once.
std::vector<Tool> all();

}  // namespace tools
