// Guideline warnings: library symbol texts, and the net labels and supply symbols of a sheet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sexpr.hpp"
#include "tools/lint.hpp"

namespace {

// A symbol with the body rectangle (-5.08, -7.62)..(5.08, 7.62) and the given texts.
std::string symbol(const std::string& texts, const std::string& body =
                                                 "(polygon p (layer sym_outlines)"
                                                 " (vertex (position -5.08 7.62) (angle 0.0))"
                                                 " (vertex (position 5.08 7.62) (angle 0.0))"
                                                 " (vertex (position 5.08 -7.62) (angle 0.0))"
                                                 " (vertex (position -5.08 -7.62) (angle 0.0))"
                                                 " (vertex (position -5.08 7.62) (angle 0.0)))") {
  // Builds the element text as the type keyword and a name, then the body, then the texts, so each
  // text follows the outline. The default body is a closed polygon whose first vertex is repeated
  // at the end. Cases that pass their own body replace the rectangle, which lets them check
  // outlines that are not one axis-aligned rectangle.
  return "(kestrune_symbol s " + body + " " + texts + ")";
}

// These two texts sit where the lint expects them. The name goes at the top-left corner (-5.08,
// 7.62) with 'left bottom', so it stands above the body. The value goes at the bottom-left corner
// (-5.08, -7.62) with 'left top', so it hangs below the body. A symbol with exactly these two
// texts draws no warning.
constexpr const char* kName = "(text n (value \"{{NAME}}\") (align left bottom) (position -5.08 7.62))";
constexpr const char* kValue = "(text v (value \"{{VALUE}}\") (align left top) (position -5.08 -7.62))";

// The parse result is dereferenced without a check, so every element given here must be
// well-formed.
std::vector<std::string> lint(const std::string& text) {
  return tools::lint::symbol_text_warnings(*sexpr::parse_one(text));
}

}  // namespace

TEST(LibraryLint, NameAndValueTextsAtTheBodyCorners) {
  EXPECT_TRUE(lint(symbol(std::string(kName) + kValue)).empty());
  // Each case holds the element text and the exact warnings expected, in order. The name cases
  // place the accepted deviation between 0.0005 (the -5.0805 case passes) and 0.001 (the 7.621
  // case warns). A wrong align alone also warns, as the value case shows. A text without position
  // or align is reported at [0, 0] with ''.
  struct Case {
    std::string element;
    std::vector<std::string> want;
  } cases[] = {
      {symbol("(text n (value \"{{NAME}}\") (align left bottom) (position -5.0805 7.62))"), {}},
      {symbol("(text n (value \"{{NAME}}\") (align left bottom) (position -5.08 7.621))"),
       {"Text {{NAME}} should be at the body corner [-5.08, 7.62] with align 'left bottom' (library conventions), "
        "not at [-5.08, 7.621] with 'left bottom'."}},
      {symbol("(text v (value \"{{VALUE}}\") (align left bottom) (position -5.08 -7.62))"),
       {"Text {{VALUE}} should be at the body corner [-5.08, -7.62] with align 'left top' (library conventions), "
        "not at [-5.08, -7.62] with 'left bottom'."}},
      // Both of two name texts are looked at; the value texts come after the name texts.
      {symbol("(text v (value \"{{VALUE}}\") (position 10 0)) (text n (value \"{{NAME}}\")) " + std::string(kName)),
       {"Text {{NAME}} should be at the body corner [-5.08, 7.62] with align 'left bottom' (library conventions), "
        "not at [0, 0] with ''.",
        "Text {{VALUE}} should be at the body corner [-5.08, -7.62] with align 'left top' (library conventions), "
        "not at [10, 0] with ''."}},
      // No single rectangle, no element of its kind: nothing to say.
      {symbol("(text n (value \"{{NAME}}\"))",
              "(polygon a (layer sym_outlines) (vertex (position 0 0)) (vertex (position 2 0)) (vertex (position 1 1)))"),
       {}},
      {symbol("(text n (value \"{{NAME}}\"))",
              "(polygon a (layer sym_outlines) (vertex (position 0 1)) (vertex (position 1 0)) (vertex (position 0 -1))"
              " (vertex (position -1 0)))"),
       {}},
      {symbol("(text n (value \"{{NAME}}\")) (polygon b (layer sym_outlines) (vertex (position 0 0)))"), {}},
      {"(symbol s (polygon p (layer sym_outlines) (vertex (position 0 0)) (vertex (position 1 1))) (text n (value "
       "\"{{NAME}}\")))",
       {}},
      {"(package s (text n (value \"{{NAME}}\")))", {}},
  };
  // The element text is streamed on failure, so a failing case can be told apart from the others.
  for (const Case& k : cases) EXPECT_EQ(lint(k.element), k.want) << k.element;
}

namespace {

using tools::schlayout::SymBox;

// Labels refer to a net by its first field, and the messages quote its second. GND counts as a
// supply by name. N5 becomes one only when a test passes it in the supply set.
const std::vector<model::Net> kNets = {{"n-sda", "SDA", false}, {"n-gnd", "GND", false}, {"n-5", "N5", true}};

// The segments are wrapped in a schematic element before linting. On a parse error, the test fails
// here and an empty list is returned, so the caller's comparison does not dereference a failed
// result. The last argument lists the UUIDs of the boxes that are supply symbols, as the
// SupplySymbols test shows.
std::vector<std::string> warn(const std::string& segments, const std::vector<SymBox>& boxes = {},
                              const tools::lint::NetSet& supply = {}, const std::vector<std::string>& symbols = {}) {
  auto sheet = sexpr::parse_one("(schematic s " + segments + ")");
  EXPECT_TRUE(sheet) << (sheet ? "" : sheet.error().message);
  return sheet ? tools::lint::label_warnings(*sheet, kNets, boxes, supply, symbols) : std::vector<std::string>{};
}

// Builds a net segment with one label. The rotation and mirror are passed as raw text, so callers
// can give values such as "-90.0" or "450.0" unchanged.
std::string label(const char* net, const char* at, const char* rotation = "0.0", const char* mirror = "false") {
  return std::string("(netsegment x (net ") + net + ") (label l (position " + at + ") (rotation " + rotation +
         ") (mirror " + mirror + ")))";
}

// The four message builders below repeat the lint's wording exactly. The position is passed
// already formatted, as in "[10, 20]".
std::string vertical(const char* name, const char* at) {
  return std::string("Net label '") + name + "' at " + at +
         " is vertical: labels should be horizontal (schematic_connect adds a horizontal wire for them).";
}

std::string over(const char* name, const char* at, const char* part) {
  return std::string("Net label '") + name + "' at " + at + " overlaps " + part +
         " (with its texts): move the part, or the label along its wire.";
}

std::string supply_label(const char* name, const char* at) {
  return std::string("Net label '") + name + "' at " + at +
         ": supply nets use supply symbols only (schematic_connect style 'supply'), remove the label.";
}

}  // namespace

// The SymBox numbers here read as uuid, name, min x, min y, max x, max y and a frame flag. The
// boxes below are consistent with that order.
TEST(LabelWarnings, OrientationAndBoxes) {
  // "SDA" at [10, 20]: x 10 to 13.05, y 20 to 21.8, and 0.3 mm of overlap allowed.
  SymBox near{"u1", "R1", 12.8, 15, 20, 25, false}, touching{"u2", "R2", 12.7, 15, 20, 25, false};
  // The label ends at x 13.05. "near" starts at 12.8, an overlap of 0.25, which is under the 0.3
  // mm allowance. "touching" starts at 12.7, an overlap of 0.35, so only R2 is reported.
  EXPECT_EQ(warn(label("n-sda", "10 20"), {near, touching}), (std::vector<std::string>{over("SDA", "[10, 20]", "R2")}));

  // Angles are taken modulo 360: 450 acts as 90 and -90 as 270. 180 counts as horizontal. The 89.5
  // and 88.9 cases put the limit for "vertical" between 0.5 and 1.1 degrees from the vertical.
  struct Case {
    const char* rotation;
    bool is_vertical;
  } rotations[] = {{"0.0", false}, {"180.0", false}, {"270.0", true}, {"89.5", true}, {"88.9", false},
                   {"-90.0", true}, {"450.0", true}};
  for (const Case& k : rotations)
    EXPECT_EQ(warn(label("n-sda", "10 20", k.rotation)),
              k.is_vertical ? std::vector<std::string>{vertical("SDA", "[10, 20]")} : std::vector<std::string>{})
        << k.rotation;

  // Mirrored labels run to the left; vertical ones up (down when mirrored), 1.8 mm left of the point.
  SymBox left{"u3", "C1", 5, 19, 9.5, 21, false};
  // Mirrored, the label spans x 6.95 to 10. C1 reaches x 9.5, an overlap of 2.55. Unmirrored, the
  // label spans 10 to 13.05 and misses C1 entirely.
  EXPECT_EQ(warn(label("n-sda", "10 20", "0.0", "true"), {left}), (std::vector<std::string>{over("SDA", "[10, 20]", "C1")}));
  EXPECT_EQ(warn(label("n-sda", "10 20"), {left}), std::vector<std::string>{});
  SymBox below{"u4", "C2", 8.5, 17.5, 9.9, 19.5, false};
  // At 90 degrees mirrored, the label runs down over y 16.95 to 20 and x 8.2 to 10, which overlaps
  // C2's box (8.5 to 9.9, 17.5 to 19.5). Unmirrored, it runs up from y 20 and clears C2's top at
  // 19.5.
  EXPECT_EQ(warn(label("n-sda", "10 20", "90.0", "true"), {below}),
            (std::vector<std::string>{vertical("SDA", "[10, 20]"), over("SDA", "[10, 20]", "C2")}));
  EXPECT_EQ(warn(label("n-sda", "10 20", "90.0"), {below}), (std::vector<std::string>{vertical("SDA", "[10, 20]")}));

  // The frame is never something a label runs into.
  SymBox frame{"f", "FRAME1", 0, 0, 277, 190, true};
  // The frame box contains the label point, yet the frame flag keeps it out of the overlap check.
  EXPECT_EQ(warn(label("n-sda", "10 20"), {frame}), std::vector<std::string>{});
}

TEST(LabelWarnings, NamesPositionsAndOrder) {
  // The single box R1 covers all the labels below, so each label also gets an overlap message.
  SymBox part{"u1", "R1", 0, 0, 30, 30, false};
  // Supply by name or by a supply symbol on the net; the empty name of an
  // unknown net is no supply name. Messages per label: supply, vertical, overlaps.
  EXPECT_EQ(warn(label("n-gnd", "12.7 -0.0004", "90.0") + label("n-5", "10.0 5") + label("ghost", "1 1"), {part},
                 {"n-5"}),
            (std::vector<std::string>{supply_label("GND", "[12.7, 0]"), vertical("GND", "[12.7, 0]"),
                                      over("GND", "[12.7, 0]", "R1"), supply_label("N5", "[10, 5]"),
                                      over("N5", "[10, 5]", "R1"), over("", "[1, 1]", "R1")}));
  // A label without a position is placed at [0, 0]. An integer rotation counts the same as "90.0".
  EXPECT_EQ(warn("(netsegment x (net n-sda) (label l (rotation 90)))"),
            (std::vector<std::string>{vertical("SDA", "[0, 0]")}));
  // Positions are printed rounded to three decimals, with trailing zeros dropped. Thus 1.23456
  // becomes 1.235 and 2.0005 becomes 2.001. The -0.0004 above prints as 0, not -0.
  EXPECT_EQ(warn("(netsegment x (net n-sda) (label l (position 1.23456 2.0005)))", {part}),
            (std::vector<std::string>{over("SDA", "[1.235, 2.001]", "R1")}));
  // Two labels in one spot say it once.
  EXPECT_EQ(warn("(netsegment x (net n-sda) (label a (position 1 1) (rotation 90)) (label b (position 1 1) (rotation "
                 "90)))"),
            (std::vector<std::string>{vertical("SDA", "[1, 1]")}));
}

TEST(LabelWarnings, SupplySymbols) {
  // The far box starts at x 4.8, so a's box (up to 4) misses it. b's box (up to 5) reaches 0.2
  // into it, and that draws no message. a and b each overlap R1 by 1 and 2 mm.
  SymBox a{"b-sup", "#PWR2", 0, 0, 4, 4, false}, b{"a-sup", "#PWR1", 1, 1, 5, 5, false},
      part{"r", "R1", 3, 3, 9, 9, false}, far{"z", "R2", 4.8, 0, 9, 9, false}, frame{"f", "FRAME1", 0, 0, 277, 190, true};
  auto msg = [](const char* x, const char* y) {
    return std::string("Supply symbol ") + x + " overlaps " + y +
           ": place the parts so it fits (accept only a slight, unavoidable overlap).";
  };
  // The pair of supply symbols once, from the one whose UUID sorts first.
  EXPECT_EQ(warn("", {a, b, part, far, frame}, {}, {"b-sup", "a-sup"}),
            (std::vector<std::string>{msg("#PWR2", "R1"), msg("#PWR1", "#PWR2"), msg("#PWR1", "R1")}));
  // Without a list of supply-symbol UUIDs, overlapping boxes are not checked as supply symbols.
  EXPECT_EQ(warn("", {a, b, part}, {}, {}), std::vector<std::string>{});
  // A supply UUID with no matching box produces nothing.
  EXPECT_EQ(warn("", {}, {}, {"b-sup"}), std::vector<std::string>{});
}
