// The `$` placeholders of generic edits: "$net:GND", "$part:U1",
// "$pin:U1.VCC", "$new:j1", ... replaced by the UUIDs they stand for.
//
// One resolver serves one edit call. It fetches the circuit, the sheet's
// symbols or the board's pads only when a placeholder needs them, creates the
// nets a schematic edit names but the project lacks, and removes them again
// when the edit fails (`rollback`).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ctx.hpp"
#include "model.hpp"
#include "sexpr.hpp"
#include "util.hpp"

namespace refs {

// The document an edit changes.
struct Scope {
  struct Schematic {
    util::Json project;
    util::Json sheet;
  };
  struct Board {
    util::Json project;
    util::Json board;
  };
  struct Library {
    sexpr::S element;
  };
  std::variant<Schematic, Board, Library> v;
};

struct Refs {
  Scope scope;
  ctx::Ctx& ctx;
  // (name, UUID) of the nets this resolver added, in creation order.
  std::vector<std::pair<std::string, std::string>> created;
  // Dropped after each net creation, so that the next lookup sees the new net.
  std::optional<model::Circuit> circuit_cache;
  std::optional<std::vector<util::Json>> symbol_cache;
  std::optional<std::vector<util::Json>> pad_cache;
  // NAME to UUID of every "$new:NAME" seen.
  std::map<std::string, std::string> named_uuids;

  Refs(Scope s, ctx::Ctx& c) : scope(std::move(s)), ctx(c) {}
  Refs(const Refs&) = delete;
  Refs& operator=(const Refs&) = delete;
  // An edit that never got to `keep` failed, whichever way it left: the nets
  // it created go again.
  ~Refs();

  // Replaces every placeholder atom below `node` (never a list's name). On a
  // failure the atoms already replaced keep their new text.
  util::Result<void> substitute_node(sexpr::S& node);
  // Adds "new_uuids" and "created_nets" to a tool result, when there are any.
  void report(util::Json& result) const;
  // Removes the nets this resolver created; their failures are ignored. The
  // removals are undo requests: they go out even for a cancelled call.
  void rollback();
  // The edit succeeded: the created nets stay (report them first).
  void keep() { created.clear(); }

  std::string named(std::string_view name);
  util::Result<std::string> net(std::string_view name);
  util::Result<std::string> pad(std::string_view ref);
  util::Result<std::string> lib_item(std::string_view kind, std::string_view name) const;
  util::Result<const model::Circuit*> circuit();
  util::Result<const std::vector<util::Json>*> symbols();

 private:
  util::Result<std::string> resolve(const std::string& text);
  const util::Json* project_handle() const;
};

}  // namespace refs
