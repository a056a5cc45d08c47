#include "tools/general.hpp"

#include <algorithm>
#include <mutex>
#include <set>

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

// ---- document content -------------------------------------------------------

namespace {

constexpr std::size_t kDefaultMaxChars = 30000;

// Only a JSON integer of at least 0 counts; anything else is the default.
std::size_t max_chars(const Json& args) {
  const Json* v = model::member(args, "max_chars");
  if (v && v->is_number_unsigned()) return static_cast<std::size_t>(v->get<uint64_t>());
  if (v && v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<std::size_t>(v->get<int64_t>());
  return kDefaultMaxChars;
}

Result<std::vector<std::string>> strings(const Json& args, std::string_view key) {
  auto values = util::arr(args, key);
  if (!values) return values.error();
  std::vector<std::string> out;
  for (const Json& v : *values)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

Result<std::vector<sexpr::S>> filter(const sexpr::S& root, const Json& args) {
  auto types = strings(args, "types");
  if (!types) return types.error();
  auto uuids = strings(args, "uuids");
  if (!uuids) return uuids.error();
  std::vector<sexpr::S> items;
  if (!uuids->empty()) {
    for (const std::string& uuid : *uuids) {
      const sexpr::S* found = root.find_uuid(uuid);
      if (!found) return ToolError(util::format("No item with UUID {} found.", uuid));
      items.push_back(*found);
    }
    return items;
  }
  if (!types->empty()) {
    for (const sexpr::S& child : root.children())
      if (child.is_list() && std::find(types->begin(), types->end(), child.name()) != types->end())
        items.push_back(child);
    return items;
  }
  items.push_back(root);
  return items;
}

Result<Out> get_content(ctx::Ctx& c, const Json& args) {
  auto what = util::req_str(args, "what");
  if (!what) return what.error();

  Result<Json> result = ToolError("Invalid 'what'.");
  if (*what == "schematic" || *what == "board" || *what == "circuit" || *what == "project_library_element") {
    auto p = model::project(c, args);
    if (!p) return p.error();
    if (*what == "circuit") {
      result = c.rpc("ProjectEditor/get_circuit", Json{{"obj", p->obj}});
    } else if (*what == "project_library_element") {
      auto type = util::req_str(args, "type");
      if (!type) return type.error();
      auto element = util::req_str(args, "element");
      if (!element) return element.error();
      result = c.rpc("ProjectEditor/get_library_element",
                     Json{{"obj", p->obj}, {"type", *type}, {"uuid", *element}});
    } else {
      bool sheet = *what == "schematic";
      auto entry = sheet ? p->sheet(args) : p->board(args);
      if (!entry) return entry.error();
      result = c.rpc(sheet ? "SchematicEditor/get" : "BoardEditor/get",
                     Json{{"obj", member_or_null(*entry, "obj")}});
    }
  } else if (*what == "library_element") {
    auto e = model::editor(c, args);
    if (!e) return e.error();
    result = c.rpc("LibraryElementEditor/get", Json{{"obj", member_or_null(*e, "obj")}});
  }
  if (!result) return result.error();
  auto root = model::content(*result);
  if (!root) return root.error();

  auto items = filter(*root, args);
  if (!items) return items.error();
  if (items->empty()) {
    std::set<std::string> present;
    for (const sexpr::S& child : root->children())
      if (child.is_list()) present.insert(child.text());
    return Out::text(util::format("No items of the requested types exist. Item types present: {}.",
                                  model::join(std::vector<std::string>(present.begin(), present.end()), ", ")));
  }
  std::string text;
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i) text += '\n';
    sexpr::write_node((*items)[i], 0, text);
  }
  std::size_t limit = max_chars(args);
  if (text.size() > limit) {
    std::size_t cut = limit;
    // Never inside a UTF-8 sequence: back to the byte that starts it.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += util::format("\n... [truncated at {} characters; use 'types' or 'uuids' to get specific items]", limit);
  }
  return Out::text(std::move(text));
}

// ---- undo, show and raw calls -----------------------------------------------

Result<Out> undo(ctx::Ctx& c, const Json& args) {
  Json handle;
  const Json* element = model::member(args, "element");
  if (element && !element->is_null()) {
    auto e = model::editor(c, args);
    if (!e) return e.error();
    handle = member_or_null(*e, "obj");
  } else {
    auto p = model::project(c, args);
    if (!p) return p.error();
    handle = p->obj;
  }
  auto redo = util::opt_bool(args, "redo");
  if (!redo) return redo.error();
  bool forward = redo->value_or(false);

  // Lenient: a wrong value means one step; more than 100 is never sent.
  constexpr uint64_t kMaxSteps = 100;
  uint64_t limit = 1;
  const Json* steps = model::member(args, "steps");
  if (steps && steps->is_number_unsigned() && steps->get<uint64_t>() > 0)
    limit = std::min(steps->get<uint64_t>(), kMaxSteps);

  const char* side = forward ? "next" : "prev";
  Json obj{{"obj", handle}};
  Json done = Json::array();
  for (uint64_t i = 0; i < limit; ++i) {
    // Read before every step, so the last one sent is never refused for an empty stack.
    auto stack = c.rpc("UndoStack/get", obj);
    if (!stack) return stack.error();
    Json label = member_or_null(*stack, side);
    if (label.is_null()) break;
    auto stepped = c.rpc(forward ? "UndoStack/redo" : "UndoStack/undo", obj);
    if (!stepped) return stepped.error();
    done.push_back(std::move(label));
  }
  if (done.empty()) return ToolError(util::format("Nothing to {}.", forward ? "redo" : "undo"));
  auto stack = c.rpc("UndoStack/get", obj);
  if (!stack) return stack.error();
  return Out::json(Json{{forward ? "redone" : "undone", std::move(done)},
                        {"next_undo", member_or_null(*stack, "prev")},
                        {"next_redo", member_or_null(*stack, "next")}});
}

Result<Out> show(ctx::Ctx& c, const Json& args) {
  auto follow = util::opt_bool(args, "follow");
  if (!follow) return follow.error();
  // Set first: it holds even when showing fails below.
  if (*follow) c.session->set_follow(**follow);
  auto target = util::opt_str(args, "target");
  if (!target) return target.error();

  if (!*target) {
    if (!args.is_object() || !args.contains("follow")) return ToolError("Pass 'target' and/or 'follow'.");
  } else {
    auto p = model::project(c, args);
    if (!p) return p.error();
    const std::string& t = **target;
    Result<Json> entry = ToolError(util::format("Unknown target '{}'.", t));
    if (t == "board" || t == "board_3d")
      entry = p->board(args);
    else if (t == "schematic")
      entry = p->sheet(args);
    if (!entry) return entry.error();
    Json handle = member_or_null(*entry, "obj");
    Json params{{"obj", handle}};
    if (t == "board_3d") params["view_3d"] = true;
    auto shown = c.rpc(t == "schematic" ? "SchematicEditor/show" : "BoardEditor/show", params);
    if (!shown) return shown.error();
    (void)c.session->set_shown(util::to_mp(handle));
  }
  bool now;
  {
    std::lock_guard lock(c.session->mutex);
    now = c.session->data.follow;
  }
  return Out::json(Json{{"shown", *target ? Json(**target) : Json()}, {"follow", now}});
}

Result<Out> rpc_call(ctx::Ctx& c, const Json& args) {
  auto method = util::req_str(args, "method");
  if (!method) return method.error();
  std::replace(method->begin(), method->end(), '.', '/');
  // Passed as given, null and arrays included: the application judges them.
  const Json* params = model::member(args, "params");
  auto result = c.rpc(*method, params ? *params : Json::object());
  if (!result) return result.error();
  return Out::json(std::move(*result));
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

namespace {
constexpr const char* kProjectArg = "Project name, path or index; default: the current or only open project";
constexpr const char* kSheetArg = "Schematic sheet name or index; default: the current or first one";
constexpr const char* kBoardArg = "Board name or index; default: the current or first one";
}  // namespace

// Appends in the order of tools/list: get_content, edit, undo, run_checks,
// render, show, output_jobs_run, rpc_call.
void register_last(std::vector<Tool>& tools) {
  tools.push_back(Tool{
      "get_content",
      "Get the raw content of a document as S-expression text (Kestrune file format, mm and degrees, with all "
      "UUIDs), e.g. to inspect items before 'edit'. 'what': 'schematic', 'board', 'circuit' (component instances "
      "and nets), 'library_element' (an open editor, including unsaved changes; opens the element if 'type' is "
      "given and it is not open yet) or 'project_library_element' (the project's copy of a library element, needs "
      "'type' and 'element' as UUID). Filter with 'types' (e.g. ['netsegment']) or 'uuids' to keep the output "
      "small.",
      obj({{"what", e({"schematic", "board", "circuit", "library_element", "project_library_element"}, "What to get")},
           {"project", sel(kProjectArg)},
           {"sheet", sel(kSheetArg)},
           {"board", sel(kBoardArg)},
           {"element", s("Name or UUID of the library element (open editor); default: the editor currently shown")},
           {"type", e({"symbol", "package", "component", "device"},
                      "Type of the library element, to open it if it is not open yet")},
           {"types", a(s(""), "Only top-level items of these types, e.g. ['pin', 'polygon']")},
           {"uuids", a(s(""), "Only the items with these UUIDs (searched recursively)")},
           {"max_chars", int_("Maximum output length, default 30000")}},
          {"what"}),
      get_content,
      true,
  });
  tools.push_back(Tool{
      "undo",
      "Undo (or redo) the last change(s) of a project (including all its schematics and boards) or of a library "
      "element editor. Every tool call that modifies something is one (sometimes a few) undo steps.",
      obj({{"project", sel(kProjectArg)},
           {"element", s("Name or UUID of a library element editor (instead of a project)")},
           {"redo", b("Redo instead of undo, default false")},
           {"steps", int_("Number of steps, default 1")}},
          {}),
      undo,
      false,
  });
  tools.push_back(Tool{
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
  });
  tools.push_back(Tool{
      "rpc_call",
      "Last resort: call a low-level Kestrune RPC method directly, for functionality no other tool provides. Units "
      "are nanometers and microdegrees (not mm/degrees!), editors are addressed by opaque 'obj' handles (from e.g. "
      "'ProjectEditor.list'). See help('rpc') and help('rpc:<Class>').",
      obj({{"method", s("Method, e.g. 'ProjectEditor.list'")},
           {"params", Json{{"type", "object"}, {"description", "Named parameters"}}}},
          {"method"}),
      rpc_call,
      false,
  });
}

}  // namespace tools::general
