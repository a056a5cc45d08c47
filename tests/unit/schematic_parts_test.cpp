// Placing parts: the part to order for a device, a placed symbol as the tools
// report it, and where further gates of a part go.
#include <gtest/gtest.h>

#include "tools/schematic/schematic.hpp"

using util::Json;

// The requested mpn is matched against the device's parts without regard to case. A match returns
// the library's spelling and manufacturer and ignores the given manufacturer, while a miss returns
// the requested mpn as a custom part.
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
  // No manufacturer was given, so the custom entry carries an empty one.
  EXPECT_EQ(*custom->part, (Json{{"mpn", "X-1"}, {"manufacturer", ""}}));
  EXPECT_TRUE(custom->custom);
  EXPECT_EQ(tools::schematic::custom_part_note("R1", Json{{"mpn", "X-1"}}),
            "R1: 'X-1' is not a part of the library device, added as custom part (make sure it matches the "
            "footprint)");

  // Without an mpn, a device with exactly one part yields that part. With two parts or none, the
  // call still succeeds but yields no part, even when a manufacturer is given.
  EXPECT_EQ(*device_part(one_part, Json::object())->part, (Json{{"mpn", "RC0603FR-0710KL"}, {"manufacturer", "Yageo"}}));
  EXPECT_EQ(*device_part(two, Json{{"mpn", "b2"}})->part, (Json{{"mpn", "B2"}, {"manufacturer", ""}}));
  EXPECT_FALSE(device_part(two, Json::object())->part);
  EXPECT_FALSE(device_part(none, Json{{"manufacturer", "M"}})->part);

  // Both arguments are type-checked when present, and the message names the failing argument.
  EXPECT_EQ(device_part(two, Json{{"mpn", 5}}).error().message, "Argument 'mpn' must be a string.");
  EXPECT_EQ(device_part(two, Json{{"manufacturer", 5}}).error().message, "Argument 'manufacturer' must be a string.");
}

// Coordinates arrive as integers in millionths of a millimetre, so 2540000 becomes 2.54. The value
// -400 comes out as 0.0, so the millimetres are rounded, not just divided. A pin whose signal name
// equals its pin name, like pin 2, is reported without a pin key.
TEST(SymbolPins, PositionInMillimetresAndPins) {
  Json details{{"position", {-400, 1000000}},
               {"pins", {{{"name", "1"}, {"signal_name", "A"}, {"position", {2540000, 0}}},
                         {{"name", "2"}, {"signal_name", "2"}, {"position", {0, -1270000}}}}}};
  EXPECT_EQ(util::dump(tools::schematic::symbol_pins(details)),
            R"({"pins":[{"pin":"1","position":[2.54,0.0],"signal":"A"},{"position":[0.0,-1.27],"signal":"2"}],)"
            R"("position":[0.0,1.0]})");
  // An object with no members gives an empty pin list and the origin.
  EXPECT_EQ(util::dump(tools::schematic::symbol_pins(Json::object())), R"({"pins":[],"position":[0.0,0.0]})");
}

// With the first point at 50.8, 50.8 and the second at the origin, the gate offset is turned
// counter-clockwise and added: 0, -20.32 at 90 degrees becomes 20.32, 0, giving 71.12, 50.8.
// Mirroring negates x, so 10.16 lands at 40.64, and with 180 degrees added it returns to 60.96.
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
