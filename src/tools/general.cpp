#include "tools/general.hpp"

#include <mutex>

#include "docs.hpp"
#include "model.hpp"
#include "session.hpp"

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
  for (const Json& e : list_member(info, key)) {
    if (model::is_true(e, "current"))
      out.push_back(model::str_or_empty(e, "name") + " (current)");
    else
      out.push_back(member_or_null(e, "name"));
  }
  return out;
}

}  // namespace

Result<Out> status(ctx::Ctx& c, const Json&) {
  {
    // Asking for a client is what wakes the connector after a loss or a denial.
    auto client = c.session->client();
    if (!client) {
      return Out::json(Json{{"connection", c.session->status().first}, {"error", client.error().message}});
    }
  }
  auto [state, version] = c.session->status();

  auto listed = c.rpc("ProjectEditor/list", Json::object());
  if (!listed) return listed.error();
  Json projects = Json::array();
  for (const Json& summary : list_member(*listed, "projects")) {
    Json obj{{"obj", member_or_null(summary, "obj")}};
    auto info = c.rpc("ProjectEditor/get", obj);
    if (!info) return info.error();
    // A project without an undo stack still gets its entry.
    auto stack = c.rpc("UndoStack/get", obj);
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
  for (const Json& e : *editors)
    library_editors.push_back(Json{{"type", member_or_null(e, "type")},
                                   {"name", member_or_null(e, "name")},
                                   {"uuid", member_or_null(e, "uuid")},
                                   {"library", member_or_null(e, "library")},
                                   {"current", member_or_null(e, "current")},
                                   {"unsaved_changes", member_or_null(e, "dirty")},
                                   {"never_saved", member_or_null(e, "new")},
                                   {"writable", member_or_null(e, "writable")}});

  bool follow;
  {
    std::lock_guard lock(c.session->mutex);
    follow = c.session->data.follow;
  }
  return Out::json(Json{{"connection", state},
                        {"kestrune_version", version ? Json(*version) : Json()},
                        {"projects", std::move(projects)},
                        {"library_editors", std::move(library_editors)},
                        {"follow", follow}});
}

Result<Out> help(ctx::Ctx&, const Json& args) {
  auto topic = util::req_str(args, "topic");
  if (!topic) return topic.error();
  auto text = docs::help(*topic);
  if (!text) return text.error();
  return Out::text(std::move(*text));
}

// ---- document targets ------------------------------------------------------

Result<Json> target_handle(ctx::Ctx& c, const Json& args, std::string_view kind) {
  if (kind == "erc") {
    auto p = model::project(c, args);
    if (!p) return p.error();
    return p->obj;
  }
  if (kind == "drc" || kind == "board" || kind == "schematic") {
    auto p = model::project(c, args);
    if (!p) return p.error();
    auto entry = kind == "schematic" ? p->sheet(args) : p->board(args);
    if (!entry) return entry.error();
    return member_or_null(*entry, "obj");
  }
  auto e = model::editor(c, args);
  if (!e) return e.error();
  return member_or_null(*e, "obj");
}

Result<std::string> lib_child_uuid(const sexpr::S& element, std::string_view kind, std::string_view name) {
  for (const sexpr::S& item : element.all(kind)) {
    if (!item.is_list()) continue;
    std::string uuid = item.uuid();
    if (uuid == name) return uuid;
    // Only the first name child counts, and only its first atom.
    auto item_name = item.val("name");
    if (item_name && util::eq_ci(*item_name, name)) return uuid;
  }
  return ToolError(util::format("No {} '{}' found.", kind, name));
}

// ---- checks ----------------------------------------------------------------

Result<Json> check_summary(ctx::Ctx& c, const Json& editor) {
  auto result = c.rpc("RuleCheck/run", Json{{"obj", editor}});
  if (!result) return result.error();
  Json texts = Json::array();
  bool categories_missing = false;
  for (const Json& m : model::list_member(*result, "messages")) {
    if (model::is_true(m, "approved")) continue;
    std::string text = model::str_or_empty(m, "severity") + ": " + model::str_or_empty(m, "message");
    if (text.find("No categories set") != std::string::npos) categories_missing = true;
    texts.push_back(std::move(text));
  }
  if (texts.empty()) return Json("no issues");
  if (categories_missing)
    texts.push_back(
        "hint: set categories with the 'categories' argument of the *_create tools, or with edit target "
        "'library_element' ('type', 'element') and set {\"categories\": [...]} plus library_element_save; find "
        "categories with library_search type 'component_category' / 'package_category'");
  return texts;
}

// ---- registration ----------------------------------------------------------

void register_first(std::vector<Tool>& tools) {
  tools.push_back(Tool{
      "status",
      "Get the connection state and an overview of the running Kestrune: version, workspace, open projects (with "
      "their schematic sheets, boards, unsaved changes and undo/redo state) and open library element editors. Call "
      "this first, and whenever you are unsure what is open or which project/editor is current.",
      obj({}, {}),
      status,
      true,
  });
  tools.push_back(Tool{
      "help",
      "Get reference documentation. Topics: 'strategy' (design guidelines: schematic/board layout, when to run "
      "which check), 'workflow-project' (complete PCB project, step by step), 'workflow-library' (creating/editing "
      "symbols, packages, components, devices), 'library-conventions' (naming, symbol and package design rules), "
      "'sexpr' (S-expression item templates for 'edit', with placeholders), 'layers', 'conventions', 'rpc' (the "
      "low-level RPC API index for rpc_call) and 'rpc:<Class>' (e.g. 'rpc:BoardEditor').",
      obj({{"topic", s("The topic, e.g. 'sexpr'")}}, {"topic"}),
      help,
      true,
  });
}

// Appends in the order of tools/list: get_content, edit, undo, run_checks,
// render, show, output_jobs_run, rpc_call.
void register_last(std::vector<Tool>&) {}

}  // namespace tools::general
