/*
 * Implements the workspace library tools and the lookups the creation tools use. library_search
 * assembles one SQL query from per-word LIKE conditions and turns each row into a short hit.
 * library_get fetches one element over RPC and replaces its S-expression with a per-type summary,
 * looking up the names of the symbols, components and packages it refers to. library_list_remote
 * and library_install work on the remote library list: install resolves names against one listing
 * before it applies anything, then waits for the workspace database. The local-library helpers
 * resolve a library text to exactly one row, and target_library falls back to, or creates, a
 * library named "Agent Library".
 */
#include "tools/library.hpp"

#include <cstdint>

#include "model.hpp"

namespace tools::library {

using util::Json;
using util::Result;
using util::ToolError;

namespace {

// These are the allowed values of the type argument of library_search and library_get, and also
// the keys model::lib_table maps to table names.
const std::vector<std::string> kTypes = {"component",          "device",           "symbol", "package",
                                         "component_category", "package_category", "library"};

// Paging numbers tune the answer only: anything but a non-negative JSON integer
// means "not given".
std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key) {
  // A negative number, a fraction, a string or a missing key all count as "not given" instead of
  // refusing the call.
  const Json* v = model::member(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// val_or_null, num_or_null and point_or_null turn an absent child into JSON null, so every summary
// key is present even when the element lacks it.
Json val_or_null(const sexpr::S& node, std::string_view name) {
  auto v = node.val(name);
  return v ? Json(*v) : Json();
}

Json num_or_null(const sexpr::S& node, std::string_view name) {
  auto v = node.num(name);
  return v ? Json(*v) : Json();
}

Json point_or_null(const sexpr::S& node, std::string_view name) {
  auto p = node.point(name);
  return p ? Json::array({p->x, p->y}) : Json();
}

// The first atom child (a part's MPN, an attribute's name), or null.
Json first_atom_or_null(const sexpr::S& node) {
  for (const sexpr::S& k : node.children())
    if (k.is_atom()) return k.text();
  return Json();
}

// Returns the first child of `kind` with that UUID, or null. The pointer refers into `node` and is
// only valid while `node` lives.
const sexpr::S* child_with_uuid(const sexpr::S& node, std::string_view kind, std::string_view uuid) {
  for (const sexpr::S& k : node.all(kind))
    if (k.uuid() == uuid) return &k;
  return nullptr;
}

// Each attribute becomes name, value and unit, with null for any that is missing.
Json attributes_json(const sexpr::S& element) {
  Json out = Json::array();
  for (const sexpr::S& a : element.all("attribute"))
    out.push_back({{"name", first_atom_or_null(a)}, {"value", val_or_null(a, "value")}, {"unit", val_or_null(a, "unit")}});
  return out;
}

// UUID -> value of "name" over the children of one kind; a later duplicate wins.
std::map<std::string, std::string> name_map(const sexpr::S& element, std::string_view kind) {
  std::map<std::string, std::string> out;
  // A child without a name maps to the empty string rather than being skipped.
  for (const sexpr::S& k : element.all(kind)) out[k.uuid()] = k.val("name").value_or("");
  return out;
}

// Every query selects uuid, name, description and deprecated. A library row adds its file path,
// and any other type adds its library's name. Only rows with locale '' are joined.
std::string search_sql(std::string_view type, const std::string& table, const std::vector<std::string>& conditions,
                       std::uint64_t limit, std::uint64_t offset) {
  const bool library = type == "library";
  std::string q = "SELECT e.uuid, t.name, t.description, e.deprecated";
  q += library ? ", e.filepath AS path" : ", lt.name AS library";
  // Devices also get their component and package names and a comma-joined list of their parts'
  // MPNs, each from a subquery, so a missing component or package gives null rather than dropping
  // the row.
  if (type == "device")
    q +=
        ", (SELECT ct.name FROM components c JOIN components_tr ct ON ct.element_id = c.id AND ct.locale = '' "
        "WHERE c.uuid = e.component_uuid LIMIT 1) AS component, (SELECT pt.name FROM packages p JOIN packages_tr pt "
        "ON pt.element_id = p.id AND pt.locale = '' WHERE p.uuid = e.package_uuid LIMIT 1) AS package, "
        "(SELECT group_concat(mpn, ', ') FROM parts WHERE device_id = e.id) AS parts";
  // The table name comes from model::lib_table, never from the agent's text, and the agent's words
  // reach the query only through model::sql.
  q += util::format(" FROM {} e JOIN {}_tr t ON t.element_id = e.id AND t.locale = ''", table, table);
  if (!library)
    q +=
        " LEFT JOIN libraries l ON l.id = e.library_id LEFT JOIN libraries_tr lt ON lt.element_id = l.id AND "
        "lt.locale = ''";
  // The condition list always holds at least the "1" that search seeds, so the WHERE clause is
  // never empty.
  q += " WHERE " + model::join(conditions, " AND ");
  // GROUP BY keeps one row per element UUID, and ORDER BY name makes LIMIT/OFFSET paging stable
  // across calls.
  q += util::format(" GROUP BY e.uuid ORDER BY t.name LIMIT {} OFFSET {}", limit, offset);
  return q;
}

Json hit(const Json& row) {
  Json h = {{"name", model::member_or_null(row, "name")}, {"uuid", model::member_or_null(row, "uuid")}};
  // Newlines are flattened and the description is cut to 100 characters. "..." is appended only
  // when something was actually cut.
  if (const std::string* d = model::str(row, "description"); d && !d->empty()) {
    std::string flat = *d;
    for (char& ch : flat)
      if (ch == '\n') ch = ' ';
    std::string_view cut = util::first_chars(flat, 100);
    h["description"] = cut.size() < flat.size() ? std::string(cut) + "..." : flat;
  }
  // Optional columns are omitted when null or empty, so a hit carries only what it has.
  for (const char* key : {"library", "path", "component", "package", "parts"})
    if (const std::string* v = model::str(row, key); v && !v->empty()) h[key] = *v;
  // The flag may come back as a boolean or as the integer 1. Either one marks the hit, and
  // anything else leaves the key out.
  if (const Json* dep = model::member(row, "deprecated");
      dep && ((dep->is_boolean() && dep->get<bool>()) || (dep->is_number_integer() && dep->get<std::int64_t>() == 1)))
    h["deprecated"] = true;
  return h;
}

}  // namespace

Result<Out> search(ctx::Ctx& c, const Json& args) {
  auto type = util::req_str(args, "type");
  if (!type) return type.error();
  auto table = model::lib_table(*type);
  if (!table) return table.error();
  std::uint64_t limit = 30;
  // limit 0 becomes 1 and anything above 500 becomes 500. For example, 900 gives 500, and a
  // missing or invalid limit keeps 30.
  if (auto n = count_arg(args, "limit")) limit = *n == 0 ? 1 : (*n > 500 ? 500 : *n);
  const std::uint64_t offset = count_arg(args, "offset").value_or(0);
  std::vector<std::string> conditions = {"1"};
  auto text = util::req_str(args, "query");
  if (!text) return text.error();
  // Each word adds its own AND-ed condition, so "voltage regulator" matches only elements
  // containing both words somewhere in name, description or keywords. For devices a part number
  // can match too.
  for (std::string_view word : util::words(*text)) {
    // % and _ stay wildcards: agents use them on purpose.
    std::string p = model::sql(util::format("%{}%", word));
    std::string cond = "(t.name LIKE " + p + " OR t.description LIKE " + p + " OR t.keywords LIKE " + p;
    if (*type == "device") cond += " OR e.id IN (SELECT device_id FROM parts WHERE mpn LIKE " + p + ")";
    conditions.push_back(cond + ")");
  }
  auto deprecated = util::opt_bool(args, "include_deprecated");
  if (!deprecated) return deprecated.error();
  // By default only elements with deprecated = 0 are listed.
  if (!deprecated->value_or(false)) conditions.push_back("e.deprecated = 0");

  auto rows = model::query(c, search_sql(*type, *table, conditions, limit, offset));
  if (!rows) return rows.error();
  Json results = Json::array();
  for (const Json& row : *rows) results.push_back(hit(row));
  Json out = {{"results", results}};
  // A full page hints at the next offset: limit 30 with offset 30 suggests 60. A result set of
  // exactly limit rows also gets the hint.
  if (results.size() == limit) out["more"] = util::format("More results may exist, use offset {}.", limit + offset);
  // The hint appears only when even the first page is empty, not when paging runs past the end.
  if (rows->empty() && offset == 0)
    out["hint"] =
        "Nothing found. Try fewer or other keywords, or another type. If the workspace has no libraries yet, install "
        "some (library_list_remote, library_install).";
  return Out::json(std::move(out));
}

// Lists every pin with name, position, rotation and length, null where missing.
Json symbol_summary(const sexpr::S& element) {
  Json pins = Json::array();
  for (const sexpr::S& pin : element.all("pin"))
    pins.push_back({{"name", val_or_null(pin, "name")},
                    {"position", point_or_null(pin, "position")},
                    {"rotation", num_or_null(pin, "rotation")},
                    {"length", num_or_null(pin, "length")}});
  return {{"pins", pins}};
}

// The component and package are looked up only for their names. A failed lookup is ignored, and
// the pinout then keys pads and shows signals by UUID.
Json device_summary(ctx::Ctx& c, const sexpr::S& element) {
  const std::string comp_uuid = element.val("component").value_or("");
  const std::string pkg_uuid = element.val("package").value_or("");
  // Names are a convenience: without them the pinout falls back to UUIDs.
  auto comp = model::lib_get(c, "component", comp_uuid);
  auto pkg = model::lib_get(c, "package", pkg_uuid);
  Json pinout = Json::object();
  for (const sexpr::S& pad : element.all("pad")) {
    const std::string pad_uuid = pad.uuid();
    std::string label = pad_uuid;
    if (pkg)
      if (const sexpr::S* pp = child_with_uuid(*pkg, "pad", pad_uuid)) label = pp->val("name").value_or(pad_uuid);
    Json signal;
    // A missing signal or the value "none" shows as null, meaning the pad is unconnected.
    if (auto sig = pad.val("signal"); sig && *sig != "none") {
      signal = *sig;
      if (comp)
        if (const sexpr::S* s = child_with_uuid(*comp, "signal", *sig)) signal = s->val("name").value_or(*sig);
    }
    pinout[label] = std::move(signal);
  }
  Json parts = Json::array();
  for (const sexpr::S& part : element.all("part"))
    parts.push_back({{"mpn", first_atom_or_null(part)}, {"manufacturer", val_or_null(part, "manufacturer")}});
  return {{"component_uuid", comp_uuid},
          {"component", comp ? val_or_null(*comp, "name") : Json()},
          {"package_uuid", pkg_uuid},
          {"package", pkg ? val_or_null(*pkg, "name") : Json()},
          {"pinout", std::move(pinout)},
          {"parts", std::move(parts)},
          {"attributes", attributes_json(element)}};
}

// Pads are listed per footprint. Each is named through its package_pad UUID, falling back to null
// if that UUID is not a package pad.
Json package_summary(const sexpr::S& element) {
  const auto pad_names = name_map(element, "pad");
  Json footprints = Json::array();
  for (const sexpr::S& fp : element.all("footprint")) {
    Json pads = Json::array();
    for (const sexpr::S& pad : fp.all("pad")) {
      Json name;
      if (auto pp = pad.val("package_pad"))
        if (auto it = pad_names.find(*pp); it != pad_names.end()) name = it->second;
      Json p = {{"name", std::move(name)},
                {"position", point_or_null(pad, "position")},
                {"size", point_or_null(pad, "size")},
                {"shape", val_or_null(pad, "shape")}};
      // Rotation appears only when it is non-zero. Drilled pads report the hole's diameter as
      // drill, and all others report their side.
      if (auto r = pad.num("rotation"); r && *r != 0) p["rotation"] = *r;
      if (const sexpr::S* hole = pad.child("hole"))
        p["drill"] = num_or_null(*hole, "diameter");
      else
        p["side"] = val_or_null(pad, "side");
      pads.push_back(std::move(p));
    }
    Json box;
    // The courtyard box comes from library::courtyard_points and is null when the footprint has
    // none.
    if (auto b = bbox(courtyard_points(fp)))
      box = Json::array({Json::array({b->min.x, b->min.y}), Json::array({b->max.x, b->max.y})});
    // Zones, holes, circles, polygons and texts are only counted, so the summary stays short.
    int others = 0;
    for (const sexpr::S& k : fp.children())
      if (k.named("zone") || k.named("hole") || k.named("circle") || k.named("polygon") || k.named("stroke_text"))
        ++others;
    footprints.push_back({{"courtyard_bbox", std::move(box)},
                          {"name", val_or_null(fp, "name")},
                          {"other_items", others},
                          {"pads", std::move(pads)},
                          {"uuid", fp.uuid()}});
  }
  Json names = Json::array();
  for (const sexpr::S& pad : element.all("pad"))
    if (auto n = pad.val("name")) names.push_back(*n);
  return {{"assembly_type", val_or_null(element, "assembly_type")}, {"footprints", footprints}, {"pads", names}};
}

// Each gate's pin-to-signal map is keyed by the symbol's pin names. The symbol callback supplies
// them, and a pin whose symbol or pin cannot be found keeps its UUID as key.
Json component_summary(const sexpr::S& element, const SymbolLookup& symbol) {
  const auto signal_names = name_map(element, "signal");
  Json signals = Json::array();
  for (const sexpr::S& s : element.all("signal")) {
    Json o = {{"name", val_or_null(s, "name")}, {"role", val_or_null(s, "role")}};
    if (s.flag("required")) o["required"] = true;
    signals.push_back(std::move(o));
  }
  Json variants = Json::array();
  for (const sexpr::S& v : element.all("variant")) {
    Json gates = Json::array();
    for (const sexpr::S& g : v.all("gate")) {
      const std::string sym_uuid = g.val("symbol").value_or("");
      std::optional<sexpr::S> sym = symbol(sym_uuid);
      Json map = Json::object();
      for (const sexpr::S& pin : g.all("pin")) {
        const std::string pin_uuid = pin.uuid();
        std::string key = pin_uuid;
        if (sym)
          if (const sexpr::S* sp = child_with_uuid(*sym, "pin", pin_uuid)) key = sp->val("name").value_or(pin_uuid);
        Json signal;
        if (auto sig = pin.val("signal"))
          if (auto it = signal_names.find(*sig); it != signal_names.end()) signal = it->second;
        map[key] = std::move(signal);
      }
      std::string sym_name = sym_uuid;
      if (sym)
        if (auto n = sym->val("name")) sym_name = *n;
      gates.push_back({{"pin_to_signal", std::move(map)},
                       {"suffix", val_or_null(g, "suffix")},
                       {"symbol", sym_name},
                       {"symbol_uuid", sym_uuid},
                       {"uuid", g.uuid()}});
    }
    variants.push_back({{"gates", std::move(gates)}, {"name", val_or_null(v, "name")}, {"uuid", v.uuid()}});
  }
  return {{"attributes", attributes_json(element)},
          {"default_value", val_or_null(element, "default_value")},
          {"prefix", val_or_null(element, "prefix")},
          {"schematic_only", element.flag("schematic_only")},
          {"signals", std::move(signals)},
          {"variants", std::move(variants)}};
}

// The element is resolved by name or UUID through model::lib_find and fetched by UUID. With raw
// set, the S-expression text is returned unchanged.
Result<Out> get(ctx::Ctx& c, const Json& args) {
  auto type = util::req_str(args, "type");
  if (!type) return type.error();
  auto element_arg = util::req_str(args, "element");
  if (!element_arg) return element_arg.error();
  auto found = model::lib_find(c, *type, *element_arg);
  if (!found) return found.error();
  auto fetched = c.rpc("WorkspaceDb/get", Json{{"type", *type}, {"uuid", found->uuid}});
  if (!fetched) return fetched.error();
  auto element = model::content(*fetched);
  if (!element) return element.error();
  auto raw = util::opt_bool(args, "raw");
  if (!raw) return raw.error();
  if (raw->value_or(false)) return Out::text(element->to_text());

  Json out = {{"type", *type},
              {"name", model::member_or_null(*fetched, "name")},
              {"uuid", model::member_or_null(*fetched, "uuid")},
              {"version", model::member_or_null(*fetched, "version")},
              {"path", model::member_or_null(*fetched, "path")},
              {"description", val_or_null(*element, "description")}};
  if (element->flag("deprecated")) out["deprecated"] = true;

  Json detail = Json::object();
  if (*type == "symbol") {
    detail = symbol_summary(*element);
  } else if (*type == "package") {
    detail = package_summary(*element);
  } else if (*type == "device") {
    detail = device_summary(c, *element);
  } else if (*type == "component") {
    // A symbol that cannot be fetched yields nullopt, so the gate falls back to UUIDs instead of
    // failing the whole call.
    detail = component_summary(*element, [&c](const std::string& uuid) -> std::optional<sexpr::S> {
      auto sym = model::lib_get(c, "symbol", uuid);
      if (!sym) return std::nullopt;  // the gate shows UUIDs instead
      return std::move(*sym);
    });
    // Components also list up to 50 non-deprecated devices built on them, ordered by name, each
    // with its package's name.
    auto rows = model::query(
        c, util::format("SELECT e.uuid, t.name, (SELECT pt.name FROM packages p JOIN packages_tr pt ON pt.element_id = "
                        "p.id AND pt.locale = '' WHERE p.uuid = e.package_uuid LIMIT 1) AS package FROM devices e JOIN "
                        "devices_tr t ON t.element_id = e.id AND t.locale = '' WHERE e.component_uuid = {} AND "
                        "e.deprecated = 0 ORDER BY t.name LIMIT 50",
                        model::sql(found->uuid)));
    if (!rows) return rows.error();
    Json devices = Json::array();
    for (const Json& row : *rows)
      devices.push_back({{"name", model::member_or_null(row, "name")},
                         {"uuid", model::member_or_null(row, "uuid")},
                         {"package", model::member_or_null(row, "package")}});
    detail["devices"] = std::move(devices);
  }
  // Summary keys are copied over the common ones, so a summary key with the same name would
  // replace it.
  for (auto it = detail.begin(); it != detail.end(); ++it) out[it.key()] = it.value();
  return Out::json(std::move(out));
}

Result<Out> list_remote(ctx::Ctx& c, const Json& args) {
  auto query = util::opt_str(args, "query");
  if (!query) return query.error();
  // The filter is a case-insensitive substring match on name or description. An empty or missing
  // query keeps every library.
  const std::string needle = util::lower(query->value_or(""));
  auto listed = c.rpc("RemoteLibrary/list", Json::object());
  if (!listed) return listed.error();
  Json rows = Json::array();
  for (const Json& lib : model::list_member(*listed, "libraries")) {
    const std::string description = model::str_or_empty(lib, "description");
    if (!needle.empty() && util::lower(model::str_or_empty(lib, "name")).find(needle) == std::string::npos &&
        util::lower(description).find(needle) == std::string::npos)
      continue;
    // Versions are passed through as given (null when not available or not installed), and the
    // description is cut to 80 characters.
    rows.push_back({{"available", model::member_or_null(lib, "online_version")},
                    {"description", std::string(util::first_chars(description, 80))},
                    {"installed", model::member_or_null(lib, "installed_version")},
                    {"name", model::member_or_null(lib, "name")},
                    {"uuid", model::member_or_null(lib, "uuid")}});
  }
  return Out::json({{"libraries", std::move(rows)}});
}

namespace {

// The UUIDs of the remote libraries an argument names, in item order.
Result<std::vector<std::string>> remote_uuids(const Json& args, std::string_view key, const std::vector<Json>& offered) {
  auto items = util::arr(args, key);
  if (!items) return items.error();
  std::vector<std::string> out;
  for (const Json& item : *items) {
    // A non-string item is looked up as an empty name. The first offered library matching by UUID
    // or case-insensitive name wins.
    const std::string name = item.is_string() ? item.get<std::string>() : std::string();
    const Json* match = nullptr;
    for (const Json& lib : offered)
      if (uuid_or_name(lib, name)) {
        match = &lib;
        break;
      }
    const std::string* uuid = match ? model::str(*match, "uuid") : nullptr;
    // One unknown name refuses the whole call. Because both lists are resolved before apply,
    // nothing has been changed at that point.
    if (!uuid) return ToolError(util::format("No remote library '{}' (see library_list_remote).", name));
    out.push_back(*uuid);
  }
  return out;
}

}  // namespace

// Both lists are resolved against a single listing taken before any change. Passing neither list
// is refused.
Result<Out> install(ctx::Ctx& c, const Json& args) {
  auto before = c.rpc("RemoteLibrary/list", Json::object());
  if (!before) return before.error();
  const std::vector<Json>& offered = model::list_member(*before, "libraries");
  auto add = remote_uuids(args, "install", offered);
  if (!add) return add.error();
  auto remove = remote_uuids(args, "uninstall", offered);
  if (!remove) return remove.error();
  if (add->empty() && remove->empty()) return ToolError("Nothing to do, pass 'install' and/or 'uninstall'.");
  if (auto r = c.rpc("RemoteLibrary/apply", Json{{"install", *add}, {"uninstall", *remove}}); !r) return r.error();
  // The workspace database catches up with the files only after the wait.
  if (auto r = c.rpc("WorkspaceDb/wait", Json::object()); !r) return r.error();
  // The answer lists every installed library with its version, not only the ones this call
  // changed.
  auto after = c.rpc("RemoteLibrary/list", Json::object());
  if (!after) return after.error();
  Json lines = Json::array();
  for (const Json& lib : model::list_member(*after, "libraries"))
    if (const Json* v = model::member(lib, "installed_version"); v && !v->is_null())
      lines.push_back(model::str_or_empty(lib, "name") + " " + model::str_or_empty(lib, "installed_version"));
  return Out::json({{"installed_libraries", std::move(lines)}, {"ok", true}});
}

// ---- local libraries -------------------------------------------------------

namespace {

constexpr std::string_view kAgentLibrary = "Agent Library";

// The same quoted text is compared three ways: as a LIKE pattern on the name (so % and _ act as
// wildcards), and for equality with the UUID and the file path.
Result<std::vector<Json>> library_rows(ctx::Ctx& c, std::string_view text) {
  const std::string lit = model::sql(text);
  return model::query(c, util::format("SELECT e.uuid, e.filepath, t.name FROM libraries e JOIN libraries_tr t ON "
                                      "t.element_id = e.id AND t.locale = '' WHERE t.name LIKE {} OR e.uuid = {} OR "
                                      "e.filepath = {}",
                                      lit, lit, lit));
}

// One row, or the message for none or several.
Result<LibraryRef> one_library(const std::vector<Json>& rows, std::string_view text) {
  if (rows.empty())
    return ToolError(
        util::format("No library '{}' found in the workspace (library_search with type 'library').", text));
  if (rows.size() > 1) return ToolError(util::format("Several libraries match '{}', use the UUID.", text));
  // Exactly one row is required. A missing uuid or filepath becomes an empty string.
  return LibraryRef{model::str_or_empty(rows[0], "uuid"), model::str_or_empty(rows[0], "filepath")};
}

Result<std::string> local_path(const LibraryRef& lib, std::string_view text) {
  // Only paths under "local/" count as writable local libraries.
  if (lib.path.starts_with("local/")) return lib.path;
  return ToolError(util::format(
      "Library '{}' is not a local library (remote libraries are read-only). Create one with library_create.", text));
}

}  // namespace

Result<LibraryRef> library_uuid_and_path(ctx::Ctx& c, std::string_view text) {
  auto rows = library_rows(c, text);
  if (!rows) return rows.error();
  return one_library(*rows, text);
}

Result<std::string> local_library(ctx::Ctx& c, std::string_view text) {
  auto lib = library_uuid_and_path(c, text);
  if (!lib) return lib.error();
  return local_path(*lib, text);
}

// A given library must resolve to exactly one local library. Without one, the "Agent Library" is
// used, and created when absent.
Result<std::string> target_library(ctx::Ctx& c, const Json& args) {
  auto given = util::opt_str(args, "library");
  if (!given) return given.error();
  if (*given) return local_library(c, **given);
  auto rows = library_rows(c, kAgentLibrary);
  if (!rows) return rows.error();
  // Only a workspace without any library of that name gets one: after a
  // failed lookup of another kind a new library would only add to the
  // ambiguity, and every later call would make one more.
  if (!rows->empty()) {
    auto lib = one_library(*rows, kAgentLibrary);
    if (!lib) return lib.error();
    return local_path(*lib, kAgentLibrary);
  }
  Json deps = Json::array();
  // The new library depends on the base library only when exactly one library of that name is
  // found. A failed lookup is ignored rather than refusing the call.
  if (auto base = library_uuid_and_path(c, "Kestrune Base")) deps.push_back(base->uuid);
  auto made = c.rpc("Library/create", Json{{"name", kAgentLibrary},
                                           {"description", "Library elements created by AI agents (Kestrune MCP server)."},
                                           {"dependencies", deps}});
  if (!made) return made.error();
  // The wait lets the workspace database catch up, so the library is found by name on later calls.
  if (auto r = c.rpc("WorkspaceDb/wait", Json::object()); !r) return r.error();
  // The path comes from the create answer and is empty if the answer lacks one.
  return model::str_or_empty(*made, "path");
}

Result<Out> create(ctx::Ctx& c, const Json& args) {
  auto items = util::arr(args, "dependencies");
  if (!items) return items.error();
  Json deps = Json::array();
  for (const Json& item : *items) {
    // Every dependency must resolve to exactly one library before anything is created. Non-string
    // items are looked up as empty text.
    auto lib = library_uuid_and_path(c, item.is_string() ? item.get<std::string>() : std::string());
    if (!lib) return lib.error();
    deps.push_back(lib->uuid);
  }
  auto name = util::req_str(args, "name");
  if (!name) return name.error();
  Json params = {{"name", *name}, {"dependencies", std::move(deps)}};
  // Description and author are sent only when given, so the application's own defaults apply
  // otherwise.
  for (const char* key : {"description", "author"}) {
    auto v = util::opt_str(args, key);
    if (!v) return v.error();
    if (*v) params[key] = **v;
  }
  auto made = c.rpc("Library/create", params);
  if (!made) return made.error();
  if (auto r = c.rpc("WorkspaceDb/wait", Json::object()); !r) return r.error();
  return Out::json({{"ok", true}, {"path", model::member_or_null(*made, "path")}});
}

void register_(std::vector<Tool>& tools) {
  tools.push_back(Tool{
      "library_search",
      "Search the workspace libraries (installed and local ones) by keywords (all words must match the name, "
      "description or keywords; devices also by part number). Returns names and UUIDs. Search 'component' to find "
      "parts for the schematic (generic ones like 'Resistor', 'Capacitor' exist in 'Kestrune Base'), 'device' for a "
      "specific package/part number, 'library' to list libraries. An empty query lists all.",
      obj({{"type", e(kTypes, "Type of library element")},
           {"query", s("Keywords, e.g. 'voltage regulator', or '' for all")},
           {"limit", int_("Maximum number of results, default 30")},
           {"offset", int_("Results to skip (paging), default 0")},
           {"include_deprecated", b("Also list deprecated elements, default false")}},
          {"type", "query"}),
      search,
      true,
  });
  tools.push_back(Tool{
      "library_get",
      "Get the details of a workspace library element: symbol pins; component prefix, signals, symbol variants with "
      "gates (and which symbol pin maps to which signal) and its devices; package pads and footprints (pad geometry, "
      "courtyard); device component, package, pinout (pad -> signal) and parts. 'raw' returns the complete "
      "S-expression instead.",
      obj({{"type", e(kTypes, "Type of library element")},
           {"element", s("Name or UUID")},
           {"raw", b("Return the raw S-expression, default false")}},
          {"type", "element"}),
      get,
      true,
  });
  tools.push_back(Tool{
      "library_list_remote",
      "List the libraries available for download from the Kestrune API server, with installed and available "
      "versions. Install them with library_install.",
      obj({{"query", s("Optional filter (substring of name or description)")}}, {}),
      list_remote,
      true,
  });
  tools.push_back(Tool{
      "library_install",
      "Download and install (or update) libraries from the Kestrune API server, including their dependencies, or "
      "uninstall them. Waits until the libraries are available in the workspace. 'Kestrune Base' contains the common "
      "generic parts and is a good start.",
      obj({{"install", a(s(""), "Names or UUIDs of libraries to install/update")},
           {"uninstall", a(s(""), "Names or UUIDs of libraries to uninstall")}},
          {}),
      install,
      false,
  });
  tools.push_back(Tool{
      "library_create",
      "Create a new local library in the workspace. Usually not needed: the *_create tools put new elements into the "
      "'Agent Library' by default (created automatically). Create another library only if the user asks for it (e.g. "
      "one per project). Use the dependencies to declare libraries whose elements are used (e.g. 'Kestrune Base' for "
      "its categories).",
      obj({{"name", s("Library name, e.g. 'My Parts'")},
           {"description", s("Optional description")},
           {"author", s("Optional author (default: the workspace user name)")},
           {"dependencies", a(s(""), "Names or UUIDs of libraries used by this library")}},
          {"name"}),
      create,
      false,
  });
}

// Maps element UUIDs to names in one query. An empty list returns an empty map without querying,
// and UUIDs not in the database are simply absent from the map.
util::Result<std::map<std::string, std::string>> names(ctx::Ctx& c, std::string_view type,
                                                       const std::vector<std::string>& uuids) {
  std::map<std::string, std::string> out;
  if (uuids.empty()) return out;
  auto table = model::lib_table(type);
  if (!table) return table.error();
  std::string in;
  // Each UUID is quoted by model::sql and joined with commas into the IN list.
  for (const std::string& u : uuids) {
    if (!in.empty()) in += ", ";
    in += model::sql(u);
  }
  auto rows = model::query(
      c, util::format("SELECT e.uuid, t.name FROM {} e JOIN {}_tr t ON t.element_id = e.id AND t.locale = '' "
                      "WHERE e.uuid IN ({})",
                      *table, *table, in));
  if (!rows) return rows.error();
  for (const Json& row : *rows) out[model::str_or_empty(row, "uuid")] = model::str_or_empty(row, "name");
  return out;
}

// ---- matching by UUID or name ----------------------------------------------

bool uuid_or_name(const Json& item, std::string_view key) {
  if (const std::string* uuid = model::str(item, "uuid"); uuid && *uuid == key) return true;
  const std::string* name = model::str(item, "name");
  return name && util::eq_ci(*name, key);
}

}  // namespace tools::library
