// Wiring drawn by schematic_connect: label stubs, wires, supply symbol
// placement, the sheet edit request and the rule check summary.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "sexpr.hpp"
#include "tools/schematic/sheet.hpp"

using util::Json;
namespace sch = tools::schematic;

namespace {

// The item text as the application receives it, with every new UUID replaced
// by #1, #2, ... in order of first appearance.
std::string shape(const std::string& text) {
  auto node = sexpr::parse_one(text);
  // A parse failure becomes its message in angle brackets, so a mismatch shows why instead of
  // aborting the test.
  if (!node) return "<" + node.error().message + ">";
  std::string written;
  // Rewriting on one line means the expected strings need not follow the tool's own spacing.
  sexpr::write_inline(*node, written);
  // Only version-4 style UUIDs match: the third group starts with 4 and the fourth with 8, 9, a or
  // b. Fixed ids like s, p or a therefore pass through as written.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::map<std::string, int> seen;
  std::string out;
  auto at = written.cbegin();
  for (std::sregex_iterator m(written.begin(), written.end(), uuid), end; m != end; ++m) {
    out.append(at, (*m)[0].first);
    // The number is taken from the map size before insertion, so the first UUID becomes #1. A
    // repeat finds its earlier entry and keeps its number, which is how a junction's later
    // reference shows as the same #2.
    auto [it, fresh] = seen.emplace(m->str(), static_cast<int>(seen.size()) + 1);
    out += "#" + std::to_string(it->second);
    at = (*m)[0].second;
  }
  out.append(at, written.cend());
  return out;
}

// Builds a pin as the application reports it: millimetres and degrees are scaled by a million and
// rounded to integers, so 10.16 becomes 10160000 and 90 degrees becomes 90000000.
Json pin_at(double x_mm, double y_mm, double rotation_deg, const char* uuid = "p") {
  return Json{{"uuid", uuid},
              {"position", {std::llround(x_mm * 1e6), std::llround(y_mm * 1e6)}},
              {"rotation", std::llround(rotation_deg * 1e6)}};
}

// The same scaling for a symbol, which needs only a position.
Json symbol_at(double x_mm, double y_mm, const char* uuid = "s") {
  return Json{{"uuid", uuid}, {"position", {std::llround(x_mm * 1e6), std::llround(y_mm * 1e6)}}};
}

}  // namespace

// Stub length grows in steps of 2.54 mm with the name's character count: up to two characters give
// 2.54, three give 5.08, seven and eight give 7.62, and nine give 10.16.
TEST(SchematicStub, LengthFitsTheNameInCharacters) {
  struct Case {
    const char* name;
    double length;
  } cases[] = {
      {"", 2.54}, {"A", 2.54}, {"AB", 2.54}, {"SDA", 5.08}, {"\xc3\x84\xc3\x96\xc3\x9c", 5.08},  // three, not six
      {"VOUT_BUF", 7.62}, {"ABCDEFG", 7.62}, {"ABCDEFGHI", 10.16},
  };
  for (const Case& k : cases) EXPECT_DOUBLE_EQ(sch::stub_length(k.name), k.length) << k.name;
}

// The pin is at 10.16, 20.32, and SDA needs a 5.08 stub. A horizontal pin gets a single stub away
// from the symbol: at 0 degrees the junction sits at 5.08, and at 180 it sits at 15.24 with the
// label mirrored. A vertical pin first gets a 2.54 leg, down to 17.78 at 90 or up to 22.86 at 270.
// It then gets a 5.08 run away from the symbol's x, or to the right when the symbol shares the
// pin's x.
TEST(SchematicStub, GeometryByPinRotation) {
  // #1 is the segment's own UUID. pin_end names the symbol s and pin p that symbol_at and pin_at
  // default to, and the first line always runs from that pin to the first junction.
  const std::string head = "(netsegment #1 (net n) ";
  const std::string pin_end = "(from (symbol s) (pin p))";
  struct Case {
    const char* what;
    double rotation;
    double symbol_x;
    std::string want;
  } cases[] = {
      {"line into the symbol to the right: stub to the left", 0, 20,
       head + "(junction #2 (position 5.08 20.32)) (line #3 (width 0.15875) " + pin_end +
           " (to (junction #2))) (label #4 (position 5.08 20.32) (rotation 0.0) (mirror false)))"},
      {"line to the left: stub to the right, label mirrored", 180, 0,
       head + "(junction #2 (position 15.24 20.32)) (line #3 (width 0.15875) " + pin_end +
           " (to (junction #2))) (label #4 (position 15.24 20.32) (rotation 0.0) (mirror true)))"},
      {"line up: leg down, then away from the symbol (left)", 90, 20,
       head + "(junction #2 (position 10.16 17.78)) (line #3 (width 0.15875) " + pin_end +
           " (to (junction #2))) (junction #4 (position 5.08 17.78)) (line #5 (width 0.15875) (from (junction #2)) "
           "(to (junction #4))) (label #6 (position 5.08 17.78) (rotation 0.0) (mirror false)))"},
      {"line down: leg up, then right of a symbol at the same x", 270, 10.16,
       head + "(junction #2 (position 10.16 22.86)) (line #3 (width 0.15875) " + pin_end +
           " (to (junction #2))) (junction #4 (position 15.24 22.86)) (line #5 (width 0.15875) (from (junction #2)) "
           "(to (junction #4))) (label #6 (position 15.24 22.86) (rotation 0.0) (mirror true)))"},
      {"diagonal pins count as vertical", 45, 0,
       head + "(junction #2 (position 10.16 17.78)) (line #3 (width 0.15875) " + pin_end +
           " (to (junction #2))) (junction #4 (position 15.24 17.78)) (line #5 (width 0.15875) (from (junction #2)) "
           "(to (junction #4))) (label #6 (position 15.24 17.78) (rotation 0.0) (mirror true)))"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(shape(sch::stub("n", "SDA", symbol_at(k.symbol_x, 0), pin_at(10.16, 20.32, k.rotation))), k.want)
        << k.what;
}

TEST(SchematicStub, ApplicationUuidsStaySingleAtoms) {
  // Well-formed UUIDs come out bare; anything else cannot reach beyond its atom.
  auto node = sexpr::parse_one(sch::stub("n) (x", "N", symbol_at(0, 0, "s) (evil"), pin_at(0, 0, 0, "p\"q")));
  ASSERT_TRUE(node) << node.error().message;
  // Parentheses in the net name and symbol id, and a quote in the pin id, must all read back
  // unchanged through val(). So the writer has to quote or escape them rather than write them
  // bare.
  EXPECT_EQ(node->val("net"), "n) (x");
  const sexpr::S* from = node->child("line")->child("from");
  EXPECT_EQ(from->val("symbol"), "s) (evil");
  EXPECT_EQ(from->val("pin"), "p\"q");
  EXPECT_EQ(node->children().size(), 5u);  // uuid, net, junction, line, label
}

// draw_wire takes (symbol, pin) pairs and a list of corners, and records both the segment items
// and each horizontal run. wire_label turns those runs into a label position.
TEST(SchematicWire, Geometry) {
  Json s1 = symbol_at(0, 0, "s1"), s2 = symbol_at(0, 0, "s2"), s3 = symbol_at(0, 0, "s3");
  Json a = pin_at(10.16, 20.32, 0, "a"), b = pin_at(30.48, 20.32, 0, "b"), c = pin_at(30.48, 10.16, 0, "c"),
       d = pin_at(10.16, 5.08, 0, "d");
  // Wraps the items in a netsegment so that shape() can number the new UUIDs.
  auto wrap = [](const sch::Wire& w) { return shape(sch::netsegment("n", w.items)); };
  const std::string A = "(symbol s1) (pin a)", B = "(symbol s2) (pin b)", C = "(symbol s3) (pin c)";

  // Same height: one straight line, which is the only horizontal run.
  sch::Wire w = sch::draw_wire({{&s1, &a}, {&s2, &b}}, {});
  EXPECT_EQ(wrap(w), "(netsegment #1 (net n) (line #2 (width 0.15875) (from " + A + ") (to " + B + ")))");
  ASSERT_EQ(w.horizontal.size(), 1u);
  // The label sits at the run's start, which is the first pin at 10.16, 20.32.
  EXPECT_EQ(shape(*sch::wire_label(w)), "(label #1 (position 10.16 20.32) (rotation 0.0) (mirror false))");

  // Different x and y: horizontal out of the first pin, one corner, down into the second.
  w = sch::draw_wire({{&s1, &a}, {&s3, &c}}, {});
  EXPECT_EQ(wrap(w), "(netsegment #1 (net n) (junction #2 (position 30.48 20.32)) (line #3 (width 0.15875) (from " +
                         A + ") (to (junction #2))) (line #4 (width 0.15875) (from (junction #2)) (to " + C + ")))");
  ASSERT_EQ(w.horizontal.size(), 1u);
  // The corner takes the second pin's x at the first pin's height, 30.48, 20.32. The run from the
  // first pin to that corner is the recorded horizontal one.
  EXPECT_EQ(w.horizontal[0].from, (util::Point{10.16, 20.32}));
  EXPECT_EQ(w.horizontal[0].to, (util::Point{30.48, 20.32}));

  // Straight down: no horizontal run, so no label on the wire itself.
  w = sch::draw_wire({{&s1, &a}, {&s1, &d}}, {});
  EXPECT_TRUE(w.horizontal.empty());
  EXPECT_EQ(sch::wire_label(w), std::nullopt);

  // Three pins: one item list, each pair drawn from the previous pin.
  w = sch::draw_wire({{&s1, &a}, {&s2, &b}, {&s3, &c}}, {});
  // a to b is level and b to c shares x 30.48, so each pair needs only a straight line and no
  // junction.
  EXPECT_EQ(wrap(w), "(netsegment #1 (net n) (line #2 (width 0.15875) (from " + A + ") (to " + B +
                         ")) (line #3 (width 0.15875) (from " + B + ") (to " + C + ")))");

  // Corners as given (off grid too); the longest horizontal run carries the
  // label, the later of two equally long ones.
  w = sch::draw_wire({{&s1, &a}, {&s2, &b}}, {{10.16, 30.0}, {20.1234567, 30.0}, {20.1234567, 40.0}, {30.0871, 40.0}});
  // Each given corner becomes a junction, and positions are written to six decimals, so 20.1234567
  // appears as 20.123457.
  EXPECT_EQ(wrap(w),
            "(netsegment #1 (net n) (junction #2 (position 10.16 30.0)) (line #3 (width 0.15875) (from " + A +
                ") (to (junction #2))) (junction #4 (position 20.123457 30.0)) (line #5 (width 0.15875) (from "
                "(junction #2)) (to (junction #4))) (junction #6 (position 20.123457 40.0)) (line #7 (width 0.15875) "
                "(from (junction #4)) (to (junction #6))) (junction #8 (position 30.0871 40.0)) (line #9 (width "
                "0.15875) (from (junction #6)) (to (junction #8))) (line #10 (width 0.15875) (from (junction #8)) (to " +
                B + ")))");
  // The two level runs are 10.16 to 20.1234567 at y 30 and 20.1234567 to 30.0871 at y 40. The
  // label goes to the start of the second.
  ASSERT_EQ(w.horizontal.size(), 2u);
  EXPECT_EQ(shape(*sch::wire_label(w)), "(label #1 (position 20.123457 40.0) (rotation 0.0) (mirror false))");
}

// Names are matched after upper-casing, so gnd and dgnd count as ground and vdd_io and 3V3 as
// supply. VREF, a bare V, 100V_A and 1234V6 match neither.
TEST(SchematicSupply, ComponentByNetName) {
  const char* ground[] = {"GND", "gnd", "AGND_ISO", "VSSA", "0V", "dgnd", "PGND2"};
  const char* supply[] = {"VCC", "vdd_io", "VIN", "VBATT", "V+", "+3V3", "+12V", "3V3", "5V", "1.8V", "12VDC", "VBUS"};
  const char* neither[] = {"", "VREF", "V", "SDA", "100V_A", "1234V6", "N1", "3A3"};
  for (const char* n : ground) EXPECT_EQ(sch::supply_component(n), "Supply GND") << n;
  for (const char* n : supply) EXPECT_EQ(sch::supply_component(n), "Supply VCC") << n;
  for (const char* n : neither) EXPECT_EQ(sch::supply_component(n), std::nullopt) << n;
  // Upper case by Unicode rules: the sharp s grows to two bytes of "SS".
  EXPECT_EQ(sch::supply_component("vcc\xc3\x9f"), "Supply VCC");
  EXPECT_EQ(sch::supply_component("5v\xc3\x9f"), "Supply VCC");  // "5VSS" is 4 bytes
  EXPECT_EQ(sch::supply_component("5v\xc3\x9f\xc3\x9f"), std::nullopt);  // "5VSSSS" is 6
}

// The pin is at 10.16, 20.32. At 90 degrees either symbol sits 5.08 below at 15.24, a supply
// turned 180 and a ground 0; at 270 both sit 5.08 above at 25.4 with the turns swapped. At 0 and
// 180 the symbol sits 2.54 beside the pin, 2.54 above for a supply and 2.54 below for a ground.
// -90 is placed like 270, and 45 gives 5.08, 15.24 with turns of 135 or 315.
TEST(SchematicSupply, Placement) {
  struct Case {
    double rotation;
    bool ground;
    double x, y;
    int turned;
  } cases[] = {
      {90, false, 10.16, 15.24, 180}, {90, true, 10.16, 15.24, 0},   {270, false, 10.16, 25.4, 0},
      {270, true, 10.16, 25.4, 180},  {0, false, 7.62, 22.86, 0},    {0, true, 7.62, 17.78, 0},
      {180, false, 12.7, 22.86, 0},   {180, true, 12.7, 17.78, 0},   {45, false, 5.08, 15.24, 135},
      {45, true, 5.08, 15.24, 315},   {-90, false, 10.16, 25.4, 0},
  };
  for (const Case& k : cases) {
    sch::Placement p = sch::supply_placement(pin_at(10.16, 20.32, k.rotation), k.ground);
    EXPECT_DOUBLE_EQ(p.x, k.x) << k.rotation << " " << k.ground;
    EXPECT_DOUBLE_EQ(p.y, k.y) << k.rotation << " " << k.ground;
    EXPECT_EQ(p.rotation, k.turned) << k.rotation << " " << k.ground;
  }
  // Missing members count as zero: a pin at the origin with its line to the right.
  sch::Placement p = sch::supply_placement(Json::object(), true);
  EXPECT_EQ((util::Point{p.x, p.y}), (util::Point{-2.54, -2.54}));
}

// The request is an rpc codec map whose keys come in the order obj, add, remove, simplify. Each
// add text is parsed into nested lists with quoted atoms unquoted, and simplify is true in every
// call shown.
TEST(SchematicSheetEdit, ParametersInOrder) {
  auto params = sch::sheet_edit_params(Json(7), {"(netsegment a (net \"b c\") (line x))"}, {"u1", "u2"});
  ASSERT_TRUE(params) << params.error().message;
  const rpc::codec::Map* map = params->map();
  ASSERT_NE(map, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *map) keys.push_back(std::string(*k.text()));
  EXPECT_EQ(keys, (std::vector<std::string>{"obj", "add", "remove", "simplify"}));
  EXPECT_EQ(util::to_json(*params),
            Json::parse(R"({"obj": 7, "add": [["netsegment", "a", ["net", "b c"], ["line", "x"]]],
                            "remove": ["u1", "u2"], "simplify": true})"));

  // Empty lists are still sent.
  params = sch::sheet_edit_params(Json(7), {}, {});
  ASSERT_TRUE(params);
  EXPECT_EQ(util::to_json(*params), Json::parse(R"({"obj": 7, "add": [], "remove": [], "simplify": true})"));

  // Each add text must hold exactly one S-expression; a text with two makes the whole request
  // fail.
  params = sch::sheet_edit_params(Json(7), {"(a) (b)"}, {});
  ASSERT_FALSE(params);
  EXPECT_EQ(params.error().message, "Expected exactly one S-expression, got 2.");
}
