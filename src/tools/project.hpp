// The project tools: create, open, save and close projects, change their
// settings, sheets and boards, list parts and nets, rename nets.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx.hpp"
#include "model.hpp"
#include "sexpr.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::project {

// Appends the project tools to the tool list ("register" is a keyword).
void register_(std::vector<Tool>& tools);

util::Result<Out> create(ctx::Ctx& c, const util::Json& args);
util::Result<Out> open(ctx::Ctx& c, const util::Json& args);
util::Result<Out> save(ctx::Ctx& c, const util::Json& args);
util::Result<Out> close(ctx::Ctx& c, const util::Json& args);
util::Result<Out> parts_list(ctx::Ctx& c, const util::Json& args);
util::Result<Out> netlist(ctx::Ctx& c, const util::Json& args);
util::Result<Out> set(ctx::Ctx& c, const util::Json& args);
util::Result<Out> net_rename(ctx::Ctx& c, const util::Json& args);

// A project name as a file and directory name: ASCII letters, digits, '-',
// '.' and '_' only, never empty ("Temperature Sensor" -> "Temperature_Sensor").
std::string file_name(std::string_view text);

// The order in which engineers read designators: R2 before R10.
struct NaturalKey {
  std::string prefix;   // up to the first ASCII digit
  uint64_t number = 0;  // the first digit run; 0 when absent or too large
  std::string rest;     // after that run, compared byte-wise
  auto operator<=>(const NaturalKey&) const = default;
};
NaturalKey natural_key(std::string_view text);

// One symbol placed in the project, with the name of its sheet.
struct SymbolEntry {
  std::string sheet;
  util::Json symbol;
};
// Every symbol of every sheet, in sheet order.
util::Result<std::vector<SymbolEntry>> all_symbols(ctx::Ctx& c, const model::Project& p);

// Names of library elements by UUID: the workspace database first, then the
// project library (or workspace) element itself; unknown UUIDs stay unnamed.
util::Result<std::map<std::string, std::string>> lib_names(ctx::Ctx& c, const model::Project& p,
                                                           std::string_view type,
                                                           const std::vector<std::string>& uuids);

// {"position", "rotation", "side"} of a board device node.
util::Json placement(const sexpr::S& device);

}  // namespace tools::project
