// The project model: how tools find open projects, sheets, boards, library
// element editors, the circuit, pins, pads and workspace library elements.
//
// Nothing is cached: every function asks the application again and every
// record is a snapshot. A failed application request comes back with the
// call context's own error text, unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ctx.hpp"
#include "sexpr.hpp"
#include "util.hpp"

namespace sexpr {
class WireNode;
}

namespace model {

using util::Json;
using util::Result;

// ---- reading host results ---------------------------------------------------

// Members count only with the type a reader expects; anything else is "not there".
const Json* member(const Json& j, std::string_view key);
const std::string* str(const Json& j, std::string_view key);
std::string str_or_empty(const Json& j, std::string_view key);
Json member_or_null(const Json& j, std::string_view key);
const std::vector<Json>& list_member(const Json& j, std::string_view key);
bool is_true(const Json& j, std::string_view key);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// ---- rule check answers -----------------------------------------------------

// One message of a "RuleCheck/run" answer. Points into the answer, which must
// outlive it.
struct CheckMessage {
  const Json* json;             // the message as the application sent it
  bool approved;                // accepted by the user in Kestrune
  const std::string* severity;  // null unless a text
  std::string message;          // empty unless a text
  // "<severity>: <message>", a missing part empty.
  std::string text() const;
};

// The messages of a rule check's answer in order: only the unapproved ones
// unless `with_approved`. The one place that decides what counts as approved.
std::vector<CheckMessage> check_messages(const Json& answer, bool with_approved = false);

// ---- selection -------------------------------------------------------------

// Picks one of `candidates` (application objects with "name", "uuid", "path",
// "current") by a loose selector: name ignoring case, exact UUID, path or path
// ending, or position. A null selector takes the current candidate, else the
// only one, else (with `fallback`) the first. `kind` is the noun of the messages.
Result<Json> select(const std::vector<Json>& candidates, const Json& selector, std::string_view kind,
                    bool fallback);

// One open project, as chosen by `model::project`.
struct Project {
  Json obj;   // the handle every ProjectEditor request takes as "obj"
  Json info;  // the whole ProjectEditor/get result

  // The entry of info "boards" chosen by the "board" argument.
  Result<Json> board(const Json& args) const;
  // The entry of info "sheets" chosen by the "sheet" argument.
  Result<Json> sheet(const Json& args) const;
  // Empty when the member is missing or not a list.
  const std::vector<Json>& boards() const;
  const std::vector<Json>& sheets() const;
};

// The open project chosen by the "project" argument.
Result<Project> project(ctx::Ctx& c, const Json& args);

// Summaries of the open library element editors.
Result<std::vector<Json>> editors(ctx::Ctx& c);
// The editor chosen by "element" (and "type"); opens the element from the
// workspace libraries when it is not open and a type is given. An editor
// opened here stays open.
Result<Json> editor(ctx::Ctx& c, const Json& args);

// ---- circuit ---------------------------------------------------------------

struct Comp {
  std::string uuid;
  std::string name;  // designator
  std::string value;
  std::string lib_component;
  std::vector<Json> attributes;
  std::optional<std::string> device;
  std::optional<std::string> mpn;
  std::optional<std::string> manufacturer;
};

struct Net {
  std::string uuid;
  std::string name;
  bool auto_ = false;  // named by the application
};

struct Circuit {
  std::vector<Comp> comps;
  std::vector<Net> nets;

  static Result<Circuit> load(ctx::Ctx& c, const Json& project_handle);
  // The records of an already fetched circuit document.
  static Circuit from(const sexpr::S& node);

  // Exact designator or UUID first, then the designator ignoring case.
  Result<const Comp*> comp(std::string_view key) const;
  // The part with this UUID, if any.
  const Comp* by_uuid(std::string_view uuid) const;
  // Exact name or UUID first, then the name ignoring case.
  Result<const Net*> net(std::string_view key) const;
  const Net* net_by_uuid(std::string_view uuid) const;
  // "?" for a UUID that is not in the circuit.
  std::string designator(std::string_view uuid) const;
  std::optional<std::string> net_name(std::string_view uuid) const;
};

// The "content" member of a host result as a tree.
Result<sexpr::S> content(const Json& result);
// The same from the answer as it came, read as the JSON result would be.
Result<sexpr::S> content(const util::Mp& result);
// The member of an answer that its JSON form holds under `key` (the last of a
// repeated key); none when the answer is not a map.
const util::Mp* answer_member(const util::Mp& result, std::string_view key);
// The content tree of an object as `method` (an editor's "get") answers it.
Result<sexpr::S> content_of(ctx::Ctx& c, std::string_view method, const Json& handle);
// The "attribute" children of a component node as {"name", "type", "unit", "value"}.
std::vector<Json> attributes(const sexpr::S& node);

// ---- workspace library -----------------------------------------------------

// The workspace database table of a library element type.
Result<std::string> lib_table(std::string_view type);
// `text` as an SQL string literal. The only way agent text enters a query.
std::string sql(std::string_view text);
// One read-only query on the workspace database; rows keyed by column name.
Result<std::vector<Json>> query(ctx::Ctx& c, const std::string& sql_text);
// Whether `text` is a hyphenated UUID (either letter case).
bool is_uuid(std::string_view text);

struct Found {
  std::string uuid;
  std::string name;
};
// A workspace element by name (SQL LIKE) or UUID; fails unless exactly one element answers.
Result<Found> lib_find(ctx::Ctx& c, std::string_view type, std::string_view text);
Result<sexpr::S> lib_get(ctx::Ctx& c, std::string_view type, std::string_view uuid);
// The project library's copy, else the workspace element.
Result<sexpr::S> prj_lib_get(ctx::Ctx& c, const Json& project_handle, std::string_view type,
                             std::string_view uuid);

// ---- pins and pads ---------------------------------------------------------

// The symbols placed on a sheet, each with its "pins".
Result<std::vector<Json>> symbols(ctx::Ctx& c, const Json& sheet_handle);

// The same list as the application answered it: each symbol becomes JSON
// only when it is first looked at, so that a tool that uses a few symbols of
// a large sheet builds only those. References stay valid while the list lives.
class SymbolList {
 public:
  SymbolList();
  // The list under "symbols" of a SymbolInstance/list answer, as `symbols` reads it.
  static SymbolList from_answer(util::Mp answer);
  SymbolList(SymbolList&&) noexcept;
  SymbolList& operator=(SymbolList&&) noexcept;
  ~SymbolList();

  std::size_t size() const;
  const Json& operator[](std::size_t i) const;
  // The text that `model::str` reads from the symbol's member `key`, without
  // making the symbol JSON; none when that is not a text.
  std::optional<std::string_view> text(std::size_t i, std::string_view key) const;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Json;
    using difference_type = std::ptrdiff_t;
    using pointer = const Json*;
    using reference = const Json&;
    iterator() = default;
    iterator(const SymbolList* list, std::size_t i) : list_(list), i_(i) {}
    const Json& operator*() const { return (*list_)[i_]; }
    const Json* operator->() const { return &(*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const SymbolList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  struct Wire;
  std::unique_ptr<Wire> wire_;
};

// The content of an editor's "get" answer as it came: read in place
// (`root`), or as a tree built on first use (`tree`).
class Document {
 public:
  // Fails as `content` does on the same answer.
  static Result<Document> from_answer(util::Mp answer);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  sexpr::WireNode root() const;
  const sexpr::S& tree() const;

 private:
  Document();
  struct Wire;
  std::unique_ptr<Wire> wire_;
};

// The content of an object as `method` (an editor's "get") answers it, kept as it came.
Result<Document> document_of(ctx::Ctx& c, std::string_view method, const Json& handle);
// Of that content only the uuid of its first child list named `name`, if
// any: nothing else of the answer is kept.
Result<std::optional<std::string>> child_uuid_of(ctx::Ctx& c, std::string_view method, const Json& handle,
                                                 std::string_view name);

// What drawing on a sheet needs, read in this order: the project's circuit,
// the sheet's symbols and the sheet's content.
struct Sheet {
  Circuit circuit;
  SymbolList symbols;
  Document content;
};
Result<Sheet> open_sheet(ctx::Ctx& c, const Json& project_handle, const Json& sheet_handle);
// Every pad of a board.
Result<std::vector<Json>> pads(ctx::Ctx& c, const Json& board_handle);

// "<designator>.<rest>" split at the first '.'; none without a dot.
std::optional<std::pair<std::string_view, std::string_view>> split_ref(std::string_view ref);

// A resolved pin: pointers into the caller's symbol list.
struct PinAt {
  const Json* symbol;
  const Json* pin;
};
// "U1.VCC", "U1A.VCC" or "U1.3" against the symbols of one sheet.
Result<PinAt> find_pin(const std::vector<Json>& symbols, const Circuit& circuit, std::string_view ref);
Result<PinAt> find_pin(const SymbolList& symbols, const Circuit& circuit, std::string_view ref);
// "U1.3" or "U1.GND" against the pads of one board; a pointer into `pads`.
Result<const Json*> find_pad(const std::vector<Json>& pads, const Circuit& circuit, std::string_view ref);

// "<designator>.<signal>" with the designator of the symbol's part.
std::string pin_ref(const Circuit& circuit, const Json& symbol, const Json& pin);
// "3" or "3 (VCC)".
std::string pad_label(const Json& pad);
// {"pin"?, "position", "signal"} as tools show a pin.
Json pin_json(const Json& pin);

// ---- rollback --------------------------------------------------------------

// Runs `body`, and when it fails undoes the project's steps until the undo
// stack is back where it was before the body ran (at most `max_undo` steps).
// An exception out of the body fails it with the tool runner's internal-error
// text, and is rolled back like any other failure.
// Every step above that mark is undone, whoever made it; the tool runner lets
// only one modifying call run at a time so that they are all the body's.
inline constexpr int max_undo = 500;

// The project's undo position, to roll back to.
Result<util::Mp> undo_mark(ctx::Ctx& c, const util::Mp& handle);
// Undoes the project's steps back to `start` after `failure`; the failure's
// message, with what became of the call's partial changes.
util::ToolError roll_back(ctx::Ctx& c, const util::Mp& handle, const util::Mp& start, util::ToolError failure);

// The body returns a Result of any kind (a tool's answer, usually).
template <class Body, class R = std::invoke_result_t<Body&>>
R with_rollback(ctx::Ctx& c, const Json& project_handle, Body&& body) {
  util::Mp handle = util::to_mp(project_handle);
  auto start = undo_mark(c, handle);
  if (!start) return start.error();
  // An internal fault abandons the body's work, not the steps it already made.
  R result = [&]() -> R {
    try {
      return body();
    } catch (...) {
      return util::internal_error(c.tool);
    }
  }();
  if (result) return result;
  return roll_back(c, handle, *start, std::move(result.error()));
}

}  // namespace model
