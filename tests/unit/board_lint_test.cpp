// The board guideline warnings: grid, trace angles and silkscreen texts.
#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "tools/board/board.hpp"

using board_fixture::parse;
using tools::board::Box;
using tools::board::Polygon;
using util::Json;
using util::Point;
using board_fixture::Inspect;

TEST(Lint, GridAndTraceAngles) {
  Inspect t;
  std::string segs;
  // Ten traces each run from (0, 10i) to (10, 10i + 0.5), which is neither 0, 45 nor 90 degrees.
  // That is more than the warning lists.
  for (int i = 0; i < 10; ++i)
    segs += util::format("(junction a{} (position 0.0 {}.0)) (junction b{} (position 10.0 {}.5)) "
                         "(trace x{} (layer top_cu) (from (junction a{})) (to (junction b{}))) ",
                         i, i * 10, i, i * 10, i, i, i);
  // c1 at 1.905 is 3 x 0.635, so it is on grid, and c3 has no position. c2 at x = 1.0 is off grid.
  // Trace "ok" misses 45 degrees by only 0.00005, and trace "gone" ends at a pad that is absent;
  // neither shows up in the angle warning.
  t.board = parse(util::format(R"((board b
    (device c1 (position 1.905 0.0)) (device c2 (position 1.0 -0.0004)) (device c3)
    (netsegment s (net gnd) (junction j0 (position 0.0 0.0)) (junction j1 (position 10.0 10.00005))
      (trace ok (layer top_cu) (from (junction j0)) (to (junction j1)))
      (trace gone (layer top_cu) (from (device c1) (pad missing)) (to (junction j1))) {})))",
                               segs));
  auto w = tools::board::board_warnings(t.board, t.pads, t.circuit, t.courtyards);
  ASSERT_EQ(w.size(), 2u);
  // R2's y of -0.0004 is printed as 0. c1 and c3 are not listed.
  EXPECT_EQ(w[0],
            "Devices not on the board grid (0.635 mm): R2 [1, 0]. Place devices on the grid (board_place snaps "
            "automatically) unless intended as exception.");
  // The total of 10 is given, but only eight traces are listed before "....".
  EXPECT_EQ(w[1],
            "10 trace(s) not at 0/45/90 degrees: GND [0, 0] -> [10, 0.5]; GND [0, 10] -> [10, 10.5]; GND [0, 20] -> "
            "[10, 20.5]; GND [0, 30] -> [10, 30.5]; GND [0, 40] -> [10, 40.5]; GND [0, 50] -> [10, 50.5]; GND [0, 60] "
            "-> [10, 60.5]; GND [0, 70] -> [10, 70.5]; .... Re-route them with corner points (board_unroute + "
            "board_route).");

  // An interval of 0 gives no grid warning, while 2.54 reports the same off-grid device.
  t.board = parse("(board b (grid (interval 0.0)) (device c2 (position 1.0 0.3)))");
  EXPECT_TRUE(tools::board::board_warnings(t.board, t.pads, t.circuit, t.courtyards).empty());
  t.board = parse("(board b (grid (interval 2.54)) (device c2 (position 1.0 0.3)))");
  EXPECT_EQ(tools::board::board_warnings(t.board, t.pads, t.circuit, t.courtyards)[0].substr(0, 45),
            "Devices not on the board grid (2.54 mm): R2 [");
}

TEST(Lint, SilkscreenTexts) {
  Inspect t;
  // R1 (top) and R2 (bottom) have package outlines of 2 x 1 around their positions;
  // texts of height 1 and 0.7 mm per character, anchored at their lower left.
  t.board = parse(R"((board b (grid (interval 0.635))
    (silkscreen_layers_top top_legend top_names) (silkscreen_layers_bot bot_legend bot_names)
    (polygon o (layer brd_outlines) (vertex (position 0.0 0.0) (angle 0.0)) (vertex (position 100.0 0.0) (angle 0.0))
      (vertex (position 100.0 80.0) (angle 0.0)) (vertex (position 0.0 80.0) (angle 0.0)))
    (polygon c (layer brd_outlines) (vertex (position 60.0 60.0)) (vertex (position 70.0 60.0))
      (vertex (position 70.0 70.0)) (vertex (position 60.0 70.0)))
    (device c1 (lib_device d) (lib_footprint f) (position 10.16 10.16) (flip false)
      (stroke_text n1 (layer top_names) (height 1.0) (align left bottom) (position 10.16 10.16) (rotation 0.0)
        (auto_rotate false) (value "{{NAME}}"))
      (stroke_text n2 (layer top_names) (height 1.0) (align left bottom) (position 10.16 20.32) (rotation 180.0)
        (auto_rotate true) (value "{{VALUE}}")))
    (device c2 (lib_device d) (lib_footprint f) (position 30.48 10.16) (flip true))
    (stroke_text a (layer top_legend) (height 1.0) (align left bottom) (position 30.0 10.0) (rotation 0.0) (value "X"))
    (stroke_text b (layer bot_legend) (height 1.0) (align left bottom) (position 30.0 10.0) (rotation 0.0) (value "Y"))
    (stroke_text c (layer top_legend) (height 1.0) (align left bottom) (position 99.9 40.0) (value "EDGE"))
    (stroke_text d (layer top_legend) (height 1.0) (align left bottom) (position 64.0 64.0) (value "HOLE"))
    (stroke_text e (layer top_legend) (height 1.0) (position 50.0 40.0) (rotation 270.0) (value "UP"))
    (stroke_text f (layer bot_legend) (height 1.0) (position 50.0 30.0) (rotation 90.0) (value "B"))
    (stroke_text g (layer bot_legend) (height 1.0) (position 50.0 20.0) (rotation 0.0) (value "B0"))
    (stroke_text h (layer top_copper_text) (height 1.0) (position -50.0 20.0) (rotation 180.0) (value "skip"))))");
  // The warnings come out in this order. Text n1's value resolves to R1 and overlaps R1's 2 x 1
  // outline at (10.16, 10.16). Top-legend text "a" over the flipped R2 is not warned, while
  // bottom-legend "Y" is. Text f, bottom side at rotation 90, is reported as 270, while bottom
  // text g at 0 is not. Text h on top_copper_text is skipped although it is off the board and at
  // 180.
  auto w = tools::board::board_warnings(t.board, t.pads, t.circuit, t.courtyards);
  EXPECT_EQ(w, (std::vector<std::string>{
                   "Silkscreen text 'R1' of R1 lies over the package outline of R1 (not visible after assembly): move "
                   "it (board_place 'texts').",
                   "Silkscreen text 'Y' at [30, 10] lies over the package outline of R2 (not visible after assembly): "
                   "move it (board_place 'texts').",
                   "Silkscreen text 'EDGE' at [99.9, 40] is outside of the board outline: move it.",
                   "Silkscreen text 'HOLE' at [64, 64] is outside of the board outline: move it.",
                   "Silkscreen text 'UP' at [49, 40] is upside-down (rotation 270): rotate it by 180 degrees.",
                   "Silkscreen text 'B' at [49, 30] is upside-down (rotation 270): rotate it by 180 degrees.",
               }));
}
