// The routing model: the board's net segments, its pads by (device, pad), the
// router that resolves and joins trace ends, and the copper, clearances and
// via sizes the clearance check of board_route reads from a board.
#include "tools/board/parts.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_set>

#include "geom.hpp"

namespace tools::board {

using util::Json;
using util::Point;
using util::Result;
using util::ToolError;
using sexpr::S;

using model::member_or_null;

namespace {

// Builds the lookup key shared by PadIndex and the finder's pad_segs by joining device and pad
// uuid with a newline, so device "d1" and pad "p2" give "d1\np2".
std::string pad_key(std::string_view device, std::string_view uuid) {
  std::string k(device);
  k += '\n';
  k += uuid;
  return k;
}

// Whether the node's first atom is `id`, without copying it.
bool atom_is(const S& node, std::string_view id) {
  for (const S& c : node.children())
    if (c.is_atom()) return c.text() == id;
  // A node with no atom at all matches only the empty id.
  return id.empty();
}

// The static empty vector gives a Router that is not indexed a PadIndex over storage that outlives
// it, so no index is built for it.
const std::vector<Json>& no_pads() {
  static const std::vector<Json> none;
  return none;
}

// Resolves a junction or via end to its anchor's position in the segment. A junction id wins when
// both are given, and an end naming neither yields nothing.
std::optional<Point> anchor_of(const S& seg, const S& end) {
  std::optional<std::string> id = end.val("junction");
  if (!id) id = end.val("via");
  if (!id) return std::nullopt;
  return Seg::anchor_in(seg, *id);
}

}  // namespace

// Linear scan in pad order that returns the first pad matching both strings. Pads lacking a string
// device or uuid are skipped.
const Json* scan_pad(const std::vector<Json>& pads, std::string_view device, std::string_view uuid) {
  for (const Json& p : pads) {
    const std::string* d = model::str(p, "device");
    const std::string* u = model::str(p, "uuid");
    if (d && u && *d == device && *u == uuid) return &p;
  }
  return nullptr;
}

std::optional<Point> Seg::anchor_pos(std::string_view id) const { return anchor_in(node, id); }

// Returns the position of the first via or junction whose first atom is id. If that child has no
// position the result is empty, and later children with the same id are not tried.
std::optional<Point> Seg::anchor_in(const S& node, std::string_view id) {
  for (const S& c : node.children()) {
    if (!c.is_list() || !(c.named("via") || c.named("junction"))) continue;
    if (atom_is(c, id)) return c.point("position");
  }
  return std::nullopt;
}

std::optional<std::string> Seg::net() const { return net_of(node); }

// The literal net name "none" counts the same as a missing net.
std::optional<std::string> Seg::net_of(const S& node) {
  auto n = node.val("net");
  if (!n || *n == "none") return std::nullopt;
  return n;
}

// Sets changed so callers can tell that the segment was edited.
void Seg::push(S item) {
  node.push(std::move(item));
  changed = true;
}

// Aligned means horizontal, vertical or 45 degrees within 1e-4. For (0,0) to (1,1.00005): dx 1, dy
// 1.00005, skew 5e-5, so aligned. For (0,0) to (1,2) the skew is 1, so angled. A NaN coordinate,
// or inf minus inf, makes skew NaN and gives unknown.
Slope slope(Point a, Point b) {
  constexpr double kTolerance = 1e-4;
  const double dx = std::fabs(b.x - a.x), dy = std::fabs(b.y - a.y), skew = std::fabs(dx - dy);
  if (std::isnan(skew)) return Slope::unknown;
  return dx < kTolerance || dy < kTolerance || skew < kTolerance ? Slope::aligned : Slope::angled;
}

// Converts the position's two components with nm_to_mm. A pad without a position sits at the
// origin.
Point pad_pos(const Json& pad) {
  const Json* at = model::member(pad, "position");
  return at ? Point{nm_to_mm(*at, 0), nm_to_mm(*at, 1)} : Point{0, 0};
}

// pos_ runs parallel to pads by index. try_emplace keeps the first pad of each key, so find agrees
// with scan_pad on duplicates. Only a pointer to pads is kept, so that vector must outlive the
// index and must not change size.
PadIndex::PadIndex(const std::vector<Json>& pads) : pads_(&pads) {
  pos_.reserve(pads.size());
  for (const Json& pad : pads) {
    pos_.push_back(pad_pos(pad));
    const std::string* dev = model::str(pad, "device");
    const std::string* uuid = model::str(pad, "uuid");
    if (dev && uuid) by_key_.try_emplace(pad_key(*dev, *uuid), pos_.size() - 1);
  }
}

const Json* PadIndex::find(std::string_view device, std::string_view uuid) const {
  auto it = by_key_.find(pad_key(device, uuid));
  return it == by_key_.end() ? nullptr : &(*pads_)[it->second];
}

// Returns the position cached at construction, not one read again from the pad.
std::optional<Point> PadIndex::pos_of(std::string_view device, std::string_view uuid) const {
  auto it = by_key_.find(pad_key(device, uuid));
  if (it == by_key_.end()) return std::nullopt;
  return pos_[it->second];
}

namespace {

// A device end is looked up by device and pad, with a missing pad child searched as the empty
// uuid. Any other end goes to the segment's via or junction.
std::optional<Point> scan_end(const std::vector<Json>& pads, const S& seg, const S& end) {
  if (auto dev = end.val("device")) {
    const Json* pad = scan_pad(pads, *dev, end.val("pad").value_or(""));
    return pad ? std::optional<Point>(pad_pos(*pad)) : std::nullopt;
  }
  return anchor_of(seg, end);
}

// Does the same as scan_end, but looks pads up through the index instead of scanning.
std::optional<Point> index_end(const PadIndex& pads, const S& seg, const S& end) {
  if (auto dev = end.val("device")) return pads.pos_of(*dev, end.val("pad").value_or(""));
  return anchor_of(seg, end);
}

}  // namespace

// Static forms for callers that bring their own pads rather than a Router's.
std::optional<Point> Router::end_pos(const std::vector<Json>& pads, const Seg& seg, const S& end) {
  return scan_end(pads, seg.node, end);
}

std::optional<Point> Router::end_pos(const PadIndex& pads, const Seg& seg, const S& end) {
  return index_end(pads, seg.node, end);
}

// Picks the index or the linear scan by the indexed flag set at construction. Both return the
// first matching pad.
std::optional<Point> Router::end_at(const S& seg, const S& end) const {
  return indexed ? index_end(index_, seg, end) : scan_end(pads, seg, end);
}

// Returns the first segment, in order and skipping removed ones, with a trace whose from or to
// names this device and pad. Both are compared by first atom only, and trace geometry is not
// resolved.
std::optional<std::size_t> Router::pad_seg(const std::vector<Seg>& segs, const Json& pad) {
  const std::string* dev = model::str(pad, "device");
  const std::string* uuid = model::str(pad, "uuid");
  if (!dev || !uuid) return std::nullopt;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].removed) continue;
    for (const S& t : segs[i].node.all("trace")) {
      for (const char* side : {"from", "to"}) {
        const S* end = t.child(side);
        if (!end) continue;
        const S* d = end->child("device");
        const S* p = end->child("pad");
        if (d && p && atom_is(*d, *dev) && atom_is(*p, *uuid)) return i;
      }
    }
  }
  return std::nullopt;
}

// A pad with no layered geometries passes for any layer. Otherwise the error lists the pad's
// layers in geometry order.
Result<void> Router::check_pad_layer(const Json& pad, std::string_view ref, std::string_view layer) {
  std::vector<std::string> layers;
  for (const Json& g : model::list_member(pad, "geometries"))
    if (const std::string* l = model::str(g, "layer")) layers.push_back(*l);
  if (layers.empty() || std::find(layers.begin(), layers.end(), layer) != layers.end()) return {};
  return ToolError(util::format("Pad {} is not on layer {} (only on {}); use a via to change the layer.", ref, layer,
                                model::join(layers, ", ")));
}

namespace {

// How far from its centre line a trace of this width takes a trace end.
double trace_tolerance(const S& trace) {
  // A width of 0.25 gives 0.125. A width of 0.004 is raised to 0.005. A trace with no width gets
  // 0.1.
  auto w = trace.num("width");
  return w ? std::max(*w * 0.5, 0.005) : 0.1;
}

// on_trace for a trace whose ends lie at a and b.
std::optional<Point> foot_on(const S& trace, std::string_view layer, Point a, Point b, Point p) {
  if (trace.val("layer") != std::optional<std::string>(layer)) return std::nullopt;
  double tol = trace_tolerance(trace);
  double dx = b.x - a.x, dy = b.y - a.y;
  double len2 = dx * dx + dy * dy;
  if (len2 == 0) return std::nullopt;
  double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2;
  if (!(t >= 0 && t <= 1)) return std::nullopt;
  Point f{a.x + t * dx, a.y + t * dy};
  if (!(std::hypot(p.x - f.x, p.y - f.y) <= tol)) return std::nullopt;
  return Point{util::round3(f.x), util::round3(f.y)};
}

}  // namespace

// The layer is tested before the ends are resolved, which skips pad lookups for traces on other
// layers.
std::optional<Point> Router::on_trace(const Seg& seg, const S& trace, std::string_view layer, Point p) const {
  if (trace.val("layer") != std::optional<std::string>(layer)) return std::nullopt;
  const S* from = trace.child("from");
  const S* to = trace.child("to");
  if (!from || !to) return std::nullopt;
  auto a = end_at(seg.node, *from);
  auto b = end_at(seg.node, *to);
  if (!a || !b) return std::nullopt;
  return foot_on(trace, layer, *a, *b, p);
}

// ---- the finder of resolve -------------------------------------------------

namespace {

// Grid cells of points near which vias and junctions are looked for, and of
// trace boxes. Coordinates beyond kFar are not put in cells.
constexpr double kAnchorCell = 0.01;  // at least twice the distance `near` accepts
// Trace bounding boxes are spread over square cells 1 mm on a side.
constexpr double kTraceCell = 1.0;
// Coordinates this large would overflow the int64 cell numbers, so such items go to lists that
// every query scans.
constexpr double kFar = 1e12;

using Cell = std::pair<int64_t, int64_t>;
// Mixes the two cell numbers into one hash, with the x number multiplied before the XOR.
struct CellHash {
  std::size_t operator()(const Cell& c) const noexcept {
    return std::hash<int64_t>()(c.first) * 1000003u ^ std::hash<int64_t>()(c.second);
  }
};
// floor sends negative coordinates to the lower cell, so -0.005 with size 0.01 is cell -1, not 0.
Cell cell_of(Point p, double size) {
  return {static_cast<int64_t>(std::floor(p.x / size)), static_cast<int64_t>(std::floor(p.y / size))};
}
bool within(Point p, double limit) { return std::fabs(p.x) < limit && std::fabs(p.y) < limit; }

// The first atom's text of a node, empty without one (as atom_is compares).
std::string_view atom_or_empty(const S& node) {
  for (const S& c : node.children())
    if (c.is_atom()) return c.text();
  return {};
}

}  // namespace

// The plain scans of resolve visit segments in order and each segment's
// children in order; the finder keeps that order as (segment, child) keys
// and returns the first hit, so it answers as the scans do. Children are only
// ever appended or (a cut trace) replaced in place, so a key stays valid.
struct Router::Finder {
  using Key = std::pair<std::size_t, std::size_t>;
  // done lets index_seg look only at children appended since the last sync. This relies on
  // children being added only at the end.
  struct SegState {
    std::size_t done = 0;  // children looked at
    // Set while the segment sits in Finder::dirty, so it is queued once per sync.
    bool dirty = false;
    // The first via or junction of each id in the segment, with its position.
    std::unordered_map<std::string, std::optional<Point>> anchors;
    std::vector<std::size_t> waiting;  // traces with an end on an anchor the segment lacks so far
  };
  // key says where the anchor lives, as (segment, child), and is compared to keep the scan order.
  struct Anchor {
    Key key;
    Point at;
  };
  // The ends are resolved once, when the trace is indexed.
  struct Trace {
    Key key;
    Point a, b;
  };

  const Router& router;
  // One entry per router segment. sync grows it as segments are added.
  std::vector<SegState> state;
  std::vector<std::size_t> dirty;
  // Traces that split replaced in place. index_seg only sees new children, so these are added
  // again on the next sync.
  std::vector<Key> replaced;
  // Holds the lowest segment index whose first anchor of that id has a position. This matches the
  // plain scan, which finds the first segment where anchor_pos succeeds.
  std::unordered_map<std::string, std::size_t> first_seg;  // anchor id -> first segment that places it
  std::unordered_map<Cell, std::vector<Anchor>, CellHash> anchor_cells;
  std::vector<Anchor> far_anchors;
  std::vector<Trace> traces;  // entries of replaced traces stay, no longer current
  // Maps each key to the traces entry that is valid now. An entry whose id differs from the one
  // mapped is stale.
  std::map<Key, uint32_t> current;
  std::unordered_map<Cell, std::vector<uint32_t>, CellHash> trace_cells;
  // Traces that are far away or that cover too many cells. Every on_trace query checks them.
  std::vector<uint32_t> far_traces;
  std::unordered_map<std::string, std::set<std::size_t>> pad_segs;  // pad key -> segments with a trace ending there

  explicit Finder(const Router& router) : router(router) {}

  // Segments not yet in state are ignored here, because sync marks every new segment itself.
  void mark(std::size_t k) {
    if (k >= state.size() || state[k].dirty) return;
    state[k].dirty = true;
    dirty.push_back(k);
  }

  // New segments get fresh state and are marked, then dirty segments are indexed. Replaced traces
  // come last, so anchors appended in the same round are known when their ends resolve.
  void sync() {
    while (state.size() < router.segs.size()) {
      state.emplace_back();
      mark(state.size() - 1);
    }
    for (std::size_t k : dirty) {
      state[k].dirty = false;
      index_seg(k);
    }
    dirty.clear();
    for (Key key : replaced) add_trace(key.first, key.second);
    replaced.clear();
  }

  // Anchors are indexed before traces, so a trace can end on a junction appended after it in the
  // same batch. Waiting traces are retried only when anchors arrive, and a retry may put them back
  // in waiting.
  void index_seg(std::size_t k) {
    const auto& kids = router.segs[k].node.children();
    const std::size_t from = state[k].done;
    bool anchors_added = false;
    for (std::size_t c = from; c < kids.size(); ++c)
      if (kids[c].is_list() && (kids[c].named("via") || kids[c].named("junction"))) {
        add_anchor(k, c);
        anchors_added = true;
      }
    if (anchors_added) {
      std::vector<std::size_t> retry;
      retry.swap(state[k].waiting);
      for (std::size_t c : retry) add_trace(k, c);
    }
    for (std::size_t c = from; c < kids.size(); ++c)
      if (kids[c].is_list() && kids[c].named("trace")) add_trace(k, c);
    state[k].done = kids.size();
  }

  // Only the first anchor of each id in a segment fills anchors. Every anchor with a finite
  // position, duplicates included, still goes into the cells.
  void add_anchor(std::size_t k, std::size_t c) {
    const S& node = router.segs[k].node.children()[c];
    std::optional<Point> at = node.point("position");
    auto [it, fresh] = state[k].anchors.try_emplace(node.uuid(), at);
    if (fresh && at) {
      auto [first, added] = first_seg.try_emplace(it->first, k);
      // Segments can be indexed out of order through the dirty list, so the lower index is kept.
      if (!added && k < first->second) first->second = k;
    }
    // A position that is no finite number is near no point.
    if (!at || !std::isfinite(at->x) || !std::isfinite(at->y)) return;
    // Anchors too far out for cells go to far_anchors, which every near_anchor query scans.
    if (within(*at, kFar))
      anchor_cells[cell_of(*at, kAnchorCell)].push_back({{k, c}, *at});
    else
      far_anchors.push_back({{k, c}, *at});
  }

  // at means the end resolved. never means it cannot resolve. waiting means the anchor id has not
  // been indexed in the segment yet.
  enum class EndState { at, never, waiting };
  // Works like index_end, but reads the anchors this segment has indexed so far. An unknown id is
  // therefore waiting rather than never.
  EndState end_in(std::size_t k, const S& end, Point& out) const {
    if (auto dev = end.val("device")) {
      auto p = router.index_.pos_of(*dev, end.val("pad").value_or(""));
      if (!p) return EndState::never;
      out = *p;
      return EndState::at;
    }
    std::optional<std::string> id = end.val("junction");
    if (!id) id = end.val("via");
    if (!id) return EndState::never;
    auto it = state[k].anchors.find(*id);
    if (it == state[k].anchors.end()) return EndState::waiting;
    // The first anchor of this id has no position, so the end cannot resolve, as with anchor_in.
    if (!it->second) return EndState::never;
    out = *it->second;
    return EndState::at;
  }

  // The old entry for this key is dropped first, so a replaced trace leaves no current stale entry
  // even if its new form does not resolve. pad_segs is filled before the ends resolve, matching
  // Router::pad_seg, which ignores geometry.
  void add_trace(std::size_t k, std::size_t c) {
    const S& t = router.segs[k].node.children()[c];
    const Key key{k, c};
    current.erase(key);
    for (const char* side : {"from", "to"})
      if (const S* end = t.child(side)) {
        const S* d = end->child("device");
        const S* p = end->child("pad");
        if (d && p) pad_segs[pad_key(atom_or_empty(*d), atom_or_empty(*p))].insert(k);
      }
    const S* from = t.child("from");
    const S* to = t.child("to");
    if (!from || !to) return;
    Point a, b;
    EndState ea = end_in(k, *from, a), eb = end_in(k, *to, b);
    if (ea == EndState::never || eb == EndState::never) return;
    if (ea == EndState::waiting || eb == EndState::waiting) {
      state[k].waiting.push_back(c);
      return;
    }
    const double tol = trace_tolerance(t);
    // A NaN width makes tol NaN.
    if (std::isnan(tol)) return;  // within no distance of any point
    const uint32_t id = static_cast<uint32_t>(traces.size());
    traces.push_back({key, a, b});
    current[key] = id;
    // Every point the foot test accepts, with room for rounding.
    const double reach = tol + 1e-6 + 1e-9 * std::max({std::fabs(a.x), std::fabs(a.y), std::fabs(b.x), std::fabs(b.y)});
    const Point lo{std::min(a.x, b.x) - reach, std::min(a.y, b.y) - reach};
    const Point hi{std::max(a.x, b.x) + reach, std::max(a.y, b.y) + reach};
    if (!within(lo, kFar) || !within(hi, kFar)) {
      far_traces.push_back(id);
      return;
    }
    const Cell c0 = cell_of(lo, kTraceCell), c1 = cell_of(hi, kTraceCell);
    // A box that would fill over 4096 cells is kept in the far list. For example, (0,0) to
    // (100,50) with reach about 0.1 spans 102 by 52 cells, which is 5304.
    if ((c1.first - c0.first + 1) * (c1.second - c0.second + 1) > 4096) {
      far_traces.push_back(id);
      return;
    }
    for (int64_t y = c0.second; y <= c1.second; ++y)
      for (int64_t x = c0.first; x <= c1.first; ++x) trace_cells[{x, y}].push_back(id);
  }

  // The segment that places anchor `id` first, and where.
  std::optional<std::pair<std::size_t, Point>> anchor(const std::string& id) const {
    auto it = first_seg.find(id);
    if (it == first_seg.end()) return std::nullopt;
    return std::make_pair(it->second, *state[it->second].anchors.at(id));
  }

  // Whether the finder answers for p; a point beyond kFar / 10 goes to the scans.
  static bool covers(Point p) { return within(p, kFar / 10); }

  // The first via or junction near p (covers(p)).
  std::optional<Key> near_anchor(Point p) const {
    std::optional<Key> best;
    auto take = [&](const Anchor& a) {
      if (near(a.at, p) && (!best || a.key < *best)) best = a.key;
    };
    const Cell c = cell_of(p, kAnchorCell);
    for (int64_t y = c.second - 1; y <= c.second + 1; ++y)
      for (int64_t x = c.first - 1; x <= c.first + 1; ++x)
        if (auto it = anchor_cells.find({x, y}); it != anchor_cells.end())
          for (const Anchor& a : it->second) take(a);
    for (const Anchor& a : far_anchors) take(a);
    return best;
  }

  // The first trace on `layer` that passes p within its tolerance (covers(p)),
  // and the foot point.
  std::optional<std::pair<Key, Point>> on_trace(std::string_view layer, Point p) const {
    std::vector<uint32_t> ids = far_traces;
    if (auto it = trace_cells.find(cell_of(p, kTraceCell)); it != trace_cells.end())
      ids.insert(ids.end(), it->second.begin(), it->second.end());
    std::vector<const Trace*> found;
    for (uint32_t id : ids) {
      auto it = current.find(traces[id].key);
      if (it != current.end() && it->second == id) found.push_back(&traces[id]);
    }
    std::sort(found.begin(), found.end(), [](const Trace* x, const Trace* y) { return x->key < y->key; });
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (const Trace* t : found) {
      const S& node = router.segs[t->key.first].node.children()[t->key.second];
      if (auto f = foot_on(node, layer, t->a, t->b, p)) return std::make_pair(t->key, *f);
    }
    return std::nullopt;
  }

  // As Router::pad_seg.
  std::optional<std::size_t> pad_seg(const Json& pad) const {
    const std::string* dev = model::str(pad, "device");
    const std::string* uuid = model::str(pad, "uuid");
    if (!dev || !uuid) return std::nullopt;
    auto it = pad_segs.find(pad_key(*dev, *uuid));
    if (it == pad_segs.end()) return std::nullopt;
    for (std::size_t k : it->second)
      if (!router.segs[k].removed) return k;
    return std::nullopt;
  }
};

// Defined where Finder is complete: the constructor destroys finder_ when it throws.
Router::Router(const S& board, const std::vector<Json>& pads, const model::Circuit& circuit, bool indexed)
    : pads(pads), circuit(circuit), indexed(indexed), index_(indexed ? pads : no_pads()) {
  for (const S& c : board.all("netsegment")) segs.push_back(Seg{c});
}

// The destructor is defaulted here, where Finder is complete, as the unique_ptr needs.
Router::~Router() = default;

// The finder is created lazily. Every call syncs it, so answers reflect edits made through push,
// add_seg and split since the last call.
Router::Finder& Router::finder() const {
  if (!finder_) finder_ = std::make_unique<Finder>(*this);
  finder_->sync();
  return *finder_;
}

// Edits must go through here or split to reach the finder. Pushing to segs[k] directly leaves its
// index stale.
void Router::push(std::size_t k, S item) {
  segs[k].push(std::move(item));
  if (finder_) finder_->mark(k);
}

// No mark is needed, since sync sees that state is shorter than segs and indexes the new segment.
std::size_t Router::add_seg(Seg seg) {
  segs.push_back(std::move(seg));
  return segs.size() - 1;
}

// String specs are tried as "via:"/"junction:" ids, then as pad names. Point specs are tried as a
// near anchor, a near pad, and a foot on a trace, which makes a new junction and names the trace
// to split. Anything else becomes a free junction. The finder, when indexed, answers as the plain
// scans do.
Result<End> Router::resolve(const Json& spec, std::string_view layer) const {
  Finder* find = indexed ? &finder() : nullptr;
  auto routed = [&](const Json& pad) { return find ? find->pad_seg(pad) : pad_seg(segs, pad); };
  if (spec.is_string()) {
    const std::string& text = spec.get_ref<const std::string&>();
    std::string kind;
    if (text.starts_with("via:"))
      kind = "via";
    else if (text.starts_with("junction:"))
      kind = "junction";
    if (!kind.empty()) {
      // For "via:abc", kind is "via" and id is "abc".
      std::string id = text.substr(kind.size() + 1);
      if (find) {
        if (auto hit = find->anchor(id))
          return End{hit->first, util::format("({} {})", kind, util::q(id)), segs[hit->first].net(), std::nullopt,
                     std::nullopt, hit->second};
      } else {
        for (std::size_t i = 0; i < segs.size(); ++i)
          if (auto p = segs[i].anchor_pos(id))
            return End{i, util::format("({} {})", kind, util::q(id)), segs[i].net(), std::nullopt, std::nullopt, *p};
      }
      return ToolError(util::format("No {} with id {} exists on this board.", kind, id));
    }
    auto pad = model::find_pad(pads, circuit, text);
    if (!pad) return pad.error();
    if (auto ok = check_pad_layer(**pad, text, layer); !ok) return ok.error();
    // A pad end carries the pad's own position, and the segment already routed to it if there is
    // one.
    return End{routed(**pad),
               util::format("(device {}) (pad {})", util::q(model::str_or_empty(**pad, "device")),
                            util::q(model::str_or_empty(**pad, "uuid"))),
               model::str(**pad, "net") ? std::optional<std::string>(*model::str(**pad, "net")) : std::nullopt,
               std::nullopt, std::nullopt, pad_pos(**pad)};
  }

  if (!spec.is_array() || spec.size() != 2 || !spec[0].is_number() || !spec[1].is_number())
    return ToolError("'trace end' must be a point [x, y] in mm.");
  const Point p{spec[0].get<double>(), spec[1].get<double>()};
  // The finder does not answer for points this far out, so the plain scans handle them.
  if (!Finder::covers(p)) find = nullptr;

  if (find) {
    if (auto key = find->near_anchor(p)) {
      const S& c = segs[key->first].node.children()[key->second];
      // An anchor end keeps the queried point p, not the anchor's stored position.
      return End{key->first, util::format("({} {})", c.name(), util::q(c.uuid())), segs[key->first].net(), std::nullopt,
                 std::nullopt, p};
    }
  } else {
    for (std::size_t i = 0; i < segs.size(); ++i) {
      for (const S& c : segs[i].node.children()) {
        if (!c.is_list() || !(c.named("via") || c.named("junction"))) continue;
        auto at = c.point("position");
        if (at && near(*at, p))
          return End{i, util::format("({} {})", c.name(), util::q(c.uuid())), segs[i].net(), std::nullopt,
                     std::nullopt, p};
      }
    }
  }
  // Pads are tried in order, and those without a device or with a null one are skipped. The first
  // near pad decides: if its layer does not match, the error is returned and no later pad is
  // tried.
  for (std::size_t i = 0; i < pads.size(); ++i) {
    const Json& pad = pads[i];
    const Json* dev = model::member(pad, "device");
    if (!dev || dev->is_null() || !near(indexed ? index_.pos(i) : pad_pos(pad), p)) continue;
    std::string device = dev->is_string() ? dev->get<std::string>() : std::string();
    std::string ref = circuit.designator(device) + "." + model::str_or_empty(pad, "name");
    if (auto ok = check_pad_layer(pad, ref, layer); !ok) return ok.error();
    return End{routed(pad), util::format("(device {}) (pad {})", util::q(device), util::q(model::str_or_empty(pad, "uuid"))),
               model::str(pad, "net") ? std::optional<std::string>(*model::str(pad, "net")) : std::nullopt,
               std::nullopt, std::nullopt, p};
  }
  // The new junction's id goes both into the end text and into the End. The pair (segment, trace
  // uuid) names the trace the caller splits at the foot f.
  if (find) {
    if (auto hit = find->on_trace(layer, p)) {
      auto [key, f] = *hit;
      std::string j = util::new_uuid();
      return End{key.first, util::format("(junction {})", j), segs[key.first].net(), j,
                 std::make_pair(key.first, segs[key.first].node.children()[key.second].uuid()), f};
    }
  } else {
    for (std::size_t i = 0; i < segs.size(); ++i) {
      for (const S& t : segs[i].node.all("trace")) {
        auto f = on_trace(segs[i], t, layer, p);
        if (!f) continue;
        std::string j = util::new_uuid();
        return End{i, util::format("(junction {})", j), segs[i].net(), j, std::make_pair(i, t.uuid()), *f};
      }
    }
  }
  // Nothing was hit, so the junction joins no segment and carries no net.
  std::string j = util::new_uuid();
  return End{std::nullopt, util::format("(junction {})", j), std::nullopt, j, std::nullopt, p};
}

namespace {

// Router::split's cut, telling also which child of the segment it replaced.
std::optional<std::pair<std::string, std::size_t>> cut_trace(Seg& seg, std::string_view trace,
                                                             std::string_view junction) {
  // Copies the first matching trace twice. The first copy keeps its uuid and now ends at the
  // junction. The second gets a new uuid as its first atom, starts at the junction, and is
  // appended to the segment.
  auto& kids = seg.node.children();
  auto it = std::find_if(kids.begin(), kids.end(),
                         [&](const S& c) { return c.is_list() && c.named("trace") && atom_is(c, trace); });
  if (it == kids.end()) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(it - kids.begin());
  S first = *it;
  S second = *it;
  first.set("to", {S::list("junction", {S::atom(std::string(junction))})});
  std::string id = util::new_uuid();
  for (S& c : second.children())
    if (c.is_atom()) {
      c = S::atom(id);
      break;
    }
  second.set("from", {S::list("junction", {S::atom(std::string(junction))})});
  *it = std::move(first);
  seg.push(std::move(second));
  return std::make_pair(id, at);
}

}  // namespace

// This static form edits a caller's own segments and updates no finder.
std::optional<std::string> Router::split(std::vector<Seg>& segs, std::size_t index, std::string_view trace,
                                         std::string_view junction) {
  auto cut = cut_trace(segs[index], trace, junction);
  if (!cut) return std::nullopt;
  return cut->first;
}

// Marking the segment indexes the appended second half. The replaced key makes sync index the
// shortened first half again.
std::optional<std::string> Router::split(std::size_t index, std::string_view trace, std::string_view junction) {
  auto cut = cut_trace(segs[index], trace, junction);
  if (!cut) return std::nullopt;
  if (finder_) {
    finder_->mark(index);
    finder_->replaced.push_back({index, cut->second});
  }
  return cut->first;
}

// ---- trace ends seen by unroute, items and lint ----------------------------

std::optional<Point> trace_end(const PadIndex* index, const std::vector<Json>& pads, const S& seg, const S* end) {
  // A device end with an empty uuid falls through to the junction or via check. The anchor search
  // takes the first list child of any kind whose uuid matches, not only vias and junctions.
  if (!end) return std::nullopt;
  if (const S* dev = end->child("device"); dev && !dev->uuid().empty()) {
    const S* pad = end->child("pad");
    if (!pad) return std::nullopt;
    std::string device = dev->uuid(), uuid = pad->uuid();
    const Json* p = index ? index->find(device, uuid) : scan_pad(pads, device, uuid);
    return p ? std::optional<Point>(pad_pos(*p)) : std::nullopt;
  }
  auto ref = end->val("junction");
  if (!ref) ref = end->val("via");
  if (!ref) return std::nullopt;
  for (const S& item : seg.children())
    if (item.is_list() && item.uuid() == *ref) return item.point("position");
  return std::nullopt;
}

// ---- board copper ----------------------------------------------------------

double auto_via_size(const S* rules, double drill) {
  // With these defaults a drill of 0.3 gives r = 0.075, raised to 0.2, so the size is 0.7. A drill
  // of 10 gives r = 2.5, capped at 2.0, so the size is 14.
  double ratio = 0.25, min = 0.2, max = 2.0;
  if (const S* ring = rules ? rules->child("via_annular_ring") : nullptr) {
    // A bound that is no finite number would make every automatic via
    // unmeasurable; it counts as absent.
    auto take = [&](const char* key, double& v) {
      if (auto n = ring->num(key); n && std::isfinite(*n)) v = *n;
    };
    take("ratio", ratio);
    take("min", min);
    take("max", max);
  }
  double r = ratio * drill;
  if (r < min) r = min;
  if (r > max) r = max;
  return drill + 2 * r;
}

std::vector<clearance::Copper> collect_copper(const S& board, const Router& router, const S* rules,
                                              std::vector<std::optional<std::size_t>>& seg_of) {
  // Pads come first, as one entry per outline on a layer ending in "_cu". Then come each
  // netsegment's traces and vias in board order. seg_of stays parallel to the result, holding
  // nullopt for pad outlines and the netsegment's board index otherwise.
  std::vector<clearance::Copper> out;
  const Designators designator(router.circuit);
  for (const Json& pad : router.pads) {
    const std::string* dev = model::str(pad, "device");
    std::string desc =
        util::format("pad {}.{}", dev ? designator(*dev) : std::string("?"), model::str_or_empty(pad, "name"));
    const std::string* net = model::str(pad, "net");
    for (const Json& g : model::list_member(pad, "geometries")) {
      const std::string* layer = model::str(g, "layer");
      if (!layer || layer->size() < 3 || !layer->ends_with("_cu")) continue;
      for (const Json& path : model::list_member(g, "outlines")) {
        clearance::Polygon poly;
        // A path that is not an array still adds an entry, with an empty polygon.
        if (path.is_array())
          for (const Json& v : path) poly.points.push_back({nm_to_mm(v, 0), nm_to_mm(v, 1)});
        out.push_back({std::move(poly), desc, *layer, net ? std::optional<std::string>(*net) : std::nullopt});
        seg_of.push_back(std::nullopt);
      }
    }
  }
  std::size_t index = 0;
  for (const S& node : board.all("netsegment")) {
    const Seg seg{node};
    const std::size_t k = index++;
    const std::optional<std::string> net = Seg::net_of(node);
    // Trace ends are resolved against the given board's nodes through the router's pad lookup.
    // Traces with an unresolved end are left out, and a missing width counts as 0.2.
    for (const S& t : node.all("trace")) {
      const S* from = t.child("from");
      const S* to = t.child("to");
      auto a = from ? router.end_at(node, *from) : std::nullopt;
      auto b = to ? router.end_at(node, *to) : std::nullopt;
      if (!a || !b) continue;
      out.push_back({clearance::Segment{t.num("width").value_or(0.2), *a, *b}, "trace " + t.uuid(), t.val("layer"),
                     net});
      seg_of.push_back(k);
    }
    for (const S& v : node.all("via")) {
      auto at = v.point("position");
      if (!at) continue;
      // A via without a size gets one from auto_via_size, with a drill of 0.3 when none is given.
      // The via entry carries no layer.
      double drill = v.num("drill").value_or(0.3);
      auto size = v.num("size");
      out.push_back({clearance::Circle{size ? *size : auto_via_size(rules, drill), *at}, "via:" + v.uuid(),
                     std::nullopt, net});
      seg_of.push_back(k);
    }
  }
  return out;
}

// For callers that need the copper without the segment map.
std::vector<clearance::Copper> board_copper(const S& board, const Router& router, const S* rules) {
  std::vector<std::optional<std::size_t>> seg_of;
  return collect_copper(board, router, rules, seg_of);
}

// Starts from clearance::Rules' defaults. Only finite numbers from design_rule_check replace them.
clearance::Rules clearance_rules(const S& board) {
  clearance::Rules r;
  if (const S* drc = board.child("design_rule_check")) {
    // A value that is no finite number would switch the check off.
    auto take = [&](const char* key, double& v) {
      if (auto n = drc->num(key); n && std::isfinite(*n)) v = *n;
    };
    take("min_copper_copper_clearance", r.copper);
    take("min_copper_board_clearance", r.board);
    take("min_copper_npth_clearance", r.npth);
  }
  return r;
}

}  // namespace tools::board
