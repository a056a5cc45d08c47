/*
 * Turns the application's RPC answers into what the tools work with: it selects a project, board,
 * sheet or library element editor from listed candidates, reads circuits, documents and symbol
 * lists, finds workspace library elements by SQL, resolves "designator.signal" pin and
 * "designator.pad" references, and undoes a failed call's changes. The small JSON readers at the
 * top treat a member of the wrong type as absent, and most of the code reads through them. Answers
 * from rpc_wire arrive either as raw MessagePack bytes, which are read in place, or as a built
 * value, and each reader handles both forms. SymbolList and Document keep the answer bytes alive
 * in a heap-held Wire because the unpacked objects point into them.
 */
#include "model.hpp"

#include "rpc/wire.hpp"
#include "sexpr/wire.hpp"

#include <array>

namespace model {

using util::format;
using util::ToolError;

// Members count only with the type a reader expects; anything else is "not there".
const Json* member(const Json& j, std::string_view key) {
  // A non-object value, such as an array or null, has no members, so every reader built on this
  // treats all of its keys as absent.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  // The pointer refers into j and stays valid only while j is alive and unchanged.
  return it == j.end() ? nullptr : &*it;
}

const std::string* str(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  // A member of another type reads as absent: {"name": 5} gives nullptr here, just like a missing
  // "name".
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::string str_or_empty(const Json& j, std::string_view key) {
  const std::string* s = str(j, key);
  // A missing member and an empty text both come back as "", so callers that must tell them apart
  // use str instead.
  return s ? *s : std::string();
}

Json member_or_null(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  // A missing member becomes JSON null, which select then reads as "no selector given".
  return v ? *v : Json();
}

const std::vector<Json>& list_member(const Json& j, std::string_view key) {
  // The function-local empty list lets a reference be returned for a missing or non-array member;
  // that reference lives for the whole program, while a found one lives only as long as j.
  static const std::vector<Json> none;
  const Json* v = member(j, key);
  return v && v->is_array() ? v->get_ref<const Json::array_t&>() : none;
}

bool is_true(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  // Only a JSON boolean true counts; the text "true" and the number 1 both give false.
  return v && v->is_boolean() && v->get<bool>();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts: {"a", "b"} with ", " gives "a, b", and an empty list
    // gives "".
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A missing severity leaves just the colon: severity "warning" with message "x" gives "warning:
// x", and no severity gives ": x".
std::string CheckMessage::text() const { return (severity ? *severity : std::string()) + ": " + message; }

std::vector<CheckMessage> check_messages(const Json& answer, bool with_approved) {
  // Each CheckMessage keeps a pointer to its entry inside answer, so answer must outlive the
  // returned list. Entries marked approved are dropped unless with_approved is set.
  std::vector<CheckMessage> out;
  for (const Json& m : list_member(answer, "messages")) {
    bool approved = is_true(m, "approved");
    if (approved && !with_approved) continue;
    out.push_back(CheckMessage{&m, approved, str(m, "severity"), str_or_empty(m, "message")});
  }
  return out;
}

namespace {

// Candidates without a text name are left out; the rest are quoted and joined, giving for example
// 'Main', 'Alt'.
std::string name_list(const std::vector<Json>& candidates) {
  std::vector<std::string> names;
  for (const Json& c : candidates)
    if (const std::string* n = str(c, "name")) names.push_back("'" + *n + "'");
  return join(names, ", ");
}

// Accepts an exact match, or s as the trailing part of path starting right after a '/' or '\'
// separator. For path "a/bc.txt", s "c.txt" fails because the character before the tail is 'b',
// while s "bc.txt" matches.
bool path_matches(const std::string& path, std::string_view s) {
  if (path == s) return true;
  // Equal sizes were settled by the exact check, so from here path is longer and the separator
  // index below is in range.
  if (path.size() <= s.size()) return false;
  std::string_view tail(path.data() + path.size() - s.size(), s.size());
  char sep = path[path.size() - s.size() - 1];
  return tail == s && (sep == '/' || sep == '\\');
}


}  // namespace

// ---- selection -------------------------------------------------------------

Result<Json> select(const std::vector<Json>& candidates, const Json& selector, std::string_view kind,
                    bool fallback) {
  // An empty candidate list is an error whatever the selector holds.
  if (candidates.empty()) return ToolError(format("There is no {}.", kind));
  // With no selector the first candidate flagged "current" wins; otherwise a single candidate, or
  // the first one when fallback is set, is taken, and several without fallback is an error that
  // lists their names.
  if (selector.is_null()) {
    for (const Json& c : candidates)
      if (is_true(c, "current")) return c;
    if (candidates.size() == 1 || fallback) return candidates.front();
    return ToolError(
        format("Several {}s exist ({}), specify which one to use.", kind, name_list(candidates)));
  }
  if (selector.is_string()) {
    const std::string& s = selector.get_ref<const std::string&>();
    // A text selector matches a name ignoring case, a uuid exactly, or a path by its trailing
    // part; when several candidates match, the first in list order wins.
    for (const Json& c : candidates) {
      const std::string* name = str(c, "name");
      const std::string* uuid = str(c, "uuid");
      const std::string* path = str(c, "path");
      if ((name && util::eq_ci(*name, s)) || (uuid && *uuid == s) || (path && path_matches(*path, s)))
        return c;
    }
    return ToolError(
        format("No {} named '{}' found (available: {}).", kind, s, name_list(candidates)));
  }
  if (selector.is_number()) {
    // Agent JSON holds every non-negative integer as unsigned; a signed one built
    // in code means the same position.
    bool position = selector.is_number_unsigned() || (selector.is_number_integer() && selector.get<int64_t>() >= 0);
    // Example: with three candidates, index 2 gives the third and index 3 fails with "(there are
    // 3)". Negative integers and floating values, even 1.0, never count as positions and fall
    // through to the error.
    if (position && selector.get<uint64_t>() < candidates.size()) return candidates[selector.get<uint64_t>()];
    return ToolError(format("No {} with index {} (there are {}).", kind, util::dump(selector),
                            candidates.size()));
  }
  // Booleans, arrays and objects land here.
  return ToolError(format("Invalid {} selector, must be a name or index.", kind));
}

// Boards and sheets select with fallback, so when there are several and none is flagged current
// the first one is used instead of failing.
Result<Json> Project::board(const Json& args) const { return select(boards(), member_or_null(args, "board"), "board", true); }

Result<Json> Project::sheet(const Json& args) const {
  return select(sheets(), member_or_null(args, "sheet"), "schematic sheet", true);
}

// Both read from info as filled by project(); a missing or non-array member gives the shared empty
// list.
const std::vector<Json>& Project::boards() const { return list_member(info, "boards"); }
const std::vector<Json>& Project::sheets() const { return list_member(info, "sheets"); }

// Two calls in order: the open projects are listed and one is chosen without fallback, then its
// details are fetched by its "obj" handle and kept in info.
Result<Project> project(ctx::Ctx& c, const Json& args) {
  auto listed = c.rpc("ProjectEditor/list", Json::object());
  if (!listed) return listed.error();
  const std::vector<Json>& projects = list_member(*listed, "projects");
  if (projects.empty())
    return ToolError("No project is open. Open one with project_open or create one with project_create.");
  auto chosen = select(projects, member_or_null(args, "project"), "open project", false);
  if (!chosen) return chosen.error();
  Project p;
  // A chosen entry without "obj" sends JSON null as the handle.
  p.obj = member_or_null(*chosen, "obj");
  auto info = c.rpc("ProjectEditor/get", Json{{"obj", p.obj}});
  if (!info) return info.error();
  p.info = std::move(*info);
  return p;
}

Result<std::vector<Json>> editors(ctx::Ctx& c) {
  auto listed = c.rpc("LibraryElementEditor/list", Json::object());
  if (!listed) return listed.error();
  return list_member(*listed, "editors");
}

// Without an element, the sole open editor or the one flagged current is taken. With one, open
// editors match by exact uuid or case-insensitive name and, when type is given, by equal type;
// failing that, type is needed to look the element up in the workspace and open it, and the open
// call's answer is returned as the editor.
Result<Json> editor(ctx::Ctx& c, const Json& args) {
  auto open = editors(c);
  if (!open) return open.error();
  const std::string* element = str(args, "element");
  const std::string* type = str(args, "type");
  if (!element) {
    if (open->empty())
      return ToolError(
          "No library element editor is open. Pass 'element' and 'type' to open one, or create a new element.");
    return select(*open, Json(), "library element editor", false);
  }
  for (const Json& e : *open) {
    const std::string* uuid = str(e, "uuid");
    const std::string* name = str(e, "name");
    if (!((uuid && *uuid == *element) || (name && util::eq_ci(*name, *element)))) continue;
    if (type) {
      const std::string* t = str(e, "type");
      if (!t || *t != *type) continue;
    }
    return e;
  }
  if (!type)
    return ToolError(format(
        "No library element editor for '{}' is open. Pass 'type' to open it from the workspace libraries.",
        *element));
  auto found = lib_find(c, *type, *element);
  if (!found) return found.error();
  return c.rpc("LibraryElementEditor/open", Json{{"type", *type}, {"uuid", found->uuid}});
}

// ---- circuit ---------------------------------------------------------------

Result<sexpr::S> content(const Json& result) {
  // Read in place: documents can be large.
  const Json* content = member(result, "content");
  // A missing content is read as JSON null.
  return sexpr::S::from_mp(util::to_mp(content ? *content : Json()));
}

// Only a map answer has members; any other answer gives nullptr.
const util::Mp* answer_member(const util::Mp& result, std::string_view key) {
  const rpc::codec::Map* m = result.map();
  if (!m) return nullptr;
  // A JSON object keeps the last of a repeated key.
  const util::Mp* found = nullptr;
  // The scan does not stop at a match, so a later entry with the same key replaces an earlier one;
  // keys that are not text are skipped.
  for (const auto& [k, v] : *m)
    if (auto s = std::get_if<rpc::codec::Str>(&k.v); s && s->bytes == key) found = &v;
  return found;
}

Result<sexpr::S> content(const util::Mp& result) {
  // A raw answer is unpacked from its bytes; bytes that do not unpack are read as an empty value
  // rather than returning an error.
  if (const auto* raw = std::get_if<rpc::codec::Raw>(&result.v)) {
    auto unpacked = rpc::wire::unpack(raw->bytes);
    if (!unpacked) return sexpr::S::from_json_form(util::Mp());
    const msgpack::object* content = rpc::wire::member(unpacked->get(), "content");
    return sexpr::S::from_json_form(content ? *content : rpc::wire::nil());
  }
  const util::Mp* content = answer_member(result, "content");
  return sexpr::S::from_json_form(content ? *content : util::Mp());
}

Result<sexpr::S> content_of(ctx::Ctx& c, std::string_view method, const Json& handle) {
  // rpc_wire may return either raw bytes or a built value; content handles both.
  auto got = c.rpc_wire(method, util::to_mp(Json{{"obj", handle}}));
  if (!got) return got.error();
  return content(*got);
}

namespace {

// Read alike from a built tree and from an answer still in its wire form.
template <class Node>
std::vector<Json> attributes_of(const Node& node) {
  // Each attribute list becomes {"name", "type", "value", "unit"}: the name is the node's uuid(),
  // a missing type reads "string", a missing value "", and a missing unit or the unit "none" gives
  // null. Atom children named attribute are skipped.
  std::vector<Json> out;
  if (node.is_atom()) return out;
  for (const auto& a : node.all("attribute")) {
    if (!a.is_list()) continue;
    auto unit = a.val("unit");
    out.push_back(Json{{"name", a.uuid()},
                       {"type", a.val("type").value_or("string")},
                       {"value", a.val("value").value_or("")},
                       {"unit", unit && *unit != "none" ? Json(*unit) : Json()}});
  }
  return out;
}

// Components get uuid, name, value, library component, attributes and device; the part's mpn and
// manufacturer are set only when non-empty, so an empty one stays unset. Nets that are atoms are
// skipped, and each kept net records whether its "auto" flag is present.
template <class Node>
Circuit circuit_of(const Node& node) {
  Circuit out;
  if (node.is_atom()) return out;
  for (const auto& n : node.all("component")) {
    Comp comp;
    comp.uuid = n.uuid();
    comp.name = n.val("name").value_or("");
    comp.value = n.val("value").value_or("");
    comp.lib_component = n.val("lib_component").value_or("");
    comp.attributes = attributes_of(n);
    if (auto dev = n.child("device")) {
      comp.device = dev->uuid();
      if (auto part = dev->child("part")) {
        std::string mpn = part->uuid();
        if (!mpn.empty()) comp.mpn = std::move(mpn);
        auto manufacturer = part->val("manufacturer");
        if (manufacturer && !manufacturer->empty()) comp.manufacturer = std::move(*manufacturer);
      }
    }
    out.comps.push_back(std::move(comp));
  }
  for (const auto& n : node.all("net")) {
    if (!n.is_list()) continue;
    out.nets.push_back(Net{n.uuid(), n.val("name").value_or(""), n.flag("auto")});
  }
  return out;
}

}  // namespace

std::vector<Json> attributes(const sexpr::S& node) { return attributes_of(node); }

Circuit Circuit::from(const sexpr::S& node) { return circuit_of(node); }

// One call fetches the circuit; a raw answer is walked in place, while any other answer is built
// into a tree first.
Result<Circuit> Circuit::load(ctx::Ctx& c, const Json& project_handle) {
  auto got = c.rpc_wire("ProjectEditor/get_circuit", util::to_mp(Json{{"obj", project_handle}}));
  if (!got) return got.error();
  // The records are read straight from the answer: the circuit of a large
  // project is read often and only these few members of it are needed.
  if (const auto* raw = std::get_if<rpc::codec::Raw>(&got->v)) {
    auto unpacked = rpc::wire::unpack(raw->bytes);
    const msgpack::object* content = unpacked ? rpc::wire::member(unpacked->get(), "content") : nullptr;
    const msgpack::object& node = content ? *content : rpc::wire::nil();
    // check_json_form returns error text for a malformed form, and that text becomes the tool
    // error before any walking starts.
    if (const char* e = sexpr::check_json_form(node)) return ToolError(e);
    return circuit_of(sexpr::WireNode(node));
  }
  auto node = content(*got);
  if (!node) return node.error();
  return from(*node);
}

// Two passes: an exact designator or uuid anywhere wins over a case-insensitive designator, so
// with parts "u1" and "U1" the key "u1" finds "u1", and with only "U1" it still finds "U1". The
// net lookup below works the same way.
Result<const Comp*> Circuit::comp(std::string_view key) const {
  for (const Comp& c : comps)
    if (c.name == key || c.uuid == key) return &c;
  for (const Comp& c : comps)
    if (util::eq_ci(c.name, key)) return &c;
  return ToolError(format("No part with designator '{}' exists.", key));
}

Result<const Net*> Circuit::net(std::string_view key) const {
  for (const Net& n : nets)
    if (n.name == key || n.uuid == key) return &n;
  for (const Net& n : nets)
    if (util::eq_ci(n.name, key)) return &n;
  return ToolError(format("No net '{}' exists.", key));
}

const Comp* Circuit::by_uuid(std::string_view uuid) const {
  for (const Comp& c : comps)
    if (c.uuid == uuid) return &c;
  return nullptr;
}

// An unknown uuid gives "?", the same placeholder pin_ref uses for a symbol that belongs to no
// part.
std::string Circuit::designator(std::string_view uuid) const {
  const Comp* c = by_uuid(uuid);
  return c ? c->name : "?";
}

const Net* Circuit::net_by_uuid(std::string_view uuid) const {
  for (const Net& n : nets)
    if (n.uuid == uuid) return &n;
  return nullptr;
}

// nullopt means no such net, which differs from a net whose name is empty.
std::optional<std::string> Circuit::net_name(std::string_view uuid) const {
  if (const Net* n = net_by_uuid(uuid)) return n->name;
  return std::nullopt;
}

// ---- workspace library -----------------------------------------------------

Result<std::string> lib_table(std::string_view type) {
  // Table names reach SQL only from here, never from the agent's text.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> tables{{
      {"symbol", "symbols"},
      {"package", "packages"},
      {"component", "components"},
      {"device", "devices"},
      {"library", "libraries"},
      {"package_category", "package_categories"},
      {"component_category", "component_categories"},
  }};
  // The type must match exactly: "device" gives "devices", while "Device" is an unknown type.
  for (const auto& [t, table] : tables)
    if (t == type) return std::string(table);
  return ToolError(format("Unknown library element type '{}'.", type));
}

// Quotes text as an SQL string literal by doubling each single quote: it's becomes 'it''s'.
std::string sql(std::string_view text) {
  std::string out;
  // Two extra bytes cover the enclosing quotes; doubled quotes grow the string past that.
  out.reserve(text.size() + 2);
  out += '\'';
  for (char ch : text) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  out += '\'';
  return out;
}

Result<std::vector<Json>> query(ctx::Ctx& c, const std::string& sql_text) {
  auto result = c.rpc("WorkspaceDb/query_sql", Json{{"query", sql_text}});
  if (!result) return result.error();
  // A result without a "rows" array gives an empty row list.
  return list_member(*result, "rows");
}

// Accepts only the 8-4-4-4-12 layout: 36 characters, hyphens at offsets 8, 13, 18 and 23, and hex
// digits of either case elsewhere.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) {
      return false;
    }
  }
  return true;
}

Result<Found> lib_find(ctx::Ctx& c, std::string_view type, std::string_view text) {
  auto table = lib_table(type);
  if (!table) return table.error();
  // A text in UUID form is matched against the element uuid exactly; any other text goes to LIKE
  // on the translated name, so '%' and '_' in it act as wildcards.
  std::string condition = (is_uuid(text) ? "e.uuid = " : "t.name LIKE ") + sql(text);
  // Only the translation row with an empty locale is joined, rows are ordered by the deprecated
  // column and then by name, and at most 20 are read.
  std::string q = format(
      "SELECT e.uuid, t.name, e.version FROM {} e JOIN {}_tr t ON t.element_id = e.id AND t.locale = '' "
      "WHERE {} ORDER BY e.deprecated, t.name LIMIT 20",
      *table, *table, condition);
  auto rows = query(c, q);
  if (!rows) return rows.error();
  std::vector<std::string> uuids;
  const Json* first = nullptr;
  // Only adjacent repeats of a uuid are collapsed, and first stays on the first row that carried
  // one, which supplies the returned name.
  for (const Json& row : *rows)
    if (const std::string* u = str(row, "uuid"); u && (uuids.empty() || uuids.back() != *u)) {
      if (!first) first = &row;
      uuids.push_back(*u);
    }
  // Rows without a text "uuid" name nothing that could be fetched.
  if (uuids.empty())
    return ToolError(format(
        "No {} named '{}' found in the workspace libraries (use library_search; after creating or "
        "installing libraries, elements appear only once saved).",
        type, text));
  if (uuids.size() == 1) return Found{uuids.front(), str_or_empty(*first, "name")};
  // Several distinct uuids among the rows make the name ambiguous; the error lists them so the
  // agent can pass one instead.
  return ToolError(format("Several {}s named '{}' exist, use the UUID instead: {}", type, text, join(uuids, ", ")));
}

Result<sexpr::S> lib_get(ctx::Ctx& c, std::string_view type, std::string_view uuid) {
  auto result = c.rpc_mp("WorkspaceDb/get", util::to_mp(Json{{"type", type}, {"uuid", uuid}}));
  if (!result) return result.error();
  return content(*result);
}

Result<sexpr::S> prj_lib_get(ctx::Ctx& c, const Json& project_handle, std::string_view type,
                             std::string_view uuid) {
  // Any failure of the project call, not only a missing copy, falls back to the workspace, and
  // that call's error is dropped.
  auto result = c.rpc_mp("ProjectEditor/get_library_element",
                         util::to_mp(Json{{"obj", project_handle}, {"type", type}, {"uuid", uuid}}));
  // An element the project holds no copy of yet comes from the workspace.
  if (!result) return lib_get(c, type, uuid);
  return content(*result);
}

// ---- pins and pads ---------------------------------------------------------

namespace {
// Returns the list under key with each item converted to JSON; a missing or non-array member gives
// an empty list, not an error.
Result<std::vector<Json>> fetch_list(ctx::Ctx& c, std::string_view method, const Json& handle,
                                     std::string_view key) {
  auto result = c.rpc_wire(method, util::to_mp(Json{{"obj", handle}}));
  if (!result) return result.error();
  // Only the list becomes JSON, not the whole answer.
  std::vector<Json> out;
  if (const auto* raw = std::get_if<rpc::codec::Raw>(&result->v)) {
    auto unpacked = rpc::wire::unpack(raw->bytes);
    const msgpack::object* list = unpacked ? rpc::wire::member(unpacked->get(), key) : nullptr;
    if (list && list->type == msgpack::type::ARRAY) {
      out.reserve(list->via.array.size);
      for (uint32_t i = 0; i < list->via.array.size; ++i) out.push_back(util::to_json(list->via.array.ptr[i]));
    }
    return out;
  }
  if (const util::Mp* list = answer_member(*result, key); list && list->array()) {
    out.reserve(list->array()->size());
    for (const util::Mp& item : *list->array()) out.push_back(util::to_json(item));
  }
  return out;
}
}  // namespace

Result<std::vector<Json>> symbols(ctx::Ctx& c, const Json& sheet_handle) {
  return fetch_list(c, "SymbolInstance/list", sheet_handle, "symbols");
}

Result<std::vector<Json>> pads(ctx::Ctx& c, const Json& board_handle) {
  return fetch_list(c, "BoardEditor/get_pads", board_handle, "pads");
}

// Held on the heap behind wire_, so moving a SymbolList leaves these pointers valid: items points
// into unpacked, which points into the bytes held by answer.
struct SymbolList::Wire {
  util::Mp answer;  // owns the bytes the unpacked value points into
  std::optional<msgpack::object_handle> unpacked;
  const msgpack::object* items = nullptr;
  std::size_t count = 0;
  std::vector<std::unique_ptr<Json>> built;  // by index, made on first use
  std::vector<Json> plain;                   // an answer that came built
};

SymbolList::SymbolList() : wire_(std::make_unique<Wire>()) {}
SymbolList::SymbolList(SymbolList&&) noexcept = default;
SymbolList& SymbolList::operator=(SymbolList&&) noexcept = default;
SymbolList::~SymbolList() = default;

// A raw answer is unpacked once and its items are converted on demand; a built answer has all its
// symbols converted at once into plain. With no "symbols" array, in either form, the list is
// empty.
SymbolList SymbolList::from_answer(util::Mp answer) {
  SymbolList out;
  Wire& w = *out.wire_;
  w.answer = std::move(answer);
  if (const auto* raw = std::get_if<rpc::codec::Raw>(&w.answer.v)) {
    w.unpacked = rpc::wire::unpack(raw->bytes);
    const msgpack::object* list = w.unpacked ? rpc::wire::member(w.unpacked->get(), "symbols") : nullptr;
    if (list && list->type == msgpack::type::ARRAY) {
      w.items = list->via.array.ptr;
      w.count = list->via.array.size;
    }
    // One empty slot per item, filled by operator[] the first time that index is read.
    w.built.resize(w.count);
  } else if (const util::Mp* list = answer_member(w.answer, "symbols"); list && list->array()) {
    for (const util::Mp& item : *list->array()) w.plain.push_back(util::to_json(item));
  }
  return out;
}

// items is set only on the raw path, so it decides which store holds the symbols.
std::size_t SymbolList::size() const { return wire_->items ? wire_->count : wire_->plain.size(); }

// Const but fills the cache: the first read of index i converts that item, and later reads return
// the same object. References stay valid because each Json sits behind its own unique_ptr. A bad
// index throws std::out_of_range through at().
const Json& SymbolList::operator[](std::size_t i) const {
  Wire& w = *wire_;
  if (!w.items) return w.plain.at(i);
  std::unique_ptr<Json>& slot = w.built.at(i);
  if (!slot) slot = std::make_unique<Json>(util::to_json(w.items[i]));
  return *slot;
}

std::optional<std::string_view> SymbolList::text(std::size_t i, std::string_view key) const {
  const Wire& w = *wire_;
  if (!w.items) {
    const std::string* s = str(w.plain.at(i), key);
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  }
  // The raw path bounds-checks by hand so that a bad index throws just as at() does on the plain
  // path.
  if (i >= w.count) throw std::out_of_range("symbol index");
  // As JSON keeps it: the last member of that name, a text that is not UTF-8
  // empty. A key that is not a text has a JSON name of its own making: such
  // a symbol is read from its JSON.
  const msgpack::object& item = w.items[i];
  // A symbol that is not a map has no members.
  if (item.type != msgpack::type::MAP) return std::nullopt;
  const msgpack::object* m = nullptr;
  // The scan covers every key without stopping, both so a later duplicate wins and so an odd key
  // anywhere sends the read to the JSON form.
  for (uint32_t k = 0; k < item.via.map.size; ++k) {
    const msgpack::object& name = item.via.map.ptr[k].key;
    std::string_view t = name.type == msgpack::type::STR ? std::string_view(name.via.str.ptr, name.via.str.size) : "";
    if (name.type == msgpack::type::STR && t == key) {
      m = &item.via.map.ptr[k].val;
    } else if (name.type != msgpack::type::STR || !rpc::codec::valid_utf8(t)) {
      const std::string* s = str((*this)[i], key);
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    }
  }
  if (!m || m->type != msgpack::type::STR) return std::nullopt;
  std::string_view t(m->via.str.ptr, m->via.str.size);
  // A good text is a view into the answer's bytes, valid as long as this SymbolList lives; a value
  // that is not text reads as absent.
  return rpc::codec::valid_utf8(t) ? t : std::string_view();
}

// Held on the heap for the same reason as SymbolList::Wire. content starts at nil, so a missing or
// unreadable answer reads as a nil document; tree is built on first use.
struct Document::Wire {
  util::Mp answer;  // the unpacked value points into it
  std::optional<msgpack::object_handle> unpacked;
  msgpack::zone zone;  // of an answer that came built
  msgpack::object built;
  const msgpack::object* content = &rpc::wire::nil();
  std::optional<sexpr::S> tree;
};

Document::Document() : wire_(std::make_unique<Wire>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::from_answer(util::Mp answer) {
  Document out;
  Wire& w = *out.wire_;
  w.answer = std::move(answer);
  const msgpack::object* whole = nullptr;
  // A raw answer is unpacked in place; a failed unpack leaves whole null and content at nil, which
  // check_json_form then judges.
  if (const auto* raw = std::get_if<rpc::codec::Raw>(&w.answer.v)) {
    w.unpacked = rpc::wire::unpack(raw->bytes);
    if (w.unpacked) whole = &w.unpacked->get();
  } else {
    // An answer that came built (merged from parts) is read the same way.
    w.built = rpc::wire::object_of(w.answer, w.zone);
    whole = &w.built;
  }
  if (const msgpack::object* c = whole ? rpc::wire::member(*whole, "content") : nullptr) w.content = c;
  // A malformed form fails here, so root() and tree() see only checked content.
  if (const char* e = sexpr::check_json_form(*w.content)) return ToolError(e);
  return out;
}

// The node reads the document in place and is valid only while this Document lives.
sexpr::WireNode Document::root() const { return sexpr::WireNode(*wire_->content); }

// Built once and cached; a content that fails to build caches an empty tree, which later calls
// return as well.
const sexpr::S& Document::tree() const {
  if (!wire_->tree) {
    auto built = sexpr::S::from_json_form(*wire_->content);
    wire_->tree = built ? std::move(*built) : sexpr::S();
  }
  return *wire_->tree;
}

Result<Document> document_of(ctx::Ctx& c, std::string_view method, const Json& handle) {
  auto got = c.rpc_wire(method, util::to_mp(Json{{"obj", handle}}));
  if (!got) return got.error();
  return Document::from_answer(std::move(*got));
}

Result<std::optional<std::string>> child_uuid_of(ctx::Ctx& c, std::string_view method, const Json& handle,
                                                 std::string_view name) {
  // A raw answer is searched in its bytes for the named child under "content"; any other answer is
  // built into a tree. No such child gives nullopt.
  auto got = c.rpc_wire(method, util::to_mp(Json{{"obj", handle}}));
  if (!got) return got.error();
  if (const auto* raw = std::get_if<rpc::codec::Raw>(&got->v)) return sexpr::child_uuid(raw->bytes, "content", name);
  auto tree = content(*got);
  if (!tree) return tree.error();
  const sexpr::S* child = tree->child(name);
  return child ? std::optional<std::string>(child->uuid()) : std::nullopt;
}

// Three calls in this order: the project's circuit, the sheet's symbol instances, then the sheet's
// content. The first failure is returned and earlier results are dropped.
Result<Sheet> open_sheet(ctx::Ctx& c, const Json& project_handle, const Json& sheet_handle) {
  auto circuit = Circuit::load(c, project_handle);
  if (!circuit) return circuit.error();
  auto answer = c.rpc_wire("SymbolInstance/list", util::to_mp(Json{{"obj", sheet_handle}}));
  if (!answer) return answer.error();
  SymbolList listed = SymbolList::from_answer(std::move(*answer));
  auto content = document_of(c, "SchematicEditor/get", sheet_handle);
  if (!content) return content.error();
  return Sheet{std::move(*circuit), std::move(listed), std::move(*content)};
}

std::optional<std::pair<std::string_view, std::string_view>> split_ref(std::string_view ref) {
  // Splits at the first dot only: "U1.A.B" gives "U1" and "A.B", "U1." gives an empty signal, and
  // text without a dot gives nullopt.
  auto dot = ref.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::pair{ref.substr(0, dot), ref.substr(dot + 1)};
}

namespace {

// These overloads let the templates below read a member's text the same way from either kind of
// symbol list.
std::optional<std::string_view> text_of(const std::vector<Json>& symbols, std::size_t i, std::string_view key) {
  const std::string* s = str(symbols[i], key);
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}
std::optional<std::string_view> text_of(const SymbolList& symbols, std::size_t i, std::string_view key) {
  return symbols.text(i, key);
}

// The symbols a designator names: those of that name, else those of the part it designates.
template <class List>
Result<std::vector<const Json*>> symbols_of(const List& symbols, const Circuit& circuit, std::string_view x) {
  std::vector<const Json*> candidates;
  for (std::size_t i = 0; i < symbols.size(); ++i)
    if (text_of(symbols, i, "name") == x) candidates.push_back(&symbols[i]);
  if (candidates.empty()) {
    // A designator that names no part gets the same answer as a part without symbols here.
    if (auto part = circuit.comp(x)) {
      for (std::size_t i = 0; i < symbols.size(); ++i)
        if (text_of(symbols, i, "component") == (*part)->uuid) candidates.push_back(&symbols[i]);
    }
    if (candidates.empty()) return ToolError(format("No symbol of '{}' on this schematic sheet.", x));
  }
  return candidates;
}

// The pin `s` among the symbols of designator `x`: by signal, else by a pin name that picks out one pin.
Result<PinAt> pin_among(const std::vector<const Json*>& candidates, const Circuit& circuit, std::string_view x,
                        std::string_view s) {

  // Collects every pin across all candidate symbols whose text under key equals s exactly.
  auto matches_by = [&](std::string_view key) {
    std::vector<PinAt> found;
    for (const Json* sym : candidates)
      for (const Json& pin : list_member(*sym, "pins"))
        if (const std::string* v = str(pin, key); v && *v == s) found.push_back({sym, &pin});
    return found;
  };
  std::vector<PinAt> by_signal = matches_by("signal_name");
  if (by_signal.size() == 1) return by_signal.front();
  // When pins with that signal sit in several symbols, the error suggests qualifying by symbol
  // name, using the first symbol as the example.
  if (by_signal.size() > 1) {
    std::vector<std::string> names;
    for (const PinAt& m : by_signal) names.push_back(str_or_empty(*m.symbol, "name"));
    return ToolError(format("Signal '{}' of '{}' has pins in several symbols ({}), use the symbol name, e.g. '{}.{}'.",
                            s, x, join(names, ", "), names.front(), s));
  }
  // A pin name is only good when it picks out one pin among all the gates.
  std::vector<PinAt> by_name = matches_by("name");
  // Zero or several name matches both fall through to the error.
  if (by_name.size() == 1) return by_name.front();

  std::vector<std::string> refs;
  for (const Json* sym : candidates)
    for (const Json& pin : list_member(*sym, "pins")) {
      std::string r = pin_ref(circuit, *sym, pin);
      // Only adjacent repeats are skipped, so the listing stays short when consecutive pins give
      // the same reference.
      if (refs.empty() || refs.back() != r) refs.push_back(std::move(r));
    }
  return ToolError(format("'{}' has no signal '{}'. Signals: {}", x, s, join(refs, ", ")));
}

template <class List>
Result<PinAt> find_pin_in(const List& symbols, const Circuit& circuit, std::string_view ref) {
  // Splits "<designator>.<signal>", gathers that designator's symbols, then picks the pin among
  // them.
  auto split = split_ref(ref);
  if (!split)
    return ToolError(format("Invalid pin '{}', expected '<designator>.<signal>' (e.g. 'U1.VCC').", ref));
  auto candidates = symbols_of(symbols, circuit, split->first);
  if (!candidates) return candidates.error();
  return pin_among(*candidates, circuit, split->first, split->second);
}

}  // namespace

Result<PinAt> find_pin(const std::vector<Json>& symbols, const Circuit& circuit, std::string_view ref) {
  return find_pin_in(symbols, circuit, ref);
}

Result<PinAt> find_pin(const SymbolList& symbols, const Circuit& circuit, std::string_view ref) {
  return find_pin_in(symbols, circuit, ref);
}

// The part must exist, and then only pads whose "device" equals its uuid count. A pad name is
// tried first, and the first pad with that name wins; next a signal that picks out a single pad;
// otherwise the error lists the part's pads.
Result<const Json*> find_pad(const std::vector<Json>& pads, const Circuit& circuit, std::string_view ref) {
  auto split = split_ref(ref);
  if (!split)
    return ToolError(format("Invalid pad '{}', expected '<designator>.<pad name>' (e.g. 'U1.3').", ref));
  std::string_view d = split->first, p = split->second;
  auto part = circuit.comp(d);
  if (!part) return part.error();
  std::vector<const Json*> own;
  for (const Json& pad : pads)
    if (const std::string* dev = str(pad, "device"); dev && *dev == (*part)->uuid) own.push_back(&pad);
  if (own.empty()) return ToolError(format("Part '{}' is not placed on this board (use board_place).", d));
  for (const Json* pad : own)
    if (const std::string* n = str(*pad, "name"); n && *n == p) return pad;
  std::vector<const Json*> by_signal;
  for (const Json* pad : own)
    if (const std::string* sig = str(*pad, "signal_name"); sig && *sig == p) by_signal.push_back(pad);
  if (by_signal.size() == 1) return by_signal.front();
  if (by_signal.size() > 1) {
    std::vector<std::string> names;
    for (const Json* pad : by_signal) names.push_back(str_or_empty(*pad, "name"));
    return ToolError(format("Signal '{}' of '{}' has several pads ({}), use the pad name.", p, d, join(names, ", ")));
  }
  std::vector<std::string> labels;
  for (const Json* pad : own) labels.push_back(pad_label(*pad));
  return ToolError(format("Part '{}' has no pad '{}'. Pads: {}", d, p, join(labels, ", ")));
}

std::string pin_ref(const Circuit& circuit, const Json& symbol, const Json& pin) {
  // A symbol without a text "component" belongs to no part, not to one without a UUID.
  const std::string* comp = str(symbol, "component");
  // Example: a symbol of part "U1" with pin signal "VCC" gives "U1.VCC"; a part uuid not in the
  // circuit also gives "?".
  return (comp ? circuit.designator(*comp) : std::string("?")) + "." + str_or_empty(pin, "signal_name");
}

std::string pad_label(const Json& pad) {
  std::string name = str_or_empty(pad, "name");
  const std::string* signal = str(pad, "signal_name");
  // Pad "3" with signal "VCC" gives "3 (VCC)"; a missing signal, or one equal to the name, gives
  // just "3".
  if (signal && *signal != name) return format("{} ({})", name, *signal);
  return name;
}

Json pin_json(const Json& pin) {
  Json signal = member_or_null(pin, "signal_name");
  Json out{{"signal", signal}, {"position", util::pt(member_or_null(pin, "position"))}};
  Json name = member_or_null(pin, "name");
  // The pin name is added only when it differs from the signal; both missing compare equal as
  // nulls, so "pin" is left out.
  if (name != signal) out["pin"] = std::move(name);
  return out;
}

// ---- rollback --------------------------------------------------------------

// The stack's state as the application names it; a missing "id" is nil, so
// that two missing ids still count as the same state. Compared as MessagePack
// values, so 1 and 1.0 are different states.
Result<util::Mp> undo_mark(ctx::Ctx& c, const util::Mp& handle) {
  // Reads the stack by its handle; the answer's "id", or nil when absent, is the mark.
  auto got = c.rpc_mp("UndoStack/get", rpc::codec::map_of({{"obj", handle}}));
  if (!got) return got.error();
  const util::Mp* id = rpc::codec::get(*got, "id");
  return id ? *id : util::Mp();
}

ToolError roll_back(ctx::Ctx& c, const util::Mp& handle, const util::Mp& start, ToolError failure) {
  // A cancel stops the work, not the undoing of it: a cancelled call must not
  // leave the project half changed.
  ctx::Ctx undo = c.for_undo();
  // The loop reads the mark, stops once it equals start, and otherwise undoes one step; it ends
  // early when a read or an undo fails, or after max_undo undos. moved records that the mark ever
  // differed from start.
  int undone = 0;
  bool moved = false, back_at_start = false;
  for (;;) {
    auto now = undo_mark(undo, handle);
    // A failed read stops the rollback; whether the stack had moved decides the message below.
    if (!now) break;
    if (*now == start) {
      back_at_start = true;
      break;
    }
    moved = true;
    // With max_undo undos done and the mark still not at start, the loop gives up, so
    // back_at_start stays false.
    if (undone == max_undo) break;
    // Failures in here are not the agent's news: the body's message is.
    if (!undo.rpc_mp("UndoStack/undo", rpc::codec::map_of({{"obj", handle}}))) break;
    ++undone;
  }
  const std::string& message = failure.message;
  // Four outcomes: no undo and no move returns failure unchanged; no undo after a move says
  // nothing could be undone; reaching start says all was undone; otherwise the number of steps is
  // reported. Example: three undos that bring the mark back to start report "were undone".
  if (undone == 0) {
    // The stack never moved, or could not be read after the body: the message as it was.
    if (!moved) return failure;
    return ToolError(message +
                     " (The partial changes of this call could not be undone; check the project before going on.)");
  }
  if (back_at_start) return ToolError(message + " (The partial changes of this call were undone, nothing changed.)");
  return ToolError(format(
      "{} (The partial changes of this call were only partly undone ({} steps); check the project before going on.)",
      message, undone));
}

}  // namespace model
