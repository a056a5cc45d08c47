/*
 * Builds the sheet items that the schematic tools send to the application: label stubs at pins,
 * wires between pins with their labels, and supply symbols for rail nets. Each drawing helper
 * returns item text with fresh UUIDs, and lines refer to their own junctions by UUID so that a
 * segment holds together. sheet_edit turns those texts into one "SchematicEditor/edit" call, and
 * erc_summary condenses a rule check into a short list. The supply lookups match symbols back to
 * the "Supply GND" and "Supply VCC" library components found by supply_components.
 */
#include "tools/schematic/sheet.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "geom.hpp"

namespace tools::schematic {

using util::Json;
using util::Point;
using util::Result;
using util::ToolError;

namespace {

// One grid step; stub lengths and supply offsets are whole multiples of it.
constexpr double kGrid = 2.54;
constexpr const char* kWidth = "0.15875";

using util::round3;

// A missing or non-numeric member counts as zero.
double number_or_zero(const Json& j, std::string_view key) {
  const Json* v = model::member(j, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

Point mm_position(const Json& details) {
  Json p = util::pt(model::member_or_null(details, "position"));
  return {p[0].get<double>(), p[1].get<double>()};
}

// The direction out of a pin, away from its symbol, as one of the eight unit steps.
struct Step {
  int x = 0;
  int y = 0;
};
// The rotation member is divided by a million to get degrees, and 180 is added so the step points
// away from the symbol. For example, rotation 0 gives t = 180 and the step (-1, 0); 90 million
// gives t = 270 and (0, -1); 45 million gives t = 225, and both parts round to -1.
Step outward(const Json& pin) {
  double deg = round3(number_or_zero(pin, "rotation") / 1000000.0);
  double t = std::fmod(180.0 + deg, 360.0);
  if (t < 0) t += 360.0;
  return {static_cast<int>(std::round(std::cos(geom::radians(t)))), static_cast<int>(std::round(std::sin(geom::radians(t))))};
}

// Application UUIDs go in as quoted atoms, so that no text of theirs can add
// items or close a list early.
std::string pin_anchor(const Json& symbol, const Json& pin) {
  return util::format("(symbol {}) (pin {})", util::q(model::str_or_empty(symbol, "uuid")),
                      util::q(model::str_or_empty(pin, "uuid")));
}

struct Junction {
  std::string uuid;
  std::string item;
};
// The UUID is returned with the item so that lines can end on the junction by reference.
Junction junction(Point at) {
  std::string uuid = util::new_uuid();
  std::string item = util::format("(junction {} (position {} {}))", uuid, util::fmt(at.x), util::fmt(at.y));
  return {std::move(uuid), std::move(item)};
}

std::string line_to_junction(std::string_view from, std::string_view junction_uuid) {
  return util::format("(line {} (width {}) (from {}) (to (junction {})))", util::new_uuid(), kWidth, from,
                      junction_uuid);
}

std::string line_to(std::string_view from, std::string_view to) {
  return util::format("(line {} (width {}) (from {}) (to {}))", util::new_uuid(), kWidth, from, to);
}

}  // namespace

// An estimate from the character count: "GND" gives 3 × 0.85 + 0.5 = 3.05.
double label_width(std::string_view net_name) { return static_cast<double>(util::char_count(net_name)) * 0.85 + 0.5; }

// Rounds the label width up to whole grid steps, never shorter than one step. "GND" gives
// ceil(3.05 / 2.54) = 2 steps, or 5.08; an empty name gives one step.
double stub_length(std::string_view net_name) {
  return std::max(kGrid, std::ceil(label_width(net_name) / kGrid) * kGrid);
}

// The mirror flag is set only when the label lies to the right of toward_x.
std::string label_at(double x, double y, double toward_x) {
  return util::format("(label {} (position {} {}) (rotation 0.0) (mirror {}))", util::new_uuid(), util::fmt(x),
                      util::fmt(y), x > toward_x ? "true" : "false");
}

// The net UUID is quoted like the pin anchors; the items are joined with spaces inside one
// segment.
std::string netsegment(std::string_view net_uuid, const std::vector<std::string>& items) {
  return util::format("(netsegment {} (net {}) {})", util::new_uuid(), util::q(net_uuid), model::join(items, " "));
}

// A horizontal pin gets one junction at stub length straight out, with the label mirrored relative
// to the pin's x.
std::string stub(std::string_view net_uuid, std::string_view net_name, const Json& symbol, const Json& pin) {
  Point p = mm_position(pin);
  Step out = outward(pin);
  double length = stub_length(net_name);
  std::vector<std::string> items;
  std::string from = pin_anchor(symbol, pin);
  if (out.y == 0) {
    Junction j = junction({round3(p.x + out.x * length), p.y});
    items = {j.item, line_to_junction(from, j.uuid), label_at(round3(p.x + out.x * length), p.y, p.x)};
  } else {
    // Out of the pin first, then sideways away from the symbol's origin.
    double side = p.x < mm_position(symbol).x ? -1.0 : 1.0;
    // The first leg moves only along y, one grid step, even for a diagonal pin. For example, a pin
    // at (10, 20) stepping (0, 1), with its symbol's origin at x = 15 and net "GND", gives a leg
    // at (10, 22.54) and an end at (4.92, 22.54).
    Point leg{p.x, round3(p.y + out.y * kGrid)};
    Junction j1 = junction(leg);
    Point end{round3(p.x + side * length), leg.y};
    Junction j2 = junction(end);
    items = {j1.item, line_to_junction(from, j1.uuid), j2.item,
             line_to_junction(util::format("(junction {})", j1.uuid), j2.uuid), label_at(end.x, end.y, p.x)};
  }
  return netsegment(net_uuid, items);
}

// Chains the pins in order, each to the next, so fewer than two pins give an empty wire. The same
// corners are used for every pair.
Wire draw_wire(const std::vector<model::PinAt>& pins, const std::vector<Point>& corners) {
  Wire w;
  for (std::size_t i = 1; i < pins.size(); ++i) {
    const model::PinAt& pa = pins[i - 1];
    const model::PinAt& pb = pins[i];
    Point a = mm_position(*pa.pin), b = mm_position(*pb.pin);
    std::vector<Point> turns = corners;
    // Without corners, a pair that is not aligned gets one bend at (b.x, a.y): it runs
    // horizontally first, then vertically.
    if (turns.empty() && a.x != b.x && a.y != b.y) turns.push_back({b.x, a.y});
    std::string from = pin_anchor(*pa.symbol, *pa.pin);
    Point prev = a;
    for (const Point& c : turns) {
      Junction j = junction(c);
      w.items.push_back(j.item);
      w.items.push_back(line_to_junction(from, j.uuid));
      // Only legs with equal y and different x count as horizontal runs; wire_label chooses among
      // them.
      if (c.y == prev.y && c.x != prev.x) w.horizontal.push_back({prev, c});
      from = util::format("(junction {})", j.uuid);
      prev = c;
    }
    w.items.push_back(line_to(from, pin_anchor(*pb.symbol, *pb.pin)));
    if (b.y == prev.y && b.x != prev.x) w.horizontal.push_back({prev, b});
  }
  return w;
}

// Picks the longest horizontal run, with a later run winning a tie because of >=. No runs means no
// label.
std::optional<std::string> wire_label(const Wire& wire) {
  const Run* longest = nullptr;
  for (const Run& r : wire.horizontal)
    if (!longest || std::fabs(r.to.x - r.from.x) >= std::fabs(longest->to.x - longest->from.x)) longest = &r;
  if (!longest) return std::nullopt;
  double left = std::min(longest->from.x, longest->to.x), right = std::max(longest->from.x, longest->to.x);
  // The label sits at the run's left end facing right, so its mirror flag is always false.
  return label_at(left, longest->from.y, right);
}

// The name is upper-cased with ICU's root locale so that prefix matching ignores case; an empty
// name matches nothing.
std::optional<std::string> supply_component(std::string_view net_name) {
  std::string u;
  icu::UnicodeString::fromUTF8(icu::StringPiece(net_name.data(), static_cast<int32_t>(net_name.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(u);
  if (u.empty()) return std::nullopt;
  auto starts = [&](std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return u.starts_with(p); });
  };
  // Ground prefixes are checked first, so a name such as "GND_VCC" counts as ground.
  if (starts({"GND", "VSS", "0V", "AGND", "DGND", "PGND"})) return "Supply GND";
  if (starts({"VCC", "VDD", "VIN", "VBAT", "VBUS", "VSYS", "V+", "+"})) return "Supply VCC";
  // Short rail names such as 3V3, 5V or 12VDC.
  if (u.size() <= 5 && u[0] >= '0' && u[0] <= '9' && u.find('V') != std::string::npos) return "Supply VCC";
  return std::nullopt;
}

// The symbol goes two grid steps from the pin: first one step outward, then one step along b.
Placement supply_placement(const Json& pin, bool ground) {
  Step d = outward(pin);
  // Beside a horizontal pin the symbol turns up or down, so that the symbols
  // of neighbouring pins do not run into each other.
  Step b = d.y != 0 ? d : Step{0, ground ? -1 : 1};
  Point p0 = mm_position(pin);
  Point p1{round3(p0.x + kGrid * d.x), round3(p0.y + kGrid * d.y)};
  // Converts atan2 to degrees by dividing by one degree in radians. For a pin with rotation 0, d =
  // (-1, 0); ground gets b = (0, -1) and -90 + 90 = 0, and VCC gets b = (0, 1) and 90 - 90 = 0.
  double deg =
      std::atan2(static_cast<double>(b.y), static_cast<double>(b.x)) / geom::radians(1) + (ground ? 90.0 : -90.0);
  deg = std::fmod(deg, 360.0);
  if (deg < 0) deg += 360.0;
  return {round3(p1.x + kGrid * b.x), round3(p1.y + kGrid * b.y), static_cast<int>(std::round(deg))};
}

// Only library components that are found are returned, ground first; the flag comes from the name
// that was looked up.
std::vector<SupplyLib> supply_components(ctx::Ctx& c) {
  std::vector<SupplyLib> out;
  for (const char* name : {"Supply GND", "Supply VCC"}) {
    auto found = model::lib_find(c, "component", name);
    if (found) out.push_back({found->uuid, std::string_view(name) == "Supply GND"});
  }
  return out;
}

// The first item text that fails to parse returns its error, and no request is built.
Result<util::Mp> sheet_edit_params(const Json& sheet, const std::vector<std::string>& add,
                                   const std::vector<std::string>& remove) {
  rpc::codec::Array items;
  for (const std::string& text : add) {
    auto item = sexpr::parse_one(text);
    if (!item) return item.error();
    items.push_back(item->to_mp());
  }
  rpc::codec::Array uuids;
  for (const std::string& u : remove) uuids.push_back(util::Mp::str(u));
  return rpc::codec::map_of({{"obj", util::to_mp(sheet)},
                             {"add", std::move(items)},
                             {"remove", std::move(uuids)},
                             {"simplify", util::Mp(true)}});
}

// Only success or failure is reported; the application's reply is not read.
Result<void> sheet_edit(ctx::Ctx& c, const Json& sheet, const std::vector<std::string>& add,
                        const std::vector<std::string>& remove) {
  auto params = sheet_edit_params(sheet, add, remove);
  if (!params) return params.error();
  auto done = c.rpc_mp("SchematicEditor/edit", std::move(*params));
  if (!done) return done.error();
  return {};
}

// Approved messages are skipped. For example, eleven remaining messages give eight "severity:
// message" lines plus "... 3 more (run_checks 'erc')". With none left, the result is the string
// "no issues" rather than an array.
Result<Json> erc_summary(ctx::Ctx& c, const Json& project_handle) {
  auto checked = c.rpc("RuleCheck/run", Json{{"obj", project_handle}});
  if (!checked) return checked.error();
  std::vector<std::string> texts;
  for (const Json& m : model::list_member(*checked, "messages")) {
    if (const Json* approved = model::member(m, "approved"); approved && approved->is_boolean() && approved->get<bool>())
      continue;
    texts.push_back(util::format("{}: {}", model::str_or_empty(m, "severity"), model::str_or_empty(m, "message")));
  }
  if (texts.empty()) return Json("no issues");
  constexpr std::size_t kShown = 8;
  Json out = Json::array();
  for (std::size_t i = 0; i < texts.size() && i < kShown; ++i) out.push_back(texts[i]);
  if (texts.size() > kShown) out.push_back(util::format("... {} more (run_checks 'erc')", texts.size() - kShown));
  return out;
}

namespace {
// A part is a supply only when its library component UUID is one of the supplies found.
const SupplyLib* supply_of_part(const model::Circuit& circuit, const std::vector<SupplyLib>& supplies,
                                std::string_view component) {
  const model::Comp* comp = circuit.by_uuid(component);
  if (!comp) return nullptr;
  auto supply = std::find_if(supplies.begin(), supplies.end(),
                             [&](const SupplyLib& s) { return s.uuid == comp->lib_component; });
  return supply == supplies.end() ? nullptr : &*supply;
}
}  // namespace

// The first symbol with the given UUID decides the result: if its component is not a supply, this
// returns null without looking further. A missing text counts as empty.
const SupplyLib* supply_of(const model::Circuit& circuit, const std::vector<SupplyLib>& supplies,
                           const model::SymbolList& symbols, std::string_view symbol_uuid) {
  for (std::size_t i = 0; i < symbols.size(); ++i)
    if (symbols.text(i, "uuid").value_or("") == symbol_uuid)
      return supply_of_part(circuit, supplies, symbols.text(i, "component").value_or(""));
  return nullptr;
}

// Does the same search over symbols given as JSON objects.
const SupplyLib* supply_of(const model::Circuit& circuit, const std::vector<SupplyLib>& supplies,
                           const std::vector<Json>& symbols, std::string_view symbol_uuid) {
  auto symbol = std::find_if(symbols.begin(), symbols.end(),
                             [&](const Json& s) { return model::str_or_empty(s, "uuid") == symbol_uuid; });
  if (symbol == symbols.end()) return nullptr;
  return supply_of_part(circuit, supplies, model::str_or_empty(*symbol, "component"));
}

}  // namespace tools::schematic
