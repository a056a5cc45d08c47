/*
 * Implements the status, help and show tools and their Tool declarations. status first asks the
 * session for a client, which reconnects if needed. It then queries the application over RPC: the
 * project list, two reads per project, and the open library editors. It builds one JSON reply from
 * these. help returns the docs text for a topic. show may first set the session's follow flag,
 * then resolves a project's board or sheet and calls that editor's show RPC. It records the shown
 * handle in the session.
 */
#include "tools/general/general.hpp"

#include "docs.hpp"
#include "model.hpp"
#include "session.hpp"
#include "tools/general/parts.hpp"

namespace tools::general {

using model::list_member;
using model::member_or_null;
using util::Json;
using util::Result;
using util::ToolError;

// ---- session and help ------------------------------------------------------

namespace {

// Sheet or board names as status shows them: the current one marked.
Json display_names(const Json& info, std::string_view key) {
  Json out = Json::array();
  // Each entry of the list under key becomes one string or value. A current entry becomes its name
  // plus a suffix, e.g. a sheet "Main" marked current shows as "Main (current)". Other entries
  // pass on their name member as it is.
  for (const Json& e : list_member(info, key)) {
    if (model::is_true(e, "current"))
      out.push_back(model::str_or_empty(e, "name") + " (current)");
    else
      out.push_back(member_or_null(e, "name"));
  }
  return out;
}

}  // namespace

// The arguments are ignored. Any failing RPC other than UndoStack/get ends the whole call with
// that error, so one unreadable project hides every other project.
Result<Out> status(ctx::Ctx& c, const Json&) {
  {
    // Asking for a client is what wakes the connector after a loss or a denial.
    auto client = c.session->client();
    // Without a client the call does not fail: the reply carries the connection state beside the
    // client's error message, and nothing else.
    if (!client) {
      return Out::json(Json{{"connection", c.session->status().first}, {"error", client.error().message}});
    }
  }
  // Read after the client probe above, so state and version reflect whatever that probe changed.
  auto [state, version] = c.session->status();

  // One list call plus two calls per listed project: three open projects cost seven RPCs.
  auto listed = c.rpc("ProjectEditor/list", Json::object());
  if (!listed) return listed.error();
  Json projects = Json::array();
  for (const Json& summary : list_member(*listed, "projects")) {
    // Only the summary's handle is passed to both reads, while current is taken from the summary
    // itself rather than from the project info.
    Json obj{{"obj", member_or_null(summary, "obj")}};
    auto info = c.rpc("ProjectEditor/get", obj);
    if (!info) return info.error();
    // A project without an undo stack still gets its entry.
    auto stack = c.rpc("UndoStack/get", obj);
    // A failed undo stack read leaves a null Json, so undo and redo both come out null for that
    // project instead of failing the call.
    Json undo_state = stack ? *stack : Json();
    projects.push_back(Json{{"name", member_or_null(*info, "name")},
                            {"path", member_or_null(*info, "path")},
                            {"version", member_or_null(*info, "version")},
                            {"current", member_or_null(summary, "current")},
                            {"unsaved_changes", member_or_null(*info, "dirty")},
                            {"sheets", display_names(*info, "sheets")},
                            {"boards", display_names(*info, "boards")},
                            {"undo", member_or_null(undo_state, "prev")},
                            {"redo", member_or_null(undo_state, "next")}});
  }

  auto editors = model::editors(c);
  if (!editors) return editors.error();
  Json library_editors = Json::array();
  // Each editor entry is renamed for the reply, e.g. dirty becomes unsaved_changes and new becomes
  // never_saved.
  for (const Json& e : *editors)
    library_editors.push_back(Json{{"type", member_or_null(e, "type")},
                                   {"name", member_or_null(e, "name")},
                                   {"uuid", member_or_null(e, "uuid")},
                                   {"library", member_or_null(e, "library")},
                                   {"current", member_or_null(e, "current")},
                                   {"unsaved_changes", member_or_null(e, "dirty")},
                                   {"never_saved", member_or_null(e, "new")},
                                   {"writable", member_or_null(e, "writable")}});

  // Read from the session last, so the reply shows the follow mode in force now.
  bool follow = c.session->follow();
  // An empty version optional becomes a JSON null rather than an empty string.
  return Out::json(Json{{"connection", state},
                        {"kestrune_version", version ? Json(*version) : Json()},
                        {"projects", std::move(projects)},
                        {"library_editors", std::move(library_editors)},
                        {"follow", follow}});
}

// The schema has no properties and requires none, matching the handler that ignores its arguments.
Tool status_tool() {
  return Tool{
      "status",
      "Get the connection state and an overview of the running Kestrune: version, workspace, open projects (with "
      "their schematic sheets, boards, unsaved changes and undo/redo state) and open library element editors. Call "
      "this first, and whenever you are unsure what is open or which project/editor is current.",
      obj({}, {}),
      status,
      true,
  };
}

// A missing or non-string topic fails in req_str, and an unknown topic fails in docs::help. A
// success is returned as plain text, not JSON.
Result<Out> help(ctx::Ctx&, const Json& args) {
  auto topic = util::req_str(args, "topic");
  if (!topic) return topic.error();
  auto text = docs::help(*topic);
  if (!text) return text.error();
  return Out::text(std::move(*text));
}

Tool help_tool() {
  return Tool{
      "help",
      "Get reference documentation. Topics: 'strategy' (design guidelines: schematic/board layout, when to run "
      "which check), 'workflow-project' (complete PCB project, step by step), 'workflow-library' (creating/editing "
      "symbols, packages, components, devices), 'library-conventions' (naming, symbol and package design rules), "
      "'sexpr' (S-expression item templates for 'edit', with placeholders), 'layers', 'conventions', 'rpc' (the "
      "low-level RPC API index for rpc_call) and 'rpc:<Class>' (e.g. 'rpc:BoardEditor').",
      obj({{"topic", s("The topic, e.g. 'sexpr'")}}, {"topic"}),
      help,
      true,
  };
}

// ---- show --------------------------------------------------------------------

Result<Out> show(ctx::Ctx& c, const Json& args) {
  // A present, non-boolean follow is an error. An absent follow leaves the session's mode
  // untouched.
  auto follow = util::opt_bool(args, "follow");
  if (!follow) return follow.error();
  // Set first: it holds even when showing fails below.
  if (*follow) c.session->set_follow(**follow);
  auto target = util::opt_str(args, "target");
  if (!target) return target.error();

  // Neither target nor follow given is refused. Follow alone is a complete call that shows nothing
  // and reports a null shown.
  if (!*target) {
    if (!args.is_object() || !args.contains("follow")) return ToolError("Pass 'target' and/or 'follow'.");
  } else {
    auto p = model::project(c, args);
    if (!p) return p.error();
    const std::string& t = **target;
    // Starts as the unknown-target error, and only board, board_3d and schematic replace it. Any
    // other target therefore fails only after the project was resolved.
    Result<Json> entry = ToolError(util::format("Unknown target '{}'.", t));
    if (t == "board" || t == "board_3d")
      entry = p->board(args);
    else if (t == "schematic")
      entry = p->sheet(args);
    // A failed board or sheet lookup, e.g. an unknown sheet name, ends the call. A follow value
    // set above stays set.
    if (!entry) return entry.error();
    Json handle = member_or_null(*entry, "obj");
    Json params{{"obj", handle}};
    // board_3d uses the same board lookup and BoardEditor/show as board, differing only by this
    // flag.
    if (t == "board_3d") params["view_3d"] = true;
    auto shown = c.rpc(t == "schematic" ? "SchematicEditor/show" : "BoardEditor/show", params);
    if (!shown) return shown.error();
    (void)c.session->set_shown(util::to_mp(handle));
  }
  // Read back from the session, so the reply shows the effective mode whether or not this call
  // changed it.
  bool now = c.session->follow();
  return Out::json(Json{{"shown", *target ? Json(**target) : Json()}, {"follow", now}});
}

// No property is required in the schema. The handler itself refuses a call that has neither target
// nor follow.
Tool show_tool() {
  return Tool{
      "show",
      "Show a schematic sheet or board (2D or 3D) to the user in Kestrune (opens or switches to its tab), and/or "
      "set the follow mode. Follow mode (enabled by default): before a tool modifies a schematic or board, Kestrune "
      "switches to it if it is another one than the last modified one, so the user can watch live. Disable it "
      "('follow': false) if the user does not want Kestrune to switch tabs.",
      obj({{"target", e({"schematic", "board", "board_3d"}, "What to show now")},
           {"project", sel(kProjectArg)},
           {"sheet", sel(kSheetArg)},
           {"board", sel(kBoardArg)},
           {"follow", b("Enable or disable the follow mode")}},
          {}),
      show,
      false,
  };
}

}  // namespace tools::general
