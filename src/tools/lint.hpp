// Which nets a schematic shows by name: those with a net label on some sheet,
// and those a supply symbol is attached to; and the guideline warnings about
// a sheet's net labels and supply symbols. Reads the project afresh on every
// call and changes nothing.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>
#include <vector>

#include "ctx.hpp"
#include "model.hpp"
#include "sexpr.hpp"
#include "tools/schlayout.hpp"
#include "util.hpp"

namespace tools::lint {

using NetSet = std::unordered_set<std::string>;
using ComponentSet = std::unordered_set<std::string>;

// The project's circuit document as a tree.
util::Result<sexpr::S> circuit_root(ctx::Ctx& c, const model::Project& p);
// Library components (by UUID) with a signal forced onto a named net. A
// component that cannot be read counts as not forced.
ComponentSet forced_components(ctx::Ctx& c, const model::Project& p, const sexpr::S& root);
// Every net attached to a component whose library component forces a net.
util::Result<NetSet> supply_nets(ctx::Ctx& c, const model::Project& p);
// The supply nets and the nets of every labelled net segment of every sheet.
util::Result<NetSet> shown_nets(ctx::Ctx& c, const model::Project& p);
util::Result<bool> net_shown(ctx::Ctx& c, const model::Project& p, std::string_view net_uuid);
// The same, for a caller that has read the circuit (`root`) already.
NetSet supply_nets(ctx::Ctx& c, const model::Project& p, const sexpr::S& root);
NetSet supply_nets(const sexpr::S& root, const ComponentSet& forced);
util::Result<NetSet> shown_nets(ctx::Ctx& c, const model::Project& p, const sexpr::S& root);
util::Result<bool> net_shown(ctx::Ctx& c, const model::Project& p, const sexpr::S& root, std::string_view net_uuid);

// ---- guideline warnings ------------------------------------------------------

// Design conventions the application's checks do not cover, as texts for the
// agent; empty when there is nothing to report.
util::Result<std::vector<std::string>> schematic(ctx::Ctx& c, const model::Project& p);
util::Result<std::vector<std::string>> library(ctx::Ctx& c, const util::Json& editor);
// The name and value texts of a library symbol against the corners of its
// rectangular body; nothing for other elements or bodies.
std::vector<std::string> symbol_text_warnings(const sexpr::S& element);

// Net labels on supply nets, vertical labels, labels running into a part and
// supply symbols sitting on another part, on one sheet.
util::Result<std::vector<std::string>> label_warnings(ctx::Ctx& c, const model::Project& p, const util::Json& sheet);
// The same from what has been read: the sheet, the circuit's nets, the symbol
// boxes (none when they could not be made), the supply nets and the UUIDs of
// the sheet's supply symbols.
std::vector<std::string> label_warnings(const sexpr::S& sheet, const std::vector<model::Net>& nets,
                                        const std::vector<schlayout::SymBox>& boxes, const NetSet& supply,
                                        const std::vector<std::string>& supply_symbols);

}  // namespace tools::lint
