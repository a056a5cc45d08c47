/*
 * Tests the schematic tool helpers reached through tools/schematic.hpp. They cover how
 * agent-written attribute text becomes typed value-and-unit entries and merges into an existing
 * list, and which part a device yields for a requested mpn. They also cover how a placed symbol's
 * details are reported in millimetres and where a further gate lands after rotation and mirroring.
 * Two helpers in the anonymous namespace feed the attribute tests: component() supplies a shared
 * component with one attribute per type, and one() runs a single name through attributes() and
 * unwraps the result.
 */
#include <gtest/gtest.h>

#include "tools/schematic.hpp"

using util::Json;

namespace {

// Built on the first call and shared by every case: one attribute per type, each named by a single
// letter and holding an empty value.
const sexpr::S& component() {
  static const sexpr::S c = *sexpr::parse_one(
      "(component x (attribute R (type resistance) (unit ohm) (value \"\"))"
      " (attribute C (type capacitance) (unit farad) (value \"\"))"
      " (attribute V (type voltage) (unit volt) (value \"\"))"
      " (attribute F (type frequency) (unit hertz) (value \"\"))"
      " (attribute P (type power) (unit watt) (value \"\"))"
      " (attribute I (type current) (unit ampere) (value \"\"))"
      " (attribute L (type inductance) (unit henry) (value \"\"))"
      " (attribute S (type string) (unit none) (value \"\"))"
      " (attribute B (type boolean) (unit none) (value \"\")))");
  return c;
}

// Wraps a single name and value in an object and sends it through attributes() with no earlier
// entries, requiring exactly one entry back. When there is none it returns a null Json, so the
// comparison fails rather than reading an empty list.
Json one(const char* name, const Json& value) {
  auto list = tools::schematic::attributes({}, &component(), Json{{name, value}});
  EXPECT_TRUE(list && list->size() == 1);
  return list && !list->empty() ? list->front() : Json();
}

}  // namespace

// Where the type allows it, a prefix letter inside or after the digits becomes the unit prefix
// and, when inside, the decimal point: 2R2 gives 2.2 ohm and 4n7F gives 4.7 nanofarad. Case
// matters, since M is mega and m is milli. A text that fails to parse, such as 1-2 or 1.2.3, is
// kept whole as a string.
TEST(Attributes, ValuesBecomePlainNumbersWithPrefixedUnits) {
  struct Case {
    const char* name;
    const char* text;
    const char* value;  // nullptr: stored as written, type "string"
    const char* unit;
  } cases[] = {
      {"R", "100k", "100", "kiloohm"},
      {"R", "4k7", "4.7", "kiloohm"},
      {"R", "2R2", "2.2", "ohm"},
      {"R", "1meg", "1", "megaohm"},
      {"R", "1M", "1", "megaohm"},
      {"R", "1m", "1", "milliohm"},
      {"R", " 47 ", "47", "ohm"},
      {"R", "100kOhm", "100", "kiloohm"},
      {"R", "4k7Ω", "4.7", "kiloohm"},  // the letter stands for the point, the unit stays behind the prefix
      {"R", "1G", nullptr, nullptr},     // no giga-ohm
      {"C", "4.7u", "4.7", "microfarad"},
      {"C", "4.7\u00B5", "4.7", "microfarad"},
      {"C", "4.7\u03BCF", "4.7", "microfarad"},
      {"C", "4n7F", "4.7", "nanofarad"},
      {"C", "100n", "100", "nanofarad"},
      {"C", "10p", "10", "picofarad"},
      {"C", "1k", nullptr, nullptr},
      {"V", "16V", "16", "volt"},
      {"V", "16 Volt", "16", "volt"},
      {"V", "-5", "-5", "volt"},
      {"V", "+3.3V", "3.3", "volt"},
      {"V", "0.50", "0.5", "volt"},
      {"V", "1-2", nullptr, nullptr},
      {"V", "1.2.3", nullptr, nullptr},
      {"V", "V", nullptr, nullptr},
      {"V", "", nullptr, nullptr},
      {"F", "1G", "1", "gigahertz"},
      {"F", "1GHz", "1", "gigahertz"},
      {"F", "1Gxyz", "1", "hertz"},
      {"F", "32.768k", "32.768", "kilohertz"},
      {"P", "250m", "250", "milliwatt"},
      {"I", "3p", "3", "picoampere"},
      {"L", "10u", "10", "microhenry"},
      {"L", "1k", nullptr, nullptr},
      // Exponents are kept as written rather than read as a decimal letter or cut off.
      {"R", "1e3", nullptr, nullptr},
      {"R", "1E3", nullptr, nullptr},
      {"R", "1e-3", nullptr, nullptr},
      {"R", "2E+6", nullptr, nullptr},
      {"R", "1e", "1", "ohm"},
      // Untyped, unknown type and undefined names.
      {"S", "4k7", nullptr, nullptr},
      {"B", "1k", nullptr, nullptr},
      {"X", "1k", nullptr, nullptr},
  };
  for (const Case& k : cases) {
    Json got = one(k.name, k.text);
    // The type for a parsed case is taken from the result, so only the check after the comparison
    // guards it, and that check rules out just string.
    Json want = k.value ? Json{{"name", k.name}, {"type", got.value("type", "")}, {"value", k.value}, {"unit", k.unit}}
                        : Json{{"name", k.name}, {"type", "string"}, {"value", k.text}, {"unit", nullptr}};
    EXPECT_EQ(got, want) << k.name << " " << k.text;
    if (k.value) {
      EXPECT_NE(got["type"], "string") << k.text;
    }
  }
  // An integer instead of a string still yields a string entry, with an empty value.
  EXPECT_EQ(one("R", 5), (Json{{"name", "R"}, {"type", "string"}, {"value", ""}, {"unit", nullptr}}));
}

// Replacement keeps the existing position, and new names are appended in byte order, upper case
// before lower case, so the result reads V, keep, A, z.
TEST(Attributes, ReplacesInPlaceAndAppendsInByteOrder) {
  std::vector<Json> list{Json{{"name", "V"}, {"type", "voltage"}, {"value", "5"}, {"unit", "volt"}},
                         Json{{"name", "keep"}, {"type", "string"}, {"value", "k"}, {"unit", nullptr}}};
  auto out = tools::schematic::attributes(list, &component(), Json{{"z", "1"}, {"V", "12"}, {"A", "x"}});
  ASSERT_TRUE(out);
  std::vector<std::string> names;
  for (const Json& e : *out) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"V", "keep", "A", "z"}));
  EXPECT_EQ((*out)[0]["value"], "12");

  // Passing no component leaves every value untyped.
  auto untyped = tools::schematic::attributes({}, nullptr, Json{{"R", "4k7"}});
  ASSERT_TRUE(untyped);
  EXPECT_EQ((*untyped)[0]["type"], "string");
  EXPECT_EQ(tools::schematic::attributes(list, &component(), Json::object())->size(), 2u);
  // Null, array and string inputs all fail with the same message.
  for (const Json& bad : {Json(), Json::array(), Json("R=1")})
    EXPECT_EQ(tools::schematic::attributes(list, &component(), bad).error().message, "'attributes' must be an object.");
}

// The mpn lookup ignores case. A match returns the library's spelling and manufacturer and is not
// custom, while a miss becomes a custom part holding the mpn as given, which custom_part_note then
// describes.
TEST(DevicePart, LibraryPartCustomPartOrNone) {
  auto dev = [](const char* text) { return *sexpr::parse_one(text); };
  sexpr::S one_part = dev("(device d (part \"RC0603FR-0710KL\" (manufacturer Yageo)))");
  sexpr::S two = dev("(device d (part A1 (manufacturer M)) (part B2))");
  sexpr::S none = dev("(device d)");
  using tools::schematic::device_part;

  auto lib = device_part(one_part, Json{{"mpn", "rc0603fr-0710kl"}, {"manufacturer", "ignored"}});
  ASSERT_TRUE(lib);
  EXPECT_EQ(*lib->part, (Json{{"mpn", "RC0603FR-0710KL"}, {"manufacturer", "Yageo"}}));
  EXPECT_FALSE(lib->custom);

  auto custom = device_part(one_part, Json{{"mpn", "X-1"}});
  EXPECT_EQ(*custom->part, (Json{{"mpn", "X-1"}, {"manufacturer", ""}}));
  EXPECT_TRUE(custom->custom);
  EXPECT_EQ(tools::schematic::custom_part_note("R1", Json{{"mpn", "X-1"}}),
            "R1: 'X-1' is not a part of the library device, added as custom part (make sure it matches the "
            "footprint)");

  // Without an mpn, only a single-part device picks a part; two parts or none give success with no
  // part, even when a manufacturer is given.
  EXPECT_EQ(*device_part(one_part, Json::object())->part, (Json{{"mpn", "RC0603FR-0710KL"}, {"manufacturer", "Yageo"}}));
  EXPECT_EQ(*device_part(two, Json{{"mpn", "b2"}})->part, (Json{{"mpn", "B2"}, {"manufacturer", ""}}));
  EXPECT_FALSE(device_part(two, Json::object())->part);
  EXPECT_FALSE(device_part(none, Json{{"manufacturer", "M"}})->part);

  // Both arguments must be strings when present.
  EXPECT_EQ(device_part(two, Json{{"mpn", 5}}).error().message, "Argument 'mpn' must be a string.");
  EXPECT_EQ(device_part(two, Json{{"manufacturer", 5}}).error().message, "Argument 'manufacturer' must be a string.");
}

// Integer positions are millionths of a millimetre and are rounded, so -400 shows as 0.0. Pin 2,
// whose signal name is also 2, is listed without a pin key.
TEST(SymbolPins, PositionInMillimetresAndPins) {
  Json details{{"position", {-400, 1000000}},
               {"pins", {{{"name", "1"}, {"signal_name", "A"}, {"position", {2540000, 0}}},
                         {{"name", "2"}, {"signal_name", "2"}, {"position", {0, -1270000}}}}}};
  EXPECT_EQ(util::dump(tools::schematic::symbol_pins(details)),
            R"({"pins":[{"pin":"1","position":[2.54,0.0],"signal":"A"},{"position":[0.0,-1.27],"signal":"2"}],)"
            R"("position":[0.0,1.0]})");
  EXPECT_EQ(util::dump(tools::schematic::symbol_pins(Json::object())), R"({"pins":[],"position":[0.0,0.0]})");
}

// With 50.8, 50.8 as the first point and the origin as the second, the gate offset is turned
// counter-clockwise: 0, -20.32 at 90 degrees becomes 20.32, 0, so the gate lands at 71.12, 50.8.
// Mirroring negates x, so 10.16 lands at 40.64.
TEST(GatePosition, OffsetFollowsRotationAndMirror) {
  using tools::schematic::gate_position;
  struct Case {
    util::Point gate;
    double degrees;
    bool mirror;
    util::Point want;
  } cases[] = {
      {{0, -20.32}, 0, false, {50.8, 30.48}},
      {{0, -20.32}, 90, false, {71.12, 50.8}},
      {{10.16, 0}, 0, false, {60.96, 50.8}},
      {{10.16, 0}, 0, true, {40.64, 50.8}},
      {{10.16, 0}, 180, true, {60.96, 50.8}},
      {{1, 1}, 0, false, {50.8, 50.8}},  // back on the grid
  };
  for (const Case& k : cases) {
    util::Point got = gate_position({50.8, 50.8}, {0, 0}, k.gate, k.degrees, k.mirror);
    EXPECT_NEAR(got.x, k.want.x, 1e-9) << k.gate.x << "," << k.gate.y << " " << k.degrees;
    EXPECT_NEAR(got.y, k.want.y, 1e-9) << k.gate.x << "," << k.gate.y << " " << k.degrees;
  }
}
