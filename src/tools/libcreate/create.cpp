/*
 * Implements the tools that create library symbols, components and devices, plus one that saves an
 * open element editor. Each creation tool first checks its arguments and builds the items it will
 * add. It then calls create, which opens a new editor through an RPC and applies description,
 * keywords and categories. Next, add_items or DeviceEditor/set fills in the content, and finish
 * runs the library check, saves, waits for the workspace database and reports. The NewEditor
 * returned by create closes its editor from its destructor unless finish has marked it kept, so an
 * error return after create still closes the tab it opened. The *_tool functions pair each handler
 * with the JSON schema of its arguments.
 */
#include "tools/libcreate/libcreate.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "model.hpp"
#include "rpc/codec.hpp"
#include "tools/general/checks.hpp"
#include "tools/libcreate/parts.hpp"
#include "tools/library.hpp"

namespace tools::libcreate {

using sexpr::S;
using util::Json;
using util::Result;
using util::ToolError;

// ---- the creation frame ------------------------------------------------------

namespace {

// Collects the properties create applies right after opening. Description and keywords are taken
// only when present and non-null. Categories are taken whenever present, which check_common has
// already required to be an array.
Json prop_set(const Json& args) {
  Json props = Json::object();
  for (const char* key : {"description", "keywords"})
    if (const Json* v = model::member(args, key); v && !v->is_null()) props[key] = *v;
  if (const Json* v = model::member(args, "categories")) props["categories"] = *v;
  return props;
}

}  // namespace

// Schema entries shared by every creation tool; label only changes the text for 'name', e.g.
// "Symbol" gives "Symbol name".
Props common_props(const char* label) {
  return {{"library", s("Name or path of the local library; default: 'Agent Library' (created if needed). Use another "
                        "one only if the user asks for it")},
          {"name", s(util::format("{} name", label).c_str())},
          {"description", s("Optional description")},
          {"keywords", s("Optional comma-separated keywords")},
          {"categories", a(s(""), "Optional category names or UUIDs (see library_search)")},
          {"keep_open", b("Keep the editor tab open in Kestrune for further editing (with 'edit'), default false")}};
}

// Checks only the types of the shared arguments and returns the first error in the order below;
// 'name' is the only required one.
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

// Does nothing without a context or once keep(true) was called, which finish does only for
// keep_open true.
NewEditor::~NewEditor() {
  if (!c_ || keep_) return;
  // A cancelled call still closes what it opened, as an undo request: sent
  // anyway, and not awaited forever. Nothing to report either way, and an
  // exception may be passing: one more from here would end the process.
  try {
    (void)c_->for_undo().rpc("LibraryElementEditor/close", Json{{"obj", obj()}});
  } catch (...) {
  }
}

// The editor handle from the create reply, or null if the reply lacks it; every later call on the
// new element passes it.
Json NewEditor::obj() const { return model::member_or_null(reply_, "obj"); }

// The RPC class follows from kind, e.g. "symbol" calls "SymbolEditor/create". The reply is wrapped
// in a NewEditor before the properties are set. If set_properties fails, the error return drops
// the editor and its destructor closes the new tab.
Result<NewEditor> create(ctx::Ctx& c, const Json& args, std::string_view kind) {
  if (auto ok = check_common(args); !ok) return ok.error();
  auto library = library::target_library(c, args);
  if (!library) return library.error();
  auto name = util::req_str(args, "name");
  if (!name) return name.error();
  auto reply = c.rpc(util::format("{}/create", editor_class(kind)), Json{{"library", *library}, {"name", *name}});
  if (!reply) return reply.error();
  NewEditor editor(c, std::move(*reply));
  Json props = prop_set(args);
  if (!props.empty()) {
    // The kind decides the class and the allowed properties, whatever the reply says.
    if (auto r = set_properties(c, editor.reply(), kind, props); !r) return r.error();
  }
  return editor;
}

Result<void> add_items(ctx::Ctx& c, const Json& reply, std::string_view kind,
                       const std::optional<std::pair<std::string, std::string>>& extra,
                       const std::vector<S>& items) {
  // Converts the S-expression items to one message list, then sends them like the overload below.
  return add_items(c, reply, kind, extra, sexpr::to_mp_list(items));
}

// Sends one "<Class>/edit" call with the editor object, the items under "add" and, if given, one
// more string field. For example, ("variant", uuid) adds gates into that component variant. The
// reply content is dropped; only a failure is passed on.
Result<void> add_items(ctx::Ctx& c, const Json& reply, std::string_view kind,
                       const std::optional<std::pair<std::string, std::string>>& extra, util::Mp items) {
  rpc::codec::Map params;
  params.emplace_back(util::Mp::str("obj"), util::to_mp(model::member_or_null(reply, "obj")));
  params.emplace_back(util::Mp::str("add"), std::move(items));
  if (extra) params.emplace_back(util::Mp::str(extra->first), util::Mp::str(extra->second));
  auto r = c.rpc_mp(util::format("{}/edit", editor_class(kind)), util::Mp(std::move(params)));
  if (!r) return r.error();
  return {};
}

// keep_open is read first, so a malformed value fails before anything is saved. The check summary
// is taken before saving, and the workspace wait runs only after a successful save, so the element
// can be found once this returns. keep is set only after every call succeeded; any earlier failure
// leaves closing to the destructor, as for other errors. The result gets the check, the saved
// element's name, uuid and path, and the open state.
Result<Out> finish(NewEditor editor, const Json& args, Json result) {
  ctx::Ctx& c = editor.ctx();
  auto keep = util::opt_bool(args, "keep_open");
  if (!keep) return keep.error();
  auto check = general::check_summary(c, editor.obj());
  if (!check) return check.error();
  auto saved = c.rpc("LibraryElementEditor/save", Json{{"obj", editor.obj()}});
  if (!saved) return saved.error();
  if (auto r = c.rpc("WorkspaceDb/wait", Json::object()); !r) return r.error();
  editor.keep(keep->value_or(false));
  result["check"] = std::move(*check);
  for (const char* key : {"name", "uuid", "path"}) result[key] = model::member_or_null(*saved, key);
  result["saved"] = true;
  result["editor_open"] = keep->value_or(false);
  return Out::json(std::move(result));
}

// ---- symbol_create -----------------------------------------------------------

namespace {

// Missing or null gives the fallback; anything but a number is refused, so "rotation": "90" is an
// error rather than parsed.
Result<double> num_or(const Json& obj, const char* key, double fallback) {
  const Json* v = model::member(obj, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_number()) return ToolError(util::format("Argument '{}' must be a number.", key));
  return v->get<double>();
}

// Builds a text item with fixed height 2.5, left alignment, no rotation and no lock. valign picks
// the vertical anchor: as used below, the name anchored at its bottom sits above the body's top
// edge, and the value anchored at its top sits below the bottom edge.
S sym_text(const char* layer, const char* value, const char* valign, double x, double y) {
  return list("text", {atom(util::new_uuid()), list("layer", {atom(layer)}), list("value", {atom(value)}),
                       list("align", {atom("left"), atom(valign)}), list("height", {atom("2.5")}),
                       list("position", {num(x), num(y)}), list("rotation", {atom("0.0")}),
                       list("lock", {atom("false")})});
}

}  // namespace

// Every item is built and every argument checked before create is called, so a bad pin or corner
// never opens an editor.
Result<Out> symbol_create(ctx::Ctx& c, const Json& args) {
  if (auto ok = util::check_micro(args, {"pins[].position", "pins[].rotation", "pins[].length", "body_from", "body_to"});
      !ok)
    return ok.error();
  auto from = util::opt_point(args, "body_from");
  if (!from) return from.error();
  // opt_point fails on a malformed value and gives an empty optional when the key is absent; both
  // corners are required.
  if (!*from) return ToolError("Missing 'body_from'.");
  auto to = util::opt_point(args, "body_to");
  if (!to) return to.error();
  if (!*to) return ToolError("Missing 'body_to'.");
  auto pins = util::arr(args, "pins");
  if (!pins) return pins.error();

  std::vector<S> items;
  // Pin names are compared exactly, so 'VCC' and 'vcc' are distinct pins.
  std::vector<std::string> seen;
  Json snapped = Json::array();
  for (const Json& pin : *pins) {
    auto name = util::req_str(pin, "name");
    if (!name) return name.error();
    if (std::find(seen.begin(), seen.end(), *name) != seen.end())
      return ToolError(util::format("Duplicate pin name '{}'.", *name));
    seen.push_back(*name);
    const Json* pos_arg = model::member(pin, "position");
    // A missing position is passed on as null, so util::point decides how an absent position fails
    // and names it 'position'.
    auto pos = util::point(pos_arg ? *pos_arg : Json(), "position");
    if (!pos) return pos.error();
    // snap gives the grid point and, if the pin was moved, a note; the notes are returned under
    // "snapped".
    auto [at, note] = util::snap(*pos, util::format("pin {}", *name));
    if (note) snapped.push_back(*note);
    auto rotation = num_or(pin, "rotation", 0.0);
    if (!rotation) return rotation.error();
    // The name is placed 1.27 beyond the pin length along the pin, e.g. at 3.81 for the default
    // length 2.54.
    auto length = num_or(pin, "length", 2.54);
    if (!length) return length.error();
    items.push_back(list("pin", {atom(util::new_uuid()), list("name", {atom(*name)}),
                                 list("position", {num(at.x), num(at.y)}), list("rotation", {num(*rotation)}),
                                 list("length", {num(*length)}), list("name_position", {num(*length + 1.27), atom("0.0")}),
                                 list("name_rotation", {atom("0.0")}), list("name_height", {atom("2.5")}),
                                 list("name_align", {atom("left"), atom("center")})}));
  }
  // The texts anchor on the left edge whichever order the corners come in, e.g. from (5,-5) and to
  // (-5,5) give left -5, top 5, bottom -5.
  const double left = std::min((*from)->x, (*to)->x), top = std::max((*from)->y, (*to)->y);
  const double bottom = std::min((*from)->y, (*to)->y);
  // The outline is formatted as text and parsed back into an item; a parse failure is returned as
  // an error.
  auto body = sexpr::parse_one(util::format(
      "(polygon {} (layer sym_outlines) (width 0.2) (fill false) (grab_area true) {})", util::new_uuid(),
      util::vertices_sexpr(util::rect_path(**from, **to))));
  if (!body) return body.error();
  items.push_back(std::move(*body));
  items.push_back(sym_text("sym_names", "{{NAME}}", "bottom", left, top));
  items.push_back(sym_text("sym_values", "{{VALUE}}", "top", left, bottom));

  if (auto ok = check_common(args); !ok) return ok.error();
  auto editor = create(c, args, "symbol");
  if (!editor) return editor.error();
  // Pins, body and both texts go in one edit call with no extra field.
  if (auto r = add_items(c, editor->reply(), "symbol", std::nullopt, items); !r) return r.error();
  Json result = Json::object();
  if (!snapped.empty()) result["snapped"] = std::move(snapped);
  return finish(std::move(*editor), args, std::move(result));
}

// Each pin needs a name, position and rotation; length is optional.
Tool symbol_create_tool() {
  Props symbol = common_props("Symbol");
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
  return Tool{
      "symbol_create",
      "Create a schematic symbol in a local library: pins and a rectangular body, with name ({{NAME}}) and value "
      "({{VALUE}}) texts on the top-left and bottom-left body corners. Use a 2.54 mm grid (pins and body corners), "
      "origin near the body center, ICs with pins on the left and right side only (inputs left, outputs right, grouped "
      "by function; see help('library-conventions')). The symbol is saved (needed before using it in a component). "
      "Returns the library check result.",
      obj(std::move(symbol), {"name", "pins", "body_from", "body_to"}),
      symbol_create,
      false,
  };
}

// ---- component_create --------------------------------------------------------

namespace {

// The accepted signal roles; the schema enum in component_create_tool and the error text below
// repeat this list.
constexpr const char* kRoles[] = {"passive", "power", "input", "output", "inout", "opendrain"};

// One gate to place: the symbol as given (name or UUID), its suffix and its snapped position.
struct Gate {
  std::string symbol;
  std::string suffix;
  util::Point position;
};

// A gate's symbol as the items need it: its UUID and its pins in order.
struct Symbol {
  std::string uuid;
  std::vector<Named> pins;
  // Two entries are equal only if the UUID and the whole pin list match.
  bool operator==(const Symbol&) const = default;
};

}  // namespace

// 'symbol' and 'gates' may both be given. The single gate comes first with suffix "" at the
// origin, so any listed gate must use a different suffix, including not "". All symbols are read
// and all items are built before create, so a bad gate, role or signal name opens no editor.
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
    // Gate positions are snapped without a note, and a missing position means the origin.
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
  // Anything but an object counts as no signal settings at all.
  const Json signals = spec && spec->is_object() ? *spec : Json::object();
  for (auto it = signals.begin(); it != signals.end(); ++it) {
    const Json* role = model::member(it.value(), "role");
    // Roles that are absent or not strings are not checked here and later become passive.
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
  std::map<std::string, int> pin_count;
  // pin_count counts each pin name over all gates, including repeated gates of one symbol. For
  // example, gates A and B of one op-amp symbol with pin OUT give OUT a count of 2.
  for (const Gate& g : gates) {
    auto found = model::lib_find(c, "symbol", g.symbol);
    if (!found) return found.error();
    auto element = model::lib_get(c, "symbol", found->uuid);
    if (!element) return element.error();
    Symbol symbol{found->uuid, {}};
    for (const S& pin : element->all("pin")) {
      symbol.pins.push_back({pin.uuid(), pin.val("name").value_or("")});
      ++pin_count[symbol.pins.back().name];
    }
    // A gate reuses an entry of the same UUID only if its pin list matches exactly; otherwise it
    // gets an entry of its own.
    std::vector<std::size_t>& alike = by_uuid[symbol.uuid];
    auto same = std::find_if(alike.begin(), alike.end(), [&](std::size_t k) { return symbols[k] == symbol; });
    if (same != alike.end()) {
      shown.push_back(*same);
    } else {
      shown.push_back(symbols.size());
      alike.push_back(symbols.size());
      symbols.push_back(std::move(symbol));
    }
  }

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
      // The suffix is added only to names counted at least twice and only for gates with a suffix.
      // So OUT in gates A and B becomes OUT_A and OUT_B, while the single-symbol gate keeps plain
      // names.
      const std::string name = pin_count[pin_name] >= 2 && !g.suffix.empty() ? pin_name + "_" + g.suffix : pin_name;
      // Signals are keyed by the resulting name and created at first use, so pins ending up with
      // the same name share one signal.
      auto known = signal_uuid.find(name);
      if (known == signal_uuid.end()) {
        const std::string uuid = util::new_uuid();
        const Json* sp = model::member(signals, name);
        const Json* role = sp ? model::member(*sp, "role") : nullptr;
        const Json* required = sp ? model::member(*sp, "required") : nullptr;
        // Settings are looked up by the resulting name, e.g. 'OUT_A' rather than 'OUT'. The role
        // defaults to passive, and a signal is required only if 'required' is the boolean true.
        signal_items.push(list(
            "signal", {atom(uuid), list("name", {atom(name)}),
                       list("role", {atom(role && role->is_string() ? role->get<std::string>() : "passive")}),
                       list("required", {word(required && required->is_boolean() && required->get<bool>())}),
                       list("negated", {word(false)}), list("clock", {word(false)}), list("forced_net", {atom("")})})
                             .to_mp());
        known = signal_uuid.emplace(name, uuid).first;
      }
      gate.push(list("pin", {atom(pin.uuid), list("signal", {atom(known->second)}), list("text", {atom("pin")})}));
    }
    // Each gate is converted to message form right away, so only one gate tree exists at a time.
    gate_items.push(gate.to_mp());
  }
  // Every key of 'signals' must be a created signal name. The error lists all names JSON-quoted
  // and in sorted order, as the std::map keeps them.
  for (auto it = signals.begin(); it != signals.end(); ++it)
    if (!signal_uuid.contains(it.key())) {
      std::vector<std::string> names;
      for (const auto& [name, _] : signal_uuid) names.push_back(util::dump(Json(name)));
      return ToolError(util::format("'signals' contains unknown signal '{}'. Signals: [{}]", it.key(),
                                    model::join(names, ", ")));
    }

  auto editor = create(c, args, "component");
  if (!editor) return editor.error();
  // The default value is used when none is given; schematic_only is sent only when true.
  Json props = {{"prefix", *prefix}, {"default_value", default_value->value_or("{{MPN or DEVICE}}")}};
  if (schematic_only->value_or(false)) props["schematic_only"] = true;
  if (auto r = set_properties(c, editor->reply(), "component", props); !r) return r.error();
  // Signals go in first; the gate pins added later refer to their UUIDs.
  if (auto r = add_items(c, editor->reply(), "component", std::nullopt, std::move(signal_items).finish()); !r)
    return r.error();
  // Of the element, which holds every signal just added, only its first variant is kept.
  auto found_variant = model::child_uuid_of(c, "LibraryElementEditor/get", editor->obj(), "variant");
  if (!found_variant) return found_variant.error();
  std::optional<std::string> variant = std::move(*found_variant);
  // With no variant in the element, one named "default" with empty norm and description is added.
  if (!variant) {
    variant = util::new_uuid();
    S item = list("variant", {atom(*variant), list("norm", {atom("")}), list("name", {atom("default")}),
                              list("description", {atom("")})});
    if (auto r = add_items(c, editor->reply(), "component", std::nullopt, {item}); !r) return r.error();
  }
  // The gates are added into that variant through the extra "variant" field.
  if (auto r = add_items(c, editor->reply(), "component", std::pair<std::string, std::string>("variant", *variant),
                         std::move(gate_items).finish());
      !r)
    return r.error();
  Json names = Json::array();
  // Names come from the map, so the result lists them sorted.
  for (const auto& [name, _] : signal_uuid) names.push_back(name);
  return finish(std::move(*editor), args, Json{{"signals", std::move(names)}});
}

// Only name and prefix are required by the schema; the choice between 'symbol' and 'gates' is
// checked in the handler.
Tool component_create_tool() {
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
  // The role enum repeats kRoles.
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
  return Tool{
      "component_create",
      "Create a component (the logical part) from one symbol, or from several gates. One signal is created per symbol "
      "pin, named like the pin (a pin name used in several gates gets the gate suffix, e.g. 'OUT_A'). Signals are "
      "passive and optional unless set in 'signals' (the ERC reports unconnected required signals). The symbols must "
      "be saved. Returns the library check result.",
      obj(std::move(component), {"name", "prefix"}),
      component_create,
      false,
  };
}

// ---- device_create -------------------------------------------------------------

Result<Out> device_create(ctx::Ctx& c, const Json& args) {
  // Parts, component, package and pinout are all resolved before create, so an unknown signal or
  // pad opens no editor.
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
  // A missing or null pinout means the default: pads and signals are matched by name.
  auto mapping = pinout(*comp_el, *pkg_el, given && !given->is_null() ? given : nullptr);
  if (!mapping) return mapping.error();

  auto editor = create(c, args, "device");
  if (!editor) return editor.error();
  // Component and package are assigned in a first call, and pinout and parts follow in a second,
  // as in set_properties.
  if (auto r = c.rpc("DeviceEditor/set",
                     Json{{"obj", editor->obj()}, {"component", comp->uuid}, {"package", pkg->uuid}});
      !r)
    return r.error();
  Json params = {{"obj", editor->obj()}, {"pinout", mapping->entries}};
  if (!parts.empty()) params["parts"] = std::move(parts);
  if (auto r = c.rpc("DeviceEditor/set", params); !r) return r.error();
  // Reports the pad names left without a signal and the signal names that no pad uses.
  return finish(std::move(*editor), args,
                Json{{"unconnected_pads", mapping->unconnected}, {"unused_signals", mapping->unused}});
}

Tool device_create_tool() {
  Props device = common_props("Device");
  device.emplace_back("component", s("Name or UUID of the component"));
  device.emplace_back("package", s("Name or UUID of the package"));
  device.emplace_back("pinout", Json{{"type", "object"},
                                     {"additionalProperties", {{"type", Json::array({"string", "null"})}}},
                                     {"description",
                                      "Signal name per pad name, e.g. {\"1\": \"VIN\", \"2\": \"GND\", \"3\": null}. "
                                      "Default: pads and signals with the same name are connected; unlisted pads stay "
                                      "unconnected"}});
  device.emplace_back("parts", a(obj({{"mpn", s("Manufacturer part number")}, {"manufacturer", s("Manufacturer")}},
                                     {"mpn"}),
                                 "Orderable parts"));
  return Tool{
      "device_create",
      "Create a device (the concrete part with footprint) which maps the signals of a component to the pads of a "
      "package. Component and package must be saved. Returns unconnected pads/signals and the library check result.",
      obj(std::move(device), {"name", "component", "package"}),
      device_create,
      false,
  };
}

// ---- library_element_save ----------------------------------------------------------

Result<Out> save(ctx::Ctx& c, const Json& args) {
  auto close = util::opt_bool(args, "close");
  if (!close) return close.error();
  // Finds the editor by 'element', or takes the one currently shown.
  auto editor = model::editor(c, args);
  if (!editor) return editor.error();
  const Json obj = model::member_or_null(*editor, "obj");
  auto saved = c.rpc("LibraryElementEditor/save", Json{{"obj", obj}});
  if (!saved) return saved.error();
  if (auto r = c.rpc("WorkspaceDb/wait", Json::object()); !r) return r.error();
  // Closing runs only after the save and the wait succeeded; a failed close returns an error even
  // though the element was saved.
  if (close->value_or(false))
    if (auto r = c.rpc("LibraryElementEditor/close", Json{{"obj", obj}}); !r) return r.error();
  return Out::json({{"closed", close->value_or(false)},
                    {"name", model::member_or_null(*saved, "name")},
                    {"path", model::member_or_null(*saved, "path")},
                    {"saved", true},
                    {"uuid", model::member_or_null(*saved, "uuid")}});
}

Tool save_tool() {
  return Tool{
      "library_element_save",
      "Save an open library element editor to its library (optionally closing the tab) and wait until the element is "
      "available in the workspace, e.g. after editing it with 'edit'. Save only when the user wants it saved (when "
      "helping in an editor the user opened, ask first).",
      obj({{"element", s("Name or UUID of the library element (open editor); default: the editor currently shown")},
           {"close", b("Close the editor tab afterwards, default false")}},
          {}),
      save,
      false,
  };
}

}  // namespace tools::libcreate
