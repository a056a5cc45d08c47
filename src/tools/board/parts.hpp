// What the parts of the board module share with each other and no other
// module needs: the tool declarations that register_ lists, the board every
// tool opens first, and small readers of boards, pads and trace ends.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/board/board.hpp"

namespace tools::board {

// ---- tool declarations (name, description, schema, handler) ----------------

Tool setup_tool();
Tool place_tool();
Tool route_tool();
Tool unroute_tool();
Tool items_tool();
Tool status_tool();
Tool order_tool();

// ---- access.cpp ------------------------------------------------------------

// What every board tool reads first.
struct OpenBoard {
  model::Project project;
  util::Json board;  // the entry of the project's boards
  model::Circuit circuit;
  sexpr::S content;
};
util::Result<OpenBoard> open_board(ctx::Ctx& c, const util::Json& args);

// The "area" argument, two corners [[x1, y1], [x2, y2]], as a box; none for an
// empty list.
util::Result<std::optional<Box>> area_arg(const util::Json& args);

inline bool on_layer(const sexpr::S& item, std::string_view layer) {
  const sexpr::S* l = item.child("layer");
  return l && l->uuid() == layer;
}

// Circuit::designator through a hash map, for calls that name every device or
// pad of a board: the first component of a UUID counts, "?" for none.
class Designators {
 public:
  explicit Designators(const model::Circuit& circuit) {
    for (const model::Comp& comp : circuit.comps) by_uuid_.try_emplace(comp.uuid, comp.name);
  }
  std::string operator()(std::string_view uuid) const {
    auto it = by_uuid_.find(uuid);
    return it == by_uuid_.end() ? std::string("?") : std::string(it->second);
  }

 private:
  std::unordered_map<std::string_view, std::string_view> by_uuid_;
};

// ---- footprints.cpp --------------------------------------------------------

// The i-th coordinate of a vertex in nanometres, in mm rounded to 0.001.
double nm_to_mm(const util::Json& path_vertex, std::size_t i);
// The box of the copper outlines of these pads, or of one pad geometry.
std::optional<Box> pads_box(const std::vector<const util::Json*>& pads);
std::optional<Box> geometry_box(const util::Json& geometry);

// ---- place.cpp -------------------------------------------------------------

// The board's grid interval, 0.635 mm when it sets none.
double grid_interval(const sexpr::S& board);

// Courtyards (and silkscreen texts over package outlines) that only touch, or
// meet within this, do not overlap.
constexpr double kOverlapMargin = 0.000001;

// ---- router.cpp ------------------------------------------------------------

// Whether two positions are one point to the agent, who sees them rounded to
// 0.001 mm.
constexpr double kNear = 0.005;
inline bool near(util::Point a, util::Point b) {
  return std::fabs(a.x - b.x) < kNear && std::fabs(a.y - b.y) < kNear;
}

// The first pad of (device, pad UUID), found by a scan of the list.
const util::Json* scan_pad(const std::vector<util::Json>& pads, std::string_view device, std::string_view uuid);

// board_copper, telling for each item the index of its net segment among the
// board's (none for pads).
std::vector<clearance::Copper> collect_copper(const sexpr::S& board, const Router& router, const sexpr::S* rules,
                                              std::vector<std::optional<std::size_t>>& seg_of);

// Where an existing trace end of the net segment `seg` lies: at a pad (found
// through the index, or by a scan without one), rounded as the pads are, or at
// the segment's item that the end names, as the board has it.
std::optional<util::Point> trace_end(const PadIndex* index, const std::vector<util::Json>& pads, const sexpr::S& seg,
                                     const sexpr::S* end);

// ---- inspect.cpp -----------------------------------------------------------

// The box holds p, its edges included.
inline bool inside(const Box& b, util::Point p) {
  return b.min.x <= p.x && p.x <= b.max.x && b.min.y <= p.y && p.y <= b.max.y;
}
// Whether a trace whose ends lie at a and b can reach `area` at all.
bool may_reach(util::Point a, util::Point b, const Box& area);
// The sample test of a trace's centre line against a box: an end inside, or
// one of the points spaced at most `step` apart between them.
bool samples_hit(util::Point a, util::Point b, const Box& box, double step);

std::string net_name_or_empty(const model::Circuit& circuit, const std::optional<std::string>& net);

}  // namespace tools::board
