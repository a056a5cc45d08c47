// What the parts of the general tools share and no other module needs: the
// tool declarations that general.cpp lists in order, and the arguments that
// name a library element.
#pragma once

#include <string>
#include <vector>

#include "tools/mod.hpp"

namespace tools::general {

inline constexpr const char* kElementArg =
    "Name or UUID of the library element (open editor); default: the editor currently shown";
inline constexpr const char* kTypeArg = "Type of the library element, to open it if it is not open yet";
inline std::vector<std::string> element_types() { return {"symbol", "package", "component", "device"}; }

// The tool declarations (name, description, schema, handler), each beside its handler.
Tool status_tool();
Tool help_tool();
Tool show_tool();
Tool get_content_tool();
Tool edit_tool();
Tool undo_tool();
Tool rpc_call_tool();
Tool run_checks_tool();
Tool render_tool();
Tool output_jobs_run_tool();

}  // namespace tools::general
