/*
 * Replaces the `$` placeholders of an edit's tree with UUIDs: substitute_node walks the tree, and
 * resolve handles '$$' and '$new' before picking a lookup by the text before the first colon.
 * Lookups that need the circuit, the sheet's symbols or the board's pads fetch them on first use
 * and keep them for the rest of the call. A net named in a schematic but missing from the project
 * is added and recorded in `created`. Unless keep empties that list, rollback removes those nets,
 * and the destructor calls it too.
 */
#include "refs.hpp"

namespace refs {

using util::format;
using util::Json;
using util::Result;
using util::ToolError;


// The library scope has no project, so this returns null there, and circuit() turns that into its
// "only in schematics and boards" error.
const Json* Refs::project_handle() const {
  if (auto* s = std::get_if<Scope::Schematic>(&scope.v)) return &s->project;
  if (auto* b = std::get_if<Scope::Board>(&scope.v)) return &b->project;
  return nullptr;
}

Result<void> Refs::substitute_node(sexpr::S& node) {
  // An explicit stack: a document's depth is the sender's choice.
  std::vector<sexpr::S*> todo{&node};
  while (!todo.empty()) {
    sexpr::S* n = todo.back();
    todo.pop_back();
    if (n->is_list()) {
      auto& kids = n->children();
      // Children are pushed in reverse so that they pop in document order; with the early return
      // below, the atoms before a failing placeholder are already replaced.
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) todo.push_back(&*it);
      continue;
    }
    if (!n->text().starts_with('$')) continue;
    auto resolved = resolve(n->text());
    if (!resolved) return resolved.error();
    *n = sexpr::S::atom(std::move(*resolved));
  }
  return {};
}

Result<std::string> Refs::resolve(const std::string& text) {
  // '$$x' yields '$x': only the first dollar sign is dropped.
  if (text.starts_with("$$")) return text.substr(1);
  if (text == "$new") return util::new_uuid();
  // Example: '$net:GND' gives kind 'net' and arg 'GND'; only the first colon splits, so
  // '$pin:U1.3' keeps 'U1.3' whole.
  std::string_view rest = std::string_view(text).substr(1);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos)
    return ToolError(
        format("Unknown placeholder '{}' (use e.g. '$new' or '$net:GND', or '$$' for a literal '$').", text));
  std::string_view kind = rest.substr(0, colon), arg = rest.substr(colon + 1);

  if (kind == "new") return named(arg);
  if (kind == "net") return net(arg);
  // These three kinds are synonyms, each answering the part's UUID as Circuit::comp matches the
  // argument.
  if (kind == "part" || kind == "device" || kind == "component") {
    auto c = circuit();
    if (!c) return c.error();
    auto comp = (*c)->comp(arg);
    if (!comp) return comp.error();
    return (*comp)->uuid;
  }
  if (kind == "symbol") {
    auto syms = symbols();
    if (!syms) return syms.error();
    // Symbol names must match exactly, and the first symbol with that name wins.
    for (const Json& s : **syms)
      if (const std::string* n = model::str(s, "name"); n && *n == arg) return model::str_or_empty(s, "uuid");
    return ToolError(format("No symbol named '{}' on this schematic sheet.", arg));
  }
  if (kind == "pin") {
    auto syms = symbols();
    if (!syms) return syms.error();
    auto c = circuit();
    if (!c) return c.error();
    auto pin = model::find_pin(**syms, **c, arg);
    if (!pin) return pin.error();
    return model::str_or_empty(*pin->pin, "uuid");
  }
  if (kind == "pad") return pad(arg);
  if (kind == "signal" || kind == "variant" || kind == "footprint") return lib_item(kind, arg);
  return ToolError(format("Unknown placeholder kind '${}:'.", kind));
}

// The same NAME yields the same UUID for the whole resolver, so '$new:j1' used twice links both
// places.
std::string Refs::named(std::string_view name) {
  auto it = named_uuids.find(std::string(name));
  if (it == named_uuids.end()) it = named_uuids.emplace(std::string(name), util::new_uuid()).first;
  return it->second;
}

Result<std::string> Refs::net(std::string_view name) {
  auto c = circuit();
  if (!c) return c.error();
  if (auto n = (*c)->net(name)) return (*n)->uuid;
  auto* schematic = std::get_if<Scope::Schematic>(&scope.v);
  if (!schematic) return ToolError(format("Net '{}' does not exist (nets are created in the schematic).", name));
  auto added = ctx.rpc("Net/add", Json{{"obj", schematic->project}, {"name", name}});
  if (!added) return added.error();
  std::string uuid = model::str_or_empty(*added, "uuid");
  created.emplace_back(std::string(name), uuid);
  // Dropping the cache makes the next circuit() reload, so a second '$net:' with the same name
  // finds this net instead of adding another.
  circuit_cache.reset();
  return uuid;
}

Result<std::string> Refs::pad(std::string_view ref) {
  // In a library element editor a pad is a named item of the element, not a board pad.
  if (std::holds_alternative<Scope::Library>(scope.v)) return lib_item("pad", ref);
  auto* board = std::get_if<Scope::Board>(&scope.v);
  if (!board) return ToolError("Pad placeholders are only available in boards and packages.");
  if (!pad_cache) {
    auto fetched = model::pads(ctx, board->board);
    if (!fetched) return fetched.error();
    pad_cache = std::move(*fetched);
  }
  auto c = circuit();
  if (!c) return c.error();
  auto found = model::find_pad(*pad_cache, **c, ref);
  if (!found) return found.error();
  return model::str_or_empty(**found, "uuid");
}

Result<std::string> Refs::lib_item(std::string_view kind, std::string_view name) const {
  auto* library = std::get_if<Scope::Library>(&scope.v);
  if (!library) return ToolError(format("'${}:' placeholders are only available in library element editors.", kind));
  std::vector<std::string> available;
  // Only the element's direct child lists named after the kind count, and items without a name
  // value are skipped; names compare ignoring case, and the first match wins.
  for (const sexpr::S& item : library->element.children()) {
    if (!item.is_list() || item.name() != kind) continue;
    auto item_n = item.val("name");
    if (!item_n) continue;
    if (util::eq_ci(*item_n, name)) return item.uuid();
    available.push_back(std::move(*item_n));
  }
  std::string list;
  for (const std::string& a : available) list += (list.empty() ? "" : ", ") + a;
  return ToolError(format("No {} named '{}' exists (available: {}).", kind, name, list));
}

Result<const model::Circuit*> Refs::circuit() {
  if (circuit_cache) return &*circuit_cache;
  const Json* handle = project_handle();
  if (!handle) return ToolError("Net, part, pin and pad placeholders are only available in schematics and boards.");
  auto loaded = model::Circuit::load(ctx, *handle);
  if (!loaded) return loaded.error();
  circuit_cache = std::move(*loaded);
  return &*circuit_cache;
}

Result<const std::vector<Json>*> Refs::symbols() {
  if (symbol_cache) return &*symbol_cache;
  auto* schematic = std::get_if<Scope::Schematic>(&scope.v);
  if (!schematic) return ToolError("Symbol and pin placeholders are only available in schematics.");
  auto fetched = model::symbols(ctx, schematic->sheet);
  if (!fetched) return fetched.error();
  symbol_cache = std::move(*fetched);
  return &*symbol_cache;
}

void Refs::report(Json& result) const {
  // Without any '$new:' or created net, the result is left unchanged.
  if (!named_uuids.empty()) {
    Json uuids = Json::object();
    for (const auto& [name, uuid] : named_uuids) uuids[name] = uuid;
    result["new_uuids"] = std::move(uuids);
  }
  if (!created.empty()) {
    Json names = Json::array();
    for (const auto& [name, uuid] : created) names.push_back(name);
    result["created_nets"] = std::move(names);
  }
}

Refs::~Refs() {
  if (created.empty()) return;
  // An exception may be passing: one more from here would end the process.
  try {
    rollback();
  } catch (...) {
  }
}

void Refs::rollback() {
  auto* schematic = std::get_if<Scope::Schematic>(&scope.v);
  if (!schematic) return;
  // Moving the list out and clearing it means a second rollback, or the destructor after it, finds
  // nothing left to remove.
  auto nets = std::move(created);
  created.clear();
  ctx::Ctx undo = ctx.for_undo();
  for (const auto& [name, uuid] : nets)
    // The edit's own failure is what the agent hears about.
    (void)undo.rpc("Net/remove", Json{{"obj", schematic->project}, {"uuid", uuid}});
}

}  // namespace refs
