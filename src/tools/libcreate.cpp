/*
 * Creates library elements in local libraries: symbols, packages, components and devices, plus
 * saving an open element editor. It also provides the shared steps for setting element properties
 * and mapping package pads to component signals. Each create tool checks its arguments and builds
 * all S-expression items before contacting the application. create() then opens a new editor via
 * the class's create RPC and applies the common properties, add_items sends items through the
 * class's edit RPC, and finish() checks, saves and waits for the workspace. NewEditor closes the
 * editor it opened when it is destroyed, unless told to keep it, so a failure after create closes
 * that editor as well. register_ builds the schemas and appends the five tools in a fixed order.
 */
#include "tools/libcreate.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <cstdint>
#include <limits>
#include <set>

#include "geom.hpp"
#include "model.hpp"
#include "tools/general.hpp"
#include "tools/library.hpp"

namespace tools::libcreate {

using sexpr::S;
using util::Json;
using util::Result;
using util::ToolError;

// ---- properties and pinout --------------------------------------------------

namespace {

// A child element's UUID and name. Equality compares both, which Symbol's defaulted comparison
// relies on.
struct Named {
  std::string uuid;
  std::string name;
  bool operator==(const Named&) const = default;
};

// Only list nodes among the children of the given kind are taken, in the order node.all yields
// them. A child without a name gets the empty string.
std::vector<Named> named_children(const sexpr::S& node, std::string_view kind) {
  std::vector<Named> out;
  for (const sexpr::S& item : node.all(kind))
    if (item.is_list()) out.push_back(Named{item.uuid(), item.val("name").value_or("")});
  return out;
}

// The exact name first, so that signals differing only in case stay apart.
const Named* find_signal(const std::vector<Named>& signals, std::string_view name) {
  for (const Named& s : signals)
    if (s.name == name) return &s;
  // Case-insensitive fallback, tried only when no exact match exists. With signals "Vcc" and
  // "VCC", "VCC" finds the second in the first loop, while "vcc" finds "Vcc" here because it comes
  // first.
  for (const Named& s : signals)
    if (util::eq_ci(s.name, name)) return &s;
  return nullptr;
}

// A non-string value is looked up as an empty string instead of being refused here, so the outcome
// comes from lib_find.
Result<std::string> lib_uuid(ctx::Ctx& c, std::string_view type, const Json& value) {
  auto found = model::lib_find(c, type, value.is_string() ? value.get_ref<const std::string&>() : std::string());
  if (!found) return found.error();
  return found->uuid;
}

// Builds (part <mpn> (manufacturer <name>)) and converts it to Json through its msgpack form. A
// missing mpn is an error, and a missing or null manufacturer becomes an empty atom.
Result<Json> part_item(const Json& item) {
  auto mpn = util::req_str(item, "mpn");
  if (!mpn) return mpn.error();
  auto manufacturer = util::opt_str(item, "manufacturer");
  if (!manufacturer) return manufacturer.error();
  sexpr::S part = sexpr::S::list(
      "part", {sexpr::S::atom(*mpn), sexpr::S::list("manufacturer", {sexpr::S::atom(manufacturer->value_or(""))})});
  return util::to_json(part.to_mp());
}

// Any kind other than the first three, not only "device", maps to DeviceEditor.
const char* editor_class(std::string_view kind) {
  if (kind == "symbol") return "SymbolEditor";
  if (kind == "package") return "PackageEditor";
  if (kind == "component") return "ComponentEditor";
  return "DeviceEditor";
}

}  // namespace

// Walks the package pads once, in order. With a given map, each pad looks up its own name as a
// key: a string names a signal, while null or no key leaves the pad unconnected. Without a map, a
// pad takes the first signal whose name matches it ignoring case. Signals never chosen end up in
// unused.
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
      // An unconnected pad still gets an entry with a null signal, so entries always has one entry
      // per pad.
      out.unconnected.push_back(pad.name);
      out.entries.push_back(Json{{"pad", pad.uuid}, {"signal", nullptr}});
      continue;
    }
    // Looked up again through find_signal so an exact name wins over a case variant. For example,
    // a pad mapped to "gnd" where only "GND" exists connects to GND.
    const Named* signal = find_signal(signals, *wanted);
    if (!signal) {
      std::vector<std::string> names;
      for (const Named& s : signals) names.push_back(s.name);
      // The error lists every signal name of the component, in order, to help correct the map.
      return ToolError(
          util::format("Pinout: unknown signal '{}' (signals: {}).", *wanted, model::join(names, ", ")));
    }
    out.entries.push_back(Json{{"pad", pad.uuid}, {"signal", signal->uuid}});
    // One signal may serve several pads, e.g. two GND pads both mapped to GND. used only records
    // that it was chosen at least once.
    used.insert(signal->name);
  }
  // Keys are checked only after all pads, so a bad signal name on a listed pad is reported before
  // a key that names no pad.
  if (given && given->is_object()) {
    for (auto it = given->begin(); it != given->end(); ++it) {
      bool known = false;
      for (const Named& pad : pads) known = known || pad.name == it.key();
      if (!known) return ToolError(util::format("Pinout: the package has no pad '{}'.", it.key()));
    }
  }
  // Membership is by name, so with signals "A" and "a" both chosen by name, neither appears as
  // unused.
  for (const Named& s : signals)
    if (!used.contains(s.name)) out.unused.push_back(s.name);
  return out;
}

// Gathers the properties into one params object for the class's set RPC. Names given as
// categories, component or package are turned into UUIDs. A device's pinout is held back and sent
// in a second DeviceEditor/set after the first one.
Result<void> set_properties(ctx::Ctx& c, const Json& editor, std::string_view kind, const Json& properties) {
  if (!properties.is_object()) return ToolError("'set' must be an object.");
  // The kind chosen by the caller decides which keys are accepted, not the element the editor
  // holds.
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
    // Plain properties pass through unchanged. assembly_type is accepted only for a package, and
    // prefix, default_value and schematic_only only for a component.
    if (key == "name" || key == "description" || key == "keywords" || key == "author" || key == "version" ||
        key == "deprecated" || (package && key == "assembly_type") ||
        (component && (key == "prefix" || key == "default_value" || key == "schematic_only"))) {
      params[key] = value;
    } else if (key == "categories") {
      if (!value.is_array()) return ToolError("'categories' must be an array.");
      Json uuids = Json::array();
      for (const Json& item : value) {
        // Category names or UUIDs are resolved one by one with lib_find. A package uses package
        // categories; every other kind uses component categories.
        auto uuid = lib_uuid(c, package ? "package_category" : "component_category", item);
        if (!uuid) return uuid.error();
        uuids.push_back(std::move(*uuid));
      }
      params[key] = std::move(uuids);
    } else if (package && key == "min_copper_clearance") {
      if (!value.is_number()) return ToolError("min_copper_clearance must be a number (mm).");
      // Given in mm, as the error states, and passed through util::micro before sending.
      params[key] = util::micro(value.get<double>());
    } else if ((component || device) && key == "attributes") {
      if (!value.is_array()) return ToolError("'attributes' must be an array.");
      Json attributes = Json::array();
      for (const Json& item : value) {
        // A null entry becomes an empty object. Any attribute without a type gets type "string",
        // e.g. {"key": "X"} is sent as {"key": "X", "type": "string"}.
        if (!item.is_object() && !item.is_null()) return ToolError("'attributes' must be an array of objects.");
        Json a = item.is_null() ? Json::object() : item;
        if (!a.contains("type")) a["type"] = "string";
        attributes.push_back(std::move(a));
      }
      params[key] = std::move(attributes);
    } else if (device && (key == "component" || key == "package")) {
      // For a device, component and package are resolved to the UUIDs of library elements of that
      // kind.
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
      // Only a pointer is held: properties stays alive for the whole call, and the map is used
      // after the first set.
      held_pinout = &value;
    } else if (!known) {
      return ToolError(util::format("Property '{}' cannot be set for a library element of unknown type.", key));
    } else {
      return ToolError(util::format("Property '{}' cannot be set for a {}.", key, kind));
    }
  }

  // params always holds obj, so a size above one means some property was given. A call carrying
  // only a pinout skips this RPC.
  if (params.size() > 1) {
    auto set = c.rpc(util::format("{}/set", editor_class(kind)), params);
    if (!set) return set.error();
  }
  if (!held_pinout) return {};

  // Read after the first call, so that a new package's pads are the ones mapped.
  auto content = model::content_of(c, "LibraryElementEditor/get", obj);
  if (!content) return content.error();
  // An element that names no component or package passes an empty string here, leaving the outcome
  // to lib_get.
  auto comp = model::lib_get(c, "component", content->val("component").value_or(""));
  if (!comp) return comp.error();
  auto pkg = model::lib_get(c, "package", content->val("package").value_or(""));
  if (!pkg) return pkg.error();
  // Pad and signal names in the given map are checked here, against the element as it is after the
  // set call above.
  auto mapped = pinout(*comp, *pkg, held_pinout);
  if (!mapped) return mapped.error();

  // Only the pads named: every other pad keeps its signal in the editor.
  std::set<std::string> named;
  // mapped holds an entry for every pad, but only pads named as keys in the given map are sent.
  // For example, {"1": "VIN"} on a three-pad package sends one entry.
  for (const Named& pad : named_children(*pkg, "pad"))
    if (held_pinout->contains(pad.name)) named.insert(pad.uuid);
  Json entries = Json::array();
  for (Json& e : mapped->entries)
    if (named.contains(e["pad"].get<std::string>())) entries.push_back(std::move(e));
  auto set = c.rpc("DeviceEditor/set", Json{{"obj", obj}, {"pinout", std::move(entries)}});
  if (!set) return set.error();
  return {};
}

// ---- the creation frame ------------------------------------------------------

namespace {

// Short builders for S-expression nodes. num formats through util::fmt, and word writes a boolean
// as the atom true or false.
S atom(std::string text) { return S::atom(std::move(text)); }
S num(double x) { return S::atom(util::fmt(x)); }
S list(std::string name, std::vector<S> children) { return S::list(std::move(name), std::move(children)); }
S word(bool b) { return atom(b ? "true" : "false"); }

// (vertex (position x y) (angle a)) per vertex, as util::vertices_sexpr writes them.
void push_vertices(S& item, const util::Path& path) {
  // An empty path adds nothing, so non-custom pads get no vertex children.
  for (const util::Vertex& v : path)
    item.push(list("vertex", {list("position", {num(v.x), num(v.y)}), list("angle", {num(v.angle)})}));
}

// The properties create applies right after opening. description and keywords are taken only when
// present and not null. categories is taken whenever the key exists, and check_common has already
// required it to be an array.
Json prop_set(const Json& args) {
  Json props = Json::object();
  for (const char* key : {"description", "keywords"})
    if (const Json* v = model::member(args, key); v && !v->is_null()) props[key] = *v;
  if (const Json* v = model::member(args, "categories")) props["categories"] = *v;
  return props;
}

}  // namespace

// Schema properties shared by all four create tools. The label only changes the name's
// description, e.g. "Symbol name".
Props common_props(const char* label) {
  return {{"library", s("Name or path of the local library; default: 'Agent Library' (created if needed). Use another "
                        "one only if the user asks for it")},
          {"name", s(util::format("{} name", label).c_str())},
          {"description", s("Optional description")},
          {"keywords", s("Optional comma-separated keywords")},
          {"categories", a(s(""), "Optional category names or UUIDs (see library_search)")},
          {"keep_open", b("Keep the editor tab open in Kestrune for further editing (with 'edit'), default false")}};
}

// Type checks only, with no RPC, so the create tools can refuse bad arguments before anything
// opens in the application. name is the only required key.
Result<void> check_common(const Json& args) {
  if (auto v = util::opt_str(args, "library"); !v) return v.error();
  if (auto v = util::req_str(args, "name"); !v) return v.error();
  for (const char* key : {"description", "keywords"})
    if (auto v = util::opt_str(args, key); !v) return v.error();
  if (const Json* v = model::member(args, "categories"); v && !v->is_array())
    return ToolError("'categories' must be an array.");
  if (auto v = util::opt_bool(args, "keep_open"); !v) return v.error();
  return {};
}

NewEditor::~NewEditor() {
  // Nothing is closed without a context, or once keep was set, which finish does only after a
  // successful save.
  if (!c_ || keep_) return;
  // A cancelled call still closes what it opened, as an undo request: sent
  // anyway, and not awaited forever. Nothing to report either way, and an
  // exception may be passing: one more from here would end the process.
  try {
    (void)c_->for_undo().rpc("LibraryElementEditor/close", Json{{"obj", obj()}});
  } catch (...) {
  }
}

// The handle comes from the create reply and is used by every later RPC on this editor.
Json NewEditor::obj() const { return model::member_or_null(reply_, "obj"); }

// Wraps the create reply in a NewEditor at once, so a failing property set below closes the new
// editor through the destructor. create repeats check_common, so it stays correct for any caller
// that did not check first.
Result<NewEditor> create(ctx::Ctx& c, const Json& args, std::string_view kind) {
  if (auto ok = check_common(args); !ok) return ok.error();
  auto library = library::target_library(c, args);
  if (!library) return library.error();
  auto name = util::req_str(args, "name");
  if (!name) return name.error();
  // The class's create RPC takes only the target library and the name. Every other property is set
  // afterwards.
  auto reply = c.rpc(util::format("{}/create", editor_class(kind)), Json{{"library", *library}, {"name", *name}});
  if (!reply) return reply.error();
  NewEditor editor(c, std::move(*reply));
  Json props = prop_set(args);
  // With no description, keywords or categories, no set RPC is sent at all.
  if (!props.empty()) {
    // The kind decides the class and the allowed properties, whatever the reply says.
    if (auto r = set_properties(c, editor.reply(), kind, props); !r) return r.error();
  }
  return editor;
}

// Converts the S-expression items into one msgpack list and delegates to the overload below.
Result<void> add_items(ctx::Ctx& c, const Json& reply, std::string_view kind,
                       const std::optional<std::pair<std::string, std::string>>& extra,
                       const std::vector<S>& items) {
  return add_items(c, reply, kind, extra, sexpr::to_mp_list(items));
}

// Sends one edit RPC with obj, the items under add and, when extra is given, one more string
// member. package_create passes footprint and component_create passes variant this way, each with
// a UUID.
Result<void> add_items(ctx::Ctx& c, const Json& reply, std::string_view kind,
                       const std::optional<std::pair<std::string, std::string>>& extra, util::Mp items) {
  // Built directly as a msgpack map, so the encoded items are moved in rather than turned back
  // into Json.
  rpc::codec::Map params;
  params.emplace_back(util::Mp::str("obj"), util::to_mp(model::member_or_null(reply, "obj")));
  params.emplace_back(util::Mp::str("add"), std::move(items));
  if (extra) params.emplace_back(util::Mp::str(extra->first), util::Mp::str(extra->second));
  auto r = c.rpc_mp(util::format("{}/edit", editor_class(kind)), util::Mp(std::move(params)));
  if (!r) return r.error();
  return {};
}

// Takes the editor by value, so it is destroyed when this returns. Any failure before keep is set
// closes the new editor.
Result<Out> finish(NewEditor editor, const Json& args, Json result) {
  ctx::Ctx& c = editor.ctx();
  // keep_open is read first, so a bad value fails before the check and save.
  auto keep = util::opt_bool(args, "keep_open");
  if (!keep) return keep.error();
  // The check result is only reported: the element is saved whatever the check finds.
  auto check = general::check_summary(c, editor.obj());
  if (!check) return check.error();
  auto saved = c.rpc("LibraryElementEditor/save", Json{{"obj", editor.obj()}});
  if (!saved) return saved.error();
  // Waits until the workspace has taken up the saved element, so later tools can find it by name.
  if (auto r = c.rpc("WorkspaceDb/wait", Json::object()); !r) return r.error();
  // Set only after the save and the wait succeeded; without keep_open the destructor then closes
  // the editor.
  editor.keep(keep->value_or(false));
  result["check"] = std::move(*check);
  // name, uuid and path come from the save reply, not from the arguments.
  for (const char* key : {"name", "uuid", "path"}) result[key] = model::member_or_null(*saved, key);
  result["saved"] = true;
  result["editor_open"] = keep->value_or(false);
  return Out::json(std::move(result));
}

// ---- symbol_create -----------------------------------------------------------

namespace {

// A missing or null key gives the fallback. Any other non-number is an error, e.g. a rotation
// given as the text "90".
Result<double> num_or(const Json& obj, const char* key, double fallback) {
  const Json* v = model::member(obj, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_number()) return ToolError(util::format("Argument '{}' must be a number.", key));
  return v->get<double>();
}

// Left-aligned text of height 2.5 at (x, y), with the vertical alignment given by valign.
// symbol_create uses it for the name at the body's top edge and the value at its bottom edge.
S sym_text(const char* layer, const char* value, const char* valign, double x, double y) {
  return list("text", {atom(util::new_uuid()), list("layer", {atom(layer)}), list("value", {atom(value)}),
                       list("align", {atom("left"), atom(valign)}), list("height", {atom("2.5")}),
                       list("position", {num(x), num(y)}), list("rotation", {atom("0.0")}),
                       list("lock", {atom("false")})});
}

}  // namespace

Result<Out> symbol_create(ctx::Ctx& c, const Json& args) {
  if (auto ok = util::check_micro(args, {"pins[].position", "pins[].rotation", "pins[].length", "body_from", "body_to"});
      !ok)
    return ok.error();
  auto from = util::opt_point(args, "body_from");
  if (!from) return from.error();
  // Both corners are optional to opt_point but required here, with a message naming the missing
  // one.
  if (!*from) return ToolError("Missing 'body_from'.");
  auto to = util::opt_point(args, "body_to");
  if (!to) return to.error();
  if (!*to) return ToolError("Missing 'body_to'.");
  auto pins = util::arr(args, "pins");
  if (!pins) return pins.error();

  std::vector<S> items;
  // Pin names are compared exactly, so "VCC" and "vcc" are two different pins, but a second "VCC"
  // is refused.
  std::vector<std::string> seen;
  Json snapped = Json::array();
  for (const Json& pin : *pins) {
    auto name = util::req_str(pin, "name");
    if (!name) return name.error();
    if (std::find(seen.begin(), seen.end(), *name) != seen.end())
      return ToolError(util::format("Duplicate pin name '{}'.", *name));
    seen.push_back(*name);
    const Json* pos_arg = model::member(pin, "position");
    auto pos = util::point(pos_arg ? *pos_arg : Json(), "position");
    if (!pos) return pos.error();
    // Each position is snapped to the grid. A note for every pin that moved is collected and
    // returned under snapped.
    auto [at, note] = util::snap(*pos, util::format("pin {}", *name));
    if (note) snapped.push_back(*note);
    auto rotation = num_or(pin, "rotation", 0.0);
    if (!rotation) return rotation.error();
    auto length = num_or(pin, "length", 2.54);
    if (!length) return length.error();
    // The pin name sits 1.27 beyond the pin length, e.g. at 3.81 for the default length 2.54.
    items.push_back(list("pin", {atom(util::new_uuid()), list("name", {atom(*name)}),
                                 list("position", {num(at.x), num(at.y)}), list("rotation", {num(*rotation)}),
                                 list("length", {num(*length)}), list("name_position", {num(*length + 1.27), atom("0.0")}),
                                 list("name_rotation", {atom("0.0")}), list("name_height", {atom("2.5")}),
                                 list("name_align", {atom("left"), atom("center")})}));
  }
  // The name text goes at the left edge and top of the body and the value at the left edge and
  // bottom, whichever corners were given. For example, from (5, -5) and to (-5, 5) give left -5,
  // top 5 and bottom -5.
  const double left = std::min((*from)->x, (*to)->x), top = std::max((*from)->y, (*to)->y);
  const double bottom = std::min((*from)->y, (*to)->y);
  // The body is built as text and parsed, unlike the other items. A parse failure is returned as
  // an error before any editor exists.
  auto body = sexpr::parse_one(util::format(
      "(polygon {} (layer sym_outlines) (width 0.2) (fill false) (grab_area true) {})", util::new_uuid(),
      util::vertices_sexpr(util::rect_path(**from, **to))));
  if (!body) return body.error();
  items.push_back(std::move(*body));
  items.push_back(sym_text("sym_names", "{{NAME}}", "bottom", left, top));
  items.push_back(sym_text("sym_values", "{{VALUE}}", "top", left, bottom));

  // Runs after every pin and the body are built, but still before create contacts the application.
  if (auto ok = check_common(args); !ok) return ok.error();
  auto editor = create(c, args, "symbol");
  if (!editor) return editor.error();
  if (auto r = add_items(c, editor->reply(), "symbol", std::nullopt, items); !r) return r.error();
  Json result = Json::object();
  // snapped appears in the reply only when some pin was moved.
  if (!snapped.empty()) result["snapped"] = std::move(snapped);
  return finish(std::move(*editor), args, std::move(result));
}

// ---- package_create ------------------------------------------------------------

S polygon(std::string_view layer, const util::Path& vertices, double width) {
  // An unfilled outline with grab_area false and a fresh UUID. Width 0 is used for the package
  // outline and courtyard, 0.15 for the legend.
  S item = list("polygon", {atom(util::new_uuid()), list("layer", {atom(std::string(layer))}),
                            list("width", {num(width)}), list("fill", {word(false)}), list("grab_area", {word(false)})});
  push_vertices(item, vertices);
  return item;
}

S stroke_text(std::string_view layer, std::string_view value, std::string_view align, double y) {
  // Centered on x 0, so the texts sit above or below the origin. align sets only the vertical
  // part. The text is 1.0 high with stroke width 0.2.
  return list("stroke_text",
              {atom(util::new_uuid()), list("layer", {atom(std::string(layer))}), list("height", {atom("1.0")}),
               list("stroke_width", {atom("0.2")}), list("letter_spacing", {atom("auto")}),
               list("line_spacing", {atom("auto")}), list("align", {atom("center"), atom(std::string(align))}),
               list("position", {atom("0.0"), num(y)}), list("rotation", {atom("0.0")}), list("lock", {word(false)}),
               list("auto_rotate", {word(true)}), list("mirror", {word(false)}), list("value", {atom(std::string(value))})});
}

namespace {

// Like num_or, but an absent value stays empty, so drill and slot_length can tell "not given" from
// 0.
Result<std::optional<double>> opt_num(const Json& obj, const char* key) {
  const Json* v = model::member(obj, key);
  if (!v || v->is_null()) return std::optional<double>();
  if (!v->is_number()) return ToolError(util::format("Argument '{}' must be a number.", key));
  return std::optional<double>(v->get<double>());
}

// A missing key is passed as a null Json, so util::point reports the error under the key's name.
Result<util::Point> member_point(const Json& obj, const char* key) {
  const Json* v = model::member(obj, key);
  return util::point(v ? *v : Json(), key);
}

// package holds the pad declarations of the package itself, and footprint holds every item drawn
// into the footprint. courtyard is the box as [[min x, min y], [max x, max y]] for the reply.
struct PackageItems {
  std::vector<S> package;
  std::vector<S> footprint;
  Json courtyard;
  std::string assembly_type;
};

// Builds a keep-out zone from closed vertices, one layers word and a list of rules. The defaults
// are the top layer with no_copper and no_planes.
Result<S> keepout(const Json& k) {
  const Json* verts = model::member(k, "vertices");
  auto path = util::closed_path(verts ? *verts : Json(), "vertices");
  if (!path) return path.error();
  auto layers = util::opt_str(k, "layers");
  if (!layers) return layers.error();
  const std::string layer = layers->value_or("top");
  if (layer != "top" && layer != "bottom" && layer != "inner" && layer != "all")
    return ToolError(util::format("Keep-out: invalid layers '{}' (use top, bottom, inner or all).", layer));
  std::vector<std::string> rules = {"no_copper", "no_planes"};
  if (const Json* r = model::member(k, "rules"); r && !r->is_null()) {
    // A zone must keep out what was asked for: an unknown word is refused, not dropped.
    if (!r->is_array()) return ToolError("Argument 'rules' must be an array.");
    // A given rules array replaces the defaults entirely, so [] yields a zone whose four rule
    // flags are all false.
    rules.clear();
    for (const Json& item : *r) {
      // A non-string rule is dumped to text only so that the error can show it.
      std::string w = item.is_string() ? item.get<std::string>() : util::dump(item);
      if (!item.is_string() || (w != "no_copper" && w != "no_planes" && w != "no_exposure" && w != "no_devices"))
        return ToolError(util::format(
            "Keep-out: invalid rule '{}' (use no_copper, no_planes, no_exposure or no_devices).", w));
      rules.push_back(std::move(w));
    }
  }
  auto has = [&](const char* w) { return std::find(rules.begin(), rules.end(), w) != rules.end(); };
  // Every rule and layer flag is written out. all sets top, inner and bottom together.
  S zone = list("zone", {atom(util::new_uuid()), list("no_copper", {word(has("no_copper"))}),
                         list("no_planes", {word(has("no_planes"))}), list("no_exposure", {word(has("no_exposure"))}),
                         list("no_devices", {word(has("no_devices"))}),
                         list("top", {word(layer == "top" || layer == "all")}),
                         list("inner", {word(layer == "inner" || layer == "all")}),
                         list("bottom", {word(layer == "bottom" || layer == "all")})});
  push_vertices(zone, *path);
  return zone;
}

// Every item of the package, computed before the application is touched.
Result<PackageItems> package_items(const Json& args) {
  // Collects the pads, holes and extent first, then the body, courtyard, texts, keep-outs and
  // legend derived from them. A failure anywhere returns before anything is sent.
  PackageItems out;
  std::vector<S> pads_fp;
  std::vector<util::Point> extent;
  std::vector<std::string> seen;
  std::optional<util::Point> pin1;
  bool smt = false, tht = false;

  auto pads = util::arr(args, "pads");
  if (!pads) return pads.error();
  for (const Json& pad : *pads) {
    auto name = util::req_str(pad, "name");
    if (!name) return name.error();
    if (std::find(seen.begin(), seen.end(), *name) != seen.end())
      return ToolError(util::format("Duplicate pad name '{}'.", *name));
    seen.push_back(*name);
    // One UUID serves both the package pad and its footprint pad, which links back to it through
    // package_pad.
    const std::string uuid = util::new_uuid();
    out.package.push_back(list("pad", {atom(uuid), list("name", {atom(*name)})}));
    auto pos = member_point(pad, "position");
    if (!pos) return pos.error();
    // pin1 is the first pad's position until a pad named "1" is met, which then wins. Names are
    // unique, so it cannot be replaced again.
    if (!pin1 || *name == "1") pin1 = *pos;
    auto size = member_point(pad, "size");
    if (!size) return size.error();
    const double w = size->x, h = size->y;
    // Both sides must be positive. A zero or negative width or height fails before any item is
    // sent.
    if (w <= 0 || h <= 0) return ToolError(util::format("Pad '{}': size must be positive.", *name));
    auto rotation = opt_num(pad, "rotation");
    if (!rotation) return rotation.error();
    auto drill = opt_num(pad, "drill");
    if (!drill) return drill.error();
    auto shape = util::opt_str(pad, "shape");
    if (!shape) return shape.error();
    // The default shape depends on drill: round for a THT pad, roundrect for an SMT pad.
    const std::string sh = shape->value_or(*drill ? "round" : "roundrect");
    std::string shape_word = "roundrect";
    double radius = 0;
    if (sh == "rect") {
    } else if (sh == "round") {
      // round and rect are both written with the shape word roundrect, round with radius 1.0 and
      // rect with radius 0.
      radius = 1.0;
    } else if (sh == "roundrect") {
      // 0.5 divided by the smaller side, capped at 0.5 and floored to hundredths. A 1.5 x 0.6 pad
      // gives min(0.833, 0.5) = 0.5, a 2 x 3 pad gives 0.25, and a 1.5 x 1.2 pad gives 0.41.
      radius = std::floor(std::min(0.5 / std::min(w, h), 0.5) * 100) / 100;
    } else if (sh == "octagon" || sh == "custom") {
      // octagon and custom keep their own shape word, with radius 0.
      shape_word = sh;
    } else {
      return ToolError(util::format("Pad '{}': invalid shape '{}'.", *name, sh));
    }
    // The four corners of the pad box. Their order does not matter, since they only feed the
    // extent.
    std::vector<util::Point> outline = {{-w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}, {w / 2, -h / 2}};
    util::Path custom;
    if (sh == "custom") {
      const Json* v = model::member(pad, "vertices");
      auto path = util::closed_path(v ? *v : Json(), "vertices");
      if (!path) return path.error();
      custom = std::move(*path);
      outline.clear();
      // A custom pad's own vertices replace the box corners for the extent.
      for (const util::Vertex& vx : custom) outline.push_back({vx.x, vx.y});
    }
    const double rot = rotation->value_or(0.0);
    // Each outline point is rotated and moved to the pad position before joining the extent. A
    // rotated pad therefore widens the courtyard by its turned shape, not its unrotated box.
    const geom::Placement placed(*pos, rot, false);
    for (const util::Point& p : outline) extent.push_back(placed(p));

    std::optional<S> hole;
    std::string paste = "off";
    if (*drill) {
      auto slot = opt_num(pad, "slot_length");
      if (!slot) return slot.error();
      // A plain drill is one vertex at the pad center. A slot becomes two vertices on the x axis,
      // half the extra length either side, e.g. drill 1 and slot 3 give -1 and 1.
      util::Path drill_path = {{0, 0, 0}};
      if (*slot) {
        if (!(**slot > **drill))
          return ToolError(util::format("Pad '{}': 'slot_length' must be larger than 'drill'.", *name));
        const double half = (**slot - **drill) / 2;
        drill_path = {{-half, 0, 0}, {half, 0, 0}};
      }
      hole = list("hole", {atom(util::new_uuid()), list("diameter", {num(**drill)})});
      push_vertices(*hole, drill_path);
      tht = true;
    } else {
      auto p = util::opt_bool(pad, "paste");
      if (!p) return p.error();
      // Paste defaults to auto for SMT pads. THT pads keep off and never read paste.
      paste = p->value_or(true) ? "auto" : "off";
      smt = true;
    }
    auto side = util::opt_str(pad, "side");
    if (!side) return side.error();
    const std::string sd = side->value_or("top");
    // side is checked for every pad, though the schema describes it for SMT pads.
    if (sd != "top" && sd != "bottom")
      return ToolError(util::format("Pad '{}': invalid side '{}' (use top or bottom).", *name, sd));
    S fp = list("pad", {atom(uuid), list("side", {atom(sd)}), list("shape", {atom(shape_word)}),
                        list("position", {num(pos->x), num(pos->y)}), list("rotation", {num(rot)}),
                        list("size", {num(w), num(h)}), list("radius", {num(radius)}), list("stop_mask", {atom("auto")}),
                        list("solder_paste", {atom(paste)}), list("clearance", {atom("0.0")}),
                        list("function", {atom("unspecified")}), list("package_pad", {atom(uuid)})});
    push_vertices(fp, custom);
    if (hole) fp.push(std::move(*hole));
    pads_fp.push_back(std::move(fp));
  }

  std::vector<S> holes_fp;
  auto holes = util::arr(args, "holes");
  if (!holes) return holes.error();
  for (const Json& h : *holes) {
    auto pos = member_point(h, "position");
    if (!pos) return pos.error();
    const Json* dv = model::member(h, "diameter");
    // diameter is required and must be a number. Each hole is non-plated, with stop_mask auto.
    if (!dv || dv->is_null()) return ToolError("Hole: missing 'diameter'.");
    if (!dv->is_number()) return ToolError("Argument 'diameter' must be a number.");
    const double d = dv->get<double>();
    S item = list("hole", {atom(util::new_uuid()), list("diameter", {num(d)}), list("stop_mask", {atom("auto")})});
    push_vertices(item, {{pos->x, pos->y, 0}});
    holes_fp.push_back(std::move(item));
    // Each hole adds its bounding square to the extent, so holes alone can form a package.
    extent.push_back({pos->x - d / 2, pos->y - d / 2});
    extent.push_back({pos->x + d / 2, pos->y + d / 2});
  }

  auto ext = library::bbox(extent);
  // An empty extent means there are neither pads nor holes.
  if (!ext) return ToolError("A package needs at least one pad (or hole).");
  auto body_arg = util::opt_point(args, "body");
  if (!body_arg) return body_arg.error();
  library::Box body = *ext;
  // A given body is a width and height centered at the origin. Without one, the body is the pad
  // and hole extent.
  if (*body_arg) body = {{-(*body_arg)->x / 2, -(*body_arg)->y / 2}, {(*body_arg)->x / 2, (*body_arg)->y / 2}};
  auto margin_arg = util::opt_f64(args, "courtyard_margin");
  if (!margin_arg) return margin_arg.error();
  // The default margin is 0.4 when any pad has a drill and 0.2 otherwise.
  const double m = margin_arg->value_or(tht ? 0.4 : 0.2);
  // The courtyard encloses both the body and the extent, plus the margin. A 4 x 4 body with pads
  // spanning x -2.5 to 2.5 and y -1 to 1 at margin 0.2 gives (-2.7, -2.2) to (2.7, 2.2).
  const library::Box court = {{std::min(body.min.x, ext->min.x) - m, std::min(body.min.y, ext->min.y) - m},
                              {std::max(body.max.x, ext->max.x) + m, std::max(body.max.y, ext->max.y) + m}};
  auto assembly = util::opt_str(args, "assembly_type");
  if (!assembly) return assembly.error();
  // A given value is taken as it is. Otherwise it is mixed when both kinds of pad exist, tht or
  // smt for one kind, and none when there are only holes.
  out.assembly_type = assembly->value_or(smt && tht ? "mixed" : tht ? "tht" : smt ? "smt" : "none");

  std::vector<S> zones;
  auto keepouts = util::arr(args, "keepouts");
  if (!keepouts) return keepouts.error();
  for (const Json& k : *keepouts) {
    auto zone = keepout(k);
    if (!zone) return zone.error();
    zones.push_back(std::move(*zone));
  }
  auto legend = util::opt_bool(args, "legend");
  if (!legend) return legend.error();

  out.footprint = std::move(pads_fp);
  for (S& h : holes_fp) out.footprint.push_back(std::move(h));
  // With assembly type none, no outline or courtyard polygon is drawn, but the courtyard is still
  // computed, placed around the texts and returned.
  if (out.assembly_type != "none") {
    out.footprint.push_back(polygon("top_package_outlines", util::rect_path(body.min, body.max), 0.0));
    out.footprint.push_back(polygon("top_courtyard", util::rect_path(court.min, court.max), 0.0));
  }
  // The name sits 0.2 above the courtyard and the value 0.2 below it.
  out.footprint.push_back(stroke_text("top_names", "{{NAME}}", "bottom", court.max.y + 0.2));
  out.footprint.push_back(stroke_text("top_values", "{{VALUE}}", "top", court.min.y - 0.2));
  for (S& z : zones) out.footprint.push_back(std::move(z));
  if (legend->value_or(false)) {
    // The legend box lies 0.15 outside the body.
    const util::Point lo{body.min.x - 0.15, body.min.y - 0.15}, hi{body.max.x + 0.15, body.max.y + 0.15};
    out.footprint.push_back(polygon("top_legend", util::rect_path(lo, hi), 0.15));
    const util::Point ref = pin1.value_or(lo);
    // The pin 1 dot goes 0.4 beyond the legend box on the side of pin 1 on each axis. With a box
    // from (-2.15, -2.15) to (2.15, 2.15) and pin 1 at (-1.5, 1), the dot lands at (-2.55, 2.55).
    // With no pads, the lower left corner is used.
    const double x = ref.x < (lo.x + hi.x) / 2 ? lo.x - 0.4 : hi.x + 0.4;
    const double y = ref.y < (lo.y + hi.y) / 2 ? lo.y - 0.4 : hi.y + 0.4;
    out.footprint.push_back(list("circle", {atom(util::new_uuid()), list("layer", {atom("top_legend")}),
                                            list("width", {atom("0.0")}), list("fill", {word(true)}),
                                            list("grab_area", {word(false)}), list("diameter", {atom("0.4")}),
                                            list("position", {num(x), num(y)})}));
  }
  // Rounded to three decimals for the reply only. The drawn courtyard keeps full precision.
  out.courtyard = Json::array({Json::array({util::round3(court.min.x), util::round3(court.min.y)}),
                               Json::array({util::round3(court.max.x), util::round3(court.max.y)})});
  return out;
}

}  // namespace

// All geometry is computed by package_items before check_common and create, so bad pads or
// keep-outs leave no editor behind.
Result<Out> package_create(ctx::Ctx& c, const Json& args) {
  if (auto ok = util::check_micro(args, {"pads[].position", "pads[].size", "pads[].rotation", "pads[].drill",
                                         "pads[].slot_length", "pads[].vertices[]", "body", "courtyard_margin",
                                         "holes[].position", "holes[].diameter", "keepouts[].vertices[]"});
      !ok)
    return ok.error();
  auto items = package_items(args);
  if (!items) return items.error();
  if (auto ok = check_common(args); !ok) return ok.error();
  auto editor = create(c, args, "package");
  if (!editor) return editor.error();
  // Sent before any item is added, and set even when it is none.
  if (auto r = c.rpc("PackageEditor/set", Json{{"obj", editor->obj()}, {"assembly_type", items->assembly_type}}); !r)
    return r.error();
  auto element = model::content_of(c, "LibraryElementEditor/get", editor->obj());
  if (!element) return element.error();
  std::string footprint;
  // A new package may already carry a footprint, and its UUID is then reused. Otherwise one named
  // default is added first, so the items below have somewhere to go.
  if (const S* fp = element->child("footprint")) {
    footprint = fp->uuid();
  } else {
    footprint = util::new_uuid();
    S item = list("footprint", {atom(footprint), list("name", {atom("default")}), list("description", {atom("")}),
                                list("3d_position", {atom("0.0"), atom("0.0"), atom("0.0")}),
                                list("3d_rotation", {atom("0.0"), atom("0.0"), atom("0.0")})});
    if (auto r = add_items(c, editor->reply(), "package", std::nullopt, {item}); !r) return r.error();
  }
  // The package pads are added before the footprint items whose pads name them through
  // package_pad.
  if (auto r = add_items(c, editor->reply(), "package", std::nullopt, items->package); !r) return r.error();
  if (auto r = add_items(c, editor->reply(), "package", std::pair<std::string, std::string>("footprint", footprint),
                         items->footprint);
      !r)
    return r.error();
  Json result = {{"assembly_type", items->assembly_type}, {"courtyard", items->courtyard}};
  return finish(std::move(*editor), args, std::move(result));
}

// ---- component_create --------------------------------------------------------

namespace {

// The roles accepted for signals, in the same order as the schema lists them.
constexpr const char* kRoles[] = {"passive", "power", "input", "output", "inout", "opendrain"};

// One requested gate: the symbol name or UUID as given, its suffix, which is empty for the single
// symbol, and its snapped position.
struct Gate {
  std::string symbol;
  std::string suffix;
  util::Point position;
};

// A gate's symbol as the items need it: its UUID and its pins in order.
struct Symbol {
  std::string uuid;
  std::vector<Named> pins;
  bool operator==(const Symbol&) const = default;
};

}  // namespace

// Gates come from symbol (one gate with an empty suffix at the origin) and from gates. Both may be
// given together, but a listed gate with an empty suffix then clashes with the single one as a
// duplicate.
Result<Out> component_create(ctx::Ctx& c, const Json& args) {
  if (auto ok = util::check_micro(args, {"gates[].position"}); !ok) return ok.error();
  std::vector<Gate> gates;
  std::set<std::string> suffixes;
  auto single = util::opt_str(args, "symbol");
  if (!single) return single.error();
  if (*single) {
    gates.push_back({**single, "", {0, 0}});
    suffixes.insert("");
  }
  auto listed = util::arr(args, "gates");
  if (!listed) return listed.error();
  for (const Json& g : *listed) {
    auto pos = util::opt_point(g, "position");
    if (!pos) return pos.error();
    // A missing position means the origin. The snap note is dropped here, unlike for symbol pins.
    util::Point at = util::snap(pos->value_or(util::Point{0, 0}), "").first;
    auto sym = util::req_str(g, "symbol");
    if (!sym) return sym.error();
    auto suffix = util::req_str(g, "suffix");
    if (!suffix) return suffix.error();
    // Gates of one suffix would share their signals and short each other inside the part.
    if (!suffixes.insert(*suffix).second) return ToolError(util::format("Duplicate gate suffix '{}'.", *suffix));
    gates.push_back({*sym, *suffix, at});
  }
  auto schematic_only = util::opt_bool(args, "schematic_only");
  if (!schematic_only) return schematic_only.error();
  if (gates.empty()) return ToolError("Pass 'symbol' (single gate) or 'gates'.");
  const Json* spec = model::member(args, "signals");
  // A signals value that is not an object is treated as empty rather than refused.
  const Json signals = spec && spec->is_object() ? *spec : Json::object();
  for (auto it = signals.begin(); it != signals.end(); ++it) {
    const Json* role = model::member(it.value(), "role");
    // Entries without a string role are skipped here. Their signals get role passive when they are
    // built below.
    if (!role || !role->is_string()) continue;
    const std::string r = role->get<std::string>();
    if (std::find(std::begin(kRoles), std::end(kRoles), r) == std::end(kRoles))
      return ToolError(util::format(
          "Signal '{}': invalid role '{}' (use passive, power, input, output, inout or opendrain).", it.key(), r));
  }
  auto prefix = util::req_str(args, "prefix");
  if (!prefix) return prefix.error();
  auto default_value = util::opt_str(args, "default_value");
  if (!default_value) return default_value.error();
  if (auto ok = check_common(args); !ok) return ok.error();

  // Only what the items need is kept of each symbol, once per distinct symbol:
  // many gates usually show the same one.
  std::vector<Symbol> symbols;
  std::vector<std::size_t> shown;  // per gate, its entry in `symbols`
  std::map<std::string, std::vector<std::size_t>> by_uuid;
  // Counts every pin name over all gates, so a name that occurs in two gates, or twice in one
  // symbol, counts 2 or more.
  std::map<std::string, int> pin_count;
  for (const Gate& g : gates) {
    // Each gate costs one lookup and one read, even when its symbol repeats. Only the stored copy
    // is shared.
    auto found = model::lib_find(c, "symbol", g.symbol);
    if (!found) return found.error();
    auto element = model::lib_get(c, "symbol", found->uuid);
    if (!element) return element.error();
    Symbol symbol{found->uuid, {}};
    for (const S& pin : element->all("pin")) {
      symbol.pins.push_back({pin.uuid(), pin.val("name").value_or("")});
      ++pin_count[symbol.pins.back().name];
    }
    std::vector<std::size_t>& alike = by_uuid[symbol.uuid];
    // Entries with the same UUID are compared in full, pins included, before one is shared.
    auto same = std::find_if(alike.begin(), alike.end(), [&](std::size_t k) { return symbols[k] == symbol; });
    if (same != alike.end()) {
      shown.push_back(*same);
    } else {
      shown.push_back(symbols.size());
      alike.push_back(symbols.size());
      symbols.push_back(std::move(symbol));
    }
  }

  // Maps each final signal name to its UUID, so every distinct name yields exactly one signal.
  std::map<std::string, std::string> signal_uuid;
  // Written out item by item: for thousands of gates the trees would take many
  // times the memory of the messages.
  rpc::codec::ArrayWriter signal_items, gate_items;
  for (std::size_t i = 0; i < gates.size(); ++i) {
    const Gate& g = gates[i];
    const Symbol& symbol = symbols[shown[i]];
    S gate = list("gate", {atom(util::new_uuid()), list("symbol", {atom(symbol.uuid)}),
                           list("position", {num(g.position.x), num(g.position.y)}), list("rotation", {atom("0.0")}),
                           list("required", {word(true)}), list("suffix", {atom(g.suffix)})});
    for (const Named& pin : symbol.pins) {
      const std::string& pin_name = pin.name;
      // A pin name counted twice or more gets "_<suffix>" in a gate with a suffix. Two op-amp
      // gates A and B with pin OUT give OUT_A and OUT_B, while a unique V+ stays V+. With an empty
      // suffix, repeated names share one signal.
      const std::string name = pin_count[pin_name] >= 2 && !g.suffix.empty() ? pin_name + "_" + g.suffix : pin_name;
      auto known = signal_uuid.find(name);
      if (known == signal_uuid.end()) {
        const std::string uuid = util::new_uuid();
        // Signal properties are looked up under the final name, so a suffixed signal must be
        // configured as e.g. OUT_A.
        const Json* sp = model::member(signals, name);
        const Json* role = sp ? model::member(*sp, "role") : nullptr;
        const Json* required = sp ? model::member(*sp, "required") : nullptr;
        signal_items.push(list(
            "signal", {atom(uuid), list("name", {atom(name)}),
                       list("role", {atom(role && role->is_string() ? role->get<std::string>() : "passive")}),
                       list("required", {word(required && required->is_boolean() && required->get<bool>())}),
                       list("negated", {word(false)}), list("clock", {word(false)}), list("forced_net", {atom("")})})
                             .to_mp());
        known = signal_uuid.emplace(name, uuid).first;
      }
      // Each gate pin is linked to its signal's UUID and shows the pin text.
      gate.push(list("pin", {atom(pin.uuid), list("signal", {atom(known->second)}), list("text", {atom("pin")})}));
    }
    gate_items.push(gate.to_mp());
  }
  // Every key of signals must be the name of a created signal. The check runs before create, so a
  // typo leaves no editor. The error lists all names quoted as JSON.
  for (auto it = signals.begin(); it != signals.end(); ++it)
    if (!signal_uuid.contains(it.key())) {
      std::vector<std::string> names;
      for (const auto& [name, _] : signal_uuid) names.push_back(util::dump(Json(name)));
      return ToolError(util::format("'signals' contains unknown signal '{}'. Signals: [{}]", it.key(),
                                    model::join(names, ", ")));
    }

  auto editor = create(c, args, "component");
  if (!editor) return editor.error();
  // Always sent, even when the arguments gave only the prefix, so default_value falls back to
  // "{{MPN or DEVICE}}".
  Json props = {{"prefix", *prefix}, {"default_value", default_value->value_or("{{MPN or DEVICE}}")}};
  if (schematic_only->value_or(false)) props["schematic_only"] = true;
  if (auto r = set_properties(c, editor->reply(), "component", props); !r) return r.error();
  // The signals are added before the gates whose pins refer to them.
  if (auto r = add_items(c, editor->reply(), "component", std::nullopt, std::move(signal_items).finish()); !r)
    return r.error();
  // Dropped once the variant is known: it holds every signal just added.
  std::optional<std::string> variant;
  {
    auto element = model::content_of(c, "LibraryElementEditor/get", editor->obj());
    if (!element) return element.error();
    // A variant already present in the new element is reused. Otherwise one named default is
    // added.
    if (const S* v = element->child("variant")) variant = v->uuid();
  }
  if (!variant) {
    variant = util::new_uuid();
    S item = list("variant", {atom(*variant), list("norm", {atom("")}), list("name", {atom("default")}),
                              list("description", {atom("")})});
    if (auto r = add_items(c, editor->reply(), "component", std::nullopt, {item}); !r) return r.error();
  }
  // The gates go into that variant through the extra variant member of the edit call.
  if (auto r = add_items(c, editor->reply(), "component", std::pair<std::string, std::string>("variant", *variant),
                         std::move(gate_items).finish());
      !r)
    return r.error();
  Json names = Json::array();
  for (const auto& [name, _] : signal_uuid) names.push_back(name);
  // The names come out in std::map order, which is sorted, not in pin order.
  return finish(std::move(*editor), args, Json{{"signals", std::move(names)}});
}

// ---- device_create -------------------------------------------------------------

Result<Out> device_create(ctx::Ctx& c, const Json& args) {
  // Every argument and the pinout are checked before create, so any error leaves no editor. A null
  // pinout counts as absent, and pads then join signals of the same name.
  auto comp_arg = util::req_str(args, "component");
  if (!comp_arg) return comp_arg.error();
  auto pkg_arg = util::req_str(args, "package");
  if (!pkg_arg) return pkg_arg.error();
  auto part_items = util::arr(args, "parts");
  if (!part_items) return part_items.error();
  Json parts = Json::array();
  for (const Json& part : *part_items) {
    auto item = part_item(part);
    if (!item) return item.error();
    parts.push_back(std::move(*item));
  }
  if (auto ok = check_common(args); !ok) return ok.error();

  auto comp = model::lib_find(c, "component", *comp_arg);
  if (!comp) return comp.error();
  auto pkg = model::lib_find(c, "package", *pkg_arg);
  if (!pkg) return pkg.error();
  auto comp_el = model::lib_get(c, "component", comp->uuid);
  if (!comp_el) return comp_el.error();
  auto pkg_el = model::lib_get(c, "package", pkg->uuid);
  if (!pkg_el) return pkg_el.error();
  const Json* given = model::member(args, "pinout");
  // The mapping is built from the saved library elements, not from any open editor.
  auto mapping = pinout(*comp_el, *pkg_el, given && !given->is_null() ? given : nullptr);
  if (!mapping) return mapping.error();

  auto editor = create(c, args, "device");
  if (!editor) return editor.error();
  // Component and package are set in one call, and the pinout and parts in a separate, later one.
  if (auto r = c.rpc("DeviceEditor/set",
                     Json{{"obj", editor->obj()}, {"component", comp->uuid}, {"package", pkg->uuid}});
      !r)
    return r.error();
  Json params = {{"obj", editor->obj()}, {"pinout", mapping->entries}};
  // parts is sent only when non-empty.
  if (!parts.empty()) params["parts"] = std::move(parts);
  if (auto r = c.rpc("DeviceEditor/set", params); !r) return r.error();
  // The reply lists the pads left unconnected and the signals no pad uses, both by name.
  return finish(std::move(*editor), args,
                Json{{"unconnected_pads", mapping->unconnected}, {"unused_signals", mapping->unused}});
}

// ---- library_element_save ----------------------------------------------------------

Result<Out> save(ctx::Ctx& c, const Json& args) {
  // Saves the editor that model::editor picks from the arguments and waits for the workspace. It
  // closes the editor only when asked, so a failed close is reported after the save already
  // happened.
  auto close = util::opt_bool(args, "close");
  if (!close) return close.error();
  auto editor = model::editor(c, args);
  if (!editor) return editor.error();
  const Json obj = model::member_or_null(*editor, "obj");
  auto saved = c.rpc("LibraryElementEditor/save", Json{{"obj", obj}});
  if (!saved) return saved.error();
  if (auto r = c.rpc("WorkspaceDb/wait", Json::object()); !r) return r.error();
  if (close->value_or(false))
    if (auto r = c.rpc("LibraryElementEditor/close", Json{{"obj", obj}}); !r) return r.error();
  return Out::json({{"closed", close->value_or(false)},
                    {"name", model::member_or_null(*saved, "name")},
                    {"path", model::member_or_null(*saved, "path")},
                    {"saved", true},
                    {"uuid", model::member_or_null(*saved, "uuid")}});
}

// Each create tool's schema is common_props plus its own properties. The tools are appended as
// symbol_create, package_create, component_create, device_create and library_element_save.
void register_(std::vector<Tool>& tools) {
  Props symbol = common_props("Symbol");
  // The schema requires rotation, although symbol_create falls back to 0 when it is absent.
  Json pin = obj({{"name", s("Pin name, e.g. 'VCC' (unique within the symbol)")},
                  {"position", pt("Outer end of the pin where wires connect, on the 2.54 mm grid (snapped to it)")},
                  {"rotation", n("Direction from the outer end towards the body in degrees: 0 = to the right (pin on "
                                 "the left side), 180 = to the left (pin on the right side), 90 = up (pin at the "
                                 "bottom), 270 = down (pin at the top)")},
                  {"length", n("Pin length in mm, default 2.54")}},
                 {"name", "position", "rotation"});
  symbol.emplace_back("pins", a(std::move(pin), "The pins"));
  symbol.emplace_back("body_from", pt("One corner of the body rectangle"));
  symbol.emplace_back("body_to", pt("Opposite corner of the body rectangle"));
  tools.push_back(Tool{
      "symbol_create",
      "Create a schematic symbol in a local library: pins and a rectangular body, with name ({{NAME}}) and value "
      "({{VALUE}}) texts on the top-left and bottom-left body corners. Use a 2.54 mm grid (pins and body corners), "
      "origin near the body center, ICs with pins on the left and right side only (inputs left, outputs right, grouped "
      "by function; see help('library-conventions')). The symbol is saved (needed before using it in a component). "
      "Returns the library check result.",
      obj(std::move(symbol), {"name", "pins", "body_from", "body_to"}),
      symbol_create,
      false,
  });
  Props package = common_props("Package");
  Json pad = obj({{"name", s("Pad name, e.g. '1' (unique)")},
                  {"position", pt("Pad center relative to the package origin")},
                  {"size", pt("Pad size [width, height]")},
                  {"rotation", n("Rotation in degrees, default 0")},
                  {"shape", e({"rect", "roundrect", "round", "octagon", "custom"},
                              "Default: roundrect for SMT, round for THT. 'round' with different width/height is an "
                              "oblong pad")},
                  {"drill", n("Drill diameter in mm: makes it a plated THT pad")},
                  {"slot_length", n("Total length of a slotted drill along the pad's x axis ('drill' is its width)")},
                  {"side", e({"top", "bottom"}, "Side of an SMT pad, default top")},
                  {"paste", b("Solder paste on an SMT pad, default true (false e.g. for big thermal pads with custom "
                              "paste)")},
                  {"vertices", path("Outline of a 'custom' pad relative to the pad center")}},
                 {"name", "position", "size"});
  Json hole = obj({{"position", pt("Center")}, {"diameter", n("Diameter in mm")}}, {"position", "diameter"});
  Json keepout = obj({{"vertices", path("Area (closed automatically)")},
                      {"layers", e({"top", "bottom", "inner", "all"}, "Copper layers, default top")},
                      {"rules", a(e({"no_copper", "no_planes", "no_exposure", "no_devices"}, ""),
                                  "Default ['no_copper', 'no_planes']")}},
                     {"vertices"});
  package.emplace_back("pads", a(std::move(pad), "The pads (copper)"));
  package.emplace_back("body", pt("Size [width, height] of the package body, centered at the origin; default: around "
                                  "the pads"));
  package.emplace_back("courtyard_margin", n("Courtyard distance to body and pads, default 0.2 (SMT) or 0.4 (THT)"));
  package.emplace_back("legend", b("Draw the body outline and a pin 1 marker on the top silkscreen, default false"));
  package.emplace_back("assembly_type", e({"smt", "tht", "mixed", "none", "other"},
                                          "Default: derived from the pads; 'none' for footprints without part to "
                                          "mount (e.g. test pads, logos)"));
  package.emplace_back("holes", a(std::move(hole), "Non-plated holes, e.g. for mounting pegs"));
  package.emplace_back("keepouts", a(std::move(keepout), "Keep-out zones, e.g. below an antenna"));
  tools.push_back(Tool{
      "package_create",
      "Create a package with one footprint ('default') in a local library: pads, package outline and courtyard (from "
      "the body size), name/value texts, and optionally holes, keep-outs and a silkscreen outline with pin 1 marker. "
      "The origin should be the center of the body; take dimensions from the datasheet's recommended land pattern. The "
      "package is saved (needed before using it in a device). Returns the library check result.",
      obj(std::move(package), {"name", "pads"}),
      package_create,
      false,
  });
  Props component = common_props("Component");
  component.emplace_back("prefix", s("Designator prefix, e.g. 'U', 'R', 'C', 'J'"));
  component.emplace_back("default_value", s("Default value, default '{{MPN or DEVICE}}'"));
  component.emplace_back("symbol", s("Name or UUID of the symbol of a single-gate component"));
  component.emplace_back(
      "gates", a(obj({{"symbol", s("Name or UUID of the symbol")},
                      {"suffix", s("Gate suffix, e.g. 'A' (unique)")},
                      {"position", pt("Position of the gate relative to the first one when placing the part, default "
                                      "[0, 0]")}},
                     {"symbol", "suffix"}),
                 "Gates of a multi-gate component (instead of 'symbol'), e.g. two op-amps and their supply"));
  // The schema for one signal entry, used as additionalProperties so that any signal name may
  // appear as a key.
  Json signal_props = {{"type", "object"},
                       {"properties",
                        {{"role", e({"passive", "power", "input", "output", "inout", "opendrain"}, "")},
                         {"required", b("")}}}};
  component.emplace_back(
      "signals", Json{{"type", "object"},
                      {"description",
                       "Properties per signal name, e.g. {\"VCC\": {\"role\": \"power\", \"required\": true}}. role: "
                       "passive (default), power, input, output, inout, opendrain"},
                      {"additionalProperties", std::move(signal_props)}});
  component.emplace_back("schematic_only", b("Schematic-only component without device (e.g. a supply symbol), "
                                             "default false"));
  tools.push_back(Tool{
      "component_create",
      "Create a component (the logical part) from one symbol, or from several gates. One signal is created per symbol "
      "pin, named like the pin (a pin name used in several gates gets the gate suffix, e.g. 'OUT_A'). Signals are "
      "passive and optional unless set in 'signals' (the ERC reports unconnected required signals). The symbols must "
      "be saved. Returns the library check result.",
      obj(std::move(component), {"name", "prefix"}),
      component_create,
      false,
  });
  Props device = common_props("Device");
  device.emplace_back("component", s("Name or UUID of the component"));
  device.emplace_back("package", s("Name or UUID of the package"));
  // Each pad name maps to a signal name or null, matching what pinout() accepts.
  device.emplace_back("pinout", Json{{"type", "object"},
                                     {"additionalProperties", {{"type", Json::array({"string", "null"})}}},
                                     {"description",
                                      "Signal name per pad name, e.g. {\"1\": \"VIN\", \"2\": \"GND\", \"3\": null}. "
                                      "Default: pads and signals with the same name are connected; unlisted pads stay "
                                      "unconnected"}});
  device.emplace_back("parts", a(obj({{"mpn", s("Manufacturer part number")}, {"manufacturer", s("Manufacturer")}},
                                     {"mpn"}),
                                 "Orderable parts"));
  tools.push_back(Tool{
      "device_create",
      "Create a device (the concrete part with footprint) which maps the signals of a component to the pads of a "
      "package. Component and package must be saved. Returns unconnected pads/signals and the library check result.",
      obj(std::move(device), {"name", "component", "package"}),
      device_create,
      false,
  });
  tools.push_back(Tool{
      "library_element_save",
      "Save an open library element editor to its library (optionally closing the tab) and wait until the element is "
      "available in the workspace, e.g. after editing it with 'edit'. Save only when the user wants it saved (when "
      "helping in an editor the user opened, ask first).",
      obj({{"element", s("Name or UUID of the library element (open editor); default: the editor currently shown")},
           {"close", b("Close the editor tab afterwards, default false")}},
          {}),
      save,
      false,
  });
}

}  // namespace tools::libcreate
