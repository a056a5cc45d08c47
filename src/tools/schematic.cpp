/*
 * Implements three tools on a schematic editor reached through RPC calls: adding library parts to
 * a sheet, changing or removing placed parts, and connecting pins to nets with label stubs, wires
 * or supply symbols. Each tool entry point checks its arguments, resolves the project and runs its
 * _impl inside model::with_rollback. The _impl walks the argument list in order and returns the
 * first error it meets, which ends the call. Drawing is built as s-expression text (netsegments
 * holding junctions, lines and labels) and sent in batches through sheet_edit, while symbols are
 * placed one RPC at a time. Circuit, symbol list and sheet content are reloaded for each part or
 * connection, so every entry sees the edits made by the ones before it.
 */
#include "tools/schematic.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_set>

#include "tools/lint.hpp"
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

// Argument descriptions for the 'project' and 'sheet' selectors, used by the tool schemas below.
constexpr const char* kProjectArg = "Project name, path or index; default: the current or only open project";
constexpr const char* kSheetArg = "Schematic sheet name or index; default: the current or first one";
// Degrees-to-radians factor (pi/180), used by gate_position, outward and supply_placement;
// dividing by it turns radians back into degrees.
constexpr double kRad = 0.017453292519943295;

// Turns a point into the [x, y] array of util::micro values that the SymbolInstance requests take
// for 'position'.
Json nm_point(Point p) { return Json::array({util::micro(p.x), util::micro(p.y)}); }

// Error for an argument that is present but neither null nor a string; place_part uses it for
// 'device'.
ToolError not_string(std::string_view key) { return ToolError(util::format("Argument '{}' must be a string.", key)); }


}  // namespace

// ---- attribute values ------------------------------------------------------

namespace {

// One row of the unit table: the attribute type name, the base unit word that forms the stored
// unit, and the prefixes that type accepts.
struct UnitType {
  std::string_view type;
  std::string_view base;
  std::vector<std::string_view> prefixes;  // besides the base unit itself
};

// Built once, on first call, as a function-local static. attributes() picks the row whose type
// equals the library attribute's declared type; a type not in the table leaves the value as a
// string.
const std::array<UnitType, 7>& unit_types() {
  static const std::array<UnitType, 7> table{{
      {"power", "watt", {"nano", "micro", "milli", "kilo", "mega", "giga"}},
      {"frequency", "hertz", {"micro", "milli", "kilo", "mega", "giga"}},
      {"current", "ampere", {"pico", "nano", "micro", "milli", "kilo", "mega"}},
      {"inductance", "henry", {"nano", "micro", "milli"}},
      {"capacitance", "farad", {"pico", "nano", "micro", "milli"}},
      {"voltage", "volt", {"nano", "micro", "milli", "kilo", "mega"}},
      {"resistance", "ohm", {"micro", "milli", "kilo", "mega"}},
  }};
  return table;
}

// ASCII-only checks, so no byte of a multibyte UTF-8 character ever counts as a letter or digit
// here.
bool ascii_letter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
bool ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Maps the first character after the number to a prefix word, or to empty for none; the caller
// then checks the result against the unit's prefix list. Case matters: 'M' is mega, and 'm' is
// milli unless followed by "eg", so "10meg" is mega. 'K' and 'k' are both kilo.
std::string_view prefix_of(std::string_view rest, std::string_view type) {
  // An empty rest means a bare number in the base unit, e.g. "100" on a resistance becomes 100
  // ohm.
  if (rest.empty()) return "";
  switch (rest[0]) {
    case 'G':
    case 'g':
      // "1GHz" is giga; a longer word such as "Gauss" is a unit name, not a prefix.
      return type == "frequency" && util::char_count(rest) >= 4 ? "" : "giga";
    case 'K':
    case 'k': return "kilo";
    case 'M': return "mega";
    case 'm': return rest.starts_with("meg") ? "mega" : "milli";
    case 'n': return "nano";
    case 'p': return "pico";
    case 'u': return "micro";
    default: return "";
  }
}

// A signed decimal with at most one point and at least one digit, nothing else.
std::optional<double> plain_decimal(std::string_view run) {
  // Accepts only the shape described above before from_chars runs: "-4.7" gives -4.7, while
  // "1.2.3" (two points), "." (no digit) and "1-2" (a sign after the start) give none. The sign is
  // stripped first because from_chars does not take a leading '+'.
  bool negative = false;
  if (!run.empty() && (run[0] == '+' || run[0] == '-')) {
    negative = run[0] == '-';
    run.remove_prefix(1);
  }
  int points = 0, digits = 0;
  for (char ch : run) {
    if (ch == '.')
      ++points;
    else if (ascii_digit(ch))
      ++digits;
    else
      return std::nullopt;
  }
  if (points > 1 || digits == 0) return std::nullopt;
  double x = 0;
  // std::chars_format::fixed refuses exponent notation, and the end check means the whole run must
  // be read.
  auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), x, std::chars_format::fixed);
  if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
  return negative ? -x : x;
}

// The typed entry for `text`, or none when it must be stored as written.
std::optional<Json> typed_entry(const std::string& name, std::string_view text, const UnitType& unit) {
  // Normalizes the text, rewrites the 4k7 form, splits off the leading number, then reads a prefix
  // from what follows. Both micro signs become 'u' first, so "4.7µF" reads like "4.7uF" and maps
  // to micro.
  std::string t(rpc::codec::trim_white_space(text));
  for (std::string_view micro_sign : {"\u00B5", "\u03BC"})
    for (std::size_t at = t.find(micro_sign); at != std::string::npos; at = t.find(micro_sign, at + 1))
      t.replace(at, micro_sign.size(), "u");

  // Finds the first ASCII letter; for text with none, such as "100", the exponent test and the 4k7
  // rewrite below are skipped.
  std::size_t letter = 0;
  while (letter < t.size() && !ascii_letter(t[letter])) ++letter;
  if (letter < t.size()) {
    auto digit_at = [&](std::size_t i) { return i < t.size() && ascii_digit(t[i]); };
    // 1e3 and 2E-6 look like exponents: kept as written rather than guessed at,
    // since either reading may be a thousand times off what was meant.
    char next = letter + 1 < t.size() ? t[letter + 1] : '\0';
    if ((t[letter] == 'e' || t[letter] == 'E') &&
        (ascii_digit(next) || ((next == '+' || next == '-') && digit_at(letter + 2))))
      return std::nullopt;
    // 4k7 is 4.7k; in 4k7F the unit stays behind the prefix: 4.7kF.
    if (letter != 0 && digit_at(letter + 1)) {
      // Trace: "4k7" has its letter at 1 and digits up to 3, so t becomes "4" + "." + "7" + "k" =
      // "4.7k". "2R2" becomes "2.2R", and since 'R' is no prefix it reads as 2.2 in the base unit.
      std::size_t end = letter + 1;
      while (digit_at(end)) ++end;
      t = t.substr(0, letter) + "." + t.substr(letter + 1, end - letter - 1) + t[letter] + t.substr(end);
    }
  }

  // The number is the leading run of digits, signs and points, and plain_decimal decides whether
  // that run is valid. So "1.2.3V", or any text that starts with a letter, keeps its written form.
  std::size_t run = 0;
  while (run < t.size() && (ascii_digit(t[run]) || t[run] == '+' || t[run] == '-' || t[run] == '.')) ++run;
  auto number = plain_decimal(std::string_view(t).substr(0, run));
  if (!number) return std::nullopt;
  // Only the first character after the number is read as a prefix, and the rest is not compared
  // with the unit. So on a voltage attribute "16V", "16 volts" and "16" all give 16 volt, and
  // "16mV" gives 16 millivolt.
  std::string_view rest = rpc::codec::trim_white_space(std::string_view(t).substr(run));
  std::string_view prefix = prefix_of(rest, unit.type);
  // A prefix that the unit type does not list, such as "10pF" on a resistance attribute or "1k" on
  // inductance, leaves the text as written.
  if (!prefix.empty() && std::find(unit.prefixes.begin(), unit.prefixes.end(), prefix) == unit.prefixes.end())
    return std::nullopt;
  // The value is the parsed number passed through util::shortest, and the unit is the prefix word
  // joined to the base: "4.7u" on capacitance gives value 4.7 with unit "microfarad".
  return Json{{"name", name},
              {"type", unit.type},
              {"value", util::shortest(*number)},
              {"unit", std::string(prefix) + std::string(unit.base)}};
}

}  // namespace

// Merges the requested attribute values into list: each key of the argument object replaces the
// entry of the same name or is appended, and entries not named are kept. A key is typed only when
// the component has an attribute whose uuid() equals it and whose type is in the unit table.
// Otherwise, or when typed_entry refuses the text, the value is stored as a string with a null
// unit.
Result<std::vector<Json>> attributes(std::vector<Json> list, const sexpr::S* component, const Json& argument) {
  if (!argument.is_object()) return ToolError("'attributes' must be an object.");
  for (auto it = argument.begin(); it != argument.end(); ++it) {
    const std::string& name = it.key();
    // A non-string value is taken as empty text rather than refused, so {"R": 5} stores the empty
    // string.
    std::string text = it->is_string() ? it->get<std::string>() : std::string();
    const UnitType* unit = nullptr;
    if (component) {
      for (const sexpr::S& a : component->all("attribute")) {
        if (a.uuid() != name) continue;
        if (auto type = a.val("type"))
          for (const UnitType& u : unit_types())
            if (u.type == *type) unit = &u;
        // The first attribute with the key decides the unit; a later duplicate is not looked at.
        break;
      }
    }
    std::optional<Json> entry;
    if (unit) entry = typed_entry(name, text, *unit);
    if (!entry) entry = Json{{"name", name}, {"type", "string"}, {"value", text}, {"unit", nullptr}};
    // Replacing in place keeps the order of list, so an updated attribute stays where the
    // component had it.
    auto same = std::find_if(list.begin(), list.end(), [&](const Json& e) {
      const std::string* n = model::str(e, "name");
      return n && *n == name;
    });
    if (same != list.end())
      *same = std::move(*entry);
    else
      list.push_back(std::move(*entry));
  }
  return list;
}

// ---- device and part -------------------------------------------------------

namespace {

// A part with an empty uuid() gets a null mpn; a missing manufacturer becomes the empty string.
Json part_object(const sexpr::S& part) {
  std::string mpn = part.uuid();
  return Json{{"mpn", mpn.empty() ? Json() : Json(mpn)}, {"manufacturer", part.val("manufacturer").value_or("")}};
}

}  // namespace

// Picks the ordered part for a device. An 'mpn' that matches one of the device's parts
// case-insensitively takes that part; any other mpn is returned as custom, with the given
// manufacturer or "". Without an mpn, a device with exactly one part yields that part, and zero or
// several yield a default PartChoice.
Result<PartChoice> device_part(const sexpr::S& device, const Json& args) {
  auto mpn = util::opt_str(args, "mpn");
  // Type errors in 'mpn' or 'manufacturer' are returned before the device's parts are looked at.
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

// The note names the designator and the requested mpn; an absent or non-string mpn shows as ''.
std::string custom_part_note(std::string_view designator, const Json& args) {
  const std::string* mpn = model::str(args, "mpn");
  return util::format(
      "{}: '{}' is not a part of the library device, added as custom part (make sure it matches the footprint)",
      designator, mpn ? *mpn : std::string());
}

// ---- placement -------------------------------------------------------------

Json symbol_pins(const Json& details) {
  // Lists each pin of the placed symbol in the form model::pin_json gives, together with the
  // symbol position read through util::pt. parts_add and parts_modify report this so the caller
  // can wire to the pins.
  Json pins = Json::array();
  for (const Json& pin : model::list_member(details, "pins")) pins.push_back(model::pin_json(pin));
  return Json{{"pins", std::move(pins)}, {"position", util::pt(member_or_null(details, "position"))}};
}

// Places a further gate of a multi-gate part. The gate's library offset from the first gate is
// mirrored in x if asked, rotated by degrees around the placed first gate, and snapped. Example:
// first gate at (0, 0), gate at (10, 0), 90 degrees, placed at (100, 50): dx 10 and dy 0 give
// (100, 60) before snapping.
Point gate_position(Point placed, Point first_gate, Point gate, double degrees, bool mirror) {
  double dx = gate.x - first_gate.x, dy = gate.y - first_gate.y;
  // Mirroring flips the offset before it is rotated, so at 0 degrees a gate at (10, 0) lands 10 to
  // the left of the first gate.
  if (mirror) dx = -dx;
  double a = degrees * kRad;
  // Only the point of the snap result is used here; place_part keeps the second member of the same
  // call as a note.
  return util::snap({placed.x + dx * std::cos(a) - dy * std::sin(a), placed.y + dx * std::sin(a) + dy * std::cos(a)},
                    "")
      .first;
}

namespace {

// ["a", "b \"c\""]: the requested gate suffixes as the agent can read them back.
std::string quoted_list(const std::vector<std::string>& texts) {
  // Escapes only '"' and '\\' with a backslash, so the error message shows each suffix exactly as
  // the caller sent it.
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

// Collects the results of every part in one parts_add call: report entries, notes to the caller,
// and the uuids of the placed symbols.
struct Placed {
  Json added = Json::array();
  // Snap notes and custom-part notes, in the order the parts were placed.
  std::vector<std::string> notes;
  std::vector<std::string> symbols;  // every symbol instance placed, for the layout warnings
};

// Adds one part. It resolves the component, variant and gates, reads the placement and the
// optional device, mpn, designator, value and attributes. It then places the first gate with
// SymbolInstance/add and each further gate with SymbolInstance/add_gate, appending the results to
// acc. Any error returns at once, with no cleanup in this function.
Result<void> place_part(ctx::Ctx& c, const Json& sheet, const Json& part, Placed& acc) {
  auto component_text = util::req_str(part, "component");
  if (!component_text) return component_text.error();
  // lib_find resolves a name or uuid to an entry; its uuid then fetches the full library element.
  auto found = model::lib_find(c, "component", *component_text);
  if (!found) return found.error();
  auto component = model::lib_get(c, "component", found->uuid);
  if (!component) return component.error();

  auto variant_text = util::opt_str(part, "variant");
  if (!variant_text) return variant_text.error();
  const sexpr::S* variant = nullptr;
  // Without a 'variant' argument the first variant is taken. Otherwise it is the first whose name
  // matches case-insensitively or whose uuid matches exactly.
  for (const sexpr::S& v : component->all("variant")) {
    if (!*variant_text || util::eq_ci(v.val("name").value_or(""), **variant_text) || v.uuid() == **variant_text) {
      variant = &v;
      break;
    }
  }
  if (!variant) return ToolError(util::format("Component '{}' has no such symbol variant.", found->name));

  std::vector<const sexpr::S*> gates;
  for (const sexpr::S& g : variant->all("gate")) gates.push_back(&g);
  // Only string entries count as suffixes; other entries are skipped without error.
  auto wanted = util::arr(part, "gates");
  if (!wanted) return wanted.error();
  std::vector<std::string> suffixes;
  for (const Json& w : *wanted)
    if (w.is_string()) suffixes.push_back(w.get<std::string>());
  // With suffixes, the gates keep their library order and each gate whose suffix matches none is
  // dropped. Gates A, B, C with ["c", "a"] leave A, then C, and A is the one placed at 'position'.
  if (!suffixes.empty()) {
    std::erase_if(gates, [&](const sexpr::S* g) {
      std::string suffix = g->val("suffix").value_or("");
      return std::none_of(suffixes.begin(), suffixes.end(), [&](const std::string& s) { return util::eq_ci(s, suffix); });
    });
    if (gates.empty())
      return ToolError(
          util::format("None of the gates {} exist in component '{}'.", quoted_list(suffixes), found->name));
  } else if (gates.empty()) {
    return ToolError(util::format("Component '{}' has no gates.", found->name));
  }

  // The reader treats position as optional, but this function requires it, as the schema does.
  auto position = util::opt_point(part, "position");
  if (!position) return position.error();
  if (!*position) return ToolError("Missing 'position'.");
  // The snapped point is used for every gate of the part; a note from the snap goes to the caller.
  auto [at, snapped] = util::snap(**position, *component_text);
  if (snapped) acc.notes.push_back(std::move(*snapped));
  auto rotation = util::opt_f64(part, "rotation");
  if (!rotation) return rotation.error();
  // Rotation defaults to 0 and mirror to false, and the same pair goes to every gate of the part.
  double degrees = rotation->value_or(0);
  auto mirror_arg = util::opt_bool(part, "mirror");
  if (!mirror_arg) return mirror_arg.error();
  bool mirror = mirror_arg->value_or(false);

  // The first gate's request: the component, variant and first gate uuids come from the library,
  // and the position is the snapped point.
  Json params{{"obj", member_or_null(sheet, "obj")},
              {"component", found->uuid},
              {"representation", variant->uuid()},
              {"gate", gates.front()->uuid()},
              {"position", nm_point(at)},
              {"rotation", util::micro(degrees)},
              {"mirror", mirror}};

  PartChoice choice;
  const Json* device_arg = member(part, "device");
  // A null 'device' counts as absent. A device must belong to the chosen component: its
  // 'component' value has to equal that component's uuid.
  if (device_arg && !device_arg->is_null()) {
    if (!device_arg->is_string()) return not_string("device");
    const std::string& device_text = device_arg->get_ref<const std::string&>();
    auto device_found = model::lib_find(c, "device", device_text);
    if (!device_found) return device_found.error();
    auto device = model::lib_get(c, "device", device_found->uuid);
    if (!device) return device.error();
    if (device->val("component") != found->uuid)
      return ToolError(util::format("Device '{}' is not a device of component '{}' (see library_get of the component).",
                                    device_text, found->name));
    params["device"] = device_found->uuid;
    auto chosen = device_part(*device, part);
    if (!chosen) return chosen.error();
    choice = std::move(*chosen);
    // Without a part choice no 'part' key is sent.
    if (choice.part) params["part"] = *choice.part;
  } else {
    auto mpn = util::opt_str(part, "mpn");
    if (!mpn) return mpn.error();
    // An mpn with no device is refused before anything is placed.
    if (*mpn) return ToolError("'mpn' needs a 'device' (the footprint to order the part for).");
  }

  auto designator = util::opt_str(part, "designator");
  if (!designator) return designator.error();
  if (*designator) params["name"] = **designator;
  auto value = util::opt_str(part, "value");
  if (!value) return value.error();
  if (*value) params["value"] = **value;
  // attributes() starts from the component's own attribute list, so only the named keys change and
  // the rest keep their library values.
  const Json* attrs = member(part, "attributes");
  if (attrs && !attrs->is_null()) {
    auto list = attributes(model::attributes(*component), &*component, *attrs);
    if (!list) return list.error();
    params["attributes"] = std::move(*list);
  }

  // The first gate creates the component instance. Its reply supplies the uuid, name, value and
  // pins used below, and the 'component' that add_gate needs.
  auto first = c.rpc("SymbolInstance/add", params);
  if (!first) return first.error();
  // Keyed by symbol name, which per the comment below is the designator followed by the gate
  // suffix.
  Json symbols = Json::object();
  acc.symbols.push_back(str_or_empty(*first, "uuid"));
  symbols[str_or_empty(*first, "name")] = symbol_pins(*first);

  // Each further gate is placed from its library offset to the first gate, so the gates keep their
  // relative layout under rotation and mirroring. A gate without a position counts as at (0, 0).
  Point origin = gates.front()->point("position").value_or(Point{});
  for (std::size_t i = 1; i < gates.size(); ++i) {
    Point to = gate_position(at, origin, gates[i]->point("position").value_or(Point{}), degrees, mirror);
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
  // Trace: name "U1A" with suffix "A" becomes "U1"; a gate with an empty suffix leaves the name as
  // it is.
  if (!suffix.empty() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  // The custom-part note uses the trimmed designator.
  if (choice.custom) acc.notes.push_back(custom_part_note(name, part));
  acc.added.push_back(
      Json{{"designator", name}, {"value", member_or_null(*first, "value")}, {"symbols", std::move(symbols)}});
  return {};
}

}  // namespace

// Places each part in order on the one sheet chosen by the arguments; the first failing part ends
// the call with its error. Layout warnings are checked only for the symbols placed in this call.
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
  // Notes appear only when there are any, so a call without them returns just 'added'.
  if (!acc.notes.empty()) out["notes"] = acc.notes;
  // The parts are placed; a sheet that cannot be measured only costs the warnings.
  if (auto boxes = schlayout::symbol_boxes(c, project, member_or_null(*sheet, "obj"))) {
    auto warnings = schlayout::warnings(*boxes, acc.symbols);
    if (!warnings.empty()) out["warnings"] = std::move(warnings);
  }
  return Out::json(std::move(out));
}

Result<Out> parts_add(ctx::Ctx& c, const Json& args) {
  // check_micro runs on the raw arguments before the project is resolved, covering every part's
  // position and rotation.
  if (auto ok = util::check_micro(args, {"parts[].position", "parts[].rotation"}); !ok) return ok.error();
  auto project = model::project(c, args);
  if (!project) return project.error();
  // All placement runs inside with_rollback for the project handle.
  return model::with_rollback(c, project->obj, [&] { return parts_add_impl(c, *project, args); });
}

// Places the frame component's "A4 Landscape" variant at the origin of the sheet chosen when no
// 'sheet' is given. It goes through the full parts_add path, with its checks and rollback; the
// result JSON is dropped and only an error is passed on.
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

namespace {

// The supply component that a placed symbol shows, if it shows one.
const SupplyLib* supply_of(const model::Circuit& circuit, const std::vector<SupplyLib>& supplies,
                           const std::vector<Json>& symbols, std::string_view symbol_uuid) {
  // Looks the symbol up by uuid in the listed symbols, then its component in the circuit, then
  // compares that component's library uuid with the supply list; a miss at any step gives null.
  // The result points into supplies, so it is valid only while that vector lives.
  auto symbol = std::find_if(symbols.begin(), symbols.end(),
                             [&](const Json& s) { return str_or_empty(s, "uuid") == symbol_uuid; });
  if (symbol == symbols.end()) return nullptr;
  const model::Comp* comp = circuit.by_uuid(str_or_empty(*symbol, "component"));
  if (!comp) return nullptr;
  auto supply = std::find_if(supplies.begin(), supplies.end(),
                             [&](const SupplyLib& s) { return s.uuid == comp->lib_component; });
  return supply == supplies.end() ? nullptr : &*supply;
}

}  // namespace

// Moves one symbol of the component whose uuid is part. It takes the first symbol of that
// component in sheet order whose name ends with 'gate' when one is given. It applies position,
// rotation and mirror in one SymbolInstance/set, then redraws label stubs and repositions supply
// symbols wired to the moved pins.
Result<Json> move_symbol(ctx::Ctx& c, const model::Project& project, std::string_view part, const Json& modification) {
  auto gate = util::opt_str(modification, "gate");
  if (!gate) return gate.error();
  // The designator is used only in messages and in the snap call; the symbol is found by the
  // component uuid.
  auto designator = util::req_str(modification, "designator");
  if (!designator) return designator.error();

  const Json* sheet = nullptr;
  Json symbol;
  for (const Json& s : project.sheets()) {
    auto listed = model::symbols(c, member_or_null(s, "obj"));
    if (!listed) return listed.error();
    for (const Json& sym : *listed) {
      const std::string* comp = model::str(sym, "component");
      const std::string* name = model::str(sym, "name");
      // The gate test is a case-sensitive suffix match on the symbol name, so gate "A" on U1
      // matches "U1A"; the first match in sheet order wins.
      if (comp && *comp == part && (!*gate || (name && name->ends_with(**gate)))) {
        symbol = sym;
        break;
      }
    }
    // symbol stays null until a match, which is how the outer loop knows when to stop.
    if (!symbol.is_null()) {
      sheet = &s;
      break;
    }
  }
  if (!sheet)
    return ToolError(util::format("No symbol of {} found{}.", *designator,
                                  *gate ? util::format(" with gate '{}'", **gate) : std::string()));
  Json sheet_obj = member_or_null(*sheet, "obj");

  Json request{{"obj", sheet_obj}, {"uuid", member_or_null(symbol, "uuid")}};
  auto position = util::opt_point(modification, "position");
  if (!position) return position.error();
  // The snap note is kept for the reply only when a position was given.
  std::optional<std::string> snapped;
  if (*position) {
    auto [at, message] = util::snap(**position, *designator);
    snapped = std::move(message);
    request["position"] = nm_point(at);
  }
  // A non-number rotation is refused; a null or missing one leaves the rotation out of the
  // request.
  const Json* rotation = member(modification, "rotation");
  if (rotation && !rotation->is_null()) {
    if (!rotation->is_number()) return ToolError("Argument 'rotation' must be a number.");
    request["rotation"] = util::micro(rotation->get<double>());
  }
  auto mirror = util::opt_bool(modification, "mirror");
  if (!mirror) return mirror.error();
  // Mirror is sent only when given, so a move alone keeps the current mirroring.
  if (*mirror) request["mirror"] = **mirror;
  // The reply holds the symbol's new pin positions, which new_pin looks up by pin uuid for the
  // redraws.
  auto moved = c.rpc("SymbolInstance/set", request);
  if (!moved) return moved.error();

  // The sheet content is read after the move. Its segments name their pins by symbol and pin uuid,
  // which lets the loops below find the ones attached to this symbol.
  auto content = model::content_of(c, "SchematicEditor/get", sheet_obj);
  if (!content) return content.error();
  auto circuit = model::Circuit::load(c, project.obj);
  if (!circuit) return circuit.error();
  std::string own = str_or_empty(symbol, "uuid");
  // Finds a pin of the moved symbol by uuid in the set reply; a null result makes the caller skip
  // that segment.
  auto new_pin = [&](std::string_view uuid) -> const Json* {
    for (const Json& pin : model::list_member(*moved, "pins"))
      if (const std::string* u = model::str(pin, "uuid"); u && *u == uuid) return &pin;
    return nullptr;
  };

  // A label stub would be pulled askew by the moved pin: it is drawn afresh there.
  std::vector<std::string> add, remove;
  // A stub is a segment of one or two lines, with exactly one label and exactly one line end at a
  // symbol, and that end a pin of the moved symbol. Each such segment is removed and a fresh stub
  // on the same net is drawn at the pin's new place, so add and remove grow together.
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
    // A segment without a net value passes the empty string, and a net without a name gives empty
    // label text.
    std::string net = segment.val("net").value_or("");
    add.push_back(stub(net, circuit->net_name(net).value_or(""), *moved, *pin));
    remove.push_back(segment.uuid());
  }

  // The supply components are looked up once; if neither is found, no symbol counts as a supply
  // and nothing is moved here.
  std::vector<SupplyLib> supplies = supply_components(c);
  // The symbol list is read after the move, so supply_of sees the current component links.
  auto after = model::symbols(c, sheet_obj);
  if (!after) return after.error();
  int supply_moved = 0;
  // A supply wire is a segment with one line and no label whose ends are a pin of the moved symbol
  // and a pin of another symbol. When that other symbol shows a supply component, it is set to the
  // place supply_placement gives for the moved pin.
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
      // The first end at this symbol and the first end at any other symbol are kept; a line from
      // the symbol to itself has no other end and is skipped.
      if (!own_end && sym == own) own_end = end;
      if (!other && sym && *sym != own) other = sym;
    }
    if (!own_end || !other) continue;
    const SupplyLib* supply = supply_of(*circuit, supplies, *after, *other);
    if (!supply) continue;
    const Json* pin = new_pin(own_end->val("pin").value_or(""));
    if (!pin) continue;
    // The ground flag picks the side the symbol turns to beside a horizontal pin, as add_supply
    // does when it first places one.
    Placement place = supply_placement(*pin, supply->ground);
    // Only position and rotation are sent, so the supply symbol keeps its mirroring; its wire
    // segment is not edited here.
    auto set = c.rpc("SymbolInstance/set", Json{{"obj", sheet_obj},
                                                {"uuid", *other},
                                                {"position", nm_point({place.x, place.y})},
                                                {"rotation", util::micro(place.rotation)}});
    if (!set) return set.error();
    ++supply_moved;
  }
  // Stub removals and additions go out in one sheet_edit, and only when a stub was found.
  if (!add.empty()) {
    auto edited = sheet_edit(c, sheet_obj, add, remove);
    if (!edited) return edited.error();
  }

  // stubs_moved counts the removed stub segments; the supply count is added only when it is
  // nonzero.
  Json out{{"moved", member_or_null(*moved, "name")},
           {"symbol", symbol_pins(*moved)},
           {"stubs_moved", remove.size()}};
  if (supply_moved > 0) out["supply_symbols_moved"] = supply_moved;
  if (snapped) out["snapped"] = *snapped;
  // Warnings cover only the moved symbol, and a sheet whose boxes cannot be measured gives none.
  if (auto boxes = schlayout::symbol_boxes(c, project, sheet_obj)) {
    auto warnings = schlayout::warnings(*boxes, {str_or_empty(*moved, "uuid")});
    if (!warnings.empty()) out["warnings"] = std::move(warnings);
  }
  return out;
}

namespace {

// One part's changes: at most one property request, then the symbol move.
Result<void> modify_part(ctx::Ctx& c, const model::Project& project, const Json& mod, Json& done) {
  // The circuit is loaded anew for each modification, so an entry sees the renames of earlier
  // entries: once R1 is renamed R9, a later entry must name R9.
  auto circuit = model::Circuit::load(c, project.obj);
  if (!circuit) return circuit.error();
  auto designator = util::req_str(mod, "designator");
  if (!designator) return designator.error();
  auto found = circuit->comp(*designator);
  if (!found) return found.error();
  // A copy taken before this entry's changes; its uuid, library component, device and attributes
  // are the values from before.
  const model::Comp part = **found;

  auto remove = util::opt_bool(mod, "remove");
  if (!remove) return remove.error();
  // Removal returns at once, and any other key in the same entry is ignored.
  if (remove->value_or(false)) {
    auto removed = c.rpc("ComponentInstance/remove", Json{{"obj", project.obj}, {"uuid", part.uuid}});
    if (!removed) return removed.error();
    done.push_back(util::format("{} removed", *designator));
    return {};
  }

  // Name, value and attributes share one ComponentInstance/set request with the device and part
  // below.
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
    auto component = model::prj_lib_get(c, project.obj, "component", part.lib_component);
    // Attributes start from the part's current values. A component that cannot be fetched from the
    // project library means every key is stored as a string.
    auto list = attributes(part.attributes, component ? &*component : nullptr, *attrs);
    if (!list) return list.error();
    request["attributes"] = std::move(*list);
    changed = true;
  }

  // send starts from the property changes and is also set by any device change, so an entry that
  // only changes the device still sends the request.
  bool send = changed;
  const Json* device_arg = member(mod, "device");
  // A present null device clears it, and no part is sent with it.
  if (device_arg && device_arg->is_null()) {
    request["device"] = nullptr;
    send = true;
  } else if (device_arg && device_arg->is_string()) {
    const std::string& text = device_arg->get_ref<const std::string&>();
    auto device_found = model::lib_find(c, "device", text);
    if (!device_found) return device_found.error();
    auto device = model::lib_get(c, "device", device_found->uuid);
    if (!device) return device.error();
    // The device is compared with the library component the part already has.
    if (device->val("component") != part.lib_component)
      return ToolError(util::format("Device '{}' does not belong to the component of {}.", text, *designator));
    request["device"] = device_found->uuid;
    auto choice = device_part(*device, mod);
    if (!choice) return choice.error();
    if (choice->part) request["part"] = *choice->part;
    if (choice->custom) done.push_back(custom_part_note(*designator, mod));
    send = true;
  } else {
    // With no device argument, an mpn applies to the part's existing device. That device is read
    // from the project library, and its uuid is sent again together with the part.
    auto mpn = util::opt_str(mod, "mpn");
    if (!mpn) return mpn.error();
    if (*mpn) {
      if (!part.device)
        return ToolError(util::format("{} has no device yet, pass 'device' together with 'mpn'.", *designator));
      auto device = model::prj_lib_get(c, project.obj, "device", *part.device);
      if (!device) return device.error();
      request["device"] = *part.device;
      auto choice = device_part(*device, mod);
      if (!choice) return choice.error();
      // In this branch 'part' is always written, and it is null when device_part gives none.
      request["part"] = choice->part ? *choice->part : Json();
      if (choice->custom) done.push_back(custom_part_note(*designator, mod));
      send = true;
    }
  }
  if (send) {
    auto set = c.rpc("ComponentInstance/set", request);
    if (!set) return set.error();
    // One note per request, however many properties it changed.
    done.push_back(util::format("{} properties set", *designator));
  }

  // The move runs whenever any of the three keys is present, even with a null value; move_symbol
  // then sends only what it reads as set.
  if (member(mod, "position") || member(mod, "rotation") || member(mod, "mirror")) {
    auto moved = move_symbol(c, project, part.uuid, mod);
    if (!moved) return moved.error();
    // The move's result object goes into done beside the note strings.
    done.push_back(std::move(*moved));
  }
  return {};
}

}  // namespace

// Applies the modifications in order and stops at the first error; done gets one entry per step
// carried out.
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

// Same argument check and rollback wrapper as parts_add.
Result<Out> parts_modify(ctx::Ctx& c, const Json& args) {
  if (auto ok = util::check_micro(args, {"parts[].position", "parts[].rotation"}); !ok) return ok.error();
  auto project = model::project(c, args);
  if (!project) return project.error();
  return model::with_rollback(c, project->obj, [&] { return parts_modify_impl(c, *project, args); });
}

// ---- registration ----------------------------------------------------------

namespace {

// Builds the parts_add input schema: each part requires 'component' and 'position', and the call
// requires 'parts'.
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
  Json part = obj(std::move(part_props), {"component", "position"});
  return obj({{"project", sel(kProjectArg)}, {"sheet", sel(kSheetArg)}, {"parts", a(std::move(part), "The parts to add")}},
             {"parts"});
}

// parts_modify schema: each entry requires only 'designator', and there is no 'sheet' because
// move_symbol searches every sheet.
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
  Json item = obj(std::move(item_props), {"designator"});
  return obj({{"project", sel(kProjectArg)}, {"parts", a(std::move(item), "The modifications")}}, {"parts"});
}

}  // namespace

// Registers the three tools with their descriptions, schemas and handlers; the descriptions are
// the text the agent reads when it chooses a tool.
void register_(std::vector<Tool>& tools) {
  tools.push_back(Tool{
      "parts_add",
      "Add parts (components from the workspace libraries) to a schematic sheet. Choose the device now (or later "
      "with parts_modify / board_place) to define footprint and part number. Returns the designators and the pin "
      "positions of the placed symbols. Leave space between parts for wires and labels (e.g. 10-20 mm).",
      parts_add_schema(),
      parts_add,
      false,
  });
  tools.push_back(Tool{
      "parts_modify",
      "Modify parts: designator, value, attributes, device/part number, move, rotate or mirror a symbol, or remove "
      "parts. Wires attached to moved pins stay attached (net label stubs and supply symbols created by "
      "schematic_connect move along); re-check long wires with render.",
      parts_modify_schema(),
      parts_modify,
      false,
  });
  tools.push_back(Tool{
      "schematic_connect",
      "Connect pins to nets in a schematic sheet, several connections in one call (atomic: on errors nothing is "
      "changed; it may make a few undo steps). Pins which are connected to different named nets are only connected "
      "if 'merge' is set. Also disconnects pins (removes their wires). Supply nets (GND, VCC, +3V3, VBAT, ...) get "
      "supply symbols at each pin automatically (style 'supply'; labels are rejected for them), other nets "
      "horizontal labels lying on a short wire; use 'wire' for neighbouring parts. Already wired pins get the "
      "requested supply symbol/label too. Returns the resulting nets, the ERC messages (fast; fix them before "
      "continuing) and layout warnings.",
      connect_schema(),
      connect,
      false,
  });
}

}  // namespace tools::schematic

// ---- wiring: net label stubs, wires, supply symbols ------------------------

namespace tools::schematic {

using util::Json;
using util::Point;
using util::Result;
using util::ToolError;

namespace {

// Grid step in the units of pin positions; stubs and supply symbols step out from pins in
// multiples of it.
constexpr double kGrid = 2.54;
// Written into every line item as the width text; as a string it goes into the s-expression
// unchanged.
constexpr const char* kWidth = "0.15875";

using util::round3;

// A missing or non-number member reads as 0, so a pin without a rotation points as if at rotation
// 0.
double number_or_zero(const Json& j, std::string_view key) {
  const Json* v = model::member(j, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

// Reads the position through util::pt and takes elements 0 and 1 as x and y.
Point mm_position(const Json& details) {
  Json p = util::pt(model::member_or_null(details, "position"));
  return {p[0].get<double>(), p[1].get<double>()};
}

// The direction out of a pin, away from its symbol, as one of the eight unit steps.
struct Step {
  // Each component is -1, 0 or 1.
  int x = 0;
  int y = 0;
};
// Reads the pin rotation in millionths of a degree, rounds it with round3, adds 180, and rounds
// the cosine and sine to integers. Rotation 0 gives (-1, 0), 90 gives (0, -1) and 45 gives (-1,
// -1). The result is never (0, 0), because one of the two values always has magnitude at least
// 0.707.
Step outward(const Json& pin) {
  double deg = round3(number_or_zero(pin, "rotation") / 1000000.0);
  double t = std::fmod(180.0 + deg, 360.0);
  // fmod keeps the sign, so a rotation of -270 gives -90 here and 270 after the correction.
  if (t < 0) t += 360.0;
  return {static_cast<int>(std::round(std::cos(t * kRad))), static_cast<int>(std::round(std::sin(t * kRad)))};
}

// Application UUIDs go in as quoted atoms, so that no text of theirs can add
// items or close a list early.
std::string pin_anchor(const Json& symbol, const Json& pin) {
  // Builds the (symbol ...) (pin ...) pair a line end uses to attach to a pin.
  return util::format("(symbol {}) (pin {})", util::q(model::str_or_empty(symbol, "uuid")),
                      util::q(model::str_or_empty(pin, "uuid")));
}

// A junction's uuid, for lines to refer to, and its full item text.
struct Junction {
  std::string uuid;
  std::string item;
};
// Each call makes a fresh uuid, so two junctions at the same point are still two items.
Junction junction(Point at) {
  std::string uuid = util::new_uuid();
  std::string item = util::format("(junction {} (position {} {}))", uuid, util::fmt(at.x), util::fmt(at.y));
  return {std::move(uuid), std::move(item)};
}

// A line from an end given as text to the junction with that uuid.
std::string line_to_junction(std::string_view from, std::string_view junction_uuid) {
  return util::format("(line {} (width {}) (from {}) (to (junction {})))", util::new_uuid(), kWidth, from,
                      junction_uuid);
}

std::string line_to(std::string_view from, std::string_view to) {
  return util::format("(line {} (width {}) (from {}) (to {}))", util::new_uuid(), kWidth, from, to);
}

}  // namespace

// Label width estimated from the character count: "GND" gives 3 × 0.85 + 0.5 = 3.05.
double label_width(std::string_view net_name) { return static_cast<double>(util::char_count(net_name)) * 0.85 + 0.5; }

// Rounds the label width up to whole grid steps, at least one: "GND" needs ceil(3.05 / 2.54) = 2
// steps, i.e. 5.08, and an empty name still gets 2.54.
double stub_length(std::string_view net_name) {
  return std::max(kGrid, std::ceil(label_width(net_name) / kGrid) * kGrid);
}

// The label is mirrored when it lies to the right of toward_x, so it reads away from the point it
// faces. At x 4.92 facing 10 it is not mirrored; at 15.08 facing 10 it is.
std::string label_at(double x, double y, double toward_x) {
  return util::format("(label {} (position {} {}) (rotation 0.0) (mirror {}))", util::new_uuid(), util::fmt(x),
                      util::fmt(y), x > toward_x ? "true" : "false");
}

// Wraps items into a new netsegment on the quoted net uuid. The items are joined with spaces, so
// each must be a whole s-expression.
std::string netsegment(std::string_view net_uuid, const std::vector<std::string>& items) {
  return util::format("(netsegment {} (net {}) {})", util::new_uuid(), util::q(net_uuid), model::join(items, " "));
}

// Draws a label stub from a pin: lines out to a junction that carries the label, stub_length away.
// A horizontal pin runs straight out; any other pin first steps one grid out, then runs sideways.
// Example: pin at (10, 20) pointing (-1, 0) on net "GND" gives a junction and label at (4.92, 20),
// not mirrored.
std::string stub(std::string_view net_uuid, std::string_view net_name, const Json& symbol, const Json& pin) {
  Point p = mm_position(pin);
  Step out = outward(pin);
  double length = stub_length(net_name);
  std::vector<std::string> items;
  std::string from = pin_anchor(symbol, pin);
  if (out.y == 0) {
    Junction j = junction({round3(p.x + out.x * length), p.y});
    items = {j.item, line_to_junction(from, j.uuid), label_at(round3(p.x + out.x * length), p.y, p.x)};
  } else {
    // Out of the pin first, then sideways away from the symbol's origin.
    double side = p.x < mm_position(symbol).x ? -1.0 : 1.0;
    // Trace: a pin at (10, 20) pointing (0, 1), on a symbol whose origin is at x 12, steps to (10,
    // 22.54), then runs to (4.92, 22.54) for "GND".
    Point leg{p.x, round3(p.y + out.y * kGrid)};
    Junction j1 = junction(leg);
    Point end{round3(p.x + side * length), leg.y};
    Junction j2 = junction(end);
    items = {j1.item, line_to_junction(from, j1.uuid), j2.item,
             line_to_junction(util::format("(junction {})", j1.uuid), j2.uuid), label_at(end.x, end.y, p.x)};
  }
  return netsegment(net_uuid, items);
}

// Connects the pins in the given order, each to the next, so pins A, B, C give A to B and B to C.
// Every pair uses the same corners. With no corners, two pins that differ in both x and y get one
// corner at (b.x, a.y), so the wire runs horizontal first, then vertical.
Wire draw_wire(const std::vector<model::PinAt>& pins, const std::vector<Point>& corners) {
  Wire w;
  for (std::size_t i = 1; i < pins.size(); ++i) {
    const model::PinAt& pa = pins[i - 1];
    const model::PinAt& pb = pins[i];
    Point a = mm_position(*pa.pin), b = mm_position(*pb.pin);
    std::vector<Point> turns = corners;
    // Trace: a at (0, 0) and b at (10, 5) give the corner (10, 0); the piece (0, 0) to (10, 0) is
    // recorded as horizontal, and the vertical piece into b is not.
    if (turns.empty() && a.x != b.x && a.y != b.y) turns.push_back({b.x, a.y});
    std::string from = pin_anchor(*pa.symbol, *pa.pin);
    Point prev = a;
    for (const Point& c : turns) {
      Junction j = junction(c);
      w.items.push_back(j.item);
      w.items.push_back(line_to_junction(from, j.uuid));
      // Only horizontal pieces of nonzero length are kept, since only those can carry a horizontal
      // label.
      if (c.y == prev.y && c.x != prev.x) w.horizontal.push_back({prev, c});
      from = util::format("(junction {})", j.uuid);
      prev = c;
    }
    // The last piece ends directly at the next pin, not at a junction.
    w.items.push_back(line_to(from, pin_anchor(*pb.symbol, *pb.pin)));
    if (b.y == prev.y && b.x != prev.x) w.horizontal.push_back({prev, b});
  }
  return w;
}

// Labels the longest horizontal piece at its left end, facing right, so the label is never
// mirrored; on equal lengths the later piece wins because of >=. A wire with no horizontal piece
// gives none, and the caller falls back to a stub.
std::optional<std::string> wire_label(const Wire& wire) {
  const Run* longest = nullptr;
  for (const Run& r : wire.horizontal)
    if (!longest || std::fabs(r.to.x - r.from.x) >= std::fabs(longest->to.x - longest->from.x)) longest = &r;
  if (!longest) return std::nullopt;
  double left = std::min(longest->from.x, longest->to.x), right = std::max(longest->from.x, longest->to.x);
  return label_at(left, longest->from.y, right);
}

std::optional<std::string> supply_component(std::string_view net_name) {
  std::string u;
  // Upper-cases with ICU in the root locale, so the prefixes match in any case: "gnd_a" matches
  // GND. An empty name is never a supply net.
  icu::UnicodeString::fromUTF8(icu::StringPiece(net_name.data(), static_cast<int32_t>(net_name.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(u);
  if (u.empty()) return std::nullopt;
  auto starts = [&](std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return u.starts_with(p); });
  };
  // These are prefix matches, so "AGND" and "VCCIO" count too, and "0V" is ground.
  if (starts({"GND", "VSS", "0V", "AGND", "DGND", "PGND"})) return "Supply GND";
  // "+" alone makes any name that starts with a plus sign, such as "+3V3" or "+12V", a VCC rail.
  if (starts({"VCC", "VDD", "VIN", "VBAT", "VBUS", "VSYS", "V+", "+"})) return "Supply VCC";
  // Short rail names such as 3V3, 5V or 12VDC.
  if (u.size() <= 5 && u[0] >= '0' && u[0] <= '9' && u.find('V') != std::string::npos) return "Supply VCC";
  return std::nullopt;
}

// Places a supply symbol two grid steps from the pin: one step straight out, then one step along
// b. For a vertical pin b is the pin's own direction; for a horizontal one it is (0, -1) for
// ground and (0, 1) otherwise. Example: pin at (10, 20) pointing (-1, 0) gives (7.46, 22.54) at 0
// degrees for VCC, and (7.46, 17.46), also at 0, for ground.
Placement supply_placement(const Json& pin, bool ground) {
  Step d = outward(pin);
  // Beside a horizontal pin the symbol turns up or down, so that the symbols
  // of neighbouring pins do not run into each other.
  Step b = d.y != 0 ? d : Step{0, ground ? -1 : 1};
  Point p0 = mm_position(pin);
  Point p1{round3(p0.x + kGrid * d.x), round3(p0.y + kGrid * d.y)};
  // The rotation is b's angle plus 90 for ground or minus 90 otherwise, then normalized into [0,
  // 360). A pin pointing (0, -1) gives 180 for VCC (-90 - 90) and 0 for ground.
  double deg = std::atan2(static_cast<double>(b.y), static_cast<double>(b.x)) / kRad + (ground ? 90.0 : -90.0);
  deg = std::fmod(deg, 360.0);
  if (deg < 0) deg += 360.0;
  return {round3(p1.x + kGrid * b.x), round3(p1.y + kGrid * b.y), static_cast<int>(std::round(deg))};
}

// Looks up the two supply components in the libraries. One that is not found is left out without
// error, so the list has zero, one or two entries.
std::vector<SupplyLib> supply_components(ctx::Ctx& c) {
  std::vector<SupplyLib> out;
  for (const char* name : {"Supply GND", "Supply VCC"}) {
    auto found = model::lib_find(c, "component", name);
    if (found) out.push_back({found->uuid, std::string_view(name) == "Supply GND"});
  }
  return out;
}

// Builds the SchematicEditor/edit parameters: each added text is parsed as one s-expression, and
// the first text that fails to parse returns its error before any request is made. 'simplify' is
// always sent as true.
Result<util::Mp> sheet_edit_params(const Json& sheet, const std::vector<std::string>& add,
                                   const std::vector<std::string>& remove) {
  rpc::codec::Array items;
  for (const std::string& text : add) {
    auto item = sexpr::parse_one(text);
    if (!item) return item.error();
    items.push_back(item->to_mp());
  }
  rpc::codec::Array uuids;
  for (const std::string& u : remove) uuids.push_back(util::Mp::str(u));
  return rpc::codec::map_of({{"obj", util::to_mp(sheet)},
                             {"add", std::move(items)},
                             {"remove", std::move(uuids)},
                             {"simplify", util::Mp(true)}});
}

// One request carries all additions and removals, so callers collect their items first and send
// them together.
Result<void> sheet_edit(ctx::Ctx& c, const Json& sheet, const std::vector<std::string>& add,
                        const std::vector<std::string>& remove) {
  auto params = sheet_edit_params(sheet, add, remove);
  if (!params) return params.error();
  auto done = c.rpc_mp("SchematicEditor/edit", std::move(*params));
  if (!done) return done.error();
  return {};
}

// Runs the rule check on the project and lists "severity: message" for each message that is not
// approved. When none are left the result is the string "no issues" rather than an array. Beyond
// eight, the first eight are shown with a count line: 11 messages give eight plus "... 3 more
// (run_checks 'erc')".
Result<Json> erc_summary(ctx::Ctx& c, const Json& project_handle) {
  auto checked = c.rpc("RuleCheck/run", Json{{"obj", project_handle}});
  if (!checked) return checked.error();
  std::vector<std::string> texts;
  for (const Json& m : model::list_member(*checked, "messages")) {
    // A message counts as approved only when 'approved' is the boolean true.
    if (const Json* approved = model::member(m, "approved"); approved && approved->is_boolean() && approved->get<bool>())
      continue;
    texts.push_back(util::format("{}: {}", model::str_or_empty(m, "severity"), model::str_or_empty(m, "message")));
  }
  if (texts.empty()) return Json("no issues");
  constexpr std::size_t kShown = 8;
  Json out = Json::array();
  for (std::size_t i = 0; i < texts.size() && i < kShown; ++i) out.push_back(texts[i]);
  if (texts.size() > kShown) out.push_back(util::format("... {} more (run_checks 'erc')", texts.size() - kShown));
  return out;
}

}  // namespace tools::schematic

// ---- schematic_connect -----------------------------------------------------

namespace tools::schematic {

using util::Json;
using util::Result;
using util::ToolError;

namespace {

// Refuses net labels on a supply net only when 'label' is asked for explicitly; no style, or any
// other style, passes.
Result<void> label_check(const std::optional<std::string>& style, std::string_view net) {
  if (style && *style == "label" && supply_component(net))
    return ToolError(util::format(
        "'{}' is a supply net: use style 'supply' (supply symbols), not net labels. Supply symbols at pins pointing "
        "left/right are placed up (VCC) or down (GND) to avoid overlaps.",
        net));
  return {};
}

// True when the line end names both this symbol and this pin; an end at a junction has no symbol
// child and never matches.
bool end_at(const sexpr::S* end, const std::string& symbol, const std::string& pin) {
  if (!end) return false;
  const sexpr::S* s = end->child("symbol");
  const sexpr::S* p = end->child("pin");
  return s && p && s->uuid() == symbol && p->uuid() == pin;
}

// A line touches a pin when either of its two ends is at it.
bool touches(const sexpr::S& line, const Json& symbol, const Json& pin) {
  std::string s = model::str_or_empty(symbol, "uuid"), p = model::str_or_empty(pin, "uuid");
  return end_at(line.child("from"), s, p) || end_at(line.child("to"), s, p);
}

// The first net segment of the sheet with a line at the pin.
const sexpr::S* segment_at(const sexpr::S& sheet, const model::PinAt& at) {
  // When a pin has lines in several segments, sheet order decides and only the first segment is
  // returned.
  for (const sexpr::S& segment : sheet.all("netsegment"))
    for (const sexpr::S& line : segment.all("line"))
      if (touches(line, *at.symbol, *at.pin)) return &segment;
  return nullptr;
}

// Removes the wires at the listed pins; one result entry per pin.
Result<void> disconnect(ctx::Ctx& c, const model::Project& p, const Json& sheet, const std::vector<Json>& entries,
                        Json& results) {
  // For each listed pin, finds every segment with lines at the pin and removes either those lines
  // or the whole segment. All removals go out in a single sheet edit after the loop. Pins are
  // resolved against a circuit and symbol list loaded once, before any removal.
  auto circuit = model::Circuit::load(c, p.obj);
  if (!circuit) return circuit.error();
  auto symbols = model::symbols(c, sheet);
  if (!symbols) return symbols.error();
  auto doc = model::content_of(c, "SchematicEditor/get", sheet);
  if (!doc) return doc.error();

  std::vector<std::string> removals;
  for (const Json& entry : entries) {
    // A non-string entry becomes empty text and is passed to find_pin as such.
    std::string text = entry.is_string() ? entry.get<std::string>() : std::string();
    auto at = model::find_pin(*symbols, *circuit, text);
    if (!at) return at.error();
    int64_t removed = 0;
    for (const sexpr::S& segment : doc->all("netsegment")) {
      if (segment.children().empty()) continue;
      std::vector<std::string> touching;
      // pin_ends counts the line ends at any symbol pin in the segment, including those of the
      // touching lines.
      std::size_t lines = 0, pin_ends = 0;
      for (const sexpr::S& line : segment.all("line")) {
        ++lines;
        if (touches(line, *at->symbol, *at->pin)) touching.push_back(line.uuid());
        for (const char* side : {"from", "to"})
          if (const sexpr::S* end = line.child(side); end && end->child("symbol")) ++pin_ends;
      }
      if (touching.empty()) continue;
      // A segment left with fewer than two pins would only dangle: it goes whole.
      if (touching.size() == lines || pin_ends < 2)
        removals.push_back(segment.uuid());
      else
        removals.insert(removals.end(), touching.begin(), touching.end());
      // wires_removed counts the lines at the pin even when the whole segment goes. A label stub
      // has only one pin end, so it is removed whole, with 1 counted.
      removed += static_cast<int64_t>(touching.size());
    }
    results.push_back(Json{{"disconnected", text}, {"wires_removed", removed}});
  }
  // Sorted and made unique, since two listed pins on one segment would name it twice.
  std::sort(removals.begin(), removals.end());
  removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
  // When no listed pin has a wire, no edit request is sent at all.
  if (removals.empty()) return {};
  return sheet_edit(c, sheet, {}, removals);
}

// What a supply symbol at a pin comes to: a note, or the wire from the pin to
// the symbol just placed.
struct SupplyAdded {
  // Set when the pin already shows a supply symbol; then nothing is placed.
  std::optional<std::string> note;
  // The netsegment text joining the pin to the new symbol's first pin; the caller sends it with
  // the connection's other items.
  std::optional<std::string> wire;
};

Result<SupplyAdded> add_supply(ctx::Ctx& c, const Json& sheet, const sexpr::S& doc, const std::vector<Json>& symbols,
                               const model::Circuit& circuit, const std::vector<SupplyLib>& supplies,
                               const std::string& component, const std::string& net_uuid, const std::string& net_name,
                               const model::PinAt& at, const std::string& pin_text) {
  // The pin is skipped when it is already on the target net and its first segment has a line end
  // at a supply symbol; a supply symbol on some other net does not count.
  if (const sexpr::S* segment = segment_at(doc, at); segment && !segment->all("line").empty()) {
    const std::string* pin_net = model::str(*at.pin, "net");
    if (pin_net && *pin_net == net_uuid) {
      for (const sexpr::S& line : segment->all("line"))
        for (const char* side : {"from", "to"}) {
          const sexpr::S* end = line.child(side);
          if (!end || !end->child("symbol")) continue;
          if (supply_of(circuit, supplies, symbols, end->child("symbol")->uuid()))
            return SupplyAdded{util::format("{}: has a supply symbol already.", pin_text), std::nullopt};
        }
    }
  }

  auto found = model::lib_find(c, "component", component);
  if (!found) return found.error();
  auto element = model::lib_get(c, "component", found->uuid);
  if (!element) return element.error();
  // The first variant and its first gate are used.
  const sexpr::S* variant = element->child("variant");
  if (!variant) return ToolError(util::format("'{}' has no variant.", component));
  const sexpr::S* gate = variant->child("gate");
  if (!gate) return ToolError(util::format("'{}' has no gate.", component));

  // Only "Supply GND" is treated as ground: it gets the ground placement and no value, while any
  // other component gets the net name as its value.
  bool ground = component == "Supply GND";
  Placement place = supply_placement(*at.pin, ground);
  Json params{{"obj", sheet},
              {"component", found->uuid},
              {"representation", variant->uuid()},
              {"gate", gate->uuid()},
              {"position", nm_point({place.x, place.y})},
              {"rotation", util::micro(place.rotation)},
              {"mirror", false}};
  // A ground symbol shows its own value; a supply symbol names its rail.
  if (!ground) params["value"] = net_name;
  // The symbol is placed at once by RPC, while its wire is only returned as text.
  auto placed = c.rpc("SymbolInstance/add", params);
  if (!placed) return placed.error();
  const std::vector<Json>& pins = model::list_member(*placed, "pins");
  // The wire ends at the first pin of the new symbol.
  if (pins.empty()) return ToolError(util::format("'{}' has no pin.", component));
  std::string wire = util::format(
      "(netsegment {} (net {}) (line {} (width {}) (from (symbol {}) (pin {})) (to (symbol {}) (pin {}))))",
      util::new_uuid(), util::q(net_uuid), util::new_uuid(), "0.15875", util::q(model::str_or_empty(*at.symbol, "uuid")),
      util::q(model::str_or_empty(*at.pin, "uuid")), util::q(model::str_or_empty(*placed, "uuid")),
      util::q(model::str_or_empty(pins.front(), "uuid")));
  return SupplyAdded{std::nullopt, std::move(wire)};
}

// One connection: its nets decided, renamed or merged, its drawing sent as one
// sheet edit. Returns its result entry.
Result<Json> connection(ctx::Ctx& c, const model::Project& p, const Json& sheet, const Json& element, bool merge,
                        const std::vector<SupplyLib>& supplies, std::vector<std::string>& notes) {
  // Handles one entry of 'connections'. Circuit, symbols and sheet content are loaded first, so
  // each connection sees the edits of the ones before it. It then resolves the pins, chooses the
  // target net, merges the other nets, settles name and style, and draws. All drawing text goes
  // out in one sheet_edit at the end.
  auto circuit = model::Circuit::load(c, p.obj);
  if (!circuit) return circuit.error();
  auto symbols = model::symbols(c, sheet);
  if (!symbols) return symbols.error();
  auto doc = model::content_of(c, "SchematicEditor/get", sheet);
  if (!doc) return doc.error();

  auto listed = util::arr(element, "pins");
  if (!listed) return listed.error();
  std::vector<std::string> pin_texts;
  // A pin named twice is one pin: a second symbol or stub at it would only stack.
  std::unordered_set<std::string_view> named;
  // Duplicates are exact string matches: "U1.VCC" twice is one pin, while "U1.VCC" and "u1.vcc"
  // both go on to find_pin. The set's views point into the listed JSON strings, which outlive it.
  for (const Json& v : *listed)
    if (v.is_string() && named.insert(v.get_ref<const std::string&>()).second) pin_texts.push_back(v.get<std::string>());
  if (pin_texts.empty()) return ToolError("A connection needs 'pins'.");
  std::vector<model::PinAt> pins;
  for (const std::string& text : pin_texts) {
    auto at = model::find_pin(*symbols, *circuit, text);
    if (!at) return at.error();
    pins.push_back(*at);
  }
  auto net_arg = util::opt_str(element, "net");
  if (!net_arg) return net_arg.error();
  auto style_arg = util::opt_str(element, "style");
  if (!style_arg) return style_arg.error();
  // The explicit net name is checked before any net is changed, so a label request on "GND" fails
  // without side effects.
  if (*net_arg)
    if (auto ok = label_check(*style_arg, **net_arg); !ok) return ok.error();

  // The pins' nets are sorted by uuid and deduplicated, so "first" below means lowest uuid,
  // whatever the order of the pins.
  std::vector<const model::Net*> pin_nets;
  for (const model::PinAt& at : pins)
    if (const std::string* u = model::str(*at.pin, "net"))
      if (const model::Net* n = circuit->net_by_uuid(*u)) pin_nets.push_back(n);
  std::sort(pin_nets.begin(), pin_nets.end(), [](const model::Net* a, const model::Net* b) { return a->uuid < b->uuid; });
  pin_nets.erase(std::unique(pin_nets.begin(), pin_nets.end(),
                             [](const model::Net* a, const model::Net* b) { return a->uuid == b->uuid; }),
                 pin_nets.end());

  std::string target;
  auto add_net = [&](Json params) -> Result<std::string> {
    auto added = c.rpc("Net/add", params);
    if (!added) return added.error();
    return model::str_or_empty(*added, "uuid");
  };
  auto first_auto = std::find_if(pin_nets.begin(), pin_nets.end(), [](const model::Net* n) { return n->auto_; });
  auto first_manual = std::find_if(pin_nets.begin(), pin_nets.end(), [](const model::Net* n) { return !n->auto_; });
  // Target choice: an existing net with the given name is used; else the first automatically named
  // net among the pins is renamed; else a new net with that name is added. Without a name, the
  // first manually named pin net wins, then any pin net, then a new automatic net.
  if (*net_arg) {
    if (auto named = circuit->net(**net_arg)) {
      target = (*named)->uuid;
    } else if (first_auto != pin_nets.end()) {
      // The pins' automatically named net simply takes the name.
      auto renamed = c.rpc("Net/set", Json{{"obj", p.obj}, {"uuid", (*first_auto)->uuid}, {"name", **net_arg}});
      if (!renamed) return renamed.error();
      target = (*first_auto)->uuid;
    } else {
      auto added = add_net(Json{{"obj", p.obj}, {"name", **net_arg}});
      if (!added) return added.error();
      target = *added;
    }
  } else if (first_manual != pin_nets.end()) {
    target = (*first_manual)->uuid;
  } else if (!pin_nets.empty()) {
    target = pin_nets.front()->uuid;
  } else {
    auto added = add_net(Json{{"obj", p.obj}});
    if (!added) return added.error();
    target = *added;
  }

  // Two nets with names someone chose are joined only on request. A target
  // created or named just now was nobody's choice before this call.
  const model::Net* target_before = circuit->net_by_uuid(target);
  // A renamed target was still automatic in the circuit loaded earlier, so, like a net added just
  // now, it counts as not manual.
  bool target_manual = target_before && !target_before->auto_;
  Json merged = Json::array();
  for (const model::Net* n : pin_nets) {
    if (n->uuid == target) continue;
    // Only a manual net merging into a manual target needs 'merge'; an automatic net is always
    // merged into the target.
    if (target_manual && !n->auto_ && !merge)
      return ToolError(util::format(
          "Pins of '{}' are already connected to net '{}', which differs from the target net. Pass 'merge': true to "
          "connect both nets, or disconnect the pin first.",
          model::join(pin_texts, ", "), n->name));
    auto joined = c.rpc("Net/merge", Json{{"obj", p.obj}, {"uuid", n->uuid}, {"into", target}});
    if (!joined) return joined.error();
    merged.push_back(n->name);
  }

  // Reloaded so the name reflects any rename, new net or merge done above.
  auto after = model::Circuit::load(c, p.obj);
  if (!after) return after.error();
  std::string name = after->net_name(target).value_or("");
  // The pins' own net may be a supply net that the argument did not name.
  if (auto ok = label_check(*style_arg, name); !ok) return ok.error();
  // The default style is 'supply' when the final net name is a supply net and 'label' otherwise;
  // an explicit style is kept as given.
  std::string style = style_arg->value_or(supply_component(name) ? "supply" : "label");
  Json result{{"net", name}, {"pins", pin_texts}, {"style", style}};

  std::vector<std::string> texts;
  if (style == "wire") {
    if (pins.size() < 2) return ToolError("'wire' needs at least 2 pins.");
    auto points = util::arr(element, "points");
    if (!points) return points.error();
    std::vector<util::Point> corners;
    for (const Json& v : *points) {
      auto pt = util::point(v, "points");
      if (!pt) return pt.error();
      // A corner where the wire already is would be a line of no length.
      if (corners.empty() || corners.back().x != pt->x || corners.back().y != pt->y) corners.push_back(*pt);
    }
    // draw_wire uses the same corners for every pin pair, so corners are accepted only for a
    // single pair.
    if (!corners.empty() && pins.size() != 2) return ToolError("'points' is only supported for wires between 2 pins.");
    Wire wire = draw_wire(pins, corners);
    std::optional<std::string> stub_text;
    // A name given for the wire must be seen somewhere on the schematic.
    if (*net_arg && !supply_component(name)) {
      // A label is added only when net_shown reports the net as not shown. Supply nets are
      // skipped, and so are wires with no 'net' argument.
      auto shown = lint::net_shown(c, p, target);
      if (!shown) return shown.error();
      if (!*shown) {
        result["label_added"] = true;
        // The label goes on the longest horizontal piece; a wire without one gets a stub at its
        // first pin, as a separate segment.
        if (auto label = wire_label(wire))
          wire.items.push_back(*label);
        else
          stub_text = stub(target, name, *pins.front().symbol, *pins.front().pin);
      }
    }
    texts.push_back(netsegment(target, wire.items));
    if (stub_text) texts.push_back(*stub_text);
  } else if (style == "label") {
    // A pin whose first segment already has a label gets a note instead of a second stub.
    for (std::size_t i = 0; i < pins.size(); ++i) {
      const sexpr::S* segment = segment_at(*doc, pins[i]);
      if (segment && segment->child("label"))
        notes.push_back(util::format("{}: has a net label already.", pin_texts[i]));
      else
        texts.push_back(stub(target, name, *pins[i].symbol, *pins[i].pin));
    }
  } else if (style == "supply") {
    // An explicit 'supply' style on a name that is no supply net falls back to a VCC-style symbol
    // showing the net name.
    std::string component = supply_component(name).value_or("Supply VCC");
    for (std::size_t i = 0; i < pins.size(); ++i) {
      auto added = add_supply(c, sheet, *doc, *symbols, *circuit, supplies, component, target, name, pins[i],
                              pin_texts[i]);
      if (!added) return added.error();
      if (added->note) notes.push_back(*added->note);
      if (added->wire) texts.push_back(*added->wire);
    }
  } else {
    return ToolError(util::format("Invalid style '{}'.", style));
  }

  // Merged net names are listed only when there were any.
  if (!merged.empty()) result["merged_nets"] = merged;
  // The supply symbols are already placed at this point; the wires, stubs and labels arrive in
  // this one edit.
  if (!texts.empty())
    if (auto edited = sheet_edit(c, sheet, texts, {}); !edited) return edited.error();
  return result;
}

}  // namespace

// Schema for schematic_connect: a connection requires 'pins' and rejects unknown keys, while the
// call itself requires nothing, so a call with only 'disconnect' is allowed.
Json connect_schema() {
  Json connection{
      {"type", "object"},
      {"properties",
       {{"pins", a(s(""), "Pins to connect, as '<designator>.<signal>' with the component signal name (e.g. "
                          "'U1.VCC', 'R1.2', 'D1.A')")},
        {"net", s("Net name, e.g. 'GND' (created if needed). Only for nets whose name matters: a named net needs a "
                  "net label or supply symbol, so 'wire' connections with a name get a label. Default: the existing "
                  "net of the pins, else a new net with automatic name")},
        {"style", e({"label", "wire", "supply"},
                    "'label': a short wire with a net label at each pin (pins with the same label are connected, "
                    "also across sheets); 'wire': wires from pin to pin (pins on the same sheet, best for "
                    "neighbouring parts); 'supply': a supply symbol (GND or VCC style showing the net name) at each "
                    "pin, pointing away from the part. Default: 'supply' for supply nets (GND*, VSS*, VCC*, VDD*, "
                    "VBAT*, VIN*, +3V3, 5V, ...), else 'label'")},
        {"points", a(pt(""), "'wire' with 2 pins only: corner points of the wire")}}},
      {"required", Json::array({"pins"})},
      {"additionalProperties", false}};
  return obj({{"project", sel(kProjectArg)},
              {"sheet", sel(kSheetArg)},
              {"connections", a(std::move(connection), "The connections")},
              {"disconnect", a(s(""), "Pins to disconnect (all wires at the pin are removed)")},
              {"merge", b("Allow merging different named nets, default false")}},
             {});
}

// Disconnections run before connections, so a pin can be cleared and reconnected in one call.
// 'merge' defaults to false for every connection. Notes from all connections are reported together
// with the ERC summary and the label warnings for the sheet.
Result<Out> connect_impl(ctx::Ctx& c, const model::Project& p, const Json& args) {
  auto chosen = p.sheet(args);
  if (!chosen) return chosen.error();
  Json sheet = model::member_or_null(*chosen, "obj");
  auto merge = util::opt_bool(args, "merge");
  if (!merge) return merge.error();
  auto to_disconnect = util::arr(args, "disconnect");
  if (!to_disconnect) return to_disconnect.error();

  Json results = Json::array();
  if (!to_disconnect->empty())
    if (auto done = disconnect(c, p, sheet, *to_disconnect, results); !done) return done.error();

  // The supply components are looked up once for all connections.
  std::vector<SupplyLib> supplies = supply_components(c);
  auto connections = util::arr(args, "connections");
  if (!connections) return connections.error();
  std::vector<std::string> notes;
  for (const Json& element : *connections) {
    auto entry = connection(c, p, sheet, element, merge->value_or(false), supplies, notes);
    if (!entry) return entry.error();
    results.push_back(std::move(*entry));
  }

  auto erc = erc_summary(c, p.obj);
  if (!erc) return erc.error();
  auto warnings = lint::label_warnings(c, p, sheet);
  if (!warnings) return warnings.error();
  Json out{{"result", std::move(results)}, {"erc", std::move(*erc)}};
  if (!notes.empty()) out["notes"] = notes;
  if (!warnings->empty()) out["warnings"] = *warnings;
  return Out::json(std::move(out));
}

Result<Out> connect(ctx::Ctx& c, const Json& args) {
  // Only the corner points are checked here, before the project is resolved; the whole call then
  // runs inside with_rollback.
  if (auto ok = util::check_micro(args, {"connections[].points[]"}); !ok) return ok.error();
  auto p = model::project(c, args);
  if (!p) return p.error();
  return model::with_rollback(c, p->obj, [&] { return connect_impl(c, *p, args); });
}

}  // namespace tools::schematic
