// schematic_connect: pins joined to nets, drawn as label stubs, wires or
// supply symbols, and pins disconnected.
#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "tools/lint.hpp"
#include "sexpr/wire.hpp"
#include "tools/schematic/internal.hpp"
#include "tools/schematic/schematic.hpp"

namespace tools::schematic {

using util::Json;
using util::Result;
using util::ToolError;

namespace {

// Refuses the 'label' style for a net whose name supply_component recognises. No style, or any
// other style, passes, so the default chosen later can still be 'supply'.
Result<void> label_check(const std::optional<std::string>& style, std::string_view net) {
  if (style && *style == "label" && supply_component(net))
    return ToolError(util::format(
        "'{}' is a supply net: use style 'supply' (supply symbols), not net labels. Supply symbols at pins pointing "
        "left/right are placed up (VCC) or down (GND) to avoid overlaps.",
        net));
  return {};
}

// The sheet is read in place: a connection looks at a few of its items.
using Node = sexpr::WireNode;

// True when a line end names both the given symbol uuid and the given pin uuid. A missing end, or
// one attached to something else, gives false.
bool end_at(const std::optional<Node>& end, const std::string& symbol, const std::string& pin) {
  if (!end) return false;
  auto s = end->child("symbol");
  auto p = end->child("pin");
  return s && p && s->uuid() == symbol && p->uuid() == pin;
}

// A line touches the pin if either its 'from' end or its 'to' end is at it. The uuids come from
// the pin lookup's JSON and are empty when absent.
bool touches(const Node& line, const Json& symbol, const Json& pin) {
  std::string s = model::str_or_empty(symbol, "uuid"), p = model::str_or_empty(pin, "uuid");
  return end_at(line.child("from"), s, p) || end_at(line.child("to"), s, p);
}

// The first net segment of the sheet with a line at the pin.
std::optional<Node> segment_at(const Node& sheet, const model::PinAt& at) {
  // Only the first matching segment in sheet order is returned, so for a pin with two segments
  // just one is seen.
  for (Node segment : sheet.all("netsegment"))
    for (Node line : segment.all("line"))
      if (touches(line, *at.symbol, *at.pin)) return segment;
  return std::nullopt;
}

// Removes the wires at the listed pins; one result entry per pin.
Result<void> disconnect(ctx::Ctx& c, const model::Project& p, const Json& sheet, const std::vector<Json>& entries,
                        Json& results) {
  // The sheet is read once. Every listed pin is resolved against this state, and all removals go
  // out in one edit at the end.
  auto opened = model::open_sheet(c, p.obj, sheet);
  if (!opened) return opened.error();
  const auto& [circuit, symbols, content] = *opened;
  Node doc = content.root();

  std::vector<std::string> removals;
  for (const Json& entry : entries) {
    std::string text = entry.is_string() ? entry.get<std::string>() : std::string();
    // An unknown pin aborts the whole call before anything is removed.
    auto at = model::find_pin(symbols, circuit, text);
    if (!at) return at.error();
    int64_t removed = 0;
    for (Node segment : doc.all("netsegment")) {
      // Segments without children have no lines and are skipped.
      if (!segment.has_children()) continue;
      std::vector<std::string> touching;
      // pin_ends counts every line end in the segment that is attached to a symbol pin, whichever
      // pin that is. The count decides below whether the rest of the segment would still join two
      // pins.
      std::size_t lines = 0, pin_ends = 0;
      for (Node line : segment.all("line")) {
        ++lines;
        if (touches(line, *at->symbol, *at->pin)) touching.push_back(line.uuid());
        for (const char* side : {"from", "to"})
          if (auto end = line.child(side); end && end->child("symbol")) ++pin_ends;
      }
      if (touching.empty()) continue;
      // A segment left with fewer than two pins would only dangle: it goes whole.
      if (touching.size() == lines || pin_ends < 2)
        removals.push_back(segment.uuid());
      else
        removals.insert(removals.end(), touching.begin(), touching.end());
      // wires_removed counts the lines at the pin, also when the whole segment goes.
      removed += static_cast<int64_t>(touching.size());
    }
    results.push_back(Json{{"disconnected", text}, {"wires_removed", removed}});
  }
  // Two listed pins in one segment can both name that segment, and one line can touch two listed
  // pins, so duplicates are dropped before the edit.
  std::sort(removals.begin(), removals.end());
  removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
  // When nothing is found to remove, no sheet edit is made.
  if (removals.empty()) return {};
  return sheet_edit(c, sheet, {}, removals);
}

// What a supply symbol at a pin comes to: a note, or the wire from the pin to
// the symbol just placed.
struct SupplyAdded {
  // Set when the pin already has a supply symbol on its net; nothing is placed then.
  std::optional<std::string> note;
  // The netsegment text joining the pin to the new symbol. The caller sends it together with the
  // connection's other drawing.
  std::optional<std::string> wire;
};

Result<SupplyAdded> add_supply(ctx::Ctx& c, const Json& sheet, const Node& doc, const model::SymbolList& symbols,
                               const model::Circuit& circuit, const std::vector<SupplyLib>& supplies,
                               const std::string& component, const std::string& net_uuid, const std::string& net_name,
                               const model::PinAt& at, const std::string& pin_text) {
  // The check for an existing symbol runs only when the pin's segment has a line and the pin
  // already belongs to the target net. A supply symbol on a segment of another net does not stop a
  // new one.
  if (auto segment = segment_at(doc, at); segment && segment->child("line")) {
    const std::string* pin_net = model::str(*at.pin, "net");
    if (pin_net && *pin_net == net_uuid) {
      for (Node line : segment->all("line"))
        for (const char* side : {"from", "to"}) {
          auto end = line.child(side);
          if (!end || !end->child("symbol")) continue;
          if (supply_of(circuit, supplies, symbols, end->child("symbol")->uuid()))
            return SupplyAdded{util::format("{}: has a supply symbol already.", pin_text), std::nullopt};
        }
    }
  }

  // The supply component's first variant and that variant's first gate are used.
  auto found = model::lib_find(c, "component", component);
  if (!found) return found.error();
  auto element = model::lib_get(c, "component", found->uuid);
  if (!element) return element.error();
  const sexpr::S* variant = element->child("variant");
  if (!variant) return ToolError(util::format("'{}' has no variant.", component));
  const sexpr::S* gate = variant->child("gate");
  if (!gate) return ToolError(util::format("'{}' has no gate.", component));

  // Only the exact component name 'Supply GND' counts as ground. Ground changes the placement and
  // leaves the value unset.
  bool ground = component == "Supply GND";
  Placement place = supply_placement(*at.pin, ground);
  Json params{{"obj", sheet},
              {"component", found->uuid},
              {"representation", variant->uuid()},
              {"gate", gate->uuid()},
              {"position", nm_point({place.x, place.y})},
              {"rotation", util::micro(place.rotation)},
              {"mirror", false}};
  // A ground symbol shows its own value; a supply symbol names its rail.
  if (!ground) params["value"] = net_name;
  // The symbol is added right away over RPC, while the wire waits for the sheet edit later. The
  // reply's pin list gives the uuid the wire ends at.
  auto placed = c.rpc("SymbolInstance/add", params);
  if (!placed) return placed.error();
  const std::vector<Json>& pins = model::list_member(*placed, "pins");
  if (pins.empty()) return ToolError(util::format("'{}' has no pin.", component));
  // One line from the part's pin to the supply symbol's first pin, both ends given by uuid, on the
  // target net.
  std::string wire = util::format(
      "(netsegment {} (net {}) (line {} (width {}) (from (symbol {}) (pin {})) (to (symbol {}) (pin {}))))",
      util::new_uuid(), util::q(net_uuid), util::new_uuid(), "0.15875", util::q(model::str_or_empty(*at.symbol, "uuid")),
      util::q(model::str_or_empty(*at.pin, "uuid")), util::q(model::str_or_empty(*placed, "uuid")),
      util::q(model::str_or_empty(pins.front(), "uuid")));
  return SupplyAdded{std::nullopt, std::move(wire)};
}

// One connection: its nets decided, renamed or merged, its drawing sent as one
// sheet edit. Returns its result entry.
Result<Json> connection(ctx::Ctx& c, const model::Project& p, const Json& sheet, const Json& element, bool merge,
                        const std::vector<SupplyLib>& supplies, std::vector<std::string>& notes) {
  // Each connection opens the sheet afresh, so it sees the drawing made by earlier connections in
  // the same call.
  auto opened = model::open_sheet(c, p.obj, sheet);
  if (!opened) return opened.error();
  const auto& [circuit, symbols, content] = *opened;
  Node doc = content.root();

  auto listed = util::arr(element, "pins");
  if (!listed) return listed.error();
  std::vector<std::string> pin_texts;
  // A pin named twice is one pin: a second symbol or stub at it would only stack.
  std::unordered_set<std::string_view> named;
  // Entries that are not strings are skipped. The set holds views into the argument's strings,
  // which outlive this loop.
  for (const Json& v : *listed)
    if (v.is_string() && named.insert(v.get_ref<const std::string&>()).second) pin_texts.push_back(v.get<std::string>());
  if (pin_texts.empty()) return ToolError("A connection needs 'pins'.");
  std::vector<model::PinAt> pins;
  for (const std::string& text : pin_texts) {
    // Every pin must resolve before any net is touched.
    auto at = model::find_pin(symbols, circuit, text);
    if (!at) return at.error();
    pins.push_back(*at);
  }
  auto net_arg = util::opt_str(element, "net");
  if (!net_arg) return net_arg.error();
  auto style_arg = util::opt_str(element, "style");
  if (!style_arg) return style_arg.error();
  // A given net name is checked against the style here, before any net changes. The name the
  // target finally has is checked again below.
  if (*net_arg)
    if (auto ok = label_check(*style_arg, **net_arg); !ok) return ok.error();

  // The distinct nets the pins are on now, sorted by uuid, so 'first' below means the lowest uuid
  // among them. Pins on no net, or on a net the circuit lacks, add nothing.
  std::vector<const model::Net*> pin_nets;
  for (const model::PinAt& at : pins)
    if (const std::string* u = model::str(*at.pin, "net"))
      if (const model::Net* n = circuit.net_by_uuid(*u)) pin_nets.push_back(n);
  std::sort(pin_nets.begin(), pin_nets.end(), [](const model::Net* a, const model::Net* b) { return a->uuid < b->uuid; });
  pin_nets.erase(std::unique(pin_nets.begin(), pin_nets.end(),
                             [](const model::Net* a, const model::Net* b) { return a->uuid == b->uuid; }),
                 pin_nets.end());

  std::string target;
  auto add_net = [&](Json params) -> Result<std::string> {
    auto added = c.rpc("Net/add", params);
    if (!added) return added.error();
    return model::str_or_empty(*added, "uuid");
  };
  auto first_auto = std::find_if(pin_nets.begin(), pin_nets.end(), [](const model::Net* n) { return n->auto_; });
  auto first_manual = std::find_if(pin_nets.begin(), pin_nets.end(), [](const model::Net* n) { return !n->auto_; });
  // Target choice with a name: an existing net of that name is used as it is; otherwise the pins'
  // first automatic net is renamed; only without one is a new named net made. Without a name: the
  // first manually named net, else the first net at all, else a new net with an automatic name.
  // E.g. pins on auto nets A and B with no net 'SDA' yet: A (lower uuid) is renamed 'SDA' and B is
  // merged into it.
  if (*net_arg) {
    if (auto named = circuit.net(**net_arg)) {
      target = (*named)->uuid;
    } else if (first_auto != pin_nets.end()) {
      // The pins' automatically named net simply takes the name.
      auto renamed = c.rpc("Net/set", Json{{"obj", p.obj}, {"uuid", (*first_auto)->uuid}, {"name", **net_arg}});
      if (!renamed) return renamed.error();
      target = (*first_auto)->uuid;
    } else {
      auto added = add_net(Json{{"obj", p.obj}, {"name", **net_arg}});
      if (!added) return added.error();
      target = *added;
    }
  } else if (first_manual != pin_nets.end()) {
    target = (*first_manual)->uuid;
  } else if (!pin_nets.empty()) {
    target = pin_nets.front()->uuid;
  } else {
    auto added = add_net(Json{{"obj", p.obj}});
    if (!added) return added.error();
    target = *added;
  }

  // Two nets with names someone chose are joined only on request. A target
  // created or named just now was nobody's choice before this call.
  const model::Net* target_before = circuit.net_by_uuid(target);
  bool target_manual = target_before && !target_before->auto_;
  Json merged = Json::array();
  for (const model::Net* n : pin_nets) {
    if (n->uuid == target) continue;
    // Refused only when the target and this net both carry chosen names and merge is off.
    // Automatic nets are always merged into the target.
    if (target_manual && !n->auto_ && !merge)
      return ToolError(util::format(
          "Pins of '{}' are already connected to net '{}', which differs from the target net. Pass 'merge': true to "
          "connect both nets, or disconnect the pin first.",
          model::join(pin_texts, ", "), n->name));
    // merged_nets reports the names as they were before the merge.
    auto joined = c.rpc("Net/merge", Json{{"obj", p.obj}, {"uuid", n->uuid}, {"into", target}});
    if (!joined) return joined.error();
    merged.push_back(n->name);
  }

  // Reloaded because the target may have been renamed or created above. Its current name drives
  // the style and the drawing.
  auto after = model::Circuit::load(c, p.obj);
  if (!after) return after.error();
  std::string name = after->net_name(target).value_or("");
  // The pins' own net may be a supply net that the argument did not name.
  if (auto ok = label_check(*style_arg, name); !ok) return ok.error();
  // Without a style argument, a supply net name picks 'supply' and any other name picks 'label'.
  std::string style = style_arg->value_or(supply_component(name) ? "supply" : "label");
  Json result{{"net", name}, {"pins", pin_texts}, {"style", style}};

  std::vector<std::string> texts;
  if (style == "wire") {
    if (pins.size() < 2) return ToolError("'wire' needs at least 2 pins.");
    auto points = util::arr(element, "points");
    if (!points) return points.error();
    std::vector<util::Point> corners;
    // Corners are converted in order. A repeat of the corner just before is dropped, but a corner
    // equal to an earlier, non-adjacent one is kept.
    for (const Json& v : *points) {
      auto pt = util::point(v, "points");
      if (!pt) return pt.error();
      // A corner where the wire already is would be a line of no length.
      if (corners.empty() || corners.back().x != pt->x || corners.back().y != pt->y) corners.push_back(*pt);
    }
    // Checked after duplicates are dropped, so corners given for three pins are refused while an
    // empty 'points' passes.
    if (!corners.empty() && pins.size() != 2) return ToolError("'points' is only supported for wires between 2 pins.");
    Wire wire = draw_wire(pins, corners);
    std::optional<std::string> stub_text;
    // A name given for the wire must be seen somewhere on the schematic.
    if (*net_arg && !supply_component(name)) {
      // A label is added only when lint::net_shown reports that nothing on the schematic shows the
      // net yet. wire_label puts it on the wire when it can; otherwise a stub at the first pin
      // carries it, sent as a separate segment.
      auto shown = lint::net_shown(c, p, target);
      if (!shown) return shown.error();
      if (!*shown) {
        result["label_added"] = true;
        if (auto label = wire_label(wire))
          wire.items.push_back(*label);
        else
          stub_text = stub(target, name, *pins.front().symbol, *pins.front().pin);
      }
    }
    texts.push_back(netsegment(target, wire.items));
    if (stub_text) texts.push_back(*stub_text);
  } else if (style == "label") {
    // segment_at reads the sheet as it was opened, so a pin that already has a label gets a note
    // instead of a second stub.
    for (std::size_t i = 0; i < pins.size(); ++i) {
      auto segment = segment_at(doc, pins[i]);
      if (segment && segment->child("label"))
        notes.push_back(util::format("{}: has a net label already.", pin_texts[i]));
      else
        texts.push_back(stub(target, name, *pins[i].symbol, *pins[i].pin));
    }
  } else if (style == "supply") {
    // A net name that supply_component does not map falls back to the VCC-style symbol, which
    // shows the net name.
    std::string component = supply_component(name).value_or("Supply VCC");
    for (std::size_t i = 0; i < pins.size(); ++i) {
      // Each pin gets its own supply symbol. A failure stops the connection at once, with the
      // symbols placed so far already added.
      auto added = add_supply(c, sheet, doc, symbols, circuit, supplies, component, target, name, pins[i],
                              pin_texts[i]);
      if (!added) return added.error();
      if (added->note) notes.push_back(*added->note);
      if (added->wire) texts.push_back(*added->wire);
    }
  } else {
    // This is reached after nets were renamed or merged; the error is returned through
    // with_rollback in connect.
    return ToolError(util::format("Invalid style '{}'.", style));
  }

  if (!merged.empty()) result["merged_nets"] = merged;
  // All drawing of one connection goes out as a single sheet edit. With nothing to draw, only the
  // net changes remain.
  if (!texts.empty())
    if (auto edited = sheet_edit(c, sheet, texts, {}); !edited) return edited.error();
  return result;
}

}  // namespace

// JSON schema of the tool's arguments. Its text is what the agent reads, so it must follow the
// behaviour of connection and disconnect.
Json connect_schema() {
  Json connection{
      {"type", "object"},
      {"properties",
       {{"pins", a(s(""), "Pins to connect, as '<designator>.<signal>' with the component signal name (e.g. "
                          "'U1.VCC', 'R1.2', 'D1.A')")},
        {"net", s("Net name, e.g. 'GND' (created if needed). Only for nets whose name matters: a named net needs a "
                  "net label or supply symbol, so 'wire' connections with a name get a label. Default: the existing "
                  "net of the pins, else a new net with automatic name")},
        {"style", e({"label", "wire", "supply"},
                    "'label': a short wire with a net label at each pin (pins with the same label are connected, "
                    "also across sheets); 'wire': wires from pin to pin (pins on the same sheet, best for "
                    "neighbouring parts); 'supply': a supply symbol (GND or VCC style showing the net name) at each "
                    "pin, pointing away from the part. Default: 'supply' for supply nets (GND*, VSS*, VCC*, VDD*, "
                    "VBAT*, VIN*, +3V3, 5V, ...), else 'label'")},
        {"points", a(pt(""), "'wire' with 2 pins only: corner points of the wire")}}},
      {"required", Json::array({"pins"})},
      {"additionalProperties", false}};
  // No key is required: connections and disconnect may each be left out.
  return obj({{"project", sel(kProjectArg)},
              {"sheet", sel(kSheetArg)},
              {"connections", a(std::move(connection), "The connections")},
              {"disconnect", a(s(""), "Pins to disconnect (all wires at the pin are removed)")},
              {"merge", b("Allow merging different named nets, default false")}},
             {});
}

// Disconnections run first, so a pin can be freed and reconnected in one call; then each
// connection runs in turn. ERC and label warnings are gathered once at the end, over the final
// state.
Result<Out> connect_impl(ctx::Ctx& c, const model::Project& p, const Json& args) {
  auto chosen = p.sheet(args);
  if (!chosen) return chosen.error();
  Json sheet = model::member_or_null(*chosen, "obj");
  auto merge = util::opt_bool(args, "merge");
  if (!merge) return merge.error();
  auto to_disconnect = util::arr(args, "disconnect");
  if (!to_disconnect) return to_disconnect.error();

  Json results = Json::array();
  if (!to_disconnect->empty())
    if (auto done = disconnect(c, p, sheet, *to_disconnect, results); !done) return done.error();

  // Supply components are looked up once and shared by every connection.
  std::vector<SupplyLib> supplies = supply_components(c);
  auto connections = util::arr(args, "connections");
  if (!connections) return connections.error();
  std::vector<std::string> notes;
  for (const Json& element : *connections) {
    // The first failing connection ends the call with its error. Notes from all connections
    // collect in one list.
    auto entry = connection(c, p, sheet, element, merge->value_or(false), supplies, notes);
    if (!entry) return entry.error();
    results.push_back(std::move(*entry));
  }

  auto erc = erc_summary(c, p.obj);
  if (!erc) return erc.error();
  auto warnings = lint::label_warnings(c, p, sheet);
  if (!warnings) return warnings.error();
  Json out{{"result", std::move(results)}, {"erc", std::move(*erc)}};
  if (!notes.empty()) out["notes"] = notes;
  if (!warnings->empty()) out["warnings"] = *warnings;
  return Out::json(std::move(out));
}

Result<Out> connect(ctx::Ctx& c, const Json& args) {
  // Corner points are checked by check_micro before the project is resolved; everything after that
  // runs inside with_rollback on the project.
  if (auto ok = util::check_micro(args, {"connections[].points[]"}); !ok) return ok.error();
  auto p = model::project(c, args);
  if (!p) return p.error();
  return model::with_rollback(c, p->obj, [&] { return connect_impl(c, *p, args); });
}

// The description states the atomic call, the supply default and the merge rule, so it must change
// whenever connection changes.
Tool connect_tool() {
  return Tool{
      "schematic_connect",
      "Connect pins to nets in a schematic sheet, several connections in one call (atomic: on errors nothing is "
      "changed; it may make a few undo steps). Pins which are connected to different named nets are only connected "
      "if 'merge' is set. Also disconnects pins (removes their wires). Supply nets (GND, VCC, +3V3, VBAT, ...) get "
      "supply symbols at each pin automatically (style 'supply'; labels are rejected for them), other nets "
      "horizontal labels lying on a short wire; use 'wire' for neighbouring parts. Already wired pins get the "
      "requested supply symbol/label too. Returns the resulting nets, the ERC messages (fast; fix them before "
      "continuing) and layout warnings.",
      connect_schema(),
      connect,
      false,
  };
}

}  // namespace tools::schematic
