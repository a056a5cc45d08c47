// board_place: placing and moving devices, snapped to the board grid, and the
// report of their courtyards against the outline and each other.
#include "tools/board/parts.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_set>

#include "geom.hpp"

namespace tools::board {

using util::Json;
using util::Point;
using util::Result;
using util::ToolError;
using sexpr::S;

using model::member_or_null;

// Builds one record per board device, in board order, with its courtyard box from
// Courtyards::bbox. When indexed, the pads are grouped once by their "device" member, so each bbox
// call gets only that device's pads. Without the index, every call gets the whole pad list.
std::vector<DeviceRecord> device_records(const sexpr::S& board, const std::vector<Json>& pads, Courtyards& courtyards,
                                         bool indexed) {
  std::vector<DeviceRecord> out;
  std::unordered_map<std::string, std::vector<const Json*>> by_device;
  if (indexed)
    for (const Json& pad : pads)
      if (const std::string* dev = model::str(pad, "device")) by_device[*dev].push_back(&pad);
  // An empty list that outlives the call, for devices with no pads in the grouping.
  static const std::vector<const Json*> none;
  for (const sexpr::S& dev : board.all("device")) {
    DeviceRecord rec{&dev, dev.uuid(), dev.flag("flip"), std::nullopt};
    if (indexed) {
      auto it = by_device.find(rec.component);
      rec.box = courtyards.bbox(dev, it == by_device.end() ? none : it->second);
    } else {
      rec.box = courtyards.bbox(dev, pads);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

namespace {

// Position and rotation become null when the device node lacks them; the side follows the device's
// flip flag.
Json placed_json(const std::string& designator, const DeviceRecord& rec) {
  auto pos = rec.node->point("position");
  auto rot = rec.node->num("rotation");
  return Json{{"designator", designator},
              {"position", pos ? Json::array({pos->x, pos->y}) : Json()},
              {"rotation", rot ? Json(*rot) : Json()},
              {"side", rec.bottom ? "bottom" : "top"},
              {"courtyard", rbox(rec.box)}};
}

}  // namespace

// For each handled device, the report gives its placed entry and checks its courtyard against the
// board outline and the courtyards of other devices. It then counts the circuit components that
// have a device but no device on the board. `indexed` only changes how records are found; it does
// not change the outcome.
PlaceReport place_report(const std::vector<DeviceRecord>& records, const std::vector<Handled>& handled,
                         const std::vector<Polygon>& outline, const std::optional<Box>& outline_box,
                         const model::Circuit& circuit, bool indexed) {
  PlaceReport out;
  std::unordered_map<std::string_view, std::size_t> first;
  std::optional<geom::RTree> tree;
  if (indexed) {
    // emplace keeps the first index of a component, so a duplicate resolves to the same record as
    // the linear scan in `find`.
    for (std::size_t i = 0; i < records.size(); ++i) first.emplace(records[i].component, i);
    std::vector<std::optional<Box>> boxes;
    boxes.reserve(records.size());
    for (const DeviceRecord& r : records) boxes.push_back(r.box);
    // The tree is built from the boxes in record order, including empty ones, so each index it
    // returns is an index into `records`.
    tree.emplace(boxes);
  }
  auto find = [&](const std::string& component) -> const DeviceRecord* {
    if (indexed) {
      auto it = first.find(component);
      return it == first.end() ? nullptr : &records[it->second];
    }
    for (const DeviceRecord& r : records)
      if (r.component == component) return &r;
    return nullptr;
  };
  // The outline box text is built once and shared by every outline warning.
  std::string outline_text = outline_box ? util::dump(rbox(outline_box)) : std::string();
  for (const Handled& h : handled) {
    const DeviceRecord* rec = find(h.component);
    // A handled device that the board no longer has after the edits gets no entry at all.
    if (!rec) continue;
    out.placed.push_back(placed_json(h.designator, *rec));
    // A device without a courtyard box is still listed as placed, but it gets no outline or
    // overlap warnings.
    if (!rec->box) continue;
    if (outline_box && !box_on_board(outline, *rec->box))
      out.warnings.push_back(util::format("{}: the courtyard {} is not inside the board outline {}.", h.designator,
                                          util::dump(rbox(rec->box)), outline_text));
    auto check = [&](const DeviceRecord& other) {
      // Only devices on the same side are compared, so a top device and a bottom device may share
      // an area. The device itself and devices without a box are skipped.
      if (other.component == rec->component || other.bottom != rec->bottom || !other.box) return;
      // Boxes that only touch, or meet within kOverlapMargin, give no warning. Two handled devices
      // that overlap each other each get their own warning.
      if (geom::overlap(*rec->box, *other.box, kOverlapMargin))
        out.warnings.push_back(util::format("{}: the courtyard overlaps the one of {}.", h.designator,
                                            circuit.designator(other.component)));
    };
    if (tree) {
      // The tree narrows the candidates to boxes near this courtyard; check still applies the
      // margin test to each one.
      for (std::uint32_t i : tree->query(*rec->box)) check(records[i]);
    } else {
      for (const DeviceRecord& other : records) check(other);
    }
  }
  std::unordered_set<std::string_view> on_board_set;
  if (indexed)
    for (const DeviceRecord& r : records) on_board_set.insert(r.component);
  // Components without a device are never counted. A component counts as placed when any board
  // device record has its UUID.
  for (const model::Comp& comp : circuit.comps) {
    if (!comp.device) continue;
    bool placed = false;
    if (indexed) {
      placed = on_board_set.contains(comp.uuid);
    } else {
      for (const DeviceRecord& r : records) placed = placed || r.component == comp.uuid;
    }
    if (!placed) ++out.remaining;
  }
  return out;
}

// The interval is read from the board's "grid" node; a missing node or interval gives 0.635. A
// zero or negative value is kept here, and place_impl then skips snapping.
double grid_interval(const sexpr::S& board) {
  constexpr double kDefaultGrid = 0.635;
  const sexpr::S* grid = board.child("grid");
  if (!grid) return kDefaultGrid;
  return grid->num("interval").value_or(kDefaultGrid);
}

namespace {

// Rounds v to the nearest multiple of g, then to six decimals. With g = 0.635, v = 10 gives 10 /
// 0.635 = 15.75, rounded to 16, so 10.16. With v = -0.2, the round gives -0, which the last step
// turns into 0.0 so that no "-0" is written.
double snap_axis(double v, double g) {
  double s = std::round(std::round(v / g) * g * 1000000.0) / 1000000.0;
  return s == 0 ? 0.0 : s;
}

// Linear scan that returns the first device with this component UUID, or null.
const sexpr::S* device_node(const sexpr::S& board, std::string_view component) {
  for (const sexpr::S& dev : board.all("device"))
    if (dev.uuid() == component) return &dev;
  return nullptr;
}

// Moves the name and value texts of one device; nothing when the board no
// longer has it.
Result<void> move_texts(ctx::Ctx& c, const Json& board, const std::string& component, const Json& texts) {
  // The board is read again here, because the texts of a device that was just added exist only
  // after the add.
  auto content = board_content(c, board);
  if (!content) return content.error();
  const sexpr::S* dev = device_node(*content, component);
  if (!dev) return {};
  std::vector<sexpr::S> update;
  // For each of "name" and "value" with a non-null spec, every stroke_text whose value is that
  // placeholder gets the same position, rotation and optional align.
  for (auto [key, placeholder] : {std::pair{"name", "{{NAME}}"}, std::pair{"value", "{{VALUE}}"}}) {
    auto it = texts.find(key);
    if (it == texts.end() || it->is_null()) continue;
    const Json& spec = *it;
    std::vector<sexpr::S> matching;
    for (const sexpr::S& t : dev->all("stroke_text")) {
      const sexpr::S* v = t.child("value");
      if (v && v->uuid() == placeholder) matching.push_back(t);
    }
    // A spec for a text the device lacks is an error that names the placeholder.
    if (matching.empty()) return ToolError(util::format("The device has no {} text.", placeholder));
    auto pos = util::point(member_or_null(spec, "position"), "texts position");
    if (!pos) return pos.error();
    const Json* rot = model::member(spec, "rotation");
    // A rotation that is missing or not a number becomes 0.
    double rotation = rot && rot->is_number() ? rot->get<double>() : 0.0;
    const std::string* align = model::str(spec, "align");
    for (sexpr::S& t : matching) {
      t.set("position", {sexpr::S::atom(util::fmt(pos->x)), sexpr::S::atom(util::fmt(pos->y))});
      t.set("rotation", {sexpr::S::atom(util::fmt(rotation))});
      if (align) {
        std::vector<sexpr::S> words;
        for (std::string_view w : util::words(*align)) words.push_back(sexpr::S::atom(std::string(w)));
        // The align must have exactly two words: "center bottom" passes, "center" fails. The error
        // returns before any edit is sent.
        if (words.size() != 2)
          return ToolError(util::format("Invalid text 'align' '{}', e.g. 'center bottom'.", *align));
        t.set("align", std::move(words));
      }
      update.push_back(std::move(t));
    }
  }
  // When no text matched a given spec, nothing is sent to the editor.
  if (update.empty()) return {};
  auto r = c.rpc_mp("BoardEditor/edit",
                    rpc::codec::map_of({{"obj", util::to_mp(member_or_null(board, "obj"))},
                                        {"device", util::Mp::str(component)},
                                        {"update", sexpr::to_mp_list(update)}}));
  if (!r) return r.error();
  return {};
}

}  // namespace

// Each device is handled in the listed order. The steps are: resolve the designator, choose the
// library device and footprint, snap the position, then add the device or set the existing one,
// then move its texts. The first error returns at once. After the loop the board is read again and
// reported on.
Result<Out> place_impl(ctx::Ctx& c, const model::Project& project, const Json& args) {
  auto board = select_board(project, args);
  if (!board) return board.error();
  auto circuit = model::Circuit::load(c, project.obj);
  if (!circuit) return circuit.error();
  auto start = board_content(c, *board);
  if (!start) return start.error();
  // The grid is read once, so every device of the call snaps to the same interval.
  double grid = grid_interval(*start);
  auto devices = util::arr(args, "devices");
  if (!devices) return devices.error();

  std::vector<Handled> handled;
  std::vector<std::string> snapped;
  for (const Json& d : *devices) {
    auto designator = util::req_str(d, "designator");
    if (!designator) return designator.error();
    auto comp = circuit->comp(*designator);
    if (!comp) return comp.error();
    const std::string& component = (*comp)->uuid;
    // Whether a device already exists is judged from the board as read before the loop, and that
    // decides between add and set.
    const sexpr::S* on_board = device_node(*start, component);
    Json params{{"obj", member_or_null(*board, "obj")}, {"component", component}};

    auto device_arg = util::opt_str(d, "device");
    if (!device_arg) return device_arg.error();
    std::string device;
    // The library device comes from, in this order: the explicit 'device' argument, the lib_device
    // of the existing board device, then the device chosen for the component. If none of these is
    // set, it is an error.
    if (*device_arg) {
      auto found = model::lib_find(c, "device", **device_arg);
      if (!found) return found.error();
      device = found->uuid;
      params["device"] = device;
    } else if (const sexpr::S* lib_dev = on_board ? on_board->child("lib_device") : nullptr;
               lib_dev && !lib_dev->uuid().empty()) {
      device = lib_dev->uuid();
    } else if ((*comp)->device) {
      device = *(*comp)->device;
    } else {
      return ToolError(util::format(
          "{} has no device yet: pass 'device' (see library_get of its component for the devices), or set it with "
          "parts_modify.",
          *designator));
    }

    auto footprint = util::opt_str(d, "footprint");
    if (!footprint) return footprint.error();
    // The footprint is looked up only when 'footprint' is given. A UUID match is tried first, then
    // a case-insensitive name match, and the first match wins.
    if (*footprint) {
      auto dev = model::lib_get(c, "device", device);
      if (!dev) return dev.error();
      const sexpr::S* pkg_ref = dev->child("package");
      auto pkg = model::lib_get(c, "package", pkg_ref ? pkg_ref->uuid() : std::string());
      if (!pkg) return pkg.error();
      const sexpr::S* match = nullptr;
      for (const sexpr::S& fp : pkg->all("footprint"))
        if (fp.uuid() == **footprint) {
          match = &fp;
          break;
        }
      if (!match)
        for (const sexpr::S& fp : pkg->all("footprint")) {
          auto name = fp.val("name");
          if (name && util::eq_ci(*name, **footprint)) {
            match = &fp;
            break;
          }
        }
      if (!match) return ToolError(util::format("The package has no footprint '{}'.", **footprint));
      params["footprint"] = match->uuid();
    }

    auto position = util::opt_point(d, "position");
    if (!position) return position.error();
    if (*position) {
      auto off_grid = util::opt_bool(d, "off_grid");
      if (!off_grid) return off_grid.error();
      Point p = **position, s = p;
      // Snapping is skipped with off_grid or a non-positive grid. For example, [10, 3] on a 0.635
      // grid becomes [10.16, 3.175] and is reported in snapped_to_grid.
      if (!off_grid->value_or(false) && grid > 0) s = Point{snap_axis(p.x, grid), snap_axis(p.y, grid)};
      if (s.x != p.x || s.y != p.y)
        snapped.push_back(util::format("{}: [{}, {}] -> [{}, {}]", *designator, util::fmt(p.x), util::fmt(p.y),
                                       util::fmt(s.x), util::fmt(s.y)));
      params["position"] = Json::array({util::micro(s.x), util::micro(s.y)});
    } else if (!on_board) {
      return ToolError(util::format("{}: 'position' is required to place a new device.", *designator));
    }

    auto rotation = util::opt_f64(d, "rotation");
    if (!rotation) return rotation.error();
    // Rotation and mirror are sent only when given, so an existing device keeps its current
    // values.
    if (*rotation) params["rotation"] = util::micro(**rotation);
    auto bottom = util::opt_bool(d, "bottom");
    if (!bottom) return bottom.error();
    if (*bottom) params["mirror"] = **bottom;

    // A new device is added first; only a true 'lock' then triggers a second DeviceInstance/set.
    // For an existing device, the lock goes into the same set call as the other parameters.
    if (!on_board) {
      auto added = c.rpc("DeviceInstance/add", params);
      if (!added) return added.error();
      auto lock = util::opt_bool(d, "lock");
      if (!lock) return lock.error();
      if (lock->value_or(false)) {
        auto locked = c.rpc("DeviceInstance/set",
                            Json{{"obj", member_or_null(*board, "obj")}, {"component", component}, {"locked", true}});
        if (!locked) return locked.error();
      }
    } else {
      auto lock = util::opt_bool(d, "lock");
      if (!lock) return lock.error();
      if (*lock) params["locked"] = **lock;
      auto set = c.rpc("DeviceInstance/set", params);
      if (!set) return set.error();
    }

    // Texts are moved only when 'texts' is an object; any other value is ignored.
    if (const Json* texts = model::member(d, "texts"); texts && texts->is_object()) {
      auto moved = move_texts(c, *board, component, *texts);
      if (!moved) return moved.error();
    }
    handled.push_back(Handled{*designator, component});
  }

  // The report reads the board after all edits, so the courtyards reflect the final positions.
  auto after = board_content(c, *board);
  if (!after) return after.error();
  auto pads = model::pads(c, member_or_null(*board, "obj"));
  if (!pads) return pads.error();
  Courtyards courtyards(c, project);
  auto records = device_records(*after, *pads, courtyards);
  auto outline = outline_polygons(*after);
  auto report = place_report(records, handled, outline, outline_bbox(outline), *circuit);
  Json out{{"placed", std::move(report.placed)}, {"grid", grid}, {"remaining_unplaced_with_device", report.remaining}};
  // snapped_to_grid and warnings appear in the output only when they are non-empty.
  if (!snapped.empty()) out["snapped_to_grid"] = snapped;
  if (!report.warnings.empty()) out["warnings"] = report.warnings;
  return Out::json(std::move(out));
}

Result<Out> place(ctx::Ctx& c, const Json& args) {
  // The listed numeric fields are checked before the project is opened or anything is edited.
  if (auto ok = util::check_micro(args, {"devices[].position", "devices[].rotation", "devices[].texts.name.position",
                                         "devices[].texts.name.rotation", "devices[].texts.value.position",
                                         "devices[].texts.value.rotation"});
      !ok)
    return ok.error();
  auto project = model::project(c, args);
  if (!project) return project.error();
  // All of place_impl runs inside model::with_rollback for the project's obj.
  return model::with_rollback(c, project->obj, [&] { return place_impl(c, *project, args); });
}

Tool place_tool() {
  // In a text spec, only the position is required; rotation and align may be left out.
  Json text = {{"type", "object"},
               {"properties",
                {{"position", pt("Text anchor position")},
                 {"rotation", n("Rotation in degrees, default 0 (texts are kept readable automatically)")},
                 {"align", s("Alignment '<left|center|right> <bottom|center|top>', default unchanged")}}},
               {"required", Json::array({"position"})},
               {"additionalProperties", false}};
  Json texts = {
      {"type", "object"},
      {"description",
       "Move the device's name/value texts (only when needed, e.g. after routing: they must not overlap package "
       "outlines or pads and must stay on the board), e.g. {\"name\": {\"position\": [x, y], \"rotation\": 0, "
       "\"align\": \"center bottom\"}}. Absolute board coordinates"},
      {"properties", {{"name", text}, {"value", text}}},
      {"additionalProperties", false}};
  Json device = {
      {"type", "object"},
      {"properties",
       {{"designator", s("Designator, e.g. 'U1'")},
        {"position", pt("Position of the device origin (usually the package center), snapped to the board grid")},
        {"rotation", n("Rotation in degrees (counter-clockwise), default 0 (or unchanged)")},
        {"bottom", b("Place on the bottom side, default false (or unchanged)")},
        {"device", s("Library device name or UUID; default: the device chosen in the schematic")},
        {"footprint", s("Footprint name of the package, default: the default footprint")},
        {"lock", b("Lock the device against accidental moves")},
        {"off_grid", b("Exception only: do not snap 'position' to the board grid")},
        {"texts", std::move(texts)}}},
      {"required", Json::array({"designator"})},
      {"additionalProperties", false}};
  Json schema =
      obj({{"project", sel(kProjectArg)}, {"board", sel(kBoardArg)}, {"devices", a(std::move(device), "The devices")}},
          {"devices"});
  return Tool{
      "board_place",
      "Place devices (footprints) of parts on a board, or move/rotate/flip already placed ones (attached traces "
      "stay connected). Several devices per call (one unit: on errors nothing is changed). Positions are snapped "
      "to the board grid (see result). Name/value texts keep their default positions from the package; move them "
      "with 'texts' only at the end (after routing) where they collide. Returns the courtyard box of each device "
      "in board coordinates, and warnings for courtyards outside the board outline or overlapping other ones (fix "
      "them). Check free space with board_items first.",
      std::move(schema), place, false};
}

}  // namespace tools::board
