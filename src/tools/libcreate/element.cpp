/*
 * Helpers for the creation and edit tools: they map editor kinds to RPC classes, build orderable
 * part items, compute a device pinout from a component's signals and a package's pads, and apply
 * property sets. set_properties checks and converts every property first and sends at most one
 * "<Class>/set" call. Only then, for a device pinout, does it read the element back and send the
 * named pads' mapping in a second call.
 */
#include "tools/libcreate/element.hpp"

#include <optional>
#include <set>

#include "model.hpp"
#include "tools/libcreate/parts.hpp"

namespace tools::libcreate {

using sexpr::S;
using util::Json;
using util::Result;
using util::ToolError;

// ---- properties and pinout --------------------------------------------------

namespace {

// Children of that kind that are not lists are skipped; a child without a name gets "".
std::vector<Named> named_children(const sexpr::S& node, std::string_view kind) {
  std::vector<Named> out;
  for (const sexpr::S& item : node.all(kind))
    if (item.is_list()) out.push_back(Named{item.uuid(), item.val("name").value_or("")});
  return out;
}

// The exact name first, so that signals differing only in case stay apart.
const Named* find_signal(const std::vector<Named>& signals, std::string_view name) {
  // The case-insensitive pass returns the first match in signal order, e.g. 'vcc' finds 'VCC' when
  // no signal is named exactly 'vcc'.
  for (const Named& s : signals)
    if (s.name == name) return &s;
  for (const Named& s : signals)
    if (util::eq_ci(s.name, name)) return &s;
  return nullptr;
}

// A non-string value is looked up as an empty string, leaving the failure to lib_find.
Result<std::string> lib_uuid(ctx::Ctx& c, std::string_view type, const Json& value) {
  auto found = model::lib_find(c, type, value.is_string() ? value.get_ref<const std::string&>() : std::string());
  if (!found) return found.error();
  return found->uuid;
}

}  // namespace

// mpn is required and manufacturer defaults to "". The item is turned into JSON through its
// message form, the shape the device parts are sent in.
Result<Json> part_item(const Json& item) {
  auto mpn = util::req_str(item, "mpn");
  if (!mpn) return mpn.error();
  auto manufacturer = util::opt_str(item, "manufacturer");
  if (!manufacturer) return manufacturer.error();
  sexpr::S part = sexpr::S::list(
      "part", {sexpr::S::atom(*mpn), sexpr::S::list("manufacturer", {sexpr::S::atom(manufacturer->value_or(""))})});
  return util::to_json(part.to_mp());
}

// Every kind other than the three named ones, an unknown kind included, maps to DeviceEditor.
const char* editor_class(std::string_view kind) {
  if (kind == "symbol") return "SymbolEditor";
  if (kind == "package") return "PackageEditor";
  if (kind == "component") return "ComponentEditor";
  return "DeviceEditor";
}

// With a given map, only listed pads get a signal. A string names the signal, null leaves the pad
// unconnected, and anything else is refused. Pad keys are matched exactly. Without a map, each pad
// takes the first signal whose name matches case-insensitively. Several pads may share one signal.
// Unconnected pads keep package order and still get an entry with a null signal.
Result<Pinout> pinout(const sexpr::S& component, const sexpr::S& package, const Json* given) {
  std::vector<Named> signals = named_children(component, "signal");
  std::vector<Named> pads = named_children(package, "pad");
  Pinout out;
  std::set<std::string> used;
  for (const Named& pad : pads) {
    std::optional<std::string> wanted;
    if (given) {
      const Json* v = model::member(*given, pad.name);
      if (v && v->is_string())
        wanted = v->get<std::string>();
      else if (v && !v->is_null())
        return ToolError("Pinout values must be signal names or null.");
    } else {
      for (const Named& s : signals)
        if (util::eq_ci(s.name, pad.name)) {
          wanted = s.name;
          break;
        }
    }
    if (!wanted) {
      out.unconnected.push_back(pad.name);
      out.entries.push_back(Json{{"pad", pad.uuid}, {"signal", nullptr}});
      continue;
    }
    const Named* signal = find_signal(signals, *wanted);
    if (!signal) {
      std::vector<std::string> names;
      for (const Named& s : signals) names.push_back(s.name);
      return ToolError(
          util::format("Pinout: unknown signal '{}' (signals: {}).", *wanted, model::join(names, ", ")));
    }
    out.entries.push_back(Json{{"pad", pad.uuid}, {"signal", signal->uuid}});
    used.insert(signal->name);
  }
  // Keys that name no pad are refused, compared exactly, so "a1" is refused for a pad named "A1".
  if (given && given->is_object()) {
    for (auto it = given->begin(); it != given->end(); ++it) {
      bool known = false;
      for (const Named& pad : pads) known = known || pad.name == it.key();
      if (!known) return ToolError(util::format("Pinout: the package has no pad '{}'.", it.key()));
    }
  }
  // Unused means no pad maps to the signal; names are compared exactly.
  for (const Named& s : signals)
    if (!used.contains(s.name)) out.unused.push_back(s.name);
  return out;
}

// Keys are allowed per kind and then converted. Categories resolve through the package or
// component category lookup; min_copper_clearance goes through util::micro. Each attribute, and a
// null item as an empty one, gets type "string" when it has none. Device component and package
// become UUIDs. A pinout is only held here, to be mapped after the set call.
Result<void> set_properties(ctx::Ctx& c, const Json& editor, std::string_view kind, const Json& properties) {
  if (!properties.is_object()) return ToolError("'set' must be an object.");
  const bool package = kind == "package", component = kind == "component", device = kind == "device";
  const bool known = package || component || device || kind == "symbol";
  Json obj = model::member_or_null(editor, "obj");
  Json params{{"obj", obj}};
  const Json* held_pinout = nullptr;

  // Everything is checked and converted before the first set call, so a
  // refused property leaves the element as it was.
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (key == "name" || key == "description" || key == "keywords" || key == "author" || key == "version" ||
        key == "deprecated" || (package && key == "assembly_type") ||
        (component && (key == "prefix" || key == "default_value" || key == "schematic_only"))) {
      params[key] = value;
    } else if (key == "categories") {
      if (!value.is_array()) return ToolError("'categories' must be an array.");
      Json uuids = Json::array();
      for (const Json& item : value) {
        auto uuid = lib_uuid(c, package ? "package_category" : "component_category", item);
        if (!uuid) return uuid.error();
        uuids.push_back(std::move(*uuid));
      }
      params[key] = std::move(uuids);
    } else if (package && key == "min_copper_clearance") {
      if (!value.is_number()) return ToolError("min_copper_clearance must be a number (mm).");
      params[key] = util::micro(value.get<double>());
    } else if ((component || device) && key == "attributes") {
      if (!value.is_array()) return ToolError("'attributes' must be an array.");
      Json attributes = Json::array();
      for (const Json& item : value) {
        if (!item.is_object() && !item.is_null()) return ToolError("'attributes' must be an array of objects.");
        Json a = item.is_null() ? Json::object() : item;
        if (!a.contains("type")) a["type"] = "string";
        attributes.push_back(std::move(a));
      }
      params[key] = std::move(attributes);
    } else if (device && (key == "component" || key == "package")) {
      auto uuid = lib_uuid(c, key, value);
      if (!uuid) return uuid.error();
      params[key] = std::move(*uuid);
    } else if (device && key == "parts") {
      if (!value.is_array()) return ToolError("'parts' must be an array.");
      Json parts = Json::array();
      for (const Json& item : value) {
        auto part = part_item(item);
        if (!part) return part.error();
        parts.push_back(std::move(*part));
      }
      params[key] = std::move(parts);
    } else if (device && key == "pinout") {
      // Anything but a map would silently unconnect nothing and still count as set.
      if (!value.is_object()) return ToolError("'pinout' must be an object.");
      held_pinout = &value;
    } else if (!known) {
      return ToolError(util::format("Property '{}' cannot be set for a library element of unknown type.", key));
    } else {
      return ToolError(util::format("Property '{}' cannot be set for a {}.", key, kind));
    }
  }

  // params always holds obj, so the set call is skipped only when no property but a pinout was
  // given.
  if (params.size() > 1) {
    auto set = c.rpc(util::format("{}/set", editor_class(kind)), params);
    if (!set) return set.error();
  }
  if (!held_pinout) return {};

  // Read after the first call, so that a new package's pads are the ones mapped.
  auto content = model::content_of(c, "LibraryElementEditor/get", obj);
  if (!content) return content.error();
  auto comp = model::lib_get(c, "component", content->val("component").value_or(""));
  if (!comp) return comp.error();
  auto pkg = model::lib_get(c, "package", content->val("package").value_or(""));
  if (!pkg) return pkg.error();
  auto mapped = pinout(*comp, *pkg, held_pinout);
  if (!mapped) return mapped.error();

  // Only the pads named: every other pad keeps its signal in the editor.
  std::set<std::string> named;
  // pinout gives entries for every pad by UUID, so the named pads are collected as UUIDs to filter
  // those entries.
  for (const Named& pad : named_children(*pkg, "pad"))
    if (held_pinout->contains(pad.name)) named.insert(pad.uuid);
  Json entries = Json::array();
  for (Json& e : mapped->entries)
    if (named.contains(e["pad"].get<std::string>())) entries.push_back(std::move(e));
  auto set = c.rpc("DeviceEditor/set", Json{{"obj", obj}, {"pinout", std::move(entries)}});
  if (!set) return set.error();
  return {};
}

}  // namespace tools::libcreate
