/*
 * Tests two layout checks. text_box computes the rectangle a symbol text covers once {{NAME}} and
 * {{VALUE}} are filled with the given name and value, using its position, height, alignment and
 * rotation; it yields nothing when position or value is absent or the filled text is empty.
 * warnings compares the boxes of the listed new symbols with every other box and with the frame
 * and its title block, returning one message per problem. text() parses a literal into the node
 * that text_box reads.
 */
#include <gtest/gtest.h>

#include "tools/schlayout.hpp"

using tools::schlayout::SymBox;

namespace {

sexpr::S text(const char* body) { return *sexpr::parse_one(body); }

}  // namespace

TEST(TextBox, AlignmentRotationAndPlaceholders) {
  struct Case {
    const char* text;
    double x0, y0, x1, y1;
  } cases[] = {
      // "R12": three characters of 2.5 * 0.7 mm, bottom-left anchored.
      {"(text (position 10 20) (height 2.5) (value \"{{NAME}}\"))", 10, 20, 15.25, 22.5},
      {"(text (position 10 20) (height 2.5) (value \"{{NAME}}\") (align center center))", 7.375, 18.75, 12.625, 21.25},
      {"(text (position 10 20) (value \"{{NAME}}\") (align right top))", 4.75, 17.5, 10, 20},
      {"(text (position 10 20) (value \"{{NAME}}\") (align center))", 7.375, 20, 12.625, 22.5},
      {"(text (position 10 20) (value \"{{NAME}}\") (rotation 90))", 7.5, 20, 10, 25.25},
      {"(text (position 10 20) (value \"{{NAME}}\") (rotation 270))", 7.5, 20, 10, 25.25},
      {"(text (position 10 20) (value \"{{NAME}}\") (rotation -90))", 7.5, 20, 10, 25.25},
      {"(text (position 10 20) (value \"{{NAME}}\") (rotation 89.5))", 7.5, 20, 10, 25.25},
      {"(text (position 10 20) (value \"{{NAME}}\") (rotation 88.9))", 10, 20, 15.25, 22.5},
      {"(text (position 10 20) (value \"{{NAME}}\") (rotation 180))", 10, 20, 15.25, 22.5},
      {"(text (position 10 20) (value \"{{NAME}}\") (rotation 90) (align center top))", 10, 17.375, 12.5, 22.625},
      // Characters, not bytes: "µ1" is two wide.
      {"(text (position 0 0) (height 1) (value \"µ{{VALUE}}\"))", 0, 0, 1.4, 1},
  };
  for (const Case& k : cases) {
    auto b = tools::schlayout::text_box(text(k.text), "R12", "1");
    ASSERT_TRUE(b) << k.text;
    EXPECT_NEAR(b->min.x, k.x0, 1e-9) << k.text;
    EXPECT_NEAR(b->min.y, k.y0, 1e-9) << k.text;
    EXPECT_NEAR(b->max.x, k.x1, 1e-9) << k.text;
    EXPECT_NEAR(b->max.y, k.y1, 1e-9) << k.text;
  }
  // There is no box when the value placeholder would be empty, or when position or value is
  // missing.
  EXPECT_FALSE(tools::schlayout::text_box(text("(text (position 1 2) (value \"{{VALUE}}\"))"), "R1", ""));
  EXPECT_FALSE(tools::schlayout::text_box(text("(text (value \"x\"))"), "R1", "1"));
  EXPECT_FALSE(tools::schlayout::text_box(text("(text (position 1 2))"), "R1", "1"));
}

// The box marked as frame by its last field bounds the sheet, and its title block spans 160 to 277
// by 0 to 15. Only the listed uuids are checked, and an unknown one is skipped. R3's 0.3 mm shared
// with R2 draws no warning, and R6 touching the border counts as inside. R1 is not listed, so it
// appears only as the other side of an overlap.
TEST(LayoutWarnings, OverlapsFrameAndTitleBlock) {
  std::vector<SymBox> boxes{
      {"frame", "FRAME1", 0, 0, 277, 190, true},
      {"old", "R1", 10, 10, 20, 20, false},
      {"a", "R2", 15, 15, 25, 25, false},
      {"b", "R3", 24.7, 24.7, 30, 30, false},      // shares exactly 0.3 mm with R2
      {"c", "R4", 200, 5, 210, 12, false},         // on the title block
      {"d", "R5", 270, 100, 277.1, 110, false},    // 0.1 mm past the border
      {"e", "R6", 0, 0, 10, 10, false},            // on the border: inside
  };
  auto w = tools::schlayout::warnings(boxes, {"a", "b", "c", "d", "e", "frame", "missing"});
  std::vector<std::string> want{
      "R2 [[15.0,15.0],[25.0,25.0]] (with texts) overlaps R1 [[10.0,10.0],[20.0,20.0]]; move it.",
      "R4 [[200.0,5.0],[210.0,12.0]] overlaps the title block of the frame [[160.0,0.0],[277.0,15.0]].",
      "R5 [[270.0,100.0],[277.1,110.0]] is not inside the schematic frame [[0.0,0.0],[277.0,190.0]].",
  };
  EXPECT_EQ(w, want);

  // Both new ones warn about each other; an old one is never a target.
  std::vector<SymBox> pair{{"x", "U1A", -1, -1, 1, 1, false}, {"y", "U1B", 0, 0, 2, 2, false}};
  EXPECT_EQ(tools::schlayout::warnings(pair, {"x", "y"}),
            (std::vector<std::string>{
                "U1A [[-1.0,-1.0],[1.0,1.0]] (with texts) overlaps U1B [[0.0,0.0],[2.0,2.0]]; move it.",
                "U1B [[0.0,0.0],[2.0,2.0]] (with texts) overlaps U1A [[-1.0,-1.0],[1.0,1.0]]; move it."}));
  // Listing only y yields just its own warning, and an empty list yields none.
  EXPECT_EQ(tools::schlayout::warnings(pair, {"y"}).size(), 1u);
  EXPECT_TRUE(tools::schlayout::warnings(pair, {}).empty());
}
