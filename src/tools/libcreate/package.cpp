/*
 * Implements package_create, which turns the agent's pads, holes, keep-outs, body size and legend
 * flag into the package's pad list and the items of its one footprint. All of these are built and
 * checked in package_items before the application is touched, so a bad argument refuses the call
 * without opening an editor. package_create then opens a package editor through create and sets
 * the assembly type. It uses the footprint the new element already has, or adds one named
 * "default". Next it adds the package pads and then the footprint items, and finish saves the
 * element. polygon and stroke_text are builders shared with other creation tools, and
 * package_create_tool declares the schema.
 */
#include "tools/libcreate/libcreate.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "geom.hpp"
#include "model.hpp"
#include "tools/libcreate/parts.hpp"
#include "tools/library.hpp"

namespace tools::libcreate {

using sexpr::S;
using util::Json;
using util::Result;
using util::ToolError;

// ---- package_create ------------------------------------------------------------

S polygon(std::string_view layer, const util::Path& vertices, double width) {
  // Each call gets a fresh UUID. The vertices go after the fixed children, so the caller's path
  // decides the shape. A width of 0 is used for the outline and courtyard, and 0.15 for the
  // legend.
  S item = list("polygon", {atom(util::new_uuid()), list("layer", {atom(std::string(layer))}),
                            list("width", {num(width)}), list("fill", {word(false)}), list("grab_area", {word(false)})});
  push_vertices(item, vertices);
  return item;
}

// Text height (1.0) and stroke width (0.2) are fixed, and x is always 0, so the text sits on the
// vertical axis through the origin. The first align word is always "center" and `align` gives the
// second one. For example, the name text is placed at courtyard top + 0.2 with "bottom".
S stroke_text(std::string_view layer, std::string_view value, std::string_view align, double y) {
  return list("stroke_text",
              {atom(util::new_uuid()), list("layer", {atom(std::string(layer))}), list("height", {atom("1.0")}),
               list("stroke_width", {atom("0.2")}), list("letter_spacing", {atom("auto")}),
               list("line_spacing", {atom("auto")}), list("align", {atom("center"), atom(std::string(align))}),
               list("position", {atom("0.0"), num(y)}), list("rotation", {atom("0.0")}), list("lock", {word(false)}),
               list("auto_rotate", {word(true)}), list("mirror", {word(false)}), list("value", {atom(std::string(value))})});
}

namespace {

// Separates "not given" from a given number: an absent or null member gives an empty optional
// rather than 0, and any other non-number is refused with the key in the message.
Result<std::optional<double>> opt_num(const Json& obj, const char* key) {
  const Json* v = model::member(obj, key);
  if (!v || v->is_null()) return std::optional<double>();
  if (!v->is_number()) return ToolError(util::format("Argument '{}' must be a number.", key));
  return std::optional<double>(v->get<double>());
}

// A missing member is passed on as a null Json, so util::point reports the error under `key` just
// as it would for a malformed value.
Result<util::Point> member_point(const Json& obj, const char* key) {
  const Json* v = model::member(obj, key);
  return util::point(v ? *v : Json(), key);
}

// package holds the (pad <uuid> (name ..)) children of the package itself. footprint holds
// everything added to the footprint, in output order. courtyard is the rounded box returned to the
// agent, and assembly_type is the value sent to the editor.
struct PackageItems {
  std::vector<S> package;
  std::vector<S> footprint;
  Json courtyard;
  std::string assembly_type;
};

// Builds one zone. The path is closed by util::closed_path, layers defaults to top, and rules
// defaults to no_copper plus no_planes.
Result<S> keepout(const Json& k) {
  const Json* verts = model::member(k, "vertices");
  auto path = util::closed_path(verts ? *verts : Json(), "vertices");
  if (!path) return path.error();
  auto layers = util::opt_str(k, "layers");
  if (!layers) return layers.error();
  // "all" is not a layer flag of its own: at 220 it sets the top, inner and bottom flags together.
  const std::string layer = layers->value_or("top");
  if (layer != "top" && layer != "bottom" && layer != "inner" && layer != "all")
    return ToolError(util::format("Keep-out: invalid layers '{}' (use top, bottom, inner or all).", layer));
  std::vector<std::string> rules = {"no_copper", "no_planes"};
  if (const Json* r = model::member(k, "rules"); r && !r->is_null()) {
    // A zone must keep out what was asked for: an unknown word is refused, not dropped.
    if (!r->is_array()) return ToolError("Argument 'rules' must be an array.");
    // Given rules replace the defaults entirely, so an empty array gives a zone with all four rule
    // flags false.
    rules.clear();
    for (const Json& item : *r) {
      // A non-string item is dumped as JSON text only so that the refusal below can quote it; it
      // never gets into the list.
      std::string w = item.is_string() ? item.get<std::string>() : util::dump(item);
      if (!item.is_string() || (w != "no_copper" && w != "no_planes" && w != "no_exposure" && w != "no_devices"))
        return ToolError(util::format(
            "Keep-out: invalid rule '{}' (use no_copper, no_planes, no_exposure or no_devices).", w));
      rules.push_back(std::move(w));
    }
  }
  // Listing a rule twice has no extra effect, because each flag only checks whether the word is
  // present.
  auto has = [&](const char* w) { return std::find(rules.begin(), rules.end(), w) != rules.end(); };
  S zone = list("zone", {atom(util::new_uuid()), list("no_copper", {word(has("no_copper"))}),
                         list("no_planes", {word(has("no_planes"))}), list("no_exposure", {word(has("no_exposure"))}),
                         list("no_devices", {word(has("no_devices"))}),
                         list("top", {word(layer == "top" || layer == "all")}),
                         list("inner", {word(layer == "inner" || layer == "all")}),
                         list("bottom", {word(layer == "bottom" || layer == "all")})});
  push_vertices(zone, *path);
  return zone;
}

// Every item of the package, computed before the application is touched.
Result<PackageItems> package_items(const Json& args) {
  // extent collects every corner of the placed pads and hole circles for the bounding box. seen
  // guards unique pad names, pin1 locates the legend marker, and smt/tht record which pad kinds
  // occurred so the defaults can be derived.
  PackageItems out;
  std::vector<S> pads_fp;
  std::vector<util::Point> extent;
  std::vector<std::string> seen;
  std::optional<util::Point> pin1;
  bool smt = false, tht = false;

  auto pads = util::arr(args, "pads");
  if (!pads) return pads.error();
  for (const Json& pad : *pads) {
    auto name = util::req_str(pad, "name");
    if (!name) return name.error();
    if (std::find(seen.begin(), seen.end(), *name) != seen.end())
      return ToolError(util::format("Duplicate pad name '{}'.", *name));
    seen.push_back(*name);
    // One UUID serves both the package pad and its footprint pad, which points back to it through
    // package_pad.
    const std::string uuid = util::new_uuid();
    out.package.push_back(list("pad", {atom(uuid), list("name", {atom(*name)})}));
    auto pos = member_point(pad, "position");
    if (!pos) return pos.error();
    // pin1 takes the first pad's position and is replaced by the pad named "1" if there is one.
    // Names are unique, so at most one pad overrides it.
    if (!pin1 || *name == "1") pin1 = *pos;
    auto size = member_point(pad, "size");
    if (!size) return size.error();
    const double w = size->x, h = size->y;
    if (w <= 0 || h <= 0) return ToolError(util::format("Pad '{}': size must be positive.", *name));
    auto rotation = opt_num(pad, "rotation");
    if (!rotation) return rotation.error();
    auto drill = opt_num(pad, "drill");
    if (!drill) return drill.error();
    auto shape = util::opt_str(pad, "shape");
    if (!shape) return shape.error();
    // The default depends only on whether a drill was given (any number, even 0): round for THT,
    // roundrect otherwise.
    const std::string sh = shape->value_or(*drill ? "round" : "roundrect");
    std::string shape_word = "roundrect";
    double radius = 0;
    // rect keeps radius 0 and the roundrect shape word. Only octagon and custom send their own
    // word.
    if (sh == "rect") {
    } else if (sh == "round") {
      // round is sent as a roundrect with radius 1.0, which gives an oblong pad when the width and
      // height differ.
      radius = 1.0;
    } else if (sh == "roundrect") {
      // The radius is 0.5 / shorter side, capped at 0.5 and floored to hundredths. For 0.6 x 1.2:
      // 0.833 is capped to 0.5. For 2 x 3: 0.25. For 3 x 4: 0.1667 becomes 0.16.
      radius = std::floor(std::min(0.5 / std::min(w, h), 0.5) * 100) / 100;
    } else if (sh == "octagon" || sh == "custom") {
      shape_word = sh;
    } else {
      return ToolError(util::format("Pad '{}': invalid shape '{}'.", *name, sh));
    }
    // These are the four corners of the unrotated pad, used only for the extent, so their order
    // does not matter.
    std::vector<util::Point> outline = {{-w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}, {w / 2, -h / 2}};
    util::Path custom;
    // For a custom pad the outline vertices replace the rectangle corners in the extent (arc
    // angles are ignored there). The same path is also written into the footprint pad at 320.
    if (sh == "custom") {
      const Json* v = model::member(pad, "vertices");
      auto path = util::closed_path(v ? *v : Json(), "vertices");
      if (!path) return path.error();
      custom = std::move(*path);
      outline.clear();
      for (const util::Vertex& vx : custom) outline.push_back({vx.x, vx.y});
    }
    const double rot = rotation->value_or(0.0);
    const geom::Placement placed(*pos, rot, false);
    // The corners are rotated by the pad rotation and moved to the pad position before they enter
    // the extent, so the bounding box follows the rotated pad.
    for (const util::Point& p : outline) extent.push_back(placed(p));

    std::optional<S> hole;
    std::string paste = "off";
    if (*drill) {
      auto slot = opt_num(pad, "slot_length");
      if (!slot) return slot.error();
      // A plain drill is a single vertex at the pad centre. A slot is two vertices at ±(slot −
      // drill)/2, so drill 1 with slot 3 gives -1..1, and adding the diameter makes the total
      // length 3.
      util::Path drill_path = {{0, 0, 0}};
      if (*slot) {
        // Written as !(slot > drill), this refuses an equal length as well as any comparison that
        // is false for other reasons.
        if (!(**slot > **drill))
          return ToolError(util::format("Pad '{}': 'slot_length' must be larger than 'drill'.", *name));
        const double half = (**slot - **drill) / 2;
        drill_path = {{-half, 0, 0}, {half, 0, 0}};
      }
      hole = list("hole", {atom(util::new_uuid()), list("diameter", {num(**drill)})});
      push_vertices(*hole, drill_path);
      tht = true;
    } else {
      auto p = util::opt_bool(pad, "paste");
      if (!p) return p.error();
      paste = p->value_or(true) ? "auto" : "off";
      smt = true;
    }
    auto side = util::opt_str(pad, "side");
    if (!side) return side.error();
    // The side is checked for every pad, THT pads included.
    const std::string sd = side->value_or("top");
    if (sd != "top" && sd != "bottom")
      return ToolError(util::format("Pad '{}': invalid side '{}' (use top or bottom).", *name, sd));
    S fp = list("pad", {atom(uuid), list("side", {atom(sd)}), list("shape", {atom(shape_word)}),
                        list("position", {num(pos->x), num(pos->y)}), list("rotation", {num(rot)}),
                        list("size", {num(w), num(h)}), list("radius", {num(radius)}), list("stop_mask", {atom("auto")}),
                        list("solder_paste", {atom(paste)}), list("clearance", {atom("0.0")}),
                        list("function", {atom("unspecified")}), list("package_pad", {atom(uuid)})});
    // Pushes nothing unless the pad is custom.
    push_vertices(fp, custom);
    // The hole is nested inside its pad, which makes the pad plated.
    if (hole) fp.push(std::move(*hole));
    pads_fp.push_back(std::move(fp));
  }

  std::vector<S> holes_fp;
  auto holes = util::arr(args, "holes");
  if (!holes) return holes.error();
  // The diameter is required. The extent gets the square around the hole circle, so a 3 mm hole at
  // (0, 5) adds (-1.5, 3.5) and (1.5, 6.5).
  for (const Json& h : *holes) {
    auto pos = member_point(h, "position");
    if (!pos) return pos.error();
    const Json* dv = model::member(h, "diameter");
    if (!dv || dv->is_null()) return ToolError("Hole: missing 'diameter'.");
    if (!dv->is_number()) return ToolError("Argument 'diameter' must be a number.");
    const double d = dv->get<double>();
    S item = list("hole", {atom(util::new_uuid()), list("diameter", {num(d)}), list("stop_mask", {atom("auto")})});
    push_vertices(item, {{pos->x, pos->y, 0}});
    holes_fp.push_back(std::move(item));
    extent.push_back({pos->x - d / 2, pos->y - d / 2});
    extent.push_back({pos->x + d / 2, pos->y + d / 2});
  }

  auto ext = library::bbox(extent);
  // The box is empty only when there are neither pads nor holes. A package of holes alone passes.
  if (!ext) return ToolError("A package needs at least one pad (or hole).");
  auto body_arg = util::opt_point(args, "body");
  if (!body_arg) return body_arg.error();
  library::Box body = *ext;
  // A given body is always centred on the origin, whatever the pads' extent. Without a body, the
  // pads' and holes' box stands in for it.
  if (*body_arg) body = {{-(*body_arg)->x / 2, -(*body_arg)->y / 2}, {(*body_arg)->x / 2, (*body_arg)->y / 2}};
  auto margin_arg = util::opt_f64(args, "courtyard_margin");
  if (!margin_arg) return margin_arg.error();
  // The margin is 0.4 if any pad is drilled and 0.2 otherwise. Non-plated holes do not count as
  // THT.
  const double m = margin_arg->value_or(tht ? 0.4 : 0.2);
  // The courtyard covers the union of body and extent, grown by m. Body 4 x 2 (±2, ±1) with pads
  // reaching x 2.5 and m 0.2 gives x from -2.7 to 2.7 and y from -1.2 to 1.2.
  const library::Box court = {{std::min(body.min.x, ext->min.x) - m, std::min(body.min.y, ext->min.y) - m},
                              {std::max(body.max.x, ext->max.x) + m, std::max(body.max.y, ext->max.y) + m}};
  auto assembly = util::opt_str(args, "assembly_type");
  if (!assembly) return assembly.error();
  // Derived type: mixed when both pad kinds occur, none when only holes exist. A given value
  // overrides it and is not checked here.
  out.assembly_type = assembly->value_or(smt && tht ? "mixed" : tht ? "tht" : smt ? "smt" : "none");

  std::vector<S> zones;
  auto keepouts = util::arr(args, "keepouts");
  if (!keepouts) return keepouts.error();
  for (const Json& k : *keepouts) {
    auto zone = keepout(k);
    if (!zone) return zone.error();
    zones.push_back(std::move(*zone));
  }
  auto legend = util::opt_bool(args, "legend");
  if (!legend) return legend.error();

  out.footprint = std::move(pads_fp);
  for (S& h : holes_fp) out.footprint.push_back(std::move(h));
  // With "none" the footprint gets no package outline and no courtyard polygon, although the
  // courtyard box is still returned to the agent.
  if (out.assembly_type != "none") {
    out.footprint.push_back(polygon("top_package_outlines", util::rect_path(body.min, body.max), 0.0));
    out.footprint.push_back(polygon("top_courtyard", util::rect_path(court.min, court.max), 0.0));
  }
  // The name sits 0.2 beyond the courtyard's max y with align "bottom", and the value 0.2 beyond
  // its min y with align "top", so neither overlaps the courtyard.
  out.footprint.push_back(stroke_text("top_names", "{{NAME}}", "bottom", court.max.y + 0.2));
  out.footprint.push_back(stroke_text("top_values", "{{VALUE}}", "top", court.min.y - 0.2));
  for (S& z : zones) out.footprint.push_back(std::move(z));
  // The legend rectangle lies 0.15 outside the body. The filled dot goes 0.4 beyond that rectangle
  // on the side of pin1 in each axis, and a pin1 exactly on a centre line counts as the max side.
  // Body ±2 x ±1 with pin1 (-1.5, 0.5) gives lo (-2.15, -1.15), hi (2.15, 1.15) and a dot at
  // (-2.55, 1.55).
  if (legend->value_or(false)) {
    const util::Point lo{body.min.x - 0.15, body.min.y - 0.15}, hi{body.max.x + 0.15, body.max.y + 0.15};
    out.footprint.push_back(polygon("top_legend", util::rect_path(lo, hi), 0.15));
    // Without any pad there is no pin1, so the marker goes beside the lower corner lo.
    const util::Point ref = pin1.value_or(lo);
    const double x = ref.x < (lo.x + hi.x) / 2 ? lo.x - 0.4 : hi.x + 0.4;
    const double y = ref.y < (lo.y + hi.y) / 2 ? lo.y - 0.4 : hi.y + 0.4;
    out.footprint.push_back(list("circle", {atom(util::new_uuid()), list("layer", {atom("top_legend")}),
                                            list("width", {atom("0.0")}), list("fill", {word(true)}),
                                            list("grab_area", {word(false)}), list("diameter", {atom("0.4")}),
                                            list("position", {num(x), num(y)})}));
  }
  // Rounded to three decimals for the answer only. The courtyard polygon keeps the unrounded
  // values.
  out.courtyard = Json::array({Json::array({util::round3(court.min.x), util::round3(court.min.y)}),
                               Json::array({util::round3(court.max.x), util::round3(court.max.y)})});
  return out;
}

}  // namespace

// Order matters here. The listed numeric paths go through util::check_micro, then every item is
// built, then the common arguments are checked, and only then is the editor opened. Any refusal
// before create leaves nothing open. After create, returning an error drops the NewEditor, which
// closes it as it is not kept.
Result<Out> package_create(ctx::Ctx& c, const Json& args) {
  if (auto ok = util::check_micro(args, {"pads[].position", "pads[].size", "pads[].rotation", "pads[].drill",
                                         "pads[].slot_length", "pads[].vertices[]", "body", "courtyard_margin",
                                         "holes[].position", "holes[].diameter", "keepouts[].vertices[]"});
      !ok)
    return ok.error();
  auto items = package_items(args);
  if (!items) return items.error();
  if (auto ok = check_common(args); !ok) return ok.error();
  auto editor = create(c, args, "package");
  if (!editor) return editor.error();
  // The assembly type is set on the editor before any item is added.
  if (auto r = c.rpc("PackageEditor/set", Json{{"obj", editor->obj()}, {"assembly_type", items->assembly_type}}); !r)
    return r.error();
  // The new package is read back to find the footprint it already has. That footprint's UUID is
  // reused; otherwise a "default" footprint is added first, because the footprint items are
  // addressed to a footprint UUID.
  auto element = model::content_of(c, "LibraryElementEditor/get", editor->obj());
  if (!element) return element.error();
  std::string footprint;
  if (const S* fp = element->child("footprint")) {
    footprint = fp->uuid();
  } else {
    footprint = util::new_uuid();
    S item = list("footprint", {atom(footprint), list("name", {atom("default")}), list("description", {atom("")}),
                                list("3d_position", {atom("0.0"), atom("0.0"), atom("0.0")}),
                                list("3d_rotation", {atom("0.0"), atom("0.0"), atom("0.0")})});
    if (auto r = add_items(c, editor->reply(), "package", std::nullopt, {item}); !r) return r.error();
  }
  // The package pads go in before the footprint items, so the package_pad UUIDs the footprint pads
  // point to already exist.
  if (auto r = add_items(c, editor->reply(), "package", std::nullopt, items->package); !r) return r.error();
  // The extra ("footprint", uuid) parameter directs this edit request at that footprint.
  if (auto r = add_items(c, editor->reply(), "package", std::pair<std::string, std::string>("footprint", footprint),
                         items->footprint);
      !r)
    return r.error();
  // finish adds check, editor_open, name, path, saved and uuid to these two keys.
  Json result = {{"assembly_type", items->assembly_type}, {"courtyard", items->courtyard}};
  return finish(std::move(*editor), args, std::move(result));
}

Tool package_create_tool() {
  Props package = common_props("Package");
  // name, position and size are required for each pad. The remaining keys fall back to the
  // defaults derived in package_items.
  Json pad = obj({{"name", s("Pad name, e.g. '1' (unique)")},
                  {"position", pt("Pad center relative to the package origin")},
                  {"size", pt("Pad size [width, height]")},
                  {"rotation", n("Rotation in degrees, default 0")},
                  {"shape", e({"rect", "roundrect", "round", "octagon", "custom"},
                              "Default: roundrect for SMT, round for THT. 'round' with different width/height is an "
                              "oblong pad")},
                  {"drill", n("Drill diameter in mm: makes it a plated THT pad")},
                  {"slot_length", n("Total length of a slotted drill along the pad's x axis ('drill' is its width)")},
                  {"side", e({"top", "bottom"}, "Side of an SMT pad, default top")},
                  {"paste", b("Solder paste on an SMT pad, default true (false e.g. for big thermal pads with custom "
                              "paste)")},
                  {"vertices", path("Outline of a 'custom' pad relative to the pad center")}},
                 {"name", "position", "size"});
  Json hole = obj({{"position", pt("Center")}, {"diameter", n("Diameter in mm")}}, {"position", "diameter"});
  Json keepout = obj({{"vertices", path("Area (closed automatically)")},
                      {"layers", e({"top", "bottom", "inner", "all"}, "Copper layers, default top")},
                      {"rules", a(e({"no_copper", "no_planes", "no_exposure", "no_devices"}, ""),
                                  "Default ['no_copper', 'no_planes']")}},
                     {"vertices"});
  package.emplace_back("pads", a(std::move(pad), "The pads (copper)"));
  package.emplace_back("body", pt("Size [width, height] of the package body, centered at the origin; default: around "
                                  "the pads"));
  package.emplace_back("courtyard_margin", n("Courtyard distance to body and pads, default 0.2 (SMT) or 0.4 (THT)"));
  package.emplace_back("legend", b("Draw the body outline and a pin 1 marker on the top silkscreen, default false"));
  package.emplace_back("assembly_type", e({"smt", "tht", "mixed", "none", "other"},
                                          "Default: derived from the pads; 'none' for footprints without part to "
                                          "mount (e.g. test pads, logos)"));
  package.emplace_back("holes", a(std::move(hole), "Non-plated holes, e.g. for mounting pegs"));
  package.emplace_back("keepouts", a(std::move(keepout), "Keep-out zones, e.g. below an antenna"));
  // The element-level required arguments are name and pads. Holes, keep-outs, body and the rest
  // stay optional.
  return Tool{
      "package_create",
      "Create a package with one footprint ('default') in a local library: pads, package outline and courtyard (from "
      "the body size), name/value texts, and optionally holes, keep-outs and a silkscreen outline with pin 1 marker. "
      "The origin should be the center of the body; take dimensions from the datasheet's recommended land pattern. The "
      "package is saved (needed before using it in a device). Returns the library check result.",
      obj(std::move(package), {"name", "pads"}),
      package_create,
      false,
  };
}

}  // namespace tools::libcreate
