// The copper clearance check: distances between shapes, the violation texts,
// and the indexed search against the plain pairwise scan.
#include "tools/clearance.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

using namespace tools::clearance;

namespace {

// NaN is fed in as a width or a coordinate; a NaN distance never compares as below a minimum, so
// such items produce no text in either check.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Builds a trace of width w from a to b. The layer defaults to "top_cu", so a trace meets only
// copper on its own layer unless nullopt is passed, which makes it meet every layer; desc is the
// name printed in violation texts.
Copper seg(double w, Point a, Point b, std::optional<std::string> layer = "top_cu",
           std::optional<std::string> net = {}, std::string desc = "t") {
  return Copper{Segment{w, a, b}, std::move(desc), std::move(layer), std::move(net)};
}
// Builds a via of diameter d at c with no layer, which makes it meet copper on every layer; two
// vias of diameter 1 with centres 5 apart are 5 - 0.5 - 0.5 = 4 apart.
Copper via(double d, Point c, std::optional<std::string> net = {}, std::string desc = "v") {
  return Copper{Circle{d, c}, std::move(desc), {}, std::move(net)};
}
// Builds a pad from a point list; an empty list is allowed and gives DBL_MAX distances.
Copper poly(std::vector<Point> pts, std::optional<std::string> layer = "top_cu",
            std::optional<std::string> net = {}, std::string desc = "p") {
  return Copper{Polygon{std::move(pts)}, std::move(desc), std::move(layer), std::move(net)};
}
// Corners run round from (x0, y0) without repeating the first one; the edge back to the start is
// implied, as the closing-edge case shows.
std::vector<Point> square(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// Net label callback: its "N(A)" or "no net" follows the item's description in every message.
std::string name_of(const std::optional<std::string>& net) { return net ? "N(" + *net + ")" : "no net"; }

// Every table case runs both the indexed check and the plain scan with default Rules and requires
// equal vectors, texts and order alike. The messages show those defaults as 0.2 mm copper, 0.25 mm
// hole and 0.3 mm outline.
std::vector<std::string> run(const std::vector<Copper>& added, const std::vector<Copper>& existing,
                             const std::vector<Hole>& holes = {}, const Outline& outline = {}) {
  auto indexed = check(added, existing, holes, outline, Rules{}, name_of);
  EXPECT_EQ(indexed, check_scan(added, existing, holes, outline, Rules{}, name_of));
  return indexed;
}

}  // namespace

// seg_seg measures centre lines only, ignoring widths; a zero-length segment acts as a point, e.g.
// (1,1) to (4,5) is sqrt(9 + 16) = 5.
TEST(Clearance, SegmentDistances) {
  struct Case {
    const char* what;
    Point a1, a2, b1, b2;
    double want;
  } cases[] = {
      {"crossing", {0, 0}, {2, 2}, {0, 2}, {2, 0}, 0},
      {"parallel", {0, 0}, {4, 0}, {0, 1}, {4, 1}, 1},
      {"end touches the other piece", {0, 0}, {2, 0}, {1, 0}, {1, 3}, 0},
      {"collinear overlap", {0, 0}, {3, 0}, {2, 0}, {5, 0}, 0},
      {"collinear apart", {0, 0}, {1, 0}, {3, 0}, {5, 0}, 2},
      {"end to end", {0, 0}, {1, 0}, {4, 4}, {5, 5}, 5},
      {"two points", {1, 1}, {1, 1}, {4, 5}, {4, 5}, 5},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(seg_seg(c.a1, c.a2, c.b1, c.b2), c.want) << c.what;
}

// seg_poly is 0 when either end lies inside the polygon or the segment crosses an edge, otherwise
// the nearest edge distance, the closing edge included; with no points it gives DBL_MAX.
TEST(Clearance, PolygonDistances) {
  const auto sq = square(0, 0, 2, 2);
  struct Case {
    const char* what;
    Point a1, a2;
    std::vector<Point> pts;
    double want;
  } cases[] = {
      {"first end inside", {1, 1}, {9, 9}, sq, 0},
      {"second end inside", {9, 9}, {1, 1}, sq, 0},
      {"passes through, both ends outside", {-1, 1}, {3, 1}, sq, 0},
      {"beside an edge", {3, 0}, {3, 2}, sq, 1},
      {"to the closing edge", {-0.5, 1}, {-0.5, 1}, sq, 0.5},
      {"repeated closing point", {3, 1}, {3, 1}, {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}}, 1},
      {"no points", {0, 0}, {0, 0}, {}, DBL_MAX},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(seg_poly(c.a1, c.a2, c.pts), c.want) << c.what;
}

TEST(Clearance, ShapeDistances) {
  struct Case {
    const char* what;
    Copper a, b;
    double want;
  } cases[] = {
      {"traces: centre gap less both half widths", seg(0.25, {0, 0}, {10, 0}), seg(0.25, {0, 0.4}, {10, 0.4}), 0.15},
      {"trace and via", seg(0.2, {0, 0}, {10, 0}), via(0.6, {5, 1}), 0.6},
      {"via and trace", via(0.6, {5, 1}), seg(0.2, {0, 0}, {10, 0}), 0.6},
      {"vias", via(1, {0, 0}), via(1, {3, 4}), 4},
      {"overlap clamps to 0", via(2, {0, 0}), via(2, {1, 0}), 0},
      {"trace and pad", seg(0.5, {5, 0}, {5, 5}), poly(square(0, 0, 2, 2)), 2.75},
      {"pad and via", poly(square(0, 0, 2, 2)), via(1, {4, 1}), 1.5},
      {"via inside a pad", via(0.5, {1, 1}), poly(square(0, 0, 2, 2)), 0},
      {"pads", poly(square(0, 0, 2, 2)), poly(square(5, 0, 6, 2)), 3},
      // Judged by vertices only: two bars laid in a cross overlap, yet no
      // vertex lies inside the other bar, so the nearest vertex decides.
      {"crossing pads by their nearest vertex", poly(square(-3, -1, 3, 1)), poly(square(-1, -3, 1, 3)), 2},
      {"pads without points", poly({}), poly({}), DBL_MAX},
  };
  // A tolerance is needed because subtracting half widths in doubles, as in 0.4 - 0.125 - 0.125,
  // need not give 0.15 exactly.
  for (const Case& c : cases) EXPECT_NEAR(distance(c.a, c.b), c.want, 1e-12) << c.what;
  // A NaN distance stays NaN, so it never counts as a violation.
  EXPECT_TRUE(std::isnan(distance(via(kNan, {0, 0}), via(1, {5, 5}))));
}

// Same-net pairs are skipped, different layers are skipped unless one side has no layer, and two
// items without nets are compared. A gap of exactly 0.2 (0.45 - 0.25) is not reported, and neither
// is 0.19995, so a small tolerance applies. In the last case, centres (0,0) and (0.35,0.6) are
// 0.6946 apart; less 0.6 that is 0.095. New items are checked against existing items and against
// each other.
TEST(Clearance, CopperRules) {
  struct Case {
    const char* what;
    std::vector<Copper> added, existing;
    std::vector<std::string> want;
  } cases[] = {
      {"same net never violates", {seg(0.5, {0, 0}, {10, 0}, "top_cu", "A")},
       {seg(0.5, {0, 0}, {10, 0}, "top_cu", "A"), via(1, {5, 0}, "A")}, {}},
      {"other layers are not compared", {seg(0.5, {0, 0}, {10, 0}, "top_cu", "A")},
       {poly(square(4, -1, 6, 1), "bot_cu", "B")}, {}},
      {"a via meets every layer", {via(0.6, {5, 0}, "A", "via at [5.0, 0.0]")},
       {seg(0.2, {0, 0}, {10, 0}, "bot_cu", "B", "trace x")},
       {"via at [5.0, 0.0] (N(A)): 0.000 mm to trace x (N(B)) (min. 0.2 mm)"}},
      {"a trace without layer meets every layer", {seg(0.2, {0, 0}, {10, 0}, "in1_cu", "A", "new")},
       {seg(0.2, {0, 0.3}, {10, 0.3}, std::nullopt, "B", "old")},
       {"new (N(A), in1_cu): 0.100 mm to old (N(B)) (min. 0.2 mm)"}},
      {"crossing traces", {seg(0.25, {0, 0}, {10, 10}, "top_cu", "A", "new")},
       {seg(0.25, {0, 10}, {10, 0}, "top_cu", "B", "old")},
       {"new (N(A), top_cu): 0.000 mm to old (N(B)) (min. 0.2 mm)"}},
      {"parallel at 0.4", {seg(0.25, {0, 0}, {10, 0}, "top_cu", "A", "new")},
       {seg(0.25, {0, 0.4}, {10, 0.4}, "top_cu", "B", "old")},
       {"new (N(A), top_cu): 0.150 mm to old (N(B)) (min. 0.2 mm)"}},
      {"parallel at 0.45", {seg(0.25, {0, 0}, {10, 0}, "top_cu", "A")}, {seg(0.25, {0, 0.45}, {10, 0.45}, "top_cu", "B")},
       {}},
      {"gap within the tolerance", {seg(0.25, {0, 0}, {10, 0}, "top_cu", "A")},
       {seg(0.25, {0, 0.44995}, {10, 0.44995}, "top_cu", "B")}, {}},
      {"no net on both sides is compared", {via(0.6, {0, 0}, {}, "new")}, {via(0.6, {0.7, 0}, {}, "old")},
       {"new (no net): 0.100 mm to old (no net) (min. 0.2 mm)"}},
      {"each existing item gives its message, a new pair one",
       {via(0.6, {0, 0}, "A", "n1"), via(0.6, {0.7, 0}, "B", "n2")}, {via(0.6, {0.35, 0.6}, "C", "o1")},
       {"n1 (N(A)): 0.095 mm to o1 (N(C)) (min. 0.2 mm)", "n1 (N(A)): 0.100 mm to n2 (N(B)) (min. 0.2 mm)",
        "n2 (N(B)): 0.095 mm to o1 (N(C)) (min. 0.2 mm)"}},
  };
  // The message gives the description, then the net and the layer where there is one, the gap to
  // three decimals, the other item and the minimum.
  for (const Case& c : cases) EXPECT_EQ(run(c.added, c.existing), c.want) << c.what;
}

// A hole is {x, y, diameter}: the via at (10,10) reaches 0.5 - 0.3 - 0.5 < 0, so 0.000; the trace
// on y=1 is 0.7 - 0.1 - 0.5 = 0.1 from the hole at (5.126, 1.7).
TEST(Clearance, HolesAndOutline) {
  const Outline board{square(0, 0, 100, 80)};
  EXPECT_EQ(run({via(0.6, {10, 10}, "A", "v")}, {}, {{10.5, 10, 1.0}}),
            std::vector<std::string>{"v (N(A)): 0.000 mm to hole at [10.50, 10.00] (min. 0.25 mm)"});
  // Holes meet copper of every net and layer; the centre is shown with two decimals.
  EXPECT_EQ(run({seg(0.2, {0, 1}, {10, 1}, "bot_cu", "A", "t")}, {}, {{5.126, 1.7, 1}}),
            std::vector<std::string>{"t (N(A), bot_cu): 0.100 mm to hole at [5.13, 1.70] (min. 0.25 mm)"});

  // Only the first end decides on or off the board.
  EXPECT_EQ(run({seg(0.2, {-5, 10}, {50, 10}, "top_cu", "A", "t")}, {}, {}, board),
            std::vector<std::string>{"t (N(A), top_cu): 0.000 mm to the board outline (min. 0.3 mm)"});
  // The top edge at y=80 is 0.2 from the trace end; less the 0.1 half width this gives 0.100.
  EXPECT_EQ(run({seg(0.2, {50, 10}, {50, 79.8}, "top_cu", "A", "t")}, {}, {}, board),
            std::vector<std::string>{"t (N(A), top_cu): 0.100 mm to the board outline (min. 0.3 mm)"});
  // With an empty Outline there is no board edge to check, so even copper off the board gives no
  // text.
  EXPECT_TRUE(run({seg(0.2, {-5, 10}, {50, 10})}, {}).empty());

  // A cut-out drawn on the outline layer is a second polygon: inside it is off the board.
  const Outline cut{square(0, 0, 100, 80), square(40, 30, 60, 50)};
  // The via sits at the centre of the cut-out, inside the second polygon, so it counts as off the
  // board at distance 0.
  EXPECT_EQ(run({via(0.6, {50, 40}, "A", "v")}, {}, {}, cut),
            std::vector<std::string>{"v (N(A)): 0.000 mm to the board outline (min. 0.3 mm)"});
  // The cut edge at x=40 is 0.5 from the centre; less the 0.3 radius that is 0.2, below the 0.3
  // minimum.
  EXPECT_EQ(run({via(0.6, {39.5, 40}, "A", "v")}, {}, {}, cut),
            std::vector<std::string>{"v (N(A)): 0.200 mm to the board outline (min. 0.3 mm)"});
  // At x=35 the via is 4.7 from the cut and well inside the board, so nothing is reported.
  EXPECT_TRUE(run({via(0.6, {35, 40}, "A", "v")}, {}, {}, cut).empty());
  // Polygons without points are passed over.
  EXPECT_TRUE(run({via(0.6, {35, 40})}, {}, {}, Outline{{}, square(0, 0, 100, 80)}).empty());
}

// Random boards, with the awkward inputs among them: the indexed check must
// give the plain scan's texts in the same order.
TEST(Clearance, IndexedEqualsScan) {
  std::mt19937_64 rng(20261214);
  auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* layers[] = {"top_cu", "bot_cu", "in1_cu"};
  const char* nets[] = {"A", "B", "C", "D"};
  // Now and then a coordinate that is no number, or one 10 m off the board.
  auto coord = [&](double lo, double hi) {
    // With k in 0..59, k == 0 gives NaN and k == 1 a far coordinate, so each is about one draw in
    // sixty.
    int k = pick(60);
    return k == 0 ? kNan : k == 1 ? uni(1e4, 1e4 + 20) : uni(lo, hi);
  };
  // Each item gets no net one time in five and no layer one time in six, then a segment, a via or
  // a pad; a pad is empty one time in fifteen. A NaN start makes the segment end NaN too.
  auto item = [&](int k, double size) {
    std::optional<std::string> net = pick(5) == 0 ? std::nullopt : std::optional<std::string>(nets[pick(4)]);
    std::optional<std::string> layer =
        pick(6) == 0 ? std::nullopt : std::optional<std::string>(layers[pick(3)]);
    std::string desc = "item " + std::to_string(k);
    Point a{coord(-5, size), coord(-5, size)};
    switch (pick(3)) {
      // Widths start at 0, so traces that are bare centre lines also occur.
      case 0: return seg(uni(0, 0.6), a, {a.x + uni(-8, 8), a.y + uni(-8, 8)}, layer, net, desc);
      case 1: return via(uni(0.2, 1.5), a, net, desc);
      default: {
        std::vector<Point> pts;
        if (pick(15) != 0) {
          double w = uni(0.2, 3), h = uni(0.2, 3);
          pts = square(a.x, a.y, a.x + w, a.y + h);
        }
        return poly(pts, layer, net, desc);
      }
    }
  };
  // Counts the scan's texts over all boards so the final check can show the comparison was not
  // between mostly empty results.
  std::size_t found = 0;
  for (int board = 0; board < 60; ++board) {
    double size = uni(5, 120);
    std::vector<Copper> existing, added;
    // A board may have no existing copper (pick can return 0) but always has at least one new
    // item.
    int n_old = pick(400), n_new = 1 + pick(25);
    for (int k = 0; k < n_old; ++k) existing.push_back(item(k, size));
    for (int k = 0; k < n_new; ++k) added.push_back(item(1000 + k, size));
    std::vector<Hole> holes;
    // Holes use coord too, so NaN or far-off holes occur as well.
    for (int k = pick(20); k > 0; --k) holes.push_back({coord(0, size), coord(0, size), uni(0.3, 3)});
    Outline outline;
    // Three boards in four get an outline; the rest have none, which skips the edge check.
    if (pick(4) != 0) {
      // A rounded board (arcs flattened into short edges), sometimes with a cut-out and an empty polygon.
      std::vector<Point> rim;
      double r = size / 2;
      // 72 points at 5 degree steps (pi / 36) trace a circle of radius r centred at (r, r).
      for (int i = 0; i < 72; ++i)
        rim.push_back({r + r * std::cos(i * M_PI / 36), r + r * std::sin(i * M_PI / 36)});
      outline.push_back(pick(2) ? rim : square(0, 0, size, size * 0.8));
      if (pick(2)) outline.push_back(square(size * 0.4, size * 0.3, size * 0.6, size * 0.5));
      if (pick(5) == 0) outline.push_back({});
      // A small triangle whose first x may be NaN or far off.
      if (pick(10) == 0) outline.push_back({{coord(0, size), 1}, {2, 2}, {3, 1}});
    }
    // The three clearances are drawn per board, so the search distances change from board to
    // board.
    Rules rules{uni(0.1, 0.5), uni(0.1, 0.6), uni(0.1, 0.4)};
    auto want = check_scan(added, existing, holes, outline, rules, name_of);
    // The scan's output is the reference; the board number is printed when they differ.
    EXPECT_EQ(check(added, existing, holes, outline, rules, name_of), want) << "board " << board;
    found += want.size();
  }
  EXPECT_GT(found, 500u);  // the boards are crowded enough to compare many violations
}

// Much new copper on a nearly empty board: the new items are compared with
// each other through their own grid, which must find what the scan finds.
TEST(Clearance, IndexedEqualsScanAmongNewCopper) {
  std::mt19937_64 rng(20261215);
  auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* nets[] = {"A", "B", "C", "D"};
  std::size_t found = 0;
  for (int board = 0; board < 8; ++board) {
    double size = uni(20, 80);
    std::vector<Copper> added;
    // 300 to 999 new items and no existing copper, so every pair found is between new items.
    for (int k = 0, n = 300 + pick(700); k < n; ++k) {
      std::optional<std::string> net = pick(5) == 0 ? std::nullopt : std::optional<std::string>(nets[pick(4)]);
      std::string desc = "item " + std::to_string(k);
      // Only x may be NaN, one time in sixty.
      Point a{pick(60) == 0 ? kNan : uni(0, size), uni(0, size)};
      if (pick(2))
        added.push_back(seg(uni(0, 0.6), a, {a.x + uni(-8, 8), a.y + uni(-8, 8)}, "top_cu", net, desc));
      else
        added.push_back(via(uni(0.2, 1.5), a, net, desc));
    }
    const Outline outline{square(0, 0, size, size)};
    const Rules rules{uni(0.1, 0.5), uni(0.1, 0.6), uni(0.1, 0.4)};
    // No existing copper and no holes: only new-to-new pairs and the square outline produce texts.
    auto want = check_scan(added, {}, {}, outline, rules, name_of);
    EXPECT_EQ(check(added, {}, {}, outline, rules, name_of), want) << "board " << board;
    found += want.size();
  }
  EXPECT_GT(found, 1000u);
}
