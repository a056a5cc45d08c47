// The board tools: setup, placement, routing, unrouting, items, status and
// order, with the board access functions and the outline model they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx.hpp"
#include "model.hpp"
#include "sexpr.hpp"
#include "tools/library.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::board {

// Appends the board tools ("register" is a keyword).
void register_(std::vector<Tool>& tools);

// ---- board access ----------------------------------------------------------

// An axis-aligned rectangle in mm.
using Box = library::Box;

// The board chosen by the "board" argument among the project's boards (the
// current one, else the first).
util::Result<util::Json> select_board(const model::Project& project, const util::Json& args);

// The board as the application holds it (BoardEditor/get), in mm.
util::Result<sexpr::S> board_content(ctx::Ctx& c, const util::Json& board);

// One board edit (one undo step): the items to add and the UUIDs to remove,
// with the application's clean-up of net segments afterwards.
util::Result<void> board_edit(ctx::Ctx& c, const util::Json& board, const std::vector<sexpr::S>& add,
                              const std::vector<std::string>& remove);

// The application's id of a copper layer named by the agent ("top", "B.Cu",
// "inner1", "in2_cu", ...), checked against the board's inner layer count.
util::Result<std::string> cu_layer(std::string_view name, int64_t inner);

// The (inner N) count of the board's layers; 0 when it sets none.
int64_t inner_layers(const sexpr::S& board);

// Millimetres (or degrees) as the application's integer nanometres (or
// micro-degrees): rounded half away from zero, saturating, NaN as 0.
int64_t to_nano(double value);

// ---- outline ---------------------------------------------------------------

using Polygon = std::vector<util::Point>;

// A path of vertices as the points of a polygon: a vertex's angle bends the
// edge to the next vertex into an arc, given as chords no further than
// `arc_tolerance` from it. The last vertex's angle is not used.
inline constexpr double arc_tolerance = 0.005;
Polygon flatten(const util::Path& path);

// Every polygon on the outline layer, in board order, arcs flattened. Cut-outs
// drawn on that layer are among them.
std::vector<Polygon> outline_polygons(const sexpr::S& board);
std::optional<Box> outline_bbox(const sexpr::S& board);

// Inside an odd number of the polygons (a ray towards +x, crossings counted
// over all polygons together), so a cut-out inside the outline is outside.
bool on_board(const std::vector<Polygon>& outline, util::Point p);
// The box's centre is on the board and no outline edge passes through its
// interior; a box that only touches the outline lies on it.
bool box_on_board(const std::vector<Polygon>& outline, const Box& box);

// ---- board setup -----------------------------------------------------------

util::Result<Out> setup(ctx::Ctx& c, const util::Json& args);

// Merges the JSON object `value` into a copy of a rule node: each key names a
// child of the node; objects recurse, other values replace the child.
// `path` names the value in messages.
util::Result<void> apply_rules(sexpr::S& node, const util::Json& value, const std::string& path);

// ---- guideline warnings ------------------------------------------------------

// Board conventions the design rule check does not cover (grid, trace angles,
// silkscreen texts), as texts for the agent; empty when there is nothing to report.
util::Result<std::vector<std::string>> lint(ctx::Ctx& c, const model::Project& p, const util::Json& board);

}  // namespace tools::board
