// board_route, from the request to the one board edit in named steps, and
// board_unroute.
#include "tools/board/parts.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "geom.hpp"

namespace tools::board {

using util::Json;
using util::Point;
using util::Result;
using util::ToolError;
using sexpr::S;

using model::member_or_null;

namespace {

// Parses one S-expression from text this file generates; a parse error is returned to the caller.
Result<S> item(const std::string& text) { return sexpr::parse_one(text); }

std::string pt_text(Point p) { return util::format("[{}, {}]", util::fmt(p.x), util::fmt(p.y)); }

// ---- reading the request ---------------------------------------------------

// What the board gives a request that leaves it out.
struct Defaults {
  // These values apply when the board has no design rules, or when the rules leave a value out.
  double width = 0.5;
  double drill = 0.3;
  int64_t inner = 0;
  const S* rules = nullptr;  // the board's design rules
};

// The inner layer count is always read from the board; width and drill are replaced by the design
// rule values when they are present.
Defaults defaults_of(const S& board) {
  Defaults d;
  d.inner = inner_layers(board);
  d.rules = board.child("design_rules");
  if (d.rules) {
    d.width = d.rules->num("default_trace_width").value_or(d.width);
    d.drill = d.rules->num("default_via_drill_diameter").value_or(d.drill);
  }
  return d;
}

struct ViaRequest {
  Point pos;
  std::string net;  // UUID
  double drill;
  // With no size, the clearance check uses auto_via_size and the via is written with size "auto".
  std::optional<double> size;  // none: automatic
};

// One trace as the agent gave it. A field that cannot be read holds its
// error, which the plan returns when the work reaches that field: a call with
// several faults reports the one it met first, as the work goes trace by trace.
struct TraceRequest {
  Result<std::string> layer;  // the application's layer id
  Result<double> width;
  Json from;
  Json to;
  Result<std::optional<std::string>> net;  // the UUID of the net named by 'net'
  Result<std::vector<Point>> points;
};

// The arguments of board_route. The vias are read at once, as they are the
// first work of a call; the traces and 'allow_violations' only when their turn
// comes, after the board's copper and holes are read.
struct RouteRequest {
  std::vector<ViaRequest> vias;
  // These defaults let a RouteRequest start with empty lists and no flag.
  Result<std::vector<TraceRequest>> traces = std::vector<TraceRequest>{};
  Result<std::optional<bool>> allow = std::optional<bool>{};
};

Result<std::string> net_uuid(const model::Circuit& circuit, const std::string& text) {
  auto found = circuit.net(text);
  if (!found) return found.error();
  return (*found)->uuid;
}

// Position and net are required, and the net must be known to the circuit. The drill falls back to
// the board default. Any fault fails the whole request at once, unlike trace faults, which are
// stored.
Result<ViaRequest> read_via(const Json& v, const model::Circuit& circuit, const Defaults& defaults) {
  auto pos = util::point(model::member_or_null(v, "position"), "position");
  if (!pos) return pos.error();
  auto net_text = util::req_str(v, "net");
  if (!net_text) return net_text.error();
  auto net = net_uuid(circuit, *net_text);
  if (!net) return net.error();
  auto drill = util::opt_f64(v, "drill");
  if (!drill) return drill.error();
  auto size = util::opt_f64(v, "size");
  if (!size) return size.error();
  return ViaRequest{*pos, std::move(*net), drill->value_or(defaults.drill), *size};
}

// Never fails by itself: each field stores either its value or its error. The layer goes through
// cu_layer with the board's inner layer count, so a name like "inner3" depends on that count.
TraceRequest read_trace(const Json& t, const model::Circuit& circuit, const Defaults& defaults) {
  auto layer_name = util::req_str(t, "layer");
  Result<std::string> layer = layer_name ? cu_layer(*layer_name, defaults.inner) : layer_name.error();
  auto width_arg = util::opt_f64(t, "width");
  Result<double> width = width_arg ? Result<double>(width_arg->value_or(defaults.width)) : width_arg.error();

  // A missing 'net' stays an empty optional; a given one must resolve to a circuit net.
  Result<std::optional<std::string>> net = std::optional<std::string>();
  if (auto net_text = util::opt_str(t, "net"); !net_text) {
    net = net_text.error();
  } else if (*net_text) {
    auto uuid = net_uuid(circuit, **net_text);
    net = uuid ? Result<std::optional<std::string>>(std::move(*uuid)) : uuid.error();
  }

  Result<std::vector<Point>> points = std::vector<Point>();
  // The first unreadable point replaces the whole list with its error; the points before it are
  // dropped.
  if (auto list = util::arr(t, "points"); !list) {
    points = list.error();
  } else {
    for (const Json& pj : *list) {
      auto p = util::point(pj, "points");
      if (!p) {
        points = p.error();
        break;
      }
      points->push_back(*p);
    }
  }
  return TraceRequest{std::move(layer), std::move(width), model::member_or_null(t, "from"),
                      model::member_or_null(t, "to"), std::move(net), std::move(points)};
}

// Vias are read fully here and their errors return at once. A fault in the traces array or in
// allow_violations is stored and reported later, after the vias and the board's copper have been
// read.
Result<RouteRequest> read_request(const Json& args, const model::Circuit& circuit, const Defaults& defaults) {
  RouteRequest out;
  auto vias = util::arr(args, "vias");
  if (!vias) return vias.error();
  for (const Json& v : *vias) {
    auto via = read_via(v, circuit, defaults);
    if (!via) return via.error();
    out.vias.push_back(std::move(*via));
  }
  if (auto traces = util::arr(args, "traces"); !traces) {
    out.traces = traces.error();
  } else {
    std::vector<TraceRequest> read;
    read.reserve(traces->size());
    for (const Json& t : *traces) read.push_back(read_trace(t, circuit, defaults));
    out.traces = std::move(read);
  }
  out.allow = util::opt_bool(args, "allow_violations");
  return out;
}

// ---- the working state -----------------------------------------------------

// The working state of one route call.
struct Routing {
  const RouteBoard& in;
  Router router;
  // Absorbed segments form chains: a segment absorbed into one that is absorbed later resolves
  // through live().
  std::map<std::size_t, std::size_t> merged;  // absorbed segment -> the one that absorbed it
  std::vector<clearance::Copper> added;
  std::vector<clearance::Copper> existing;
  // existing_seg runs parallel to `existing`, one entry per item, filled by collect_copper.
  std::vector<std::optional<std::size_t>> existing_seg;  // the board segment of each existing item
  std::vector<clearance::Hole> holes;
  clearance::Outline outline;
  clearance::Rules rules;
  clearance::Namer namer;
  // check dereferences the index when indexed, so it must not run before plan_route has emplaced
  // the index.
  std::optional<clearance::Index> index;  // over the lists above, once they are read

  Routing(const RouteBoard& in) : in(in), router(in.board, in.pads, in.circuit, in.indexed) {
    // Nets without a name, and items without a net, are named "no net" in violation messages.
    namer = [&circuit = in.circuit](const std::optional<std::string>& net) {
      std::optional<std::string> name = net ? circuit.net_name(*net) : std::nullopt;
      return name ? *name : std::string("no net");
    };
  }

  // Follows the merge chain to the segment still alive. With merged {2→5, 5→7}, live(2) is 7 and
  // live(4) is 4.
  std::size_t live(std::size_t i) const {
    for (auto it = merged.find(i); it != merged.end(); it = merged.find(i)) i = it->second;
    return i;
  }

  std::vector<std::string> check(const std::vector<clearance::Copper>& items) {
    // Both ways check against the same existing copper, holes, outline and rules; the index only
    // speeds up the search.
    return in.indexed ? index->check(items, namer) : clearance::check_scan(items, existing, holes, outline, rules, namer);
  }

  // Existing copper without a net that now lies in segment k (its own, or
  // merged into it) is checked as copper of k's net from here on.
  void take_net(std::size_t k, const std::string& net) {
    // Scans every existing item on each call. Items that already have a net keep it.
    for (std::size_t i = 0; i < existing.size(); ++i)
      if (!existing[i].net && existing_seg[i] && live(*existing_seg[i]) == k) existing[i].net = net;
  }

  // Returns the index of the new segment in router.segs.
  std::size_t add_seg(S node) {
    return router.add_seg(Seg{std::move(node), false, false, true});
  }
};

// ---- vias ------------------------------------------------------------------

// Each via as a net segment of its own; gives the UUIDs of the vias.
Result<Json> add_vias(Routing& r, const std::vector<ViaRequest>& vias, const S* rules) {
  Json ids = Json::array();
  for (const ViaRequest& v : vias) {
    // The measured diameter is only used for the clearance check; the via itself is written with
    // its size or "auto".
    double measured = v.size ? *v.size : auto_via_size(rules, v.drill);
    // A via's copper has no layer, unlike traces, which carry theirs.
    r.added.push_back({clearance::Circle{measured, v.pos}, util::format("via at {}", pt_text(v.pos)), std::nullopt,
                       v.net});
    std::string via_id = util::new_uuid();
    // Each via gets its own netsegment and two fresh UUIDs, one for the segment and one for the
    // via. It spans top_cu to bot_cu. Because it is pushed into the router before the traces are
    // read, traces of the same call can end at it.
    auto node = item(util::format(
        "(netsegment {} (net {}) (via {} (from top_cu) (to bot_cu) (position {} {}) (drill {}) (size {}) (exposure "
        "off)))",
        util::new_uuid(), util::q(v.net), via_id, util::fmt(v.pos.x), util::fmt(v.pos.y), util::fmt(v.drill),
        v.size ? util::fmt(*v.size) : std::string("auto")));
    if (!node) return node.error();
    r.add_seg(std::move(*node));
    ids.push_back(via_id);
  }
  return ids;
}

// ---- resolving the ends ----------------------------------------------------

struct Ends {
  End from;
  End to;
};

// Both ends are resolved on the trace's layer by the router. A failure at either end returns that
// error.
Result<Ends> resolve_ends(Routing& r, const TraceRequest& t, std::string_view layer) {
  auto from = r.router.resolve(t.from, layer);
  if (!from) return from.error();
  auto to = r.router.resolve(t.to, layer);
  if (!to) return to.error();
  // Copper found in a segment that an earlier trace merged away belongs to
  // the segment that took it in, and to that segment's net.
  for (End* e : {&*from, &*to})
    if (e->seg && !e->text.starts_with("(device ")) e->net = r.router.segs[r.live(*e->seg)].net();
  return Ends{std::move(*from), std::move(*to)};
}

// The net of the trace: the one it names, else that of its ends, which must
// not belong to another one.
Result<std::string> trace_net(const model::Circuit& circuit, const TraceRequest& t, const Ends& ends) {
  // The stored net error of the request surfaces here. Otherwise the net is chosen in this order:
  // the named net, the from end's net, the to end's net. For example, a trace with no 'net' from a
  // GND pad to a free position is a GND trace. Ends without a net are accepted; an end of another
  // net is refused.
  if (!t.net) return t.net.error();
  std::optional<std::string> net = *t.net ? *t.net : ends.from.net ? ends.from.net : ends.to.net;
  if (!net) return ToolError("Cannot determine the net of the trace, pass 'net'.");
  for (auto [side, e] : {std::pair<const char*, const End*>{"from", &ends.from}, {"to", &ends.to}}) {
    if (e->net && *e->net != *net)
      return ToolError(util::format(
          "Trace end '{}' belongs to net '{}', but the trace connects net '{}'. Traces must connect copper of one "
          "net.",
          side, circuit.net_name(*e->net).value_or("?"), circuit.net_name(*net).value_or("?")));
  }
  return *net;
}

// ---- merging and cutting segments ------------------------------------------

// The segment the trace goes into: the one of its net that an end lies in
// (the others joined into it), else the first an end lies in, else a new one.
// Only segments of the trace's net, or of none, take part: copper of another
// net reached through a pad without a net stays where it is.
Result<std::size_t> join_segments(Routing& r, const Ends& ends, const std::string& net) {
  // Collects the live segments of both ends whose net is the trace's net or none, each one only
  // once. For example, from in segment 3 with no net and to in segment 5 of GND gives target 5.
  // The items of segment 3 move into 5, segment 3 is marked removed, and merged[3] becomes 5.
  std::vector<Seg>& segs = r.router.segs;
  std::vector<std::size_t> joined;
  for (const End* e : {&ends.from, &ends.to}) {
    if (!e->seg) continue;
    std::size_t k = r.live(*e->seg);
    auto seg_net = segs[k].net();
    if ((!seg_net || *seg_net == net) && std::find(joined.begin(), joined.end(), k) == joined.end())
      joined.push_back(k);
  }
  // Reached when both ends lie in no segment, such as two free positions, or only in segments of
  // other nets.
  if (joined.empty()) {
    auto node = item(util::format("(netsegment {} (net {}))", util::new_uuid(), util::q(net)));
    if (!node) return node.error();
    return r.add_seg(std::move(*node));
  }
  auto of_net = std::find_if(joined.begin(), joined.end(), [&](std::size_t k) { return segs[k].net() == net; });
  std::size_t target = of_net != joined.end() ? *of_net : joined.front();
  // A netless target takes the trace's net and is marked changed, so it is written again.
  if (!segs[target].net()) {
    segs[target].node.set("net", {S::atom(net)});
    segs[target].changed = true;
  }
  for (std::size_t k : joined) {
    if (k == target) continue;
    // Only via, junction and trace children move over; everything else stays with the removed
    // node.
    for (const S& c : segs[k].node.children())
      if (c.is_list() && (c.named("via") || c.named("junction") || c.named("trace"))) r.router.push(target, c);
    segs[k].removed = true;
    segs[k].changed = true;
    r.merged[k] = target;
  }
  r.take_net(target, net);
  return target;
}

// The junctions the ends make, each cutting the trace it lies on.
Result<void> cut_at_junctions(Routing& r, std::size_t target, const Ends& ends, std::string_view layer) {
  std::vector<Seg>& segs = r.router.segs;
  std::optional<std::pair<std::string, std::string>> from_cut;  // (trace, its new second piece)
  for (const End* e : {&ends.from, &ends.to}) {
    if (!e->junction) continue;
    auto j = item(util::format("(junction {} (position {} {}))", *e->junction, util::fmt(e->pos.x),
                               util::fmt(e->pos.y)));
    if (!j) return j.error();
    r.router.push(target, std::move(*j));
    if (!e->split) continue;
    std::string trace = e->split->second;
    if (e == &ends.to && from_cut && from_cut->first == trace) {
      // from cut this trace already: cut the piece that holds to's point.
      auto piece_holds = [&](const std::string& id) {
        for (const S& tr : segs[target].node.all("trace"))
          if (tr.uuid() == id) return r.router.on_trace(segs[target], tr, layer, e->pos).has_value();
        return false;
      };
      // For example, trace T runs from 0 to 10, `from` cuts it at 3 and `to` lies at 7. If T no
      // longer holds 7 but the new piece does, `to` cuts the new piece instead of T.
      if (!piece_holds(trace) && piece_holds(from_cut->second)) trace = from_cut->second;
    }
    auto second = r.router.split(target, trace, *e->junction);
    // split may give no second piece, and then nothing is remembered for `to`.
    if (e == &ends.from && second) from_cut = std::make_pair(trace, *second);
  }
  return {};
}

// ---- corners ---------------------------------------------------------------

// The corner points the agent gave, without those that repeat the point
// before them or the trace's end.
std::vector<Point> kept_points(const std::vector<Point>& points, const Ends& ends) {
  std::vector<Point> kept;
  for (Point p : points) {
    if (near(p, kept.empty() ? ends.from.pos : kept.back())) continue;
    kept.push_back(p);
  }
  while (!kept.empty() && near(kept.back(), ends.to.pos)) kept.pop_back();
  return kept;
}

// The trace's points from end to end, with a corner in every piece that is
// not at 0, 45 or 90 degrees: of the two corners that make it so, the one
// whose pieces violate fewer clearances (the first on a tie).
std::vector<Point> with_corners(Routing& r, const std::vector<Point>& path, double width, const std::string& layer,
                                const std::string& net, Json& corners) {
  // Example: a = (0, 0), b = (10, 4) gives d = 4. c1 = (6, 0) runs straight first and then
  // diagonally; c2 = (4, 4) runs diagonally first and then straight. Each candidate is scored by
  // the number of violations of its two pieces against the board as read, not against copper added
  // earlier in this call. c2 wins only with strictly fewer violations.
  std::vector<Point> final_pts{path.front()};
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    Point a = path[i], b = path[i + 1];
    if (slope(a, b) == Slope::angled) {
      double dx = b.x - a.x, dy = b.y - a.y;
      double d = std::min(std::fabs(dx), std::fabs(dy));
      double sx = dx > 0 ? 1 : -1, sy = dy > 0 ? 1 : -1;
      Point c1{b.x - d * sx, b.y - d * sy};
      Point c2{a.x + d * sx, a.y + d * sy};
      auto key = [&](Point c) {
        std::vector<clearance::Copper> pieces{{clearance::Segment{width, a, c}, "", layer, net},
                                              {clearance::Segment{width, c, b}, "", layer, net}};
        return r.check(pieces).size();
      };
      Point c = key(c2) < key(c1) ? c2 : c1;
      corners.push_back(util::format("{}-{}: corner {} added", pt_text(a), pt_text(b), pt_text(c)));
      final_pts.push_back(c);
    }
    final_pts.push_back(b);
  }
  return final_pts;
}

// ---- writing the items -----------------------------------------------------

// The trace items from point to point, joined by a junction at each inner
// point, into the target segment and the new copper; gives their number.
Result<std::size_t> write_trace(Routing& r, std::size_t target, const std::vector<Point>& points, const Ends& ends,
                                std::size_t n, const std::string& layer, double width, const std::string& net) {
  // The first and last points are taken as the two ends, so their positions come from `ends`. Each
  // inner point gets a new junction. Four points give two junctions and three traces, each
  // recorded in `added` as "trace n a-b" for the clearance report.
  std::size_t items = 0;
  std::string prev = ends.from.text;
  Point prevpt = ends.from.pos;
  auto piece = [&](Point p, const std::string& to_text) -> Result<void> {
    std::string id = util::new_uuid();
    auto tr = item(util::format("(trace {} (layer {}) (width {}) (from {}) (to {}))", id, layer, util::fmt(width),
                                prev, to_text));
    if (!tr) return tr.error();
    r.router.push(target, std::move(*tr));
    ++items;
    r.added.push_back({clearance::Segment{width, prevpt, p},
                       util::format("trace {} {}-{}", n, pt_text(prevpt), pt_text(p)), layer, net});
    return {};
  };
  for (std::size_t i = 1; i + 1 < points.size(); ++i) {
    Point p = points[i];
    std::string j = util::new_uuid();
    auto jn = item(util::format("(junction {} (position {} {}))", j, util::fmt(p.x), util::fmt(p.y)));
    if (!jn) return jn.error();
    r.router.push(target, std::move(*jn));
    if (auto ok = piece(p, util::format("(junction {})", j)); !ok) return ok.error();
    prev = util::format("(junction {})", j);
    prevpt = p;
  }
  if (auto ok = piece(ends.to.pos, ends.to.text); !ok) return ok.error();
  return items;
}

// The board edit: new segments to add, replaced ones to remove and add again,
// merged ones to remove.
void edit_lists(const std::vector<Seg>& segs, RoutePlan& plan) {
  // A segment created in this call and then merged away is simply dropped. An existing segment
  // that was merged away is removed. An existing segment that was changed is replaced by removing
  // it and adding it again. Unchanged existing segments are left out of the edit.
  for (const Seg& s : segs) {
    if (!s.existing) {
      if (!s.removed) plan.add.push_back(s.node);
    } else if (s.removed) {
      plan.remove.push_back(s.node.uuid());
    } else if (s.changed) {
      plan.remove.push_back(s.node.uuid());
      plan.add.push_back(s.node);
    }
  }
}

}  // namespace

Result<RoutePlan> plan_route(const RouteBoard& in, const Json& args) {
  const S& board = in.board;
  // Steps run in a fixed order: read the request, add the vias, read the board's copper, holes,
  // outline and rules, then handle each trace. Each step's first error ends the plan before any
  // edit, since route edits the board only after the plan succeeds.
  const Defaults defaults = defaults_of(board);
  Routing r(in);
  auto request = read_request(args, in.circuit, defaults);
  if (!request) return request.error();
  auto via_ids = add_vias(r, request->vias, defaults.rules);
  if (!via_ids) return via_ids.error();

  // The board as read: nothing this call adds is part of it.
  r.existing = collect_copper(board, r.router, defaults.rules, r.existing_seg);
  // Holes are read only when the plan reaches this point, through the callback; with no callback
  // there are none.
  r.holes = in.holes ? in.holes() : std::vector<clearance::Hole>{};
  r.outline = outline_polygons(board);
  r.rules = clearance_rules(board);
  r.index.emplace(r.existing, r.holes, r.outline, r.rules);

  if (!request->traces) return request->traces.error();
  Json widths = Json::array();
  Json corners = Json::array();
  std::size_t items = 0;
  // n starts at 1, so violation messages name traces from 1.
  for (std::size_t n = 1; n <= request->traces->size(); ++n) {
    const TraceRequest& t = (*request->traces)[n - 1];
    if (!t.layer) return t.layer.error();
    const std::string& layer = *t.layer;
    if (!t.width) return t.width.error();
    const double width = *t.width;
    // The width is recorded before the trace is resolved; the result reports only the first one.
    widths.push_back(width);

    auto ends = resolve_ends(r, t, layer);
    if (!ends) return ends.error();
    auto net = trace_net(in.circuit, t, *ends);
    if (!net) return net.error();
    auto target = join_segments(r, *ends, *net);
    if (!target) return target.error();
    if (auto cut = cut_at_junctions(r, *target, *ends, layer); !cut) return cut.error();

    if (!t.points) return t.points.error();
    std::vector<Point> path{ends->from.pos};
    for (Point p : kept_points(*t.points, *ends)) path.push_back(p);
    path.push_back(ends->to.pos);
    auto written = write_trace(r, *target, with_corners(r, path, width, layer, *net, corners), *ends, n, layer, width,
                               *net);
    if (!written) return written.error();
    items += *written;
  }
  // A call with vias but no traces, or traces but no vias, still goes on.
  if (via_ids->empty() && items == 0) return ToolError("Nothing to do, pass 'traces' and/or 'vias'.");

  // All copper added by the call, vias and traces alike, is checked against the board as read.
  std::vector<std::string> violations = r.check(r.added);
  // A bad allow_violations value is reported only here, after the whole plan was built.
  if (!request->allow) return request->allow.error();
  if (!violations.empty() && !request->allow->value_or(false)) {
    // At most ten violations are listed. With 13, ten lines appear, followed by "... (3 more)".
    std::size_t shown = std::min<std::size_t>(violations.size(), 10);
    std::string list;
    for (std::size_t i = 0; i < shown; ++i) list += (i ? "\n- " : "") + violations[i];
    std::string more = violations.size() > 10 ? util::format("\n- ... ({} more)", violations.size() - 10) : "";
    return ToolError(util::format(
        "Nothing was changed: the new copper would violate clearances (approximate check against pads, traces, "
        "vias, holes and the outline; planes ignored):\n- {}{}\nChoose other corner 'points' (or positions/sides), "
        "or pass 'allow_violations': true to add it anyway.",
        list, more));
  }

  RoutePlan plan;
  edit_lists(r.router.segs, plan);
  plan.result = Json{{"vias", *via_ids},
                     {"net_traces_added", items},
                     {"trace_width", widths.empty() ? Json(nullptr) : widths[0]}};
  if (!corners.empty()) plan.result["corners_added"] = corners;
  // Violations are reported here only when allow_violations let the plan through.
  if (!violations.empty()) plan.result["clearance_violations"] = violations;
  return plan;
}

Result<Out> route(ctx::Ctx& c, const Json& args) {
  // The listed numeric fields are checked before the board is opened.
  if (auto ok = util::check_micro(args, {"vias[].position", "vias[].drill", "vias[].size", "traces[].width",
                                         "traces[].from", "traces[].to", "traces[].points[]"});
      !ok)
    return ok.error();
  auto open = open_board(c, args);
  if (!open) return open.error();
  auto& [project, board, circuit, content] = *open;
  auto pads = model::pads(c, member_or_null(board, "obj"));
  if (!pads) return pads.error();
  // Structured bindings are captured through references: clang refuses them in a lambda.
  RouteBoard in{content, *pads, circuit, [&, &project = project, &content = content] {
                  return board_holes(c, project.obj, content);
                }};
  auto plan = plan_route(in, args);
  if (!plan) return plan.error();
  // The whole plan is sent as one board_edit with the lists built by edit_lists.
  if (auto ok = board_edit(c, board, plan->add, plan->remove); !ok) return ok.error();
  return Out::json(std::move(plan->result));
}

Tool route_tool() {
  Json via = {{"type", "object"},
              {"properties",
               {{"position", pt("Center")},
                {"net", s("Net name")},
                {"drill", n("Drill diameter in mm, default: from the design rules")},
                {"size", n("Outer diameter in mm, default: automatic from the design rules")}}},
              {"required", {"position", "net"}},
              {"additionalProperties", false}};
  const char* end_text =
      "A pad ('U1.3'), a via or junction id ('via:<uuid>', 'junction:<uuid>'), or a position [x, y] (mm) on a pad, "
      "via, junction or trace of the net (traces are split for a T-junction), or anywhere (free trace end)";
  // An end is either a string or an array of numbers, matching the forms listed in end_text.
  Json end = {{"type", Json::array({"string", "array"})}, {"items", {{"type", "number"}}}, {"description", end_text}};
  Json trace = {{"type", "object"},
                {"properties",
                 {{"from", end},
                  {"to", end},
                  {"points", a(pt(""), "Corner points in between")},
                  {"layer", s("Copper layer: 'top', 'bottom', or 'inner1'... 'innerN'")},
                  {"width", n("Trace width in mm, default: the board's default trace width")},
                  {"net", s("Net name (only needed if no end determines it)")}}},
                {"required", {"from", "to", "layer"}},
                {"additionalProperties", false}};
  Json schema = obj({{"project", sel(kProjectArg)},
                     {"board", sel(kBoardArg)},
                     {"vias", a(std::move(via), "Vias to add")},
                     {"traces", a(std::move(trace), "Traces to add")},
                     {"allow_violations", b("Add the copper even if the clearance check fails, default false")}},
                    {});
  return Tool{
      "board_route",
      "Add traces (on one copper layer each, optionally through corners) and through-hole vias (connecting all "
      "copper layers) of nets, as one undo step. To change the layer, end a trace at a via and continue from it. "
      "Vias are added first, so traces of the same call can start/end at their positions. Ends are pads ('R1.2', "
      "or the signal name if it has only one pad), existing vias/junctions, points on traces (T-junction) or free "
      "positions; traces at already routed pads are merged into their net segment. Segments which are not at "
      "0/45/90 degrees get an extra corner automatically (reported in 'corners_added'). Before adding anything, a "
      "fast clearance check of the new copper runs (against pads, traces, vias, holes and the outline, with the "
      "board's DRC clearances; planes ignored): on violations nothing is changed and they are reported, so retry "
      "with other 'points'. This replaces running the DRC after each route; run run_checks 'drc' with 'quick' "
      "after a group of routes. Use board_status for the remaining air wires.",
      std::move(schema), route, false};
}

// ---- unroute ---------------------------------------------------------------

UnroutePlan unroute_plan(const S& board, const std::vector<Json>& pads, const UnrouteQuery& query, bool indexed) {
  UnroutePlan out;
  std::optional<PadIndex> index;
  // A pad index is built only when it is indexed and there is an area; otherwise trace_end scans
  // the pads.
  if (indexed && query.area) index.emplace(pads);
  double step = 0.01;
  if (query.area)
    step = std::max(0.5 * std::min(query.area->max.x - query.area->min.x, query.area->max.y - query.area->min.y), 0.01);
  auto listed = [&](const std::optional<std::string>& net) {
    return net && std::find(query.nets.begin(), query.nets.end(), *net) != query.nets.end();
  };
  for (const S& node : board.all("netsegment")) {
    if (query.all || listed(node.val("net"))) {
      out.remove.push_back(node.uuid());
      out.traces += int64_t(node.all("trace").size());
      out.vias += int64_t(node.all("via").size());
      continue;
    }
    if (!query.area) continue;
    const Box& area = *query.area;
    for (const S& t : node.all("trace")) {
      auto a = trace_end(index ? &*index : nullptr, pads, node, t.child("from"));
      auto b = trace_end(index ? &*index : nullptr, pads, node, t.child("to"));
      // A trace whose end cannot be located is kept.
      if (!a || !b) continue;
      // may_reach only pre-filters when indexed; samples_hit makes the decision in both cases.
      if (indexed && !may_reach(*a, *b, area)) continue;
      if (samples_hit(*a, *b, area, step)) {
        out.remove.push_back(t.uuid());
        ++out.traces;
      }
    }
    for (const S& v : node.all("via")) {
      auto at = v.point("position");
      // A via is removed when its position lies inside the area, its edges included.
      if (at && inside(area, *at)) {
        out.remove.push_back(v.uuid());
        ++out.vias;
      }
    }
  }
  if (query.planes)
    for (const S& plane : board.all("plane"))
      if (query.all || listed(plane.val("net"))) {
        out.remove.push_back(plane.uuid());
        ++out.planes;
      }
  return out;
}

Result<Out> unroute(ctx::Ctx& c, const Json& args) {
  auto open = open_board(c, args);
  if (!open) return open.error();
  auto& [project, board, circuit, content] = *open;

  UnrouteQuery query;
  auto all = util::opt_bool(args, "all");
  if (!all) return all.error();
  query.all = all->value_or(false);
  auto nets = util::arr(args, "nets");
  if (!nets) return nets.error();
  for (const Json& n : *nets) {
    // Non-string entries in 'nets' are skipped; an unknown net name is an error.
    if (!n.is_string()) continue;
    auto net = circuit.net(n.get<std::string>());
    if (!net) return net.error();
    query.nets.push_back((*net)->uuid);
  }
  auto area = area_arg(args);
  if (!area) return area.error();
  query.area = *area;
  // 'planes' alone selects nothing; one of the three selectors is needed.
  if (!query.area && !query.all && query.nets.empty()) return ToolError("Pass 'nets', 'area' or 'all'.");
  auto pads = model::pads(c, member_or_null(board, "obj"));
  if (!pads) return pads.error();
  auto planes = util::opt_bool(args, "planes");
  if (!planes) return planes.error();
  query.planes = planes->value_or(false);

  UnroutePlan plan = unroute_plan(content, *pads, query);
  // The board is edited only when something matched; the counts are returned either way, zeros
  // included.
  if (!plan.remove.empty()) {
    auto edited = board_edit(c, board, {}, plan.remove);
    if (!edited) return edited.error();
  }
  return Out::json(Json{{"removed", {{"planes", plan.planes}, {"traces", plan.traces}, {"vias", plan.vias}}}});
}

Tool unroute_tool() {
  // The schema requires no argument; the check in unroute enforces that a selector is given.
  Json schema = obj({{"project", sel(kProjectArg)},
                     {"board", sel(kBoardArg)},
                     {"nets", a(s(""), "Net names whose traces and vias are removed")},
                     {"area", a(pt(""),
                                "Rectangle as two corners [[x1, y1], [x2, y2]]: traces and vias overlapping "
                                "it are removed")},
                     {"all", b("Remove all traces and vias of the board, default false")},
                     {"planes", b("Also remove the planes of the nets (with 'all': all planes), default false")}},
                    {});
  return Tool{"board_unroute",
              "Remove routing (rip-up): all traces and vias of the given 'nets', those within an 'area', or "
              "everything with 'all'. Optionally also the planes of these nets (or all planes). One undo "
              "step. Use it to redo a messy routing instead of patching it.",
              std::move(schema), unroute, false};
}

}  // namespace tools::board
