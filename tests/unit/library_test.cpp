/*
 * Checks tools::library helpers that read library elements. bbox and courtyard_points turn points
 * or parsed footprints into optional boxes, and package_summary and component_summary turn parsed
 * package and component trees into JSON. uuid_or_name matches a JSON item against a key. Trees
 * come from inline sexpr::parse_one texts, and summaries are compared with JSON parsed from
 * literals, so which keys are present is checked as well as their values.
 */
#include "tools/library.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sexpr.hpp"

namespace {

using tools::library::bbox;
using tools::library::Box;
using util::Point;

// nan stands for a coordinate that holds no number.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// No points give no box, not a degenerate one. A NaN coordinate never ends up in the box while
// that axis has a number somewhere: with {nan, 1}, {4, 2}, {-1, 0}, x spans -1 to 4 from the other
// two points.
TEST(Bbox, CornersOverEveryPoint) {
  struct Case {
    const char* what;
    std::vector<Point> points;
    std::optional<Box> box;
  } cases[] = {
      {"no points", {}, std::nullopt},
      {"one point", {{1.5, -2}}, Box{{1.5, -2}, {1.5, -2}}},
      {"mixed signs", {{0, 0}, {2, -1}, {-3, 5}}, Box{{-3, -1}, {2, 5}}},
      {"nan x later leaves x alone", {{1, 1}, {nan, 7}, {3, 2}}, Box{{1, 1}, {3, 7}}},
      {"nan x first is replaced", {{nan, 1}, {4, 2}, {-1, 0}}, Box{{-1, 0}, {4, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(bbox(c.points), c.box) << c.what;
}

// With no number on x the box is still returned and its x stays NaN, while y is gathered on its
// own as 1 to 2.
TEST(Bbox, CoordinateWithoutAnyNumberStaysNan) {
  auto b = bbox(std::vector<Point>{{nan, 1}, {nan, 2}});
  ASSERT_TRUE(b);
  EXPECT_TRUE(std::isnan(b->min.x) && std::isnan(b->max.x));
  EXPECT_EQ(b->min.y, 1);
  EXPECT_EQ(b->max.y, 2);
}

// Only the positions of a path's vertices count, and the third value of each does not widen the
// box: (1, 2) and (-1, 0) give -1 to 1 by 0 to 2.
TEST(Bbox, TakesVerticesAndOwnedSources) {
  EXPECT_EQ(bbox(util::Path{{1, 2, 90}, {-1, 0, 0}}), (Box{{-1, 0}, {1, 2}}));
}

// Polygon vertices on top_courtyard and bot_courtyard count; the outline polygon at -9 and the
// courtyard circle of diameter 20 do not. In d, the nan vertex still gives x 3. The vertex whose x
// is no number adds nothing, not even its y of 9, and (0.5, -4) gives the lowest y, so the box is
// -1 to 3 by -4 to 2.
TEST(Bbox, FootprintCourtyardCountsVerticesOfBothCourtyardLayersOnly) {
  auto fp = sexpr::parse_one(R"((footprint 0f1 (name "default")
    (polygon a (layer top_courtyard) (vertex (position -1 -1) (angle 90)) (vertex (position 1 2) (angle 0)))
    (polygon b (layer top_package_outlines) (vertex (position -9 -9) (angle 0)))
    (circle c (layer top_courtyard) (diameter 20) (position 0 0))
    (polygon d (layer bot_courtyard) (vertex (position 3 nan) (angle 0)) (vertex (position x 9) (angle 0)) (vertex (position 0.5 -4) (angle 0)))
  ))");
  ASSERT_TRUE(fp) << fp.error().message;
  EXPECT_EQ(bbox(tools::library::courtyard_points(*fp)), (Box{{-1, -4}, {3, 2}}));

  // A footprint with only a courtyard circle yields no points, hence no box.
  auto bare = sexpr::parse_one("(footprint 0f2 (circle c (layer top_courtyard) (diameter 2)))");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bbox(tools::library::courtyard_points(*bare)), std::nullopt);
}

}  // namespace

namespace {

using util::Json;

// On a parse failure the test is marked failed and an empty tree is returned, so later checks fail
// instead of dereferencing an error.
sexpr::S tree(const char* text) {
  auto r = sexpr::parse_one(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : sexpr::S();
}

// Unnamed pads are left out of the package pad list. Footprint pads take the name of the later
// package pad sharing their UUID (a1 gives 1b), an empty text for a nameless pad and null for an
// unknown one. A lone position number gives null and a zero rotation is left out. The first hole's
// diameter is the drill, a hole without one gives null, and a package without footprints gives an
// empty array.
TEST(PackageSummary, MissingPartsGiveNullsAndLeftOutKeys) {
  auto pkg = tree(R"((package p0
    (pad a1 (name "1")) (pad a2) (pad a1 (name "1b"))
    (footprint f1 (name "default")
      (pad x (side top) (shape rect) (position 1 2) (rotation 0.0) (size 1 1) (package_pad a1))
      (pad y (shape round) (package_pad a2) (rotation 45) (hole h (vertex (position 0 0))))
      (pad z (package_pad nowhere) (position 1) (hole h2 (diameter 0.6)) (hole h3 (diameter 9)))
      (pad w)
      (zone z1) (hole h4) (circle c1) (stroke_text t1) (polygon q1 (layer top_documentation)) (text t2))))");
  Json s = tools::library::package_summary(pkg);
  EXPECT_EQ(s["assembly_type"], nullptr);
  EXPECT_EQ(s["pads"], Json::parse(R"(["1", "1b"])"));
  const Json& fp = s["footprints"][0];
  EXPECT_EQ(fp["other_items"], 5);
  EXPECT_EQ(fp["courtyard_bbox"], nullptr);
  EXPECT_EQ(fp["pads"], Json::parse(R"([
    {"name": "1b", "position": [1.0, 2.0], "size": [1.0, 1.0], "shape": "rect", "side": "top"},
    {"name": "", "position": null, "size": null, "shape": "round", "rotation": 45.0, "drill": null},
    {"name": null, "position": null, "size": null, "shape": null, "drill": 0.6},
    {"name": null, "position": null, "size": null, "shape": null, "side": null}])"));
  EXPECT_EQ(tools::library::package_summary(tree("(package p1)"))["footprints"], Json::array());
}

// The lookup runs once per gate, in order, with the gate's symbol UUID, or an empty text when it
// names none; sym1 is asked for twice. A found symbol supplies its name, and pins are keyed by
// symbol pin name, falling back to the pin UUID. Without a symbol, pins are keyed by gate pin
// UUID. Unknown or absent signals map to null, required appears only when true, and the text yes
// gives schematic_only false.
TEST(ComponentSummary, OneLookupPerGateAndPinsBySymbolName) {
  auto comp = tree(R"((component c0 (prefix "U") (schematic_only yes)
    (signal s1 (name "A") (role input) (required true))
    (signal s2 (name "B") (required false))
    (signal s1 (name "A2"))
    (variant v1 (name "default")
      (gate g1 (symbol sym1) (suffix "A") (pin p1 (signal s1)) (pin p2 (signal s2)) (pin p3 (signal gone)) (pin p4))
      (gate g2 (symbol sym1) (suffix "B") (pin p1 (signal s2)))
      (gate g3 (pin p9 (signal s2))))))");
  auto sym = tree(R"((symbol sym1 (name "Half") (pin p1 (name "IN")) (pin p2 (name "IN")) (pin p3)))");
  std::vector<std::string> asked;
  Json s = tools::library::component_summary(comp, [&](const std::string& uuid) -> std::optional<sexpr::S> {
    asked.push_back(uuid);
    if (uuid == "sym1") return sym;
    return std::nullopt;
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"sym1", "sym1", ""}));
  EXPECT_EQ(s["signals"], Json::parse(R"([{"name": "A", "role": "input", "required": true},
    {"name": "B", "role": null}, {"name": "A2", "role": null}])"));
  EXPECT_EQ(s["schematic_only"], false);
  EXPECT_EQ(s["prefix"], "U");
  EXPECT_EQ(s["default_value"], nullptr);
  const Json& gates = s["variants"][0]["gates"];
  // Two symbol pins of one name: the later gate pin stands. The later signal
  // of one UUID names it.
  EXPECT_EQ(gates[0]["pin_to_signal"], Json::parse(R"({"IN": "B", "p3": null, "p4": null})"));
  EXPECT_EQ(gates[0]["symbol"], "Half");
  EXPECT_EQ(gates[1]["pin_to_signal"], Json::parse(R"({"IN": "B"})"));
  EXPECT_EQ(gates[2], Json::parse(R"({"pin_to_signal": {"p9": "B"}, "suffix": null, "symbol": "",
    "symbol_uuid": "", "uuid": "g3"})"));
}

}  // namespace

namespace {

using util::Json;

// UUIDs must match byte for byte, while names match ignoring case letter by letter: Ω folds to ω,
// but ß is not expanded to SS. An empty key matches nothing, not even an item whose name is null,
// and a non-object never matches.
TEST(UuidOrName, MatchesTheExactUuidOrTheNameIgnoringCase) {
  const Json job = {{"uuid", "5f0c2a6e-0000-4000-8000-00000000000a"}, {"name", "Gerber/Excellon"}};
  struct Case {
    Json item;
    const char* key;
    bool match;
  };
  const Case cases[] = {
      {job, "5f0c2a6e-0000-4000-8000-00000000000a", true},
      {job, "5F0C2A6E-0000-4000-8000-00000000000A", false},  // UUIDs are compared byte for byte
      {job, "gerber/EXCELLON", true},
      {job, "Gerber", false},
      {job, "", false},
      {{{"uuid", 5}}, "5", false},  // members that are not texts never match
      {{{"uuid", 5}, {"name", nullptr}}, "", false},
      {{{"name", "Straße"}}, "STRASSE", false},
      {{{"name", "Ωmega"}}, "ωMEGA", true},
      {Json::array({"x"}), "x", false},
  };
  for (const Case& k : cases) EXPECT_EQ(tools::library::uuid_or_name(k.item, k.key), k.match) << k.item << " " << k.key;
}

}  // namespace
