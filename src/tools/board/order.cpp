// board_order: the last checks of a design, then its upload to the order
// service.
#include "tools/board/parts.hpp"

#include <algorithm>

namespace tools::board {

using util::Json;
using util::Point;
using util::Result;
using util::ToolError;
using sexpr::S;

using model::member_or_null;

// Collects the messages of one check result that stop an order. Approved messages and those
// without a severity never count; "error" always counts; "warning" counts only when `warnings` is
// true. Each message becomes "label severity: message", for example "DRC warning: clearance" when
// `warnings` is true.
std::vector<std::string> blocking_messages(const Json& result, std::string_view label, bool warnings) {
  std::vector<std::string> out;
  for (const Json& m : model::list_member(result, "messages")) {
    if (model::member_or_null(m, "approved") == Json(true)) continue;
    const std::string* severity = model::str(m, "severity");
    if (!severity || !(*severity == "error" || (warnings && *severity == "warning"))) continue;
    out.push_back(util::format("{} {}: {}", label, *severity, model::str_or_empty(m, "message")));
  }
  return out;
}

// Checks run in a fixed order before anything is uploaded: project, board choice, saved state,
// ERC, DRC, blocking messages. The first failure returns its error, so BoardEditor/order is
// reached only when every check passed.
Result<Out> order(ctx::Ctx& c, const Json& args) {
  auto project = model::project(c, args);
  if (!project) return project.error();
  // A null board is no choice either: the current board must not be uploaded
  // unless the user picked it.
  if (project->boards().size() > 1 && member_or_null(args, "board").is_null())
    return ToolError("The project has several boards: pass 'board' (ask the user which one).");
  // A board argument is still needed with one board only if select_board requires it; several
  // boards were already refused above unless 'board' is given.
  auto board = select_board(*project, args);
  if (!board) return board.error();
  // The upload sends the saved state, so a dirty project would upload something other than what
  // the agent sees.
  if (model::member_or_null(project->info, "dirty") == Json(true))
    return ToolError("The project has unsaved changes, but the saved state is uploaded: project_save first.");
  auto ignore = util::opt_bool(args, "ignore_warnings");
  if (!ignore) return ignore.error();
  // `warnings` is true when warnings block, so 'ignore_warnings' true gives false here, and a
  // missing flag lets warnings block.
  bool warnings = !ignore->value_or(false);
  // ERC runs on the project's obj and DRC on the board's obj, through the same RPC method. Either
  // call failing ends the order.
  auto erc = c.rpc("RuleCheck/run", Json{{"obj", project->obj}});
  if (!erc) return erc.error();
  auto drc = c.rpc("RuleCheck/run", Json{{"obj", member_or_null(*board, "obj")}});
  if (!drc) return drc.error();
  // ERC messages come first, then DRC ones, and the error lists them in that order.
  std::vector<std::string> blocking = blocking_messages(*erc, "ERC", warnings);
  for (std::string& m : blocking_messages(*drc, "DRC", warnings)) blocking.push_back(std::move(m));
  if (!blocking.empty()) {
    // At most ten messages are shown, but the total counts all of them. With 13 blocking messages
    // the text says 13, lists the first ten and ends with "; ...". With 3 it lists all three and
    // ends with ".".
    std::vector<std::string> shown(blocking.begin(),
                                   blocking.begin() + std::ptrdiff_t(std::min<std::size_t>(10, blocking.size())));
    return ToolError(util::format(
        "Not ordered, the design has {} unapproved issue(s): {}{} Fix them (run_checks 'erc'/'drc' for details). "
        "Warnings which are acceptable can be ignored with 'ignore_warnings' if the user agrees.",
        blocking.size(), model::join(shown, "; "), blocking.size() > 10 ? "; ..." : "."));
  }
  auto open_browser = util::opt_bool(args, "open_browser");
  if (!open_browser) return open_browser.error();
  // The browser opens unless 'open_browser' is false, and the note below tells the agent which of
  // the two cases happened.
  bool open = open_browser->value_or(true);
  auto uploaded =
      c.rpc("BoardEditor/order", Json{{"obj", member_or_null(*board, "obj")}, {"open_browser", open}});
  if (!uploaded) return uploaded.error();
  // The url is the reply's redirect_url, or null when the reply has none.
  return Out::json(Json{
      {"board", member_or_null(*board, "name")},
      {"note", open ? "Uploaded. The order page was opened in the web browser: the user continues there "
                      "(manufacturer, options, payment). Nothing is ordered yet."
                    : "Uploaded. Give the user the URL to continue the order in the web browser (manufacturer, "
                      "options, payment). Nothing is ordered yet."},
      {"url", member_or_null(*uploaded, "redirect_url")}});
}

Tool order_tool() {
  // No argument is required by the schema; the several-boards rule is enforced in order itself.
  Json schema = obj({{"project", sel(kProjectArg)},
                     {"board", sel(kBoardArg)},
                     {"ignore_warnings", b("Order despite unapproved ERC/DRC warnings (errors always block), default "
                                           "false. Only if the user agrees")},
                     {"open_browser", b("Open the order page in the web browser, default true")}},
                    {});
  return Tool{
      "board_order",
      "Order the PCB: checks the design (saved project, ERC and full DRC without unapproved errors/warnings), then "
      "uploads the project (this board only) to the order service configured in Kestrune and opens the web "
      "browser, where the user continues the order (manufacturer, options, payment; nothing is ordered or paid "
      "before). Only call it when the user asks to order. When a design is finished (DRC clean, output generated), "
      "ask the user whether to order the PCB now. Uploads the design to an external server.",
      std::move(schema), order, false};
}

}  // namespace tools::board
