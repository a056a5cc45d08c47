/*
 * Implements the project tools. Each handler reads its JSON arguments, sends requests to the
 * editor application through the context (ProjectEditor, SchematicEditor, BoardEditor, Net) and
 * returns either an Out JSON result or a ToolError. parts_list and netlist load the circuit and
 * every sheet's symbols, join them to board devices and nets by UUID, and sort rows with
 * natural_key through sort_natural. create and set validate their arguments before sending the
 * first request; once changes have started, their error messages say what was already applied.
 * register_ binds each handler to a tool name, a description and an argument schema.
 */
#include "tools/project.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <unicode/utf8.h>

#include "tools/library.hpp"
#include "tools/lint.hpp"
#include "tools/schematic/schematic.hpp"

namespace tools::project {

using util::Json;
using util::Result;
using util::ToolError;

using model::list_member;
using model::member;
using model::member_or_null;
using model::str;

namespace {

// Takes the "name" member of each element of the list under key. An element without a name gives
// null, so the output has exactly one entry per list element.
Json names_of(const Json& info, std::string_view key) {
  Json out = Json::array();
  for (const Json& e : list_member(info, key)) out.push_back(member_or_null(e, "name"));
  return out;
}

// Stable, so equal keys (R7 and R007) keep the order they came in.
template <class T, class KeyOf>
void sort_natural(std::vector<T>& items, KeyOf key_of) {
  // Each key is computed once per item, not inside the comparator. The items are moved into the
  // pairs, so until the write-back below they are left moved-from.
  std::vector<std::pair<NaturalKey, T>> keyed;
  keyed.reserve(items.size());
  for (T& item : items) {
    NaturalKey k = natural_key(key_of(item));
    keyed.emplace_back(std::move(k), std::move(item));
  }
  // Only the keys are compared. stable_sort keeps equal keys in their input order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // keyed has exactly items.size() entries, so every slot is refilled in sorted order.
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

}  // namespace

// ---- natural order ---------------------------------------------------------

NaturalKey natural_key(std::string_view text) {
  // Splits the text into the bytes before the first ASCII digit, the value of that digit run, and
  // everything after it. For "R10a" that gives prefix "R", number 10, rest "a". For "GND", start
  // reaches the end, so the prefix is "GND", the number is 0 and the rest is empty. Since "R" and
  // "R0" both give {"R", 0, ""}, they compare equal.
  auto is_digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  std::size_t start = 0;
  while (start < text.size() && !is_digit(text[start])) ++start;
  std::size_t end = start;
  uint64_t number = 0;
  bool overflow = false;
  // The loop keeps advancing after an overflow, so end still lands past the whole digit run and
  // rest begins after the last digit.
  for (; end < text.size() && is_digit(text[end]); ++end) {
    uint64_t digit = static_cast<uint64_t>(text[end] - '0');
    if (overflow) continue;
    // number * 10 + digit fits in 64 bits exactly when number <= (UINT64_MAX - digit) / 10, with
    // integer division. The check therefore trips on the first digit that would wrap.
    if (number > (UINT64_MAX - digit) / 10)
      overflow = true;
    else
      number = number * 10 + digit;
  }
  // An overflowing run keeps its value 0. A very long number therefore sorts like 0, before "R1"
  // with the same prefix.
  return NaturalKey{std::string(text.substr(0, start)), overflow ? 0 : number, std::string(text.substr(end))};
}

// ---- open, save, close -----------------------------------------------------

Result<Out> open(ctx::Ctx& c, const Json& args) {
  // Leading "./" segments are removed one at a time, so "././a.krp" is sent as "a.krp".
  auto path = util::req_str(args, "path");
  if (!path) return path.error();
  std::string_view p = *path;
  while (p.starts_with("./")) p.remove_prefix(2);
  auto backup = util::opt_str(args, "backup");
  if (!backup) return backup.error();

  // "backup" is sent only when it was given; otherwise the application decides.
  Json params{{"path", p}};
  if (*backup) params["backup"] = **backup;
  auto opened = c.rpc("ProjectEditor/open", params);
  if (!opened) return opened.error();
  // The open reply supplies the object handle, and a second request reads the project's name,
  // path, version, sheets and boards from it.
  auto info = c.rpc("ProjectEditor/get", Json{{"obj", member_or_null(*opened, "obj")}});
  if (!info) return info.error();
  return Out::json(Json{{"name", member_or_null(*info, "name")},
                        {"path", member_or_null(*info, "path")},
                        {"version", member_or_null(*info, "version")},
                        {"sheets", names_of(*info, "sheets")},
                        {"boards", names_of(*info, "boards")}});
}

// model::project resolves the project from the arguments. The reported path comes from the info
// read before the save.
Result<Out> save(ctx::Ctx& c, const Json& args) {
  auto p = model::project(c, args);
  if (!p) return p.error();
  auto saved = c.rpc("ProjectEditor/save", Json{{"obj", p->obj}});
  if (!saved) return saved.error();
  return Out::json(Json{{"saved", true}, {"path", member_or_null(p->info, "path")}});
}

Result<Out> close(ctx::Ctx& c, const Json& args) {
  auto p = model::project(c, args);
  if (!p) return p.error();
  auto save_first = util::opt_bool(args, "save");
  if (!save_first) return save_first.error();
  // "save": true takes precedence, so "discard" is not even read when saving.
  if (save_first->value_or(false)) {
    auto saved = c.rpc("ProjectEditor/save", Json{{"obj", p->obj}});
    if (!saved) return saved.error();
  } else if (model::is_true(p->info, "dirty")) {
    // "discard" only matters when there is something to lose.
    auto discard = util::opt_bool(args, "discard");
    if (!discard) return discard.error();
    // A dirty project with neither flag set is refused before any close request is sent.
    if (!discard->value_or(false))
      return ToolError(
          "The project has unsaved changes. Pass 'save': true to save them, or 'discard': true to lose them "
          "(ask the user).");
  }
  auto closed = c.rpc("ProjectEditor/close", Json{{"obj", p->obj}});
  if (!closed) return closed.error();
  // The path is read from the info fetched before closing. If it is missing, the note shows "?".
  const std::string* path = str(p->info, "path");
  return Out::json(Json{
      {"closed", true},
      {"note", util::format("The project files remain on disk ({}); project_open opens it again.",
                            path ? *path : std::string("?"))}});
}

// ---- parts list ------------------------------------------------------------

Result<std::vector<SymbolEntry>> all_symbols(ctx::Ctx& c, const model::Project& p) {
  // One symbols request is sent per sheet, in p.sheets() order, so each sheet's symbols stay
  // contiguous. The first failing sheet aborts the whole result, and a sheet without a name is
  // recorded as "".
  std::vector<SymbolEntry> out;
  for (const Json& sheet : p.sheets()) {
    const std::string* name = str(sheet, "name");
    auto syms = model::symbols(c, member_or_null(sheet, "obj"));
    if (!syms) return syms.error();
    for (Json& s : *syms) out.push_back(SymbolEntry{name ? *name : std::string(), std::move(s)});
  }
  return out;
}

// One bulk lookup comes first. Only the UUIDs it did not resolve cost a request each.
Result<std::map<std::string, std::string>> lib_names(ctx::Ctx& c, const model::Project& p, std::string_view type,
                                                     const std::vector<std::string>& uuids) {
  auto names = library::names(c, type, uuids);
  if (!names) return names.error();
  for (const std::string& u : uuids) {
    if (names->contains(u)) continue;
    // Elements only the project library holds (or not yet indexed) are read one by one.
    auto element = model::prj_lib_get(c, p.obj, type, u);
    // A failed per-element read is skipped rather than returned, so that UUID stays absent from
    // the map. An element without a "name" is mapped to "".
    if (!element) continue;
    (*names)[u] = element->val("name").value_or("");
  }
  return names;
}

// A missing position or rotation becomes null. The "flip" flag selects the bottom side.
Json placement(const sexpr::S& device) {
  auto pos = device.point("position");
  auto rot = device.num("rotation");
  return Json{{"position", pos ? Json::array({pos->x, pos->y}) : Json()},
              {"rotation", rot ? Json(*rot) : Json()},
              {"side", device.flag("flip") ? "bottom" : "top"}};
}

namespace {

// A device node from one board, kept together with the board it came from.
struct BoardDevice {
  std::size_t board;  // index into the project's boards list
  std::string board_name;
  // The device's s-expression, moved out of the board content. Its uuid is matched against
  // component UUIDs.
  sexpr::S node;
};

// std::unique only drops adjacent duplicates, so the sort must come first. Callers use this so
// that lib_names looks up each UUID once.
std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Gives null both when the item has no "net" member and when the circuit does not know that UUID.
Json net_of(const model::Circuit& circuit, const Json& item) {
  const std::string* uuid = str(item, "net");
  if (!uuid) return Json();
  auto name = circuit.net_name(*uuid);
  return name ? Json(*name) : Json();
}

// Micro-degrees as degrees rounded to 0.001.
Json degrees(const Json& udeg) {
  // A non-number is read as 0. For example, 90000000 micro-degrees becomes 90.
  double v = udeg.is_number() ? udeg.get<double>() : 0.0;
  return util::round3(v / 1000000.0);
}

// One layer entry per pad geometry, in geometry order; a layer can repeat.
Json pad_detail(const model::Circuit& circuit, const Json& pad) {
  Json layers = Json::array();
  for (const Json& g : list_member(pad, "geometries")) layers.push_back(member_or_null(g, "layer"));
  return Json{{"layers", std::move(layers)},
              {"name", member_or_null(pad, "name")},
              {"net", net_of(circuit, pad)},
              {"position", util::pt(member_or_null(pad, "position"))},
              {"signal", member_or_null(pad, "signal_name")}};
}

// Each pin keeps the fields from model::pin_json, and its net UUID is replaced by the net's name.
Json symbol_detail(const model::Circuit& circuit, const SymbolEntry& e) {
  Json pins = Json::array();
  for (const Json& pin : list_member(e.symbol, "pins")) {
    Json pj = model::pin_json(pin);
    pj["net"] = net_of(circuit, pin);
    pins.push_back(std::move(pj));
  }
  return Json{{"mirror", member_or_null(e.symbol, "mirror")},
              {"name", member_or_null(e.symbol, "name")},
              {"pins", std::move(pins)},
              {"position", util::pt(member_or_null(e.symbol, "position"))},
              {"rotation", degrees(member_or_null(e.symbol, "rotation"))},
              {"sheet", e.sheet}};
}

}  // namespace

// In summary mode, every component is listed with its sheets and its placement per board name.
// With string designators it switches to detail mode, listing only those parts with pins and pads.
Result<Out> parts_list(ctx::Ctx& c, const Json& args) {
  auto p = model::project(c, args);
  if (!p) return p.error();
  auto circuit = model::Circuit::load(c, p->obj);
  if (!circuit) return circuit.error();
  auto syms = all_symbols(c, *p);
  if (!syms) return syms.error();

  // Each board is read once, and all of its "device" nodes are collected together with the board's
  // index and name.
  const std::vector<Json>& boards = p->boards();
  std::vector<BoardDevice> devices;
  for (std::size_t i = 0; i < boards.size(); ++i) {
    auto got = c.rpc("BoardEditor/get", Json{{"obj", member_or_null(boards[i], "obj")}});
    if (!got) return got.error();
    auto doc = model::content(*got);
    if (!doc) return doc.error();
    const std::string* name = str(boards[i], "name");
    for (sexpr::S& d : doc->all("device")) devices.push_back(BoardDevice{i, name ? *name : std::string(), std::move(d)});
  }

  // Library UUIDs are gathered from every component, even in detail mode, so the name lookups run
  // over the whole circuit.
  std::vector<std::string> comp_uuids, dev_uuids;
  for (const model::Comp& comp : circuit->comps) {
    comp_uuids.push_back(comp.lib_component);
    if (comp.device) dev_uuids.push_back(*comp.device);
  }
  auto comp_names = lib_names(c, *p, "component", sorted_unique(std::move(comp_uuids)));
  if (!comp_names) return comp_names.error();
  auto dev_names = lib_names(c, *p, "device", sorted_unique(std::move(dev_uuids)));
  if (!dev_names) return dev_names.error();

  // Non-string entries are ignored. Detail mode starts only when at least one string is present.
  // An unknown designator fails the whole call, and a repeated designator collapses into one set
  // entry.
  auto designators = util::arr(args, "designators");
  if (!designators) return designators.error();
  std::set<const model::Comp*> chosen;
  bool detail = false;
  std::vector<std::vector<Json>> board_pads;
  for (const Json& d : *designators) {
    if (!d.is_string()) continue;
    detail = true;
    auto comp = circuit->comp(d.get_ref<const std::string&>());
    if (!comp) return comp.error();
    chosen.insert(*comp);
  }
  // Pads are fetched only in detail mode. They are pushed in boards order, so BoardDevice::board
  // indexes board_pads directly.
  if (detail) {
    for (const Json& b : boards) {
      auto pads = model::pads(c, member_or_null(b, "obj"));
      if (!pads) return pads.error();
      board_pads.push_back(std::move(*pads));
    }
  }

  // Symbols and board devices by the part they belong to, in document order,
  // so that each part is found without scanning them all again.
  std::map<std::string, std::vector<const SymbolEntry*>, std::less<>> symbols_of;
  // Symbols without a "component" member are never listed under any part.
  for (const SymbolEntry& e : *syms)
    if (const std::string* cu = str(e.symbol, "component")) symbols_of[*cu].push_back(&e);
  std::map<std::string, std::vector<const BoardDevice*>, std::less<>> devices_of;
  // A board device is tied to its part by equal UUIDs: the device node's uuid is looked up with
  // comp.uuid.
  for (const BoardDevice& d : devices) devices_of[d.node.uuid()].push_back(&d);
  // A const reference can bind to these static empty lists when a part has no symbols or no
  // devices.
  static const std::vector<const SymbolEntry*> no_symbols;
  static const std::vector<const BoardDevice*> no_devices;

  std::vector<Json> entries;
  for (const model::Comp& comp : circuit->comps) {
    // Selection is by pointer identity into circuit->comps, which is the same vector circuit->comp
    // pointed into above.
    if (detail && !chosen.contains(&comp)) continue;
    auto sf = symbols_of.find(comp.uuid);
    const auto& own = sf == symbols_of.end() ? no_symbols : sf->second;
    auto df = devices_of.find(comp.uuid);
    const auto& placed_devices = df == devices_of.end() ? no_devices : df->second;

    Json entry{{"designator", comp.name}};
    // The first symbol's value wins. The component's own value is used only when the part has no
    // symbols.
    entry["value"] = own.empty() ? Json(comp.value) : member_or_null(own.front()->symbol, "value");
    auto cn = comp_names->find(comp.lib_component);
    entry["component"] = cn == comp_names->end() ? Json() : Json(cn->second);
    if (comp.device) {
      auto dn = dev_names->find(*comp.device);
      // An unnamed device falls back to its raw UUID, whereas an unnamed component becomes null.
      entry["device"] = dn == dev_names->end() ? *comp.device : dn->second;
    }
    if (comp.mpn) entry["mpn"] = *comp.mpn;
    if (comp.manufacturer) entry["manufacturer"] = *comp.manufacturer;

    if (!detail) {
      Json sheets = Json::array();
      for (const SymbolEntry* e : own)
        if (sheets.empty() || sheets.back() != e->sheet) sheets.push_back(e->sheet);
      Json placed = Json::object();
      // Keyed by board name, so when one board holds the part twice, the later device overwrites
      // the earlier one.
      for (const BoardDevice* d : placed_devices) placed[d->board_name] = placement(d->node);
      entry["sheets"] = std::move(sheets);
      entry["boards"] = std::move(placed);
    } else {
      Json symbols = Json::array();
      for (const SymbolEntry* e : own) symbols.push_back(symbol_detail(*circuit, *e));
      Json placed = Json::array();
      for (const BoardDevice* d : placed_devices) {
        Json b = placement(d->node);
        b["board"] = d->board_name;
        b["locked"] = d->node.flag("lock");
        Json pads = Json::array();
        // All pads of the device's board are scanned, and those whose "device" member equals the
        // component UUID are kept.
        for (const Json& pad : board_pads[d->board])
          if (const std::string* dev = str(pad, "device"); dev && *dev == comp.uuid)
            pads.push_back(pad_detail(*circuit, pad));
        b["pads"] = std::move(pads);
        placed.push_back(std::move(b));
      }
      entry["symbols"] = std::move(symbols);
      entry["boards"] = std::move(placed);
    }
    entries.push_back(std::move(entry));
  }
  // Sorts by designator, so R2 comes before R10. An entry without a designator gets an empty key
  // and sorts first.
  sort_natural(entries, [](const Json& e) {
    const std::string* d = str(e, "designator");
    return d ? std::string_view(*d) : std::string_view();
  });
  return Out::json(Json{{"parts", std::move(entries)}});
}

// ---- netlist ---------------------------------------------------------------

Result<Out> netlist(ctx::Ctx& c, const Json& args) {
  // Returns each net's pins as pin_ref text and collects pins that have no net. An optional name
  // filter limits the nets and suppresses the unconnected list.
  auto p = model::project(c, args);
  if (!p) return p.error();
  auto circuit = model::Circuit::load(c, p->obj);
  if (!circuit) return circuit.error();
  auto nets_arg = util::arr(args, "nets");
  if (!nets_arg) return nets_arg.error();
  std::vector<std::string> filter;
  // Only string entries filter. The match is case-insensitive, so "gnd" selects "GND".
  for (const Json& n : *nets_arg)
    if (n.is_string()) filter.push_back(n.get<std::string>());

  std::map<std::string, std::vector<std::string>> nets;
  for (const model::Net& n : circuit->nets) {
    if (!filter.empty() &&
        std::none_of(filter.begin(), filter.end(), [&](const std::string& f) { return util::eq_ci(f, n.name); }))
      continue;
    // Each selected net starts with an empty list, so a net with no pins is still reported. Nets
    // sharing a name fall into one key, and std::map orders the keys byte-wise.
    nets[n.name].clear();
  }

  auto syms = all_symbols(c, *p);
  if (!syms) return syms.error();
  std::vector<std::string> unconnected;
  // Linear search keeps each text at most once per list, so a pin seen twice is listed once.
  auto add_once = [](std::vector<std::string>& list, std::string text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  };
  for (const SymbolEntry& e : *syms) {
    for (const Json& pin : list_member(e.symbol, "pins")) {
      std::string text = model::pin_ref(*circuit, e.symbol, pin);
      const std::string* net_uuid = str(pin, "net");
      auto net_name = net_uuid ? circuit->net_name(*net_uuid) : std::nullopt;
      // A pin with no net, or with a net UUID the circuit does not know, counts as unconnected
      // even while a filter is set.
      if (!net_name) {
        add_once(unconnected, std::move(text));
        continue;
      }
      auto entry = nets.find(*net_name);
      // Pins of nets excluded by the filter are dropped here.
      if (entry != nets.end()) add_once(entry->second, std::move(text));
    }
  }

  auto by_text = [](const std::string& s) { return std::string_view(s); };
  Json out_nets = Json::object();
  for (auto& [name, pins] : nets) {
    // Natural order puts "U2.X" before "U10.IN": both have prefix "U", and 2 < 10.
    sort_natural(pins, by_text);
    out_nets[name] = pins;
  }
  Json out{{"nets", std::move(out_nets)}};

  auto want_unconnected = util::opt_bool(args, "unconnected");
  if (!want_unconnected) return want_unconnected.error();
  // Defaults to true, but only the unfiltered netlist reports unconnected pins.
  if (want_unconnected->value_or(true) && filter.empty()) {
    sort_natural(unconnected, by_text);
    out["unconnected_pins"] = unconnected;
  }
  return Out::json(std::move(out));
}

// ---- create ----------------------------------------------------------------

namespace {

// The message reported when the schematic frame is added.
constexpr const char* kFramePlaced =
    "A4 frame (FRAME1) at [0, 0]: border from [0, 0] to [277, 190], title block from [160, 0] to [277, 15]; "
    "place parts within about [10, 20] to [267, 180].";

}  // namespace

// Works on the trimmed text one code point at a time, so a multi-byte character becomes a single
// '_'. Tracing "  Temp Sensor! " gives "Temp_Sensor_", and stripping the outer '.' and '_' leaves
// "Temp_Sensor". "..." is stripped to nothing and gives "project".
std::string file_name(std::string_view text) {
  std::string_view t = rpc::codec::trim_white_space(text);
  std::string out;
  const char* p = t.data();
  int32_t n = static_cast<int32_t>(t.size());
  for (int32_t i = 0; i < n;) {
    UChar32 ch;
    // U8_NEXT advances i past one code point and gives a negative ch for an ill-formed sequence,
    // which fails every test below and becomes '_'.
    U8_NEXT(p, i, n, ch);
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '.' || ch == '_';
    out += keep ? static_cast<char>(ch) : '_';
  }
  // Leading and trailing dots and underscores are removed. When nothing else remains, the fixed
  // default name is returned.
  std::size_t a = out.find_first_not_of("._");
  if (a == std::string::npos) return "project";
  std::size_t b = out.find_last_not_of("._");
  return out.substr(a, b - a + 1);
}

// Builds a project with one sheet "Main" and one board "default" carrying a rectangular outline.
// It then tries to add a schematic frame and saves.
Result<Out> create(ctx::Ctx& c, const Json& args) {
  if (auto ok = util::check_micro(args, {"board_size"}); !ok) return ok.error();
  // Every argument is checked before the first request, so a bad one never
  // leaves a half-built project behind.
  auto name = util::req_str(args, "name");
  if (!name) return name.error();
  auto path = util::opt_str(args, "path");
  if (!path) return path.error();
  std::string dir;
  if (*path) {
    std::string lower = **path;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The check is case-insensitive, so "Amp.KRP" is refused as well.
    if (lower.ends_with(".krp"))
      return ToolError("'path' must be the project directory, not a *.krp file (the file is named like the directory).");
    std::string_view d = **path;
    while (d.starts_with("./")) d.remove_prefix(2);
    while (!d.empty() && (d.back() == '/' || d.back() == '\\')) d.remove_suffix(1);
    // "/" or "./" would put the project at the root of the file system.
    if (d.empty()) return ToolError("'path' must name the project directory.");
    // An explicit directory keeps its characters; only "./" prefixes and trailing slashes are
    // removed. For example, "./boards/Amp/" becomes "boards/Amp".
    dir = d;
  } else {
    dir = file_name(*name);
  }
  // Only the last path segment is cleaned for the file name. For example, dir "boards/My Amp"
  // gives "boards/My Amp/My_Amp.krp", and name "Temperature Sensor" gives
  // "Temperature_Sensor/Temperature_Sensor.krp".
  std::size_t cut = dir.find_last_of("/\\");
  std::string last = cut == std::string::npos ? dir : dir.substr(cut + 1);
  std::string file = util::format("{}/{}.krp", dir, file_name(last));
  auto license = util::opt_str(args, "license");
  if (!license) return license.error();
  auto size = util::opt_point(args, "board_size");
  if (!size) return size.error();
  // Without board_size, the outline runs from (0, 0) to (100, 80).
  util::Point corner = size->value_or(util::Point{100, 80});

  Json params{{"path", file}, {"name", *name}};
  if (*license) params["license"] = **license;
  auto created = c.rpc("ProjectEditor/create", params);
  if (!created) return created.error();
  // From here on the project exists: a failure must say so, or the retry
  // meets a directory that is no longer empty.
  const std::string* created_path = str(*created, "path");
  // Wraps every later error with the created path, so the message says where the incomplete
  // project lies.
  auto left_open = [&](const ToolError& e) {
    return ToolError(util::format(
        "{} (The project was created at '{}' and is left open in Kestrune, incomplete: close it with project_close "
        "(discard true) and remove its directory before trying again.)",
        e.message, created_path ? *created_path : std::string()));
  };
  Json project = member_or_null(*created, "obj");
  auto sheet = c.rpc("SchematicEditor/create", Json{{"obj", project}, {"name", "Main"}});
  if (!sheet) return left_open(sheet.error());
  auto board = c.rpc("BoardEditor/create", Json{{"obj", project}, {"name", "default"}});
  if (!board) return left_open(board.error());
  Json board_obj = member_or_null(*board, "obj");

  // The outline is built as s-expression text with a fresh UUID and parsed before being sent. A
  // parse failure is reported like any other failure after creation.
  auto outline = sexpr::parse_one(util::format(
      "(polygon {} (layer brd_outlines) (width 0.0) (fill false) (grab_area false) (lock false) {})",
      util::new_uuid(), util::vertices_sexpr(util::rect_path({0, 0}, corner))));
  if (!outline) return left_open(outline.error());
  auto got = c.rpc("BoardEditor/get", Json{{"obj", board_obj}});
  if (!got) return left_open(got.error());
  auto content = model::content(*got);
  if (!content) return left_open(content.error());
  rpc::codec::Array remove;
  // Every outline polygon already on the new board is removed, and the new outline is added in the
  // same edit request, so the board ends up with just the one rectangle.
  for (const sexpr::S& polygon : content->all("polygon")) {
    if (polygon.val("layer") == "brd_outlines") remove.push_back(util::Mp::str(polygon.uuid()));
  }
  auto edited = c.rpc_mp("BoardEditor/edit", rpc::codec::map_of({{"obj", util::to_mp(board_obj)},
                                                                {"add", rpc::codec::Array{outline->to_mp()}},
                                                                {"remove", std::move(remove)}}));
  if (!edited) return left_open(edited.error());

  // A missing frame is not fatal: its error text is returned in "schematic_frame" instead.
  auto frame = schematic::add_frame(c, created_path ? *created_path : std::string());
  std::string frame_text =
      frame ? std::string(kFramePlaced)
            : util::format("Not added ({}). Install 'Kestrune Base' and add the component 'Schematic Frame' (variant "
                           "'A4 Landscape') at [0, 0] with parts_add.",
                           frame.error().message);

  // The save comes last so that the sheet, board, outline and frame are all written. A save
  // failure still reports the project as left open.
  auto saved = c.rpc("ProjectEditor/save", Json{{"obj", project}});
  if (!saved) return left_open(saved.error());
  // The reported outline is the two corners of the rectangle that was added.
  return Out::json(Json{{"name", member_or_null(*created, "name")},
                        {"path", member_or_null(*created, "path")},
                        {"sheets", Json::array({"Main"})},
                        {"boards", Json::array({"default"})},
                        {"board_outline", Json::array({Json::array({0.0, 0.0}), Json::array({corner.x, corner.y})})},
                        {"schematic_frame", frame_text}});
}

// ---- settings, sheets and boards -------------------------------------------

Result<Out> set(ctx::Ctx& c, const Json& args) {
  // The metadata is read before anything is asked of the application: a bad
  // value must not leave half of a call's changes behind.
  Json meta = Json::object();
  // Each key given must be a string, and only keys actually present are sent.
  for (const char* key : {"name", "author", "version"}) {
    auto v = util::opt_str(args, key);
    if (!v) return v.error();
    if (*v) meta[key] = **v;
  }
  // "attributes" is used only when it is an object; anything else is ignored. Each value becomes a
  // string-typed record with a null unit, and one non-string value rejects the whole call before
  // any request.
  if (const Json* attrs = member(args, "attributes"); attrs && attrs->is_object()) {
    Json records = Json::array();
    for (auto it = attrs->begin(); it != attrs->end(); ++it) {
      if (!it->is_string()) return ToolError(util::format("The value of attribute '{}' must be a string.", it.key()));
      records.push_back(Json{{"name", it.key()}, {"type", "string"}, {"value", *it}, {"unit", nullptr}});
    }
    meta["attributes"] = std::move(records);
  }

  auto p = model::project(c, args);
  if (!p) return p.error();
  std::vector<std::string> done;
  // Nothing is undone on a failure, so the agent must learn what stays
  // applied: a retry would otherwise add the same sheets again.
  auto failed = [&](const ToolError& e) -> ToolError {
    if (done.empty()) return e;
    std::string items;
    for (const std::string& d : done) items += (items.empty() ? "" : ", ") + d;
    return ToolError(util::format("{} (Done before the failure: {}.)", e.message, items));
  };
  // All metadata goes in one request. At this point done is still empty, so its error needs no
  // wrapping.
  if (!meta.empty()) {
    meta["obj"] = p->obj;
    auto r = c.rpc("ProjectEditor/set", meta);
    if (!r) return r.error();
    done.push_back("metadata updated");
  }

  // One list argument: which request it sends, the progress text, and, for removals, the project
  // list that entries are chosen from.
  struct Step {
    const char* arg;
    const char* method;
    const char* done;
    bool add;
    const std::vector<Json>* existing;
    const char* kind;
  };
  // Fixed order: sheets are added before sheets are removed, then boards are added and removed. A
  // sheet added here cannot be removed in the same call, because the removal lists were read
  // before it.
  const Step steps[] = {
      {"add_sheets", "SchematicEditor/create", "sheet {} added", true, nullptr, nullptr},
      {"remove_sheets", "SchematicEditor/remove", "sheet {} removed", false, &p->sheets(), "schematic sheet"},
      {"add_boards", "BoardEditor/create", "board {} added", true, nullptr, nullptr},
      {"remove_boards", "BoardEditor/remove", "board {} removed", false, &p->boards(), "board"},
  };
  for (const Step& step : steps) {
    // Read only when reached: the earlier steps' changes stay when it is malformed.
    auto list = util::arr(args, step.arg);
    if (!list) return failed(list.error());
    for (const Json& element : *list) {
      Json params;
      if (step.add) {
        params = Json{{"obj", p->obj}, {"name", element}};
      } else {
        // The lists read at the start: an index keeps meaning the same entry.
        auto chosen = model::select(*step.existing, element, step.kind, false);
        if (!chosen) return failed(chosen.error());
        params = Json{{"obj", member_or_null(*chosen, "obj")}};
      }
      auto r = c.rpc(step.method, params);
      if (!r) return failed(r.error());
      // Each element is recorded as soon as its request succeeds, so failed() reports exactly the
      // completed steps.
      done.push_back(util::format(step.done, util::dump(element)));
    }
  }
  // No metadata and every list empty means no request was sent.
  if (done.empty()) return ToolError("Nothing to do.");
  return Out::json(Json{{"done", done}});
}

// ---- net renaming ----------------------------------------------------------

Result<Out> net_rename(ctx::Ctx& c, const Json& args) {
  // A new name that already belongs to another net merges the two. A blank name restores an
  // automatic name. Any other name is applied only when the net is visibly labelled.
  auto p = model::project(c, args);
  if (!p) return p.error();
  // One read of the circuit serves both the lookup and the label check.
  auto root = lint::circuit_root(c, *p);
  if (!root) return root.error();
  const model::Circuit circuit = model::Circuit::from(*root);
  auto net_arg = util::req_str(args, "net");
  if (!net_arg) return net_arg.error();
  auto new_name = util::req_str(args, "new_name");
  if (!new_name) return new_name.error();

  auto found = circuit.net(*net_arg);
  if (!found) return found.error();
  const model::Net* net = *found;
  // A failed lookup of the new name is not an error; it just means no net has that name yet.
  auto named = circuit.net(*new_name);
  const model::Net* target = named ? *named : nullptr;
  // Merging is checked before the blank-name and label checks. A new name equal to the net's own
  // name skips the merge and is renamed in place.
  if (target && target != net) {
    // The merged net takes a name that is already there, so it needs no label.
    auto merged = c.rpc("Net/merge", Json{{"obj", p->obj}, {"uuid", net->uuid}, {"into", target->uuid}});
    if (!merged) return merged.error();
    return Out::json(Json{{"merged_into", target->name}});
  }
  // A whitespace-only name counts as empty: sending a null name asks for an automatic one.
  if (rpc::codec::trim_white_space(*new_name).empty()) {
    auto r = c.rpc("Net/set", Json{{"obj", p->obj}, {"uuid", net->uuid}, {"name", nullptr}});
    if (!r) return r.error();
    return Out::json(Json{{"automatic", true}, {"renamed", member_or_null(*r, "name")}});
  }
  // The label check uses the root already read, and applies only to manual names.
  auto shown = lint::net_shown(c, *p, *root, net->uuid);
  if (!shown) return shown.error();
  if (!*shown)
    return ToolError(util::format(
        "Net '{}' has no net label or supply symbol, so a manual name would not be visible in the schematic. Add a "
        "net label first (schematic_connect with 'net': '{}' and style 'label' at one of its pins renames it too).",
        *net_arg, *new_name));
  auto r = c.rpc("Net/set", Json{{"obj", p->obj}, {"uuid", net->uuid}, {"name", *new_name}});
  if (!r) return r.error();
  return Out::json(Json{{"renamed", member_or_null(*r, "name")}});
}

// ---- registration ----------------------------------------------------------

void register_(std::vector<Tool>& tools) {
  // Tools are appended in this order. The last field is true only for parts_list and netlist_get.
  tools.push_back(Tool{
      "project_create",
      "Create a new project and open it in Kestrune, with one schematic sheet ('Main') and one board ('default') "
      "with a rectangular outline from (0, 0) to (width, height). By default it is created in the workspace's "
      "projects directory, in a new directory named like the project (without spaces, e.g. "
      "'My_Board/My_Board.krp'); pass 'path' only if the user asked for another location.",
      obj({{"name", s("Project name, e.g. 'Temperature Sensor'")},
           {"path", s("Only if the user asked for a specific location: the (new or empty) project directory, "
                      "absolute or relative to the workspace's projects directory. The project file inside is named "
                      "like the directory")},
           {"board_size", pt("Board outline size [width, height], default [100, 80]")},
           {"license", s("Optional SPDX license identifier, e.g. 'CC0-1.0'")}},
          {"name"}),
      create,
      false,
  });
  tools.push_back(Tool{
      "project_open",
      "Open an existing project (*.krp or *.krpz) in Kestrune. If it is already open, nothing changes. Relative "
      "paths are relative to the workspace's projects directory (see 'status').",
      obj({{"path", s("Path of the project file (absolute, or relative to the workspace's projects directory)")},
           {"backup", e({"abort", "restore", "discard"},
                        "What to do if an auto-save backup exists (after a crash): 'abort' (default, returns an "
                        "error), 'restore' or 'discard' it - ask the user")}},
          {"path"}),
      open,
      false,
  });
  tools.push_back(Tool{
      "project_save",
      "Save the project (all schematics and boards) to disk. Do this after finishing a set of changes.",
      obj({{"project", sel(kProjectArg)}}, {}),
      save,
      false,
  });
  tools.push_back(Tool{
      "project_close",
      "Close a project. Refuses if it has unsaved changes, unless 'save' (save first) or 'discard' (lose the "
      "changes - only if the user wants that) is set.",
      obj({{"project", sel(kProjectArg)},
           {"save", b("Save before closing")},
           {"discard", b("Discard unsaved changes")}},
          {}),
      close,
      false,
  });
  tools.push_back(Tool{
      "project_set",
      "Change project metadata (name, author, version, attributes - they appear in title blocks and output file "
      "names via {{PROJECT}}, {{VERSION}}, ...) and add, rename or remove schematic sheets and boards. Nets with the "
      "same name are connected across sheets.",
      obj({{"project", sel(kProjectArg)},
           {"name", s("Project name")},
           {"author", s("Author")},
           {"version", s("Version, e.g. 'v1'")},
           {"attributes", Json{{"type", "object"},
                               {"description", "Project attributes (replaces all), e.g. {\"COMPANY\": \"ACME\"}"},
                               {"additionalProperties", {{"type", "string"}}}}},
           {"add_sheets", a(s(""), "Names of schematic sheets to add")},
           {"remove_sheets", a(s(""), "Names of schematic sheets to remove (with all their content)")},
           {"add_boards", a(s(""), "Names of boards to add (empty, without outline)")},
           {"remove_boards", a(s(""), "Names of boards to remove")}},
          {}),
      set,
      false,
  });
  tools.push_back(Tool{
      "parts_list",
      "List the parts of a project: designator, value, component, device/MPN, the sheet(s) of its symbols and its "
      "placement on the boards. With 'designators', details instead: symbols with all pins (name, position, net) "
      "and board placement with pads (name, position, net).",
      obj({{"project", sel(kProjectArg)},
           {"designators", a(s(""), "Designators to get details for, e.g. ['U1', 'R3']")}},
          {}),
      parts_list,
      true,
  });
  tools.push_back(Tool{
      "netlist_get",
      "Get the nets of a project with their connected pins ('<designator>.<signal>', e.g. 'U1.OUT'), and the pins "
      "which are not connected to any net.",
      obj({{"project", sel(kProjectArg)},
           {"nets", a(s(""), "Only these nets")},
           {"unconnected", b("List unconnected pins, default true")}},
          {}),
      netlist,
      true,
  });
  tools.push_back(Tool{
      "net_rename",
      "Rename a net. If a net with the new name exists already, the net is merged into it (i.e. both get "
      "connected). Only nets with a net label or supply symbol can get a manual name (otherwise it would not be "
      "visible); new_name '' assigns an automatic name.",
      obj({{"project", sel(kProjectArg)},
           {"net", s("Current net name")},
           {"new_name", s("New net name, or '' for an automatic name")}},
          {"net", "new_name"}),
      net_rename,
      false,
  });
}

}  // namespace tools::project
