/*
 * Serves the document tools. target_handle and lib_child_uuid work out what a call acts on.
 * get_content reads a document over RPC, filters its items and writes them as text within a length
 * limit. edit parses S-expression items, checks grid positions and substitutes placeholders
 * through refs::Refs before it sends a single edit call; for library elements it also sets
 * properties and then returns the library element check. undo steps an undo stack one step at a
 * time and reads the stack before each step, while rpc_call forwards a raw method with its
 * parameters.
 */
#include "tools/general/checks.hpp"
#include "tools/general/general.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>

#include "model.hpp"
#include "refs.hpp"
#include "rpc/codec.hpp"
#include "tools/general/parts.hpp"
#include "tools/libcreate/element.hpp"

namespace tools::general {

using model::list_member;
using model::member_or_null;
using util::Json;
using util::Result;
using util::ToolError;

// ---- document targets ------------------------------------------------------

Result<Json> target_handle(ctx::Ctx& c, const Json& args, std::string_view kind) {
  // "erc" works on the whole project, so its handle is the project's own obj and no sheet or board
  // is selected.
  if (kind == "erc") {
    auto p = model::project(c, args);
    if (!p) return p.error();
    return p->obj;
  }
  if (kind == "drc" || kind == "board" || kind == "schematic") {
    auto p = model::project(c, args);
    if (!p) return p.error();
    // "schematic" picks a sheet, while "drc" and "board" both pick a board from the same
    // arguments.
    auto entry = kind == "schematic" ? p->sheet(args) : p->board(args);
    if (!entry) return entry.error();
    return member_or_null(*entry, "obj");
  }
  // Every other kind, "library_element" included, falls through to the editor lookup, so an
  // unknown kind is not refused here.
  auto e = model::editor(c, args);
  if (!e) return e.error();
  return member_or_null(*e, "obj");
}

// Walks the `kind` children in order and stops at the first one that matches by UUID or by name.
// Example: with footprints "Default" (UUID A) and "default" (UUID B), the name "default" gives A,
// because case is ignored and A comes first.
Result<std::string> lib_child_uuid(const sexpr::S& element, std::string_view kind, std::string_view name) {
  for (const sexpr::S& item : element.all(kind)) {
    // Atoms among the children are skipped.
    if (!item.is_list()) continue;
    std::string uuid = item.uuid();
    // The exact UUID comparison comes first, so one argument can take either a UUID or a name.
    if (uuid == name) return uuid;
    // Only the first name child counts, and only its first atom.
    auto item_name = item.val("name");
    if (item_name && util::eq_ci(*item_name, name)) return uuid;
  }
  // Reached only when no child matched by UUID or by name.
  return ToolError(util::format("No {} '{}' found.", kind, name));
}

// ---- document content -------------------------------------------------------

namespace {

// The cap applies to text.size(), so it counts bytes of the written text. It matches the default
// of 30000 named in the tool schema.
constexpr std::size_t kDefaultMaxChars = 30000;

// Only a JSON integer of at least 0 counts; anything else is the default.
std::size_t max_chars(const Json& args) {
  return static_cast<std::size_t>(util::opt_count(args, "max_chars").value_or(kDefaultMaxChars));
}

// Keeps only the string entries of an array argument and drops any other entry silently. An error
// from util::arr is passed up unchanged.
Result<std::vector<std::string>> strings(const Json& args, std::string_view key) {
  auto values = util::arr(args, key);
  if (!values) return values.error();
  std::vector<std::string> out;
  for (const Json& v : *values)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

// "uuids" takes precedence: when it names anything, "types" is ignored. The UUID lookup is
// recursive and fails on the first UUID it cannot find, so the result holds all of them or none. A
// UUID given twice yields its item twice.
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
  // Matches only direct list children of the root, by their name, so nested items are never
  // selected this way. The result is empty when no child has one of the names.
  if (!types->empty()) {
    for (const sexpr::S& child : root.children())
      if (child.is_list() && std::find(types->begin(), types->end(), child.name()) != types->end())
        items.push_back(child);
    return items;
  }
  // With neither filter, the root itself is the single item, so the whole document is written.
  items.push_back(root);
  return items;
}

// Picks the RPC by "what", turns the answer into a root item, filters it, writes each item at
// indent 0, and truncates the text to max_chars.
Result<Out> get_content(ctx::Ctx& c, const Json& args) {
  auto what = util::req_str(args, "what");
  if (!what) return what.error();

  // Starts as an error, so a 'what' that no branch below matches reaches the result check and is
  // reported as invalid.
  Result<Json> result = ToolError("Invalid 'what'.");
  if (*what == "schematic" || *what == "board" || *what == "circuit" || *what == "project_library_element") {
    auto p = model::project(c, args);
    if (!p) return p.error();
    // "circuit" and "project_library_element" need only the project and no sheet or board.
    if (*what == "circuit") {
      result = c.rpc("ProjectEditor/get_circuit", Json{{"obj", p->obj}});
    } else if (*what == "project_library_element") {
      auto type = util::req_str(args, "type");
      if (!type) return type.error();
      auto element = util::req_str(args, "element");
      if (!element) return element.error();
      // "element" is sent as the "uuid" parameter as given; no name lookup happens here.
      result = c.rpc("ProjectEditor/get_library_element",
                     Json{{"obj", p->obj}, {"type", *type}, {"uuid", *element}});
    } else {
      // Within this branch, "board" is the only other possible value.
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
  // Only a "types" filter that matched nothing can get here, because a failed UUID lookup returns
  // an error earlier and no filter returns the root. The set lists each present type once, in
  // sorted order, so the caller can retry with a valid type.
  if (items->empty()) {
    std::set<std::string> present;
    for (const sexpr::S& child : root->children())
      if (child.is_list()) present.insert(child.text());
    return Out::text(util::format("No items of the requested types exist. Item types present: {}.",
                                  model::join(std::vector<std::string>(present.begin(), present.end()), ", ")));
  }
  std::string text;
  for (std::size_t i = 0; i < items->size(); ++i) {
    // Items are separated by a single newline, with none after the last one.
    if (i) text += '\n';
    sexpr::write_node((*items)[i], 0, text);
  }
  // A limit of 0 cuts the whole text, and only the truncation note is left.
  std::size_t limit = max_chars(args);
  if (text.size() > limit) {
    std::size_t cut = limit;
    // Never inside a UTF-8 sequence: back to the byte that starts it.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    // The note names the requested limit rather than cut, and the note's own bytes come on top of
    // it.
    text += util::format("\n... [truncated at {} characters; use 'types' or 'uuids' to get specific items]", limit);
  }
  return Out::text(std::move(text));
}

// Only "what" is required; which other arguments matter depends on 'what' and is checked in
// get_content.
Tool get_content_tool() {
  return Tool{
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
           {"element", s(kElementArg)},
           {"type", e(element_types(), kTypeArg)},
           {"types", a(s(""), "Only top-level items of these types, e.g. ['pin', 'polygon']")},
           {"uuids", a(s(""), "Only the items with these UUIDs (searched recursively)")},
           {"max_chars", int_("Maximum output length, default 30000")}},
          {"what"}),
      get_content,
      true,
  };
}

// ---- generic edits ------------------------------------------------------------

Result<std::vector<sexpr::S>> sexpr_arg(const Json& args, std::string_view key) {
  // A missing or null key gives an empty list, not an error, so the caller can leave out "add" or
  // "update".
  const Json* v = model::member(args, key);
  std::vector<sexpr::S> items;
  if (!v || v->is_null()) return items;
  // One text can parse to several items, and all of them are appended in order. A parse failure
  // names the key in front of the parser's message.
  auto read = [&](const Json& text) -> Result<void> {
    auto parsed = sexpr::parse(text.get_ref<const std::string&>());
    if (!parsed) return ToolError(util::format("Invalid '{}': {}", key, parsed.error().message));
    for (sexpr::S& item : *parsed) items.push_back(std::move(item));
    return {};
  };
  auto not_text = [&] { return ToolError(util::format("'{}' must be S-expression text.", key)); };
  if (v->is_string()) {
    if (auto r = read(*v); !r) return r.error();
  } else if (v->is_array()) {
    // A single non-string entry fails the whole argument, even after earlier entries were parsed.
    for (const Json& text : *v) {
      if (!text.is_string()) return not_text();
      if (auto r = read(text); !r) return r.error();
    }
  } else {
    return not_text();
  }
  return items;
}

Result<void> check_grid(const sexpr::S& node, const std::vector<std::string_view>& kinds) {
  // Atoms have no name and no position, so they always pass.
  if (node.is_atom()) return {};
  if (std::find(kinds.begin(), kinds.end(), node.name()) != kinds.end()) {
    // Only listed kinds that carry a "position" point are checked; a matching item without one
    // passes.
    if (auto at = node.point("position")) {
      // Example: 5.08 rounds to 2 grid steps, which is 5.08 again, so it passes. 5.0 also rounds
      // to 2 steps, is 0.08 away from 5.08, and fails.
      auto on_grid = [](double v) { return std::fabs(v - std::round(v / 2.54) * 2.54) < 1e-6; };
      if (!on_grid(at->x) || !on_grid(at->y)) {
        util::Point nearest = util::snap(*at, "").first;
        return ToolError(util::format(
            "The position [{}, {}] of {} {} is not on the 2.54 mm grid (nearest: [{}, {}]). Schematic wires, "
            "labels and symbol pins must be on the grid.",
            util::fmt(at->x), util::fmt(at->y), node.name(), node.uuid(), util::fmt(nearest.x),
            util::fmt(nearest.y)));
      }
    }
  }
  // Parsed items nest at most as deep as the parser allows.
  for (const sexpr::S& child : node.children())
    if (auto r = check_grid(child, kinds); !r) return r;
  return {};
}

namespace {

// Converts the items in order, for the parameters of the binary edit call.
util::Mp items_mp(const std::vector<sexpr::S>& items) {
  rpc::codec::Array out;
  out.reserve(items.size());
  for (const sexpr::S& item : items) out.push_back(item.to_mp());
  return util::Mp(std::move(out));
}

}  // namespace

// First resolves the target into a handle, an edit method, extra parameters, the kinds to check on
// the grid and a placeholder scope. Then it parses, checks, substitutes, sets properties and sends
// everything in one call.
Result<Out> edit(ctx::Ctx& c, const Json& args) {
  // This check runs before any lookup, so a failure here sends no RPC.
  if (auto ok = util::check_micro(args, {"set.min_copper_clearance"}); !ok) return ok.error();
  auto target = util::req_str(args, "target");
  if (!target) return target.error();
  Json result = Json::object();

  Json handle;
  std::string method;  // empty: the document takes no items (devices)
  Json extras = Json::object();
  // Stays empty for boards, packages and components, and then check_grid matches no kind and
  // checks nothing.
  std::vector<std::string_view> grid;
  std::optional<refs::Scope> scope;
  Json editor;
  std::string kind;
  const bool library = *target == "library_element";

  if (*target == "schematic" || *target == "board") {
    auto p = model::project(c, args);
    if (!p) return p.error();
    if (*target == "schematic") {
      auto sheet = p->sheet(args);
      if (!sheet) return sheet.error();
      handle = member_or_null(*sheet, "obj");
      method = "SchematicEditor/edit";
      extras["simplify"] = true;
      grid = {"junction", "label"};
      scope = refs::Scope{refs::Scope::Schematic{p->obj, handle}};
    } else {
      auto board = p->board(args);
      if (!board) return board.error();
      handle = member_or_null(*board, "obj");
      auto device = util::opt_str(args, "device");
      if (!device) return device.error();
      // With a device, only the extra "device" parameter with the component's UUID is sent.
      // Without one, the edit is sent with "simplify".
      if (*device) {
        auto circuit = model::Circuit::load(c, p->obj);
        if (!circuit) return circuit.error();
        auto comp = circuit->comp(**device);
        // The device is looked up by designator in the project's circuit, and an unknown
        // designator returns that lookup's error.
        if (!comp) return comp.error();
        extras["device"] = (*comp)->uuid;
      } else {
        extras["simplify"] = true;
      }
      method = "BoardEditor/edit";
      scope = refs::Scope{refs::Scope::Board{p->obj, handle}};
    }
  } else if (library) {
    auto e = model::editor(c, args);
    if (!e) return e.error();
    editor = std::move(*e);
    handle = member_or_null(editor, "obj");
    // Reads the editor's content before any change, both to resolve footprint and variant names
    // and to build the placeholder scope.
    auto read = c.rpc("LibraryElementEditor/get", Json{{"obj", handle}});
    if (!read) return read.error();
    auto content = model::content(*read);
    if (!content) return content.error();
    // The kind comes from the editor's "type" and is empty when that member is missing.
    kind = model::str_or_empty(editor, "type");
    if (kind == "symbol") {
      method = "SymbolEditor/edit";
      grid = {"pin"};
    } else if (kind == "package" || kind == "component") {
      const char* child = kind == "package" ? "footprint" : "variant";
      auto name = util::opt_str(args, child);
      if (!name) return name.error();
      method = kind == "package" ? "PackageEditor/edit" : "ComponentEditor/edit";
      // Without a name, no footprint or variant parameter is sent, and the items are edited at
      // element level.
      if (*name) {
        auto uuid = lib_child_uuid(*content, child, **name);
        if (!uuid) return uuid.error();
        extras[child] = std::move(*uuid);
      }
    }
    // The content is moved into the scope and is not read again in this function.
    scope = refs::Scope{refs::Scope::Library{std::move(*content)}};
  } else {
    return ToolError("Invalid 'target'.");
  }

  auto add = sexpr_arg(args, "add");
  if (!add) return add.error();
  auto update = sexpr_arg(args, "update");
  if (!update) return update.error();
  // "add" and "update" are checked against the same kinds. "remove" holds only UUID strings and is
  // not checked.
  for (const auto* items : {&*add, &*update})
    for (const sexpr::S& item : *items)
      if (auto r = check_grid(item, grid); !r) return r.error();
  auto remove_args = util::arr(args, "remove");
  if (!remove_args) return remove_args.error();
  std::vector<sexpr::S> remove;
  // A non-string entry fails the whole call before anything changes. The strings become atoms, so
  // placeholders in them can be substituted like those in the other lists.
  for (const Json& r : *remove_args) {
    if (!r.is_string()) return ToolError("'remove' must contain strings.");
    remove.push_back(sexpr::S::atom(r.get<std::string>()));
  }

  // 'set' is read only for library targets. For a schematic or board it is ignored, so a call that
  // has only 'set' gets "Nothing to do".
  const Json* set = library ? model::member(args, "set") : nullptr;
  if (set && set->is_null()) set = nullptr;
  const bool items = !add->empty() || !update->empty() || !remove.empty();
  if (!items && !set) return ToolError("Nothing to do: pass 'add', 'update', 'remove' (or 'set' for library elements).");
  // method is empty here only for library kinds other than symbol, package and component.
  if (items && method.empty()) return ToolError("Devices have no items, use 'set' (pinout, parts) instead.");

  // Everything is resolved and checked before the first change, so that a
  // refused edit leaves the element's properties as they were. The nets that
  // placeholders create go again on every way out but success.
  refs::Refs refs(std::move(*scope), c);
  // Placeholders in all three lists are replaced before set_properties runs. A placeholder that
  // fails therefore returns before any property changes.
  if (items) {
    for (auto* list : {&*add, &*update, &remove})
      for (sexpr::S& node : *list)
        if (auto r = refs.substitute_node(node); !r) return r.error();
  }
  if (set) {
    auto done = libcreate::set_properties(c, editor, kind, *set);
    if (!done) return done.error();
    result["properties_set"] = true;
  }
  if (items) {
    rpc::codec::Map params;
    // The parameters are in this order: obj, add, update and remove, followed by the extras in the
    // JSON object's iteration order.
    params.emplace_back(util::Mp::str("obj"), util::to_mp(handle));
    params.emplace_back(util::Mp::str("add"), items_mp(*add));
    params.emplace_back(util::Mp::str("update"), items_mp(*update));
    params.emplace_back(util::Mp::str("remove"), items_mp(remove));
    for (auto it = extras.begin(); it != extras.end(); ++it)
      params.emplace_back(util::Mp::str(it.key()), util::to_mp(it.value()));
    auto done = c.rpc_mp(method, util::Mp(std::move(params)));
    if (!done) return done.error();
    result["ok"] = true;
    // The counts are the numbers of items sent, taken from the argument lists rather than from the
    // answer.
    result["counts"] = Json{{"added", add->size()}, {"updated", update->size()}, {"removed", remove.size()}};
    refs.report(result);
    // This is called only here, after the edit call succeeded and its placeholders were reported.
    refs.keep();
  }
  if (library) {
    // Runs for every library target, including a call that has only 'set'. If the check fails, its
    // error is returned in place of the result.
    auto check = check_summary(c, handle);
    if (!check) return check.error();
    result["check"] = std::move(*check);
  }
  return Out::json(std::move(result));
}

// Only "target" is required. Every other argument depends on the target and is checked in edit.
Tool edit_tool() {
  return Tool{
      "edit",
      "Generic editing of a schematic, board or open library element editor with S-expressions in the Kestrune file "
      "format (mm, degrees), as one undo step: 'add' new items, 'update' existing items (replaced in place by UUID), "
      "'remove' items by UUID (all or nothing; on boards 'remove' is applied first, so a net segment can be replaced "
      "in one call). Wires/traces are cleaned up afterwards like in the GUI (redundant junctions merged, segments at "
      "shared pads joined), so re-read new net segments before referencing their junctions. Schematic and symbol "
      "positions must be on the 2.54 mm grid. Use it for everything without a dedicated tool: e.g. planes, keep-out "
      "zones, board/schematic texts, polygons, holes, cutouts, device name/value texts (with 'device'), custom wires, "
      "and any symbol/package/component item. Placeholders avoid UUID handling: '$new' or '$new:<name>' (new UUID), "
      "'$net:GND', '$part:U1', '$symbol:U1A', '$pin:U1.VCC', '$pad:U1.3' (board) or '$pad:3' (package), "
      "'$signal:VCC', '$footprint:default', '$variant:default'. See help('sexpr') for templates of all item types. "
      "For library elements, 'set' changes properties/metadata (and for devices the pinout and parts), and the "
      "library element check runs afterwards.",
      obj({{"target", e({"schematic", "board", "library_element"}, "What to edit")},
           {"project", sel(kProjectArg)},
           {"sheet", sel(kSheetArg)},
           {"board", sel(kBoardArg)},
           {"element", s(kElementArg)},
           {"type", e(element_types(), kTypeArg)},
           {"footprint", s("Package editors: name or UUID of the footprint whose items are edited (pads, polygons, "
                           "circles, stroke_texts, zones, holes); omit for package-level items ('pad', 'footprint')")},
           {"variant", s("Component editors: name or UUID of the symbol variant whose gates are edited; omit for "
                         "'signal' and 'variant' items")},
           {"device", s("Boards: designator of the device whose stroke texts are edited")},
           // Arrays of texts are accepted too; the schema keeps to the common form.
           {"add", s("New items as S-expression text, e.g. '(text $new (layer sch_documentation) ...)'")},
           {"update", s("Modified items as S-expression text (complete items with their existing UUIDs)")},
           {"remove", a(s(""), "UUIDs (or placeholders like '$part:R1' for a board device) of items to remove")},
           {"set",
            Json{{"type", "object"},
                 {"description",
                  "Library elements only: properties to set, e.g. {\"name\": ..., \"description\": ..., \"keywords\": "
                  "..., \"author\": ..., \"version\": ..., \"deprecated\": ..., \"categories\": [names or UUIDs]}; "
                  "packages: assembly_type ('smt', 'tht', 'mixed', 'none', 'other'), min_copper_clearance (mm); "
                  "components: prefix, default_value, schematic_only, attributes [{name, type, value, unit}]; "
                  "devices: component, package (names or UUIDs), pinout {\"<pad name>\": \"<signal name>\" or null}, "
                  "parts [{mpn, manufacturer}]"}}}},
          {"target"}),
      edit,
      false,
  };
}

// ---- undo and raw calls --------------------------------------------------------

Result<Out> undo(ctx::Ctx& c, const Json& args) {
  // An "element" that is present and not null selects that library editor's stack. Otherwise the
  // project's stack is used.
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
  // A missing or zero "steps" gives one step. Example: 250 is clamped to 100.
  if (auto steps = util::opt_count(args, "steps"); steps && *steps > 0) limit = std::min(*steps, kMaxSteps);

  // "prev" holds the label of the step that undo would revert, and "next" the label of the step
  // that redo would repeat.
  const char* side = forward ? "next" : "prev";
  Json obj{{"obj", handle}};
  Json done = Json::array();
  for (uint64_t i = 0; i < limit; ++i) {
    // Read before every step, so the last one sent is never refused for an empty stack.
    auto stack = c.rpc("UndoStack/get", obj);
    if (!stack) return stack.error();
    Json label = member_or_null(*stack, side);
    // A null label means that side of the stack is empty. The loop stops early, so done can hold
    // fewer labels than were asked for.
    if (label.is_null()) break;
    auto stepped = c.rpc(forward ? "UndoStack/redo" : "UndoStack/undo", obj);
    if (!stepped) return stepped.error();
    done.push_back(std::move(label));
  }
  // Reached only when the first read already found nothing to step.
  if (done.empty()) return ToolError(util::format("Nothing to {}.", forward ? "redo" : "undo"));
  // Read once more after the loop, so the answer shows the stack as it is after the last step.
  auto stack = c.rpc("UndoStack/get", obj);
  if (!stack) return stack.error();
  return Out::json(Json{{forward ? "redone" : "undone", std::move(done)},
                        {"next_undo", member_or_null(*stack, "prev")},
                        {"next_redo", member_or_null(*stack, "next")}});
}

Tool undo_tool() {
  return Tool{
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
  };
}

Result<Out> rpc_call(ctx::Ctx& c, const Json& args) {
  auto method = util::req_str(args, "method");
  if (!method) return method.error();
  // Every '.' is replaced. Example: "ProjectEditor.list" becomes "ProjectEditor/list".
  std::replace(method->begin(), method->end(), '.', '/');
  // Passed as given, null and arrays included: the application judges them.
  const Json* params = model::member(args, "params");
  // Missing params are sent as an empty object.
  auto result = c.rpc(*method, params ? *params : Json::object());
  if (!result) return result.error();
  return Out::json(std::move(*result));
}

// Only "method" is required.
Tool rpc_call_tool() {
  return Tool{
      "rpc_call",
      "Last resort: call a low-level Kestrune RPC method directly, for functionality no other tool provides. Units "
      "are nanometers and microdegrees (not mm/degrees!), editors are addressed by opaque 'obj' handles (from e.g. "
      "'ProjectEditor.list'). See help('rpc') and help('rpc:<Class>').",
      obj({{"method", s("Method, e.g. 'ProjectEditor.list'")},
           {"params", Json{{"type", "object"}, {"description", "Named parameters"}}}},
          {"method"}),
      rpc_call,
      false,
  };
}

}  // namespace tools::general
