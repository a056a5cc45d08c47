// Placing parts (parts_add and the schematic frame), changing them
// (parts_modify) and moving their symbols.
#include <algorithm>

#include "geom.hpp"
#include "tools/schematic/internal.hpp"
#include "tools/schematic/schematic.hpp"
#include "tools/schlayout.hpp"

namespace tools::schematic {

using util::Json;
using util::Point;
using util::Result;
using util::ToolError;

using model::member;
using model::member_or_null;
using model::str_or_empty;

namespace {

// Error for an argument that is present and not null but is not a string.
ToolError not_string(std::string_view key) { return ToolError(util::format("Argument '{}' must be a string.", key)); }

}  // namespace

// ---- device and part -------------------------------------------------------

namespace {

// The part's uuid field holds its MPN. An empty one becomes JSON null, and a missing manufacturer
// becomes an empty string.
Json part_object(const sexpr::S& part) {
  std::string mpn = part.uuid();
  return Json{{"mpn", mpn.empty() ? Json() : Json(mpn)}, {"manufacturer", part.val("manufacturer").value_or("")}};
}

}  // namespace

// With an mpn, a device part matching it case-insensitively is taken; an mpn with no match becomes
// a custom part flagged custom, with the given manufacturer or an empty one. Without an mpn, a
// device with exactly one part takes that part, and any other count leaves the choice empty, so no
// part is sent. A manufacturer given without an mpn is read but not used.
Result<PartChoice> device_part(const sexpr::S& device, const Json& args) {
  auto mpn = util::opt_str(args, "mpn");
  if (!mpn) return mpn.error();
  auto manufacturer = util::opt_str(args, "manufacturer");
  if (!manufacturer) return manufacturer.error();
  auto parts = device.all("part");
  if (*mpn) {
    for (const sexpr::S& part : parts)
      if (util::eq_ci(part.uuid(), **mpn)) return PartChoice{part_object(part), false};
    return PartChoice{Json{{"mpn", **mpn}, {"manufacturer", manufacturer->value_or("")}}, true};
  }
  if (parts.size() == 1) return PartChoice{part_object(*parts.begin()), false};
  return PartChoice{};
}

// Reads mpn from the arguments again; without one the quotes stay empty.
std::string custom_part_note(std::string_view designator, const Json& args) {
  const std::string* mpn = model::str(args, "mpn");
  return util::format(
      "{}: '{}' is not a part of the library device, added as custom part (make sure it matches the footprint)",
      designator, mpn ? *mpn : std::string());
}

// ---- placement -------------------------------------------------------------

Json symbol_pins(const Json& details) {
  Json pins = Json::array();
  for (const Json& pin : model::list_member(details, "pins")) pins.push_back(model::pin_json(pin));
  return Json{{"pins", std::move(pins)}, {"position", util::pt(member_or_null(details, "position"))}};
}

// A further gate keeps its library offset from the first gate. geom::place rotates and mirrors
// that offset with the part, relative to the placed point, and the result is snapped. The snap
// message is thrown away, as the empty name passed shows.
Point gate_position(Point placed, Point first_gate, Point gate, double degrees, bool mirror) {
  return util::snap(geom::place({gate.x - first_gate.x, gate.y - first_gate.y}, placed, degrees, mirror), "").first;
}

namespace {

// ["a", "b \"c\""]: the requested gate suffixes as the agent can read them back.
std::string quoted_list(const std::vector<std::string>& texts) {
  // Only double quotes and backslashes are escaped, as JSON writes those two; every other
  // character passes unchanged.
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char ch : texts[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "]";
}

// Collected across all parts of one parts_add call and turned into its output.
struct Placed {
  Json added = Json::array();
  std::vector<std::string> notes;
  std::vector<std::string> symbols;  // every symbol instance placed, for the layout warnings
};

Result<void> place_part(ctx::Ctx& c, const Json& sheet, const Json& part, Placed& acc) {
  // Each part is resolved fully from the library and its arguments before the first RPC that adds
  // anything, so an argument error adds nothing for this part.
  auto component_text = util::req_str(part, "component");
  if (!component_text) return component_text.error();
  auto found = model::lib_find(c, "component", *component_text);
  if (!found) return found.error();
  auto component = model::lib_get(c, "component", found->uuid);
  if (!component) return component.error();

  auto variant_text = util::opt_str(part, "variant");
  if (!variant_text) return variant_text.error();
  const sexpr::S* variant = nullptr;
  // Without a variant argument the first variant wins; otherwise the first whose name matches
  // case-insensitively or whose uuid is equal.
  for (const sexpr::S& v : component->all("variant")) {
    if (!*variant_text || util::eq_ci(v.val("name").value_or(""), **variant_text) || v.uuid() == **variant_text) {
      variant = &v;
      break;
    }
  }
  if (!variant) return ToolError(util::format("Component '{}' has no such symbol variant.", found->name));

  std::vector<const sexpr::S*> gates;
  for (const sexpr::S& g : variant->all("gate")) gates.push_back(&g);
  auto wanted = util::arr(part, "gates");
  if (!wanted) return wanted.error();
  std::vector<std::string> suffixes;
  // Gate entries that are not strings are ignored, so a list made only of such entries places
  // every gate.
  for (const Json& w : *wanted)
    if (w.is_string()) suffixes.push_back(w.get<std::string>());
  if (!suffixes.empty()) {
    // Keeps library order and drops the gates whose suffix matches none of the requested ones.
    // Requested suffixes that match no gate are ignored without a note, as long as at least one
    // suffix matches.
    std::erase_if(gates, [&](const sexpr::S* g) {
      std::string suffix = g->val("suffix").value_or("");
      return std::none_of(suffixes.begin(), suffixes.end(), [&](const std::string& s) { return util::eq_ci(s, suffix); });
    });
    // The call fails only when no requested suffix matched; the suffixes are listed as given.
    if (gates.empty())
      return ToolError(
          util::format("None of the gates {} exist in component '{}'.", quoted_list(suffixes), found->name));
  } else if (gates.empty()) {
    return ToolError(util::format("Component '{}' has no gates.", found->name));
  }

  auto position = util::opt_point(part, "position");
  if (!position) return position.error();
  if (!*position) return ToolError("Missing 'position'.");
  // The position is snapped to the grid. The snap message, named after the component text, becomes
  // a note.
  auto [at, snapped] = util::snap(**position, *component_text);
  if (snapped) acc.notes.push_back(std::move(*snapped));
  auto rotation = util::opt_f64(part, "rotation");
  if (!rotation) return rotation.error();
  double degrees = rotation->value_or(0);
  auto mirror_arg = util::opt_bool(part, "mirror");
  if (!mirror_arg) return mirror_arg.error();
  bool mirror = mirror_arg->value_or(false);

  // The first remaining gate is placed with the full component; later gates join it through
  // add_gate below.
  Json params{{"obj", member_or_null(sheet, "obj")},
              {"component", found->uuid},
              {"representation", variant->uuid()},
              {"gate", gates.front()->uuid()},
              {"position", nm_point(at)},
              {"rotation", util::micro(degrees)},
              {"mirror", mirror}};

  PartChoice choice;
  const Json* device_arg = member(part, "device");
  // A null device counts as absent.
  if (device_arg && !device_arg->is_null()) {
    if (!device_arg->is_string()) return not_string("device");
    const std::string& device_text = device_arg->get_ref<const std::string&>();
    auto device_found = model::lib_find(c, "device", device_text);
    if (!device_found) return device_found.error();
    auto device = model::lib_get(c, "device", device_found->uuid);
    if (!device) return device.error();
    // The device must be one of the component's own devices: its 'component' value is compared
    // with the component's uuid.
    if (device->val("component") != found->uuid)
      return ToolError(util::format("Device '{}' is not a device of component '{}' (see library_get of the component).",
                                    device_text, found->name));
    params["device"] = device_found->uuid;
    auto chosen = device_part(*device, part);
    if (!chosen) return chosen.error();
    choice = std::move(*chosen);
    // No part is sent when the device has several parts and no mpn was given.
    if (choice.part) params["part"] = *choice.part;
  } else {
    auto mpn = util::opt_str(part, "mpn");
    if (!mpn) return mpn.error();
    if (*mpn) return ToolError("'mpn' needs a 'device' (the footprint to order the part for).");
  }

  auto designator = util::opt_str(part, "designator");
  if (!designator) return designator.error();
  if (*designator) params["name"] = **designator;
  auto value = util::opt_str(part, "value");
  if (!value) return value.error();
  if (*value) params["value"] = **value;
  const Json* attrs = member(part, "attributes");
  if (attrs && !attrs->is_null()) {
    // Starts from the list model::attributes gives for the component, so the given names override
    // those entries and the others stay.
    auto list = attributes(model::attributes(*component), &*component, *attrs);
    if (!list) return list.error();
    params["attributes"] = std::move(*list);
  }

  // From here on, each gate is an RPC; a failure after this point returns with the symbols already
  // added.
  auto first = c.rpc("SymbolInstance/add", params);
  if (!first) return first.error();
  Json symbols = Json::object();
  acc.symbols.push_back(str_or_empty(*first, "uuid"));
  // symbols maps each placed symbol's name (designator plus gate suffix) to its pins and position.
  symbols[str_or_empty(*first, "name")] = symbol_pins(*first);

  // A gate without a library position counts as being at (0, 0).
  Point origin = gates.front()->point("position").value_or(Point{});
  for (std::size_t i = 1; i < gates.size(); ++i) {
    Point to = gate_position(at, origin, gates[i]->point("position").value_or(Point{}), degrees, mirror);
    // Further gates attach to the component instance created by the first call, with the same
    // rotation and mirror.
    auto next = c.rpc("SymbolInstance/add_gate", Json{{"obj", member_or_null(sheet, "obj")},
                                                      {"component", member_or_null(*first, "component")},
                                                      {"gate", gates[i]->uuid()},
                                                      {"position", nm_point(to)},
                                                      {"rotation", util::micro(degrees)},
                                                      {"mirror", mirror}});
    if (!next) return next.error();
    acc.symbols.push_back(str_or_empty(*next, "uuid"));
    symbols[str_or_empty(*next, "name")] = symbol_pins(*next);
  }

  // The symbol's name is the designator followed by the gate suffix; U11 of
  // part U1 must stay U1, so the suffix goes once.
  std::string name = str_or_empty(*first, "name");
  std::string suffix = gates.front()->val("suffix").value_or("");
  // Example: symbol 'U1A' whose first gate has suffix 'A' gives 'U1'; a name that does not end in
  // the suffix is kept whole.
  if (!suffix.empty() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  if (choice.custom) acc.notes.push_back(custom_part_note(name, part));
  acc.added.push_back(
      Json{{"designator", name}, {"value", member_or_null(*first, "value")}, {"symbols", std::move(symbols)}});
  return {};
}

}  // namespace

// A failing part ends the call with its error, and the notes and symbols of earlier parts are not
// reported.
Result<Out> parts_add_impl(ctx::Ctx& c, const model::Project& project, const Json& args) {
  auto sheet = project.sheet(args);
  if (!sheet) return sheet.error();
  auto parts = util::arr(args, "parts");
  if (!parts) return parts.error();
  Placed acc;
  for (const Json& part : *parts) {
    auto placed = place_part(c, *sheet, part, acc);
    if (!placed) return placed.error();
  }
  Json out{{"added", std::move(acc.added)}};
  if (!acc.notes.empty()) out["notes"] = acc.notes;
  // The parts are placed; a sheet that cannot be measured only costs the warnings.
  if (auto boxes = schlayout::symbol_boxes(c, project, member_or_null(*sheet, "obj"))) {
    // Warnings are limited to the symbols placed in this call.
    auto warnings = schlayout::warnings(*boxes, acc.symbols);
    if (!warnings.empty()) out["warnings"] = std::move(warnings);
  }
  return Out::json(std::move(out));
}

Result<Out> parts_add(ctx::Ctx& c, const Json& args) {
  if (auto ok = util::check_micro(args, {"parts[].position", "parts[].rotation"}); !ok) return ok.error();
  auto project = model::project(c, args);
  if (!project) return project.error();
  return model::with_rollback(c, project->obj, [&] { return parts_add_impl(c, *project, args); });
}

// Places an A4 landscape frame at the origin through the full parts_add path, including its check
// and rollback, and discards the output.
Result<void> add_frame(ctx::Ctx& c, std::string_view project) {
  Json args{{"project", project},
            {"parts", Json::array({Json{{"component", "Schematic Frame"},
                                        {"variant", "A4 Landscape"},
                                        {"position", Json::array({0, 0})}}})}};
  auto placed = parts_add(c, args);
  if (!placed) return placed.error();
  return {};
}

// ---- modification ----------------------------------------------------------

Result<Json> move_symbol(ctx::Ctx& c, const model::Project& project, std::string_view part, const Json& modification) {
  // designator here only names the part in messages; the search uses the component uuid passed as
  // part.
  auto gate = util::opt_str(modification, "gate");
  if (!gate) return gate.error();
  auto designator = util::req_str(modification, "designator");
  if (!designator) return designator.error();

  const Json* sheet = nullptr;
  Json symbol;
  // Sheets are searched in order. Without a gate, the first symbol of the part is moved; with one,
  // the first whose name ends with the suffix (case-sensitively).
  for (const Json& s : project.sheets()) {
    auto listed = model::symbols(c, member_or_null(s, "obj"));
    if (!listed) return listed.error();
    for (const Json& sym : *listed) {
      const std::string* comp = model::str(sym, "component");
      const std::string* name = model::str(sym, "name");
      if (comp && *comp == part && (!*gate || (name && name->ends_with(**gate)))) {
        symbol = sym;
        break;
      }
    }
    if (!symbol.is_null()) {
      sheet = &s;
      break;
    }
  }
  if (!sheet)
    return ToolError(util::format("No symbol of {} found{}.", *designator,
                                  *gate ? util::format(" with gate '{}'", **gate) : std::string()));
  Json sheet_obj = member_or_null(*sheet, "obj");

  // Only the fields given are set; a missing position, rotation or mirror leaves that property as
  // it is.
  Json request{{"obj", sheet_obj}, {"uuid", member_or_null(symbol, "uuid")}};
  auto position = util::opt_point(modification, "position");
  if (!position) return position.error();
  std::optional<std::string> snapped;
  if (*position) {
    auto [at, message] = util::snap(**position, *designator);
    snapped = std::move(message);
    request["position"] = nm_point(at);
  }
  // Rotation is read by hand, so null means unchanged and a value that is not a number is an
  // error.
  const Json* rotation = member(modification, "rotation");
  if (rotation && !rotation->is_null()) {
    if (!rotation->is_number()) return ToolError("Argument 'rotation' must be a number.");
    request["rotation"] = util::micro(rotation->get<double>());
  }
  auto mirror = util::opt_bool(modification, "mirror");
  if (!mirror) return mirror.error();
  if (*mirror) request["mirror"] = **mirror;
  // The reply carries the symbol's pins at their new places, which the stub and supply updates
  // below use.
  auto moved = c.rpc("SymbolInstance/set", request);
  if (!moved) return moved.error();

  // Sheet content and circuit are read after the move. Segments refer to pins by uuid, so they
  // still identify what was attached.
  auto content = model::content_of(c, "SchematicEditor/get", sheet_obj);
  if (!content) return content.error();
  auto circuit = model::Circuit::load(c, project.obj);
  if (!circuit) return circuit.error();
  std::string own = str_or_empty(symbol, "uuid");
  auto new_pin = [&](std::string_view uuid) -> const Json* {
    for (const Json& pin : model::list_member(*moved, "pins"))
      if (const std::string* u = model::str(pin, "uuid"); u && *u == uuid) return &pin;
    return nullptr;
  };

  // A label stub would be pulled askew by the moved pin: it is drawn afresh there.
  std::vector<std::string> add, remove;
  // A label stub is a segment of one or two lines with exactly one label and exactly one end on a
  // symbol pin, and that pin on this symbol. Such a segment is removed and drawn again at the
  // pin's new place on the same net. Segments that join two pins are left as they are.
  for (const sexpr::S& segment : content->all("netsegment")) {
    auto lines = segment.all("line");
    if (lines.empty() || lines.size() > 2) continue;
    std::vector<const sexpr::S*> ends;
    for (const sexpr::S& line : lines)
      for (const char* side : {"from", "to"})
        if (const sexpr::S* end = line.child(side); end && end->child("symbol")) ends.push_back(end);
    if (segment.all("label").size() != 1 || ends.size() != 1) continue;
    auto pin_uuid = ends.front()->val("pin");
    if (ends.front()->val("symbol") != own || !pin_uuid) continue;
    const Json* pin = new_pin(*pin_uuid);
    if (!pin) continue;
    std::string net = segment.val("net").value_or("");
    add.push_back(stub(net, circuit->net_name(net).value_or(""), *moved, *pin));
    remove.push_back(segment.uuid());
  }

  // A supply link is a segment of one line and no label, with one end on this symbol and the other
  // on a symbol that supply_of recognises. That supply symbol is placed again beside the moved
  // pin.
  std::vector<SupplyLib> supplies = supply_components(c);
  // The symbol list is read after the move, for supply_of.
  auto after = model::symbols(c, sheet_obj);
  if (!after) return after.error();
  int supply_moved = 0;
  for (const sexpr::S& segment : content->all("netsegment")) {
    auto lines = segment.all("line");
    if (lines.size() != 1 || !segment.all("label").empty()) continue;
    std::vector<const sexpr::S*> ends;
    for (const char* side : {"from", "to"})
      if (const sexpr::S* end = lines.begin()->child(side)) ends.push_back(end);
    const sexpr::S* own_end = nullptr;
    std::optional<std::string> other;
    for (const sexpr::S* end : ends) {
      auto sym = end->val("symbol");
      // own_end and other each take the first match only.
      if (!own_end && sym == own) own_end = end;
      if (!other && sym && *sym != own) other = sym;
    }
    if (!own_end || !other) continue;
    const SupplyLib* supply = supply_of(*circuit, supplies, *after, *other);
    if (!supply) continue;
    const Json* pin = new_pin(own_end->val("pin").value_or(""));
    if (!pin) continue;
    Placement place = supply_placement(*pin, supply->ground);
    auto set = c.rpc("SymbolInstance/set", Json{{"obj", sheet_obj},
                                                {"uuid", *other},
                                                {"position", nm_point({place.x, place.y})},
                                                {"rotation", util::micro(place.rotation)}});
    if (!set) return set.error();
    ++supply_moved;
  }
  // add and remove grow together, so add alone decides whether an edit is needed.
  if (!add.empty()) {
    auto edited = sheet_edit(c, sheet_obj, add, remove);
    if (!edited) return edited.error();
  }

  // stubs_moved counts the redrawn stubs. supply_symbols_moved and snapped appear only when
  // non-zero or set.
  Json out{{"moved", member_or_null(*moved, "name")},
           {"symbol", symbol_pins(*moved)},
           {"stubs_moved", remove.size()}};
  if (supply_moved > 0) out["supply_symbols_moved"] = supply_moved;
  if (snapped) out["snapped"] = *snapped;
  // Layout warnings cover only the moved symbol; a sheet that cannot be measured gives none.
  if (auto boxes = schlayout::symbol_boxes(c, project, sheet_obj)) {
    auto warnings = schlayout::warnings(*boxes, {str_or_empty(*moved, "uuid")});
    if (!warnings.empty()) out["warnings"] = std::move(warnings);
  }
  return out;
}

namespace {

// One part's changes: at most one property request, then the symbol move.
Result<void> modify_part(ctx::Ctx& c, const model::Project& project, const Json& mod, Json& done) {
  // The circuit is loaded for each modification, so a designator renamed by an earlier entry of
  // the same call is found under its new name.
  auto circuit = model::Circuit::load(c, project.obj);
  if (!circuit) return circuit.error();
  auto designator = util::req_str(mod, "designator");
  if (!designator) return designator.error();
  auto found = circuit->comp(*designator);
  if (!found) return found.error();
  const model::Comp part = **found;

  auto remove = util::opt_bool(mod, "remove");
  if (!remove) return remove.error();
  // remove wins: the part is removed and every other field of the entry is ignored.
  if (remove->value_or(false)) {
    auto removed = c.rpc("ComponentInstance/remove", Json{{"obj", project.obj}, {"uuid", part.uuid}});
    if (!removed) return removed.error();
    done.push_back(util::format("{} removed", *designator));
    return {};
  }

  // All property changes gather in one ComponentInstance/set. changed tracks designator, value and
  // attributes; send also covers device and part.
  Json request{{"obj", project.obj}, {"uuid", part.uuid}};
  bool changed = false;
  auto new_designator = util::opt_str(mod, "new_designator");
  if (!new_designator) return new_designator.error();
  if (*new_designator) {
    request["name"] = **new_designator;
    changed = true;
  }
  auto value = util::opt_str(mod, "value");
  if (!value) return value.error();
  if (*value) {
    request["value"] = **value;
    changed = true;
  }
  const Json* attrs = member(mod, "attributes");
  if (attrs && !attrs->is_null()) {
    // The project's copy of the library component supplies the attribute types. When it cannot be
    // fetched, the attributes are stored as strings.
    auto component = model::prj_lib_get(c, project.obj, "component", part.lib_component);
    auto list = attributes(part.attributes, component ? &*component : nullptr, *attrs);
    if (!list) return list.error();
    request["attributes"] = std::move(*list);
    changed = true;
  }

  bool send = changed;
  const Json* device_arg = member(mod, "device");
  // A null device clears the device and a string chooses one. Anything else, including absence,
  // falls through to the mpn case.
  if (device_arg && device_arg->is_null()) {
    request["device"] = nullptr;
    send = true;
  } else if (device_arg && device_arg->is_string()) {
    const std::string& text = device_arg->get_ref<const std::string&>();
    auto device_found = model::lib_find(c, "device", text);
    if (!device_found) return device_found.error();
    auto device = model::lib_get(c, "device", device_found->uuid);
    if (!device) return device.error();
    // The device must belong to the part's library component.
    if (device->val("component") != part.lib_component)
      return ToolError(util::format("Device '{}' does not belong to the component of {}.", text, *designator));
    request["device"] = device_found->uuid;
    auto choice = device_part(*device, mod);
    if (!choice) return choice.error();
    if (choice->part) request["part"] = *choice->part;
    if (choice->custom) done.push_back(custom_part_note(*designator, mod));
    send = true;
  } else {
    auto mpn = util::opt_str(mod, "mpn");
    if (!mpn) return mpn.error();
    if (*mpn) {
      // An mpn alone keeps the current device and chooses among its parts, so the part must
      // already have a device.
      if (!part.device)
        return ToolError(util::format("{} has no device yet, pass 'device' together with 'mpn'.", *designator));
      auto device = model::prj_lib_get(c, project.obj, "device", *part.device);
      if (!device) return device.error();
      request["device"] = *part.device;
      auto choice = device_part(*device, mod);
      if (!choice) return choice.error();
      request["part"] = choice->part ? *choice->part : Json();
      if (choice->custom) done.push_back(custom_part_note(*designator, mod));
      send = true;
    }
  }
  // No request goes out when nothing was given. The 'properties set' line is added to done only
  // after the request succeeds.
  if (send) {
    auto set = c.rpc("ComponentInstance/set", request);
    if (!set) return set.error();
    done.push_back(util::format("{} properties set", *designator));
  }

  // Any of these keys being present, even as null, starts a move; move_symbol then decides which
  // of them to set.
  if (member(mod, "position") || member(mod, "rotation") || member(mod, "mirror")) {
    // part.uuid identifies the component instance whose symbol is searched. The move result object
    // is appended to done.
    auto moved = move_symbol(c, project, part.uuid, mod);
    if (!moved) return moved.error();
    done.push_back(std::move(*moved));
  }
  return {};
}

}  // namespace

// done mixes short text lines with move result objects, in the order the changes happened.
Result<Out> parts_modify_impl(ctx::Ctx& c, const model::Project& project, const Json& args) {
  auto parts = util::arr(args, "parts");
  if (!parts) return parts.error();
  Json done = Json::array();
  for (const Json& mod : *parts) {
    auto modified = modify_part(c, project, mod, done);
    if (!modified) return modified.error();
  }
  return Out::json(Json{{"done", std::move(done)}});
}

Result<Out> parts_modify(ctx::Ctx& c, const Json& args) {
  if (auto ok = util::check_micro(args, {"parts[].position", "parts[].rotation"}); !ok) return ok.error();
  auto project = model::project(c, args);
  if (!project) return project.error();
  return model::with_rollback(c, project->obj, [&] { return parts_modify_impl(c, *project, args); });
}

// ---- tool records ----------------------------------------------------------

namespace {

// Attribute values must be strings in the schema. attributes turns any other value into empty
// text.
Json parts_add_schema() {
  Json attributes_schema{
      {"type", "object"},
      {"additionalProperties", {{"type", "string"}}},
      {"description",
       "Attribute values, with SI prefix/unit, e.g. {\"RESISTANCE\": \"100k\"}, {\"CAPACITANCE\": \"4.7u\"}, "
       "{\"VOLTAGE\": \"16V\"}"}};
  Props part_props{
      {"component", s("Name or UUID of the library component, e.g. 'Resistor'")},
      {"device", s("Optional name or UUID of the library device (defines footprint and part; can also be chosen "
                   "later)")},
      {"mpn", s("Optional manufacturer part number to order (needs 'device'): one of the device's parts (required "
                "if it has several), or any other MPN (e.g. for generic resistors, together with 'manufacturer')")},
      {"manufacturer", s("Manufacturer of a custom 'mpn' which is not a part of the device")},
      {"designator", s("Optional designator, e.g. 'R1' (default: next free one)")},
      {"value", s("Optional value text (default: from the component, e.g. '{{RESISTANCE}}')")},
      {"attributes", std::move(attributes_schema)},
      {"position", pt("Position of the (first) symbol, on the 2.54 mm grid (snapped to it)")},
      {"rotation", n("Rotation in degrees (multiple of 90), default 0")},
      {"mirror", b("Mirror the symbol(s), default false")},
      {"variant", s("Symbol variant name (see library_get), default: the first one")},
      {"gates", a(s(""), "Suffixes of the gates to place, default: all gates (placed relative to 'position' as "
                         "defined in the component)")},
  };
  // component and position are required for each part.
  Json part = obj(std::move(part_props), {"component", "position"});
  return obj({{"project", sel(kProjectArg)}, {"sheet", sel(kSheetArg)}, {"parts", a(std::move(part), "The parts to add")}},
             {"parts"});
}

Json parts_modify_schema() {
  Props item_props{
      {"designator", s("Designator of the part, e.g. 'R1'")},
      {"new_designator", s("Change the designator")},
      {"value", s("Change the value")},
      {"attributes",
       Json{{"type", "object"},
            {"additionalProperties", {{"type", "string"}}},
            {"description", "Set attributes (others are kept), e.g. {\"RESISTANCE\": \"10k\"}"}}},
      {"device", Json{{"type", Json::array({"string", "null"})},
                      {"description", "Change the device (name or UUID), null for none. The board footprint is not "
                                      "changed (use board_place)"}}},
      {"mpn", s("Manufacturer part number to order: one of the device's parts, or any other MPN (e.g. for generic "
                "resistors, together with 'manufacturer')")},
      {"manufacturer", s("Manufacturer of a custom 'mpn' which is not a part of the device")},
      {"gate", s("Gate suffix of the symbol to move (multi-gate parts), default: the first symbol")},
      {"position", pt("Move the symbol to this position (snapped to the 2.54 mm grid)")},
      {"rotation", n("New absolute rotation of the symbol in degrees, relative to the library orientation (0 = as in "
                     "the library)")},
      {"mirror", b("Mirror the symbol")},
      {"remove", b("Remove the part from schematics and boards (with its wires and traces)")},
  };
  // Only designator is required; every other key is an optional change.
  Json item = obj(std::move(item_props), {"designator"});
  return obj({{"project", sel(kProjectArg)}, {"parts", a(std::move(item), "The modifications")}}, {"parts"});
}

}  // namespace

Tool parts_add_tool() {
  return Tool{
      "parts_add",
      "Add parts (components from the workspace libraries) to a schematic sheet. Choose the device now (or later "
      "with parts_modify / board_place) to define footprint and part number. Returns the designators and the pin "
      "positions of the placed symbols. Leave space between parts for wires and labels (e.g. 10-20 mm).",
      parts_add_schema(),
      parts_add,
      false,
  };
}

// The description promises that label stubs and supply symbols move along; move_symbol's two
// passes over the sheet's segments do that.
Tool parts_modify_tool() {
  return Tool{
      "parts_modify",
      "Modify parts: designator, value, attributes, device/part number, move, rotate or mirror a symbol, or remove "
      "parts. Wires attached to moved pins stay attached (net label stubs and supply symbols created by "
      "schematic_connect move along); re-check long wires with render.",
      parts_modify_schema(),
      parts_modify,
      false,
  };
}

}  // namespace tools::schematic
