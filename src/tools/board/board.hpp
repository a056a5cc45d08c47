// The board tools: setup, placement, routing, unrouting, items, status and
// order, with the board access functions and the outline model they share.
// The module is a folder of parts; each section below names the part that
// defines it, and parts.hpp holds what the parts share among themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ctx.hpp"
#include "geom.hpp"
#include "model.hpp"
#include "sexpr.hpp"
#include "tools/clearance.hpp"
#include "tools/library.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::board {

// Appends the board tools (board.cpp; "register" is a keyword).
void register_(std::vector<Tool>& tools);

// ---- board access (access.cpp) ---------------------------------------------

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


// ---- outline (access.cpp) --------------------------------------------------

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
// The same for polygons already flattened.
std::optional<Box> outline_bbox(const std::vector<Polygon>& outline);

// Inside an odd number of the polygons (a ray towards +x, crossings counted
// over all polygons together), so a cut-out inside the outline is outside.
bool on_board(const std::vector<Polygon>& outline, util::Point p);
// The box's centre is on the board and no outline edge passes through its
// interior; a box that only touches the outline lies on it.
bool box_on_board(const std::vector<Polygon>& outline, const Box& box);

// ---- courtyards (footprints.cpp) -------------------------------------------

// The area of placed devices, from their footprints in the project library,
// as boxes in board coordinates. One per call: footprint geometry is kept by
// library device, footprint and layers, misses included.
class Courtyards {
 public:
  // The points of a footprint on the first of `layers` that has any, in the
  // footprint's own coordinates; none when nothing is found.
  using Fetch = std::function<std::optional<std::vector<util::Point>>(
      std::string_view device, std::string_view footprint, const std::vector<std::string>& layers)>;

  // Looks footprints up in the project's library (else the workspace).
  Courtyards(ctx::Ctx& c, const model::Project& project);
  explicit Courtyards(Fetch fetch) : fetch_(std::move(fetch)) {}

  // The courtyard, else the package outline, else the pads' copper.
  std::optional<Box> bbox(const sexpr::S& device, const std::vector<util::Json>& pads);
  // The same with the device's pads already picked out (any other pads are ignored).
  std::optional<Box> bbox(const sexpr::S& device, const std::vector<const util::Json*>& own_pads);
  std::optional<Box> layers_bbox(const sexpr::S& device, const std::vector<std::string>& layers);

 private:
  Fetch fetch_;
  std::unordered_map<std::string, std::optional<std::vector<util::Point>>> cache_;
};

// The points of a footprint on the first listed layer that has any: polygon
// vertices, and 16 points just outside each circle.
std::optional<std::vector<util::Point>> footprint_points(const sexpr::S& footprint,
                                                         const std::vector<std::string>& layers);
// The box of the copper outlines of one device's pads (board coordinates).
std::optional<Box> pad_bbox(const std::vector<util::Json>& pads, std::string_view component);
// [[min x, min y], [max x, max y]] rounded to 0.001 mm; null for no box.
util::Json rbox(const std::optional<Box>& box);

// ---- placement (place.cpp) -------------------------------------------------

util::Result<Out> place(ctx::Ctx& c, const util::Json& args);
util::Result<Out> place_impl(ctx::Ctx& c, const model::Project& project, const util::Json& args);

// One device of the board as the placement report sees it.
struct DeviceRecord {
  const sexpr::S* node;
  std::string component;  // the node's first atom
  bool bottom = false;
  std::optional<Box> box;
};
// A device the call handled: the designator as passed and its component.
struct Handled {
  std::string designator;
  std::string component;
};
struct PlaceReport {
  util::Json placed = util::Json::array();
  std::vector<std::string> warnings;
  int64_t remaining = 0;  // parts with a device that are not on the board
};

// The records of every device of the board, in board order. `indexed` groups
// the pads by device first instead of scanning all pads for each device.
std::vector<DeviceRecord> device_records(const sexpr::S& board, const std::vector<util::Json>& pads,
                                         Courtyards& courtyards, bool indexed = true);
// The closing report of a placement: each handled device's placement and
// box, outline and overlap warnings, and the parts still to place. `indexed`
// finds overlap candidates through an R-tree over the boxes (compared in board
// order, so the warnings are those of the plain scan).
PlaceReport place_report(const std::vector<DeviceRecord>& records, const std::vector<Handled>& handled,
                         const std::vector<Polygon>& outline, const std::optional<Box>& outline_box,
                         const model::Circuit& circuit, bool indexed = true);

// ---- board setup (setup.cpp) -----------------------------------------------

util::Result<Out> setup(ctx::Ctx& c, const util::Json& args);

// Merges the JSON object `value` into a copy of a rule node: each key names a
// child of the node; objects recurse, other values replace the child.
// `path` names the value in messages.
util::Result<void> apply_rules(sexpr::S& node, const util::Json& value, const std::string& path);

// ---- routing model (router.cpp) --------------------------------------------

// One net segment of the board being edited. Segments are never deleted
// while a call works on them, only marked removed, so indexes stay valid.
struct Seg {
  sexpr::S node;          // the (netsegment ...) list
  bool existing = true;   // read from the board, not made by this call
  bool removed = false;   // merged into another segment
  bool changed = false;   // children added or replaced since read or made

  // The position of this segment's via or junction `id`.
  std::optional<util::Point> anchor_pos(std::string_view id) const;
  static std::optional<util::Point> anchor_in(const sexpr::S& netsegment, std::string_view id);
  // The net UUID; none for (net none) or no net child.
  std::optional<std::string> net() const;
  static std::optional<std::string> net_of(const sexpr::S& netsegment);
  void push(sexpr::S item);
};

// How one trace end attaches to the board.
struct End {
  std::optional<std::size_t> seg;  // the segment the trace joins
  std::string text;                // what goes inside the trace's (from ...) or (to ...)
  std::optional<std::string> net;
  std::optional<std::string> junction;                       // a junction to create at pos
  std::optional<std::pair<std::size_t, std::string>> split;  // (segment, trace UUID) to cut at the junction
  util::Point pos;
};

// The pads of a board by (device, pad UUID), and their positions.
class PadIndex {
 public:
  explicit PadIndex(const std::vector<util::Json>& pads);
  // The first pad of that pair; the pad list must outlive the index.
  const util::Json* find(std::string_view device, std::string_view uuid) const;
  // The position of that pad.
  std::optional<util::Point> pos_of(std::string_view device, std::string_view uuid) const;
  // The position of the i-th pad of the list.
  util::Point pos(std::size_t i) const { return pos_[i]; }

 private:
  const std::vector<util::Json>* pads_;
  std::unordered_map<std::string, std::size_t> by_key_;
  std::vector<util::Point> pos_;
};

// The board's net segments with its pads and circuit, for resolving and
// joining trace ends. The pads and the circuit are borrowed and must outlive it.
struct Router {
  std::vector<Seg> segs;
  const std::vector<util::Json>& pads;
  const model::Circuit& circuit;
  // Pad lookups through the index; off, every lookup scans the pad list.
  bool indexed = true;

  Router(const sexpr::S& board, const std::vector<util::Json>& pads, const model::Circuit& circuit,
         bool indexed = true);

  // A trace end given by the agent (a pad reference, "via:<uuid>",
  // "junction:<uuid>" or a point [x, y]) on the copper layer `layer`.
  util::Result<End> resolve(const util::Json& spec, std::string_view layer) const;
  // Where an existing trace end (a trace's "from" or "to" list) of the net
  // segment `seg` lies.
  std::optional<util::Point> end_at(const sexpr::S& seg, const sexpr::S& end) const;
  // Whether the trace `trace` of segment `seg` on `layer` passes within its
  // tolerance of p; gives the foot point, rounded to 0.001 mm.
  std::optional<util::Point> on_trace(const Seg& seg, const sexpr::S& trace, std::string_view layer,
                                      util::Point p) const;

  // As end_at, scanning `pads`.
  static std::optional<util::Point> end_pos(const std::vector<util::Json>& pads, const Seg& seg,
                                            const sexpr::S& end);
  static std::optional<util::Point> end_pos(const PadIndex& pads, const Seg& seg, const sexpr::S& end);
  // The first segment (not removed) with a trace ending at the pad.
  static std::optional<std::size_t> pad_seg(const std::vector<Seg>& segs, const util::Json& pad);
  static util::Result<void> check_pad_layer(const util::Json& pad, std::string_view ref, std::string_view layer);
  // Cuts the trace `trace` of segs[index] at the junction `junction`: the
  // trace keeps its UUID up to the junction, a new trace runs on from it.
  // Gives the new trace's UUID; none when the segment has no such trace.
  static std::optional<std::string> split(std::vector<Seg>& segs, std::size_t index, std::string_view trace,
                                          std::string_view junction);

  // Once resolve was asked, the segments change only through these three,
  // which keep its lookups current: an item added to segs[k], a new segment,
  // and split on segs[index].
  void push(std::size_t k, sexpr::S item);
  std::size_t add_seg(Seg seg);
  std::optional<std::string> split(std::size_t index, std::string_view trace, std::string_view junction);

  ~Router();

 private:
  // Where resolve finds vias, junctions, traces and routed pads without
  // scanning every segment; built at its first call when indexed.
  struct Finder;
  PadIndex index_;
  mutable std::unique_ptr<Finder> finder_;
  Finder& finder() const;
};

// A pad's position in millimetres, rounded to 0.001.
util::Point pad_pos(const util::Json& pad);

// How a straight trace piece from a to b stands to the rule that traces run at
// 0, 45 or 90 degrees, to 0.0001 mm. Offsets that are no number (a coordinate
// that is none, or both offsets infinite) make it unknown: board_route adds a
// corner only to an angled piece, the board lint warns of every piece that is
// not aligned.
enum class Slope { aligned, angled, unknown };
Slope slope(util::Point a, util::Point b);

// ---- board copper (router.cpp) and holes (footprints.cpp) ------------------

// The outer diameter of a via of this drill whose size is automatic.
double auto_via_size(const sexpr::S* rules, double drill);

// The copper already on the board: pads, then the traces and vias of every
// net segment. What cannot be read is left out.
std::vector<clearance::Copper> board_copper(const sexpr::S& board, const Router& router, const sexpr::S* rules);
// The round holes among the direct children of a board or footprint (a slot
// counts as a hole at its first vertex).
std::vector<clearance::Hole> holes_of(const sexpr::S& node);
// Footprint holes where `device` (a board's (device ...)) puts them: mirrored
// when flipped, then rotated, then moved.
std::vector<clearance::Hole> place_holes(const std::vector<clearance::Hole>& holes, const sexpr::S& device);
// The board's own holes, then those of every placed device's footprint. A
// footprint that cannot be looked up has none.
std::vector<clearance::Hole> board_holes(ctx::Ctx& c, const util::Json& project, const sexpr::S& board);
// The minimum clearances of the board's DRC settings.
clearance::Rules clearance_rules(const sexpr::S& board);

// ---- routing (route.cpp) ---------------------------------------------------

// What a route call works on; the board, pads and circuit are borrowed.
struct RouteBoard {
  const sexpr::S& board;
  const std::vector<util::Json>& pads;
  const model::Circuit& circuit;
  std::function<std::vector<clearance::Hole>()> holes;  // asked once, after the vias
  bool indexed = true;  // off: pad lookups and the clearance check scan everything
};

// The one board edit of a route call and its result for the agent.
struct RoutePlan {
  std::vector<sexpr::S> add;
  std::vector<std::string> remove;
  util::Json result;
};

// Everything of board_route short of the edit itself.
util::Result<RoutePlan> plan_route(const RouteBoard& in, const util::Json& args);
util::Result<Out> route(ctx::Ctx& c, const util::Json& args);

// ---- unroute (route.cpp) ---------------------------------------------------

util::Result<Out> unroute(ctx::Ctx& c, const util::Json& args);

// What to rip up: whole net segments of `nets` (or all of them), the traces
// and vias of other segments that touch `area`, and planes.
struct UnrouteQuery {
  std::vector<std::string> nets;  // net UUIDs
  std::optional<Box> area;
  bool all = false;
  bool planes = false;
};
struct UnroutePlan {
  std::vector<std::string> remove;  // UUIDs, in the order found
  int64_t traces = 0;
  int64_t vias = 0;
  int64_t planes = 0;
};
// `indexed` finds pad ends through a (device, pad) index and skips traces
// whose box cannot reach the area before sampling them; the plan is the same.
UnroutePlan unroute_plan(const sexpr::S& board, const std::vector<util::Json>& pads, const UnrouteQuery& query,
                         bool indexed = true);

// ---- items (inspect.cpp) ---------------------------------------------------

util::Result<Out> items(ctx::Ctx& c, const util::Json& args);

struct ItemsQuery {
  std::optional<Box> area;
  std::optional<std::string> net;    // net UUID
  std::optional<std::string> layer;  // the application's layer name
  std::vector<std::string> types;    // empty: every type
  uint64_t limit = 200;
};
// The board_items answer for a board already read. `indexed` as for unroute_plan.
util::Json items_report(const sexpr::S& board, const std::vector<util::Json>& pads, const model::Circuit& circuit,
                        Courtyards& courtyards, const ItemsQuery& query, bool indexed = true);

// Whether a trace from a to b of width w passes through the area (its centre
// line, the area grown by half the width); long traces are sampled.
bool trace_hits(util::Point a, util::Point b, double width, const Box& area, bool indexed = true);

// ---- status (inspect.cpp) --------------------------------------------------

util::Result<Out> status(ctx::Ctx& c, const util::Json& args);

// The pads of devices by position, for naming the pad at an air wire's end.
// The pad list must outlive the finder.
class PadFinder {
 public:
  // `indexed` false looks through every pad instead of an R-tree of their
  // positions: the reference the index must agree with.
  explicit PadFinder(const std::vector<util::Json>& pads, bool indexed = true);
  // The first pad of the list that has a device and lies near `p`.
  const util::Json* at(util::Point p);

 private:
  std::vector<std::pair<util::Point, const util::Json*>> pads_;  // those with a device, in list order
  // Of the pads in the tree, the first at each position: a later pad at the
  // same position is never the first near one.
  std::vector<std::uint32_t> firsts_;
  std::optional<geom::RTree> tree_;
};

// ---- guideline warnings (lint.cpp) -----------------------------------------

// Board conventions the design rule check does not cover (grid, trace angles,
// silkscreen texts), as texts for the agent; empty when there is nothing to report.
util::Result<std::vector<std::string>> lint(ctx::Ctx& c, const model::Project& p, const util::Json& board);
// The same for a board already read.
std::vector<std::string> board_warnings(const sexpr::S& board, const std::vector<util::Json>& pads,
                                        const model::Circuit& circuit, Courtyards& courtyards);

// ---- order (order.cpp) -----------------------------------------------------

util::Result<Out> order(ctx::Ctx& c, const util::Json& args);

// The unapproved errors (and warnings, when asked) of a rule check answer,
// each as "<label> <severity>: <message>".
std::vector<std::string> blocking_messages(const util::Json& result, std::string_view label, bool warnings);

}  // namespace tools::board
