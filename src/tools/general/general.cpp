#include "tools/general/general.hpp"

#include "tools/general/parts.hpp"

namespace tools::general {

void register_first(std::vector<Tool>& tools) {
  tools.push_back(status_tool());
  tools.push_back(help_tool());
}

// Appends in the order of tools/list: get_content, edit, undo, run_checks,
// render, show, output_jobs_run, rpc_call.
void register_last(std::vector<Tool>& tools) {
  tools.push_back(get_content_tool());
  tools.push_back(edit_tool());
  tools.push_back(undo_tool());
  tools.push_back(run_checks_tool());
  tools.push_back(render_tool());
  tools.push_back(show_tool());
  tools.push_back(output_jobs_run_tool());
  tools.push_back(rpc_call_tool());
}

}  // namespace tools::general
