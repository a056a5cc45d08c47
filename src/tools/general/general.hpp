// The general tools: status, help, document content and edits, undo, checks, rendering,
// showing documents, output jobs and raw calls. One part per concern: status
// (status, help, show), document (targets, get_content, edit, undo, rpc_call),
// checks (run_checks and the library element check) and outputs (render,
// output_jobs_run); general.cpp lists their tools in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ctx.hpp"
#include "sexpr.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::general {

// Appends the tools that open the tool list (status, help).
void register_first(std::vector<Tool>& tools);
// Appends the general tools that close the tool list.
void register_last(std::vector<Tool>& tools);

// ---- session and help ------------------------------------------------------

util::Result<Out> status(ctx::Ctx& c, const util::Json& args);
util::Result<Out> help(ctx::Ctx& c, const util::Json& args);

// ---- document targets ------------------------------------------------------

// The handle ("obj") of the document a tool works on: the project for "erc",
// a board for "drc" and "board", a sheet for "schematic", otherwise an open
// library element editor (which may be opened for it).
util::Result<util::Json> target_handle(ctx::Ctx& c, const util::Json& args, std::string_view kind);
// The UUID of the first `kind` child (footprint, variant) of a library element
// whose UUID equals `name` or whose name equals it ignoring case.
util::Result<std::string> lib_child_uuid(const sexpr::S& element, std::string_view kind, std::string_view name);

// ---- checks ----------------------------------------------------------------

// check_summary stands in tools/general/checks.hpp, below the library element
// creation tools that report it too.
util::Result<Out> run_checks(ctx::Ctx& c, const util::Json& args);

// ---- rendering -------------------------------------------------------------

util::Result<Out> render(ctx::Ctx& c, const util::Json& args);

// ---- output jobs -----------------------------------------------------------

util::Result<Out> output_jobs_run(ctx::Ctx& c, const util::Json& args);
// An output path below `directory` relative to it; only whole path components
// of the directory are removed, then leading separators.
std::string relative_path(std::string_view path, std::string_view directory);

// ---- document content -------------------------------------------------------

util::Result<Out> get_content(ctx::Ctx& c, const util::Json& args);
// The items of a document that "types" or "uuids" select: the whole document
// when neither names anything.
util::Result<std::vector<sexpr::S>> filter(const sexpr::S& root, const util::Json& args);

// ---- generic edits ------------------------------------------------------------

util::Result<Out> edit(ctx::Ctx& c, const util::Json& args);
// The items of "add" or "update": one S-expression text or an array of them.
util::Result<std::vector<sexpr::S>> sexpr_arg(const util::Json& args, std::string_view key);
// Fails on the first list named one of `kinds`, at any depth, whose position
// is off the 2.54 mm grid.
util::Result<void> check_grid(const sexpr::S& node, const std::vector<std::string_view>& kinds);

// ---- undo, show and raw calls -----------------------------------------------

util::Result<Out> undo(ctx::Ctx& c, const util::Json& args);
util::Result<Out> show(ctx::Ctx& c, const util::Json& args);
util::Result<Out> rpc_call(ctx::Ctx& c, const util::Json& args);

}  // namespace tools::general
