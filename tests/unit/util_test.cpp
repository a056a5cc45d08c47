/*
 * Pins down the behaviour of the util helpers with GoogleTest cases, one test per helper family:
 * number printing and parsing, quoting, grid snapping, Unicode comparison and cutting, UUIDs,
 * typed JSON argument readers, millimetre/nanometre geometry and range checks over argument trees.
 * Most tests are table-driven, looping over input/expected rows and streaming the input into the
 * failure message so a broken row names itself. Error cases compare the exact message text, so any
 * change of wording in util must be mirrored here. The tests share no state; the only shared piece
 * is the stateless `zeros_between` string builder.
 */
#include "util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

using util::Json;

// fmt always keeps at least one decimal and rounds to six, so 0.1 + 0.2 (0.30000000000000004)
// prints as "0.3". A negative value that rounds to zero prints unsigned "0.0", and 1e21 is written
// out in full rather than in exponent form.
TEST(UtilFmt, FileFormatNumbers) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {2, "2.0"},           {100, "100.0"},     {2.54, "2.54"},        {-1.5, "-1.5"},
      {0.1 + 0.2, "0.3"},   {1.23456789, "1.234568"}, {0.0000025, "0.000003"}, {0.0000001, "0.0"},
      {-0.0000004, "0.0"},  {-0.0, "0.0"},      {-0.0000025, "-0.000003"}, {1e21, "1000000000000000000000.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::fmt(c.in), c.out) << c.in;
}

// Only backslash, double quote, tab and newline are escaped; a carriage return and non-ASCII bytes
// pass through raw.
TEST(UtilQuote, EscapesOnlyFourCharacters) {
  EXPECT_EQ(util::q(""), "\"\"");
  EXPECT_EQ(util::q("a\\b\"c\td\ne"), "\"a\\\\b\\\"c\\td\\ne\"");
  EXPECT_EQ(util::q("x\ry"), "\"x\ry\"");
  EXPECT_EQ(util::q("é"), "\"é\"");
}

// The grid pitch is 2.54. A message comes back only when a coordinate actually moved, and it uses
// fmt-style numbers. Halves round away from zero: 1.27 goes to 2.54 and -1.27 to -2.54.
TEST(UtilSnap, GridAndMessages) {
  auto [p1, m1] = util::snap({2.54, 5.08}, "position");
  EXPECT_EQ(p1, (util::Point{2.54, 5.08}));
  EXPECT_FALSE(m1);

  auto [p2, m2] = util::snap({1.0, 0.0}, "position");
  EXPECT_EQ(p2, (util::Point{0.0, 0.0}));
  ASSERT_TRUE(m2);
  EXPECT_EQ(*m2, "position: [1.0, 0.0] snapped to the 2.54 mm grid: [0.0, 0.0]");

  EXPECT_EQ(util::snap({1.27, 0}, "p").first, (util::Point{2.54, 0}));
  EXPECT_EQ(util::snap({-1.27, 0}, "p").first, (util::Point{-2.54, 0}));
  // Off the grid by less than the tolerance: the input comes back untouched.
  auto [p3, m3] = util::snap({2.5400005, 0}, "p");
  EXPECT_EQ(p3.x, 2.5400005);
  EXPECT_FALSE(m3);
  // A snapped coordinate is rounded to six decimals and never negative zero.
  auto [p4, m4] = util::snap({7.7, -1.0}, "p");
  // 7.7 / 2.54 ≈ 3.03, so the nearest grid line is 3 × 2.54 = 7.62. Exact equality holds only
  // because of the six-decimal rounding.
  EXPECT_EQ(p4.x, 7.62);
  // -1.0 / 2.54 ≈ -0.39 rounds to zero, and signbit shows that the result is +0, not -0.
  EXPECT_FALSE(std::signbit(p4.y));
}

// The comparison lower-cases both sides with full Unicode mappings and does not case-fold. That is
// why the fi ligature stays one character and does not match "FI".
TEST(UtilEqCi, UnicodeLowerCase) {
  EXPECT_TRUE(util::eq_ci("GND", "gnd"));
  EXPECT_TRUE(util::eq_ci("\u03A91", "\u03C91"));           // capital and small omega
  EXPECT_TRUE(util::eq_ci("\u039F\u03A3", "\u03BF\u03C2"));  // final sigma at the end of a word
  EXPECT_TRUE(util::eq_ci("STRASSE", "strasse"));
  EXPECT_TRUE(util::eq_ci("\u0130", "i\u0307"));  // one character lower-cases to two
  EXPECT_FALSE(util::eq_ci("R1", "R10"));
  EXPECT_FALSE(util::eq_ci("\uFB01", "FI"));
}

// Index 14 holds the version nibble and index 19 the variant nibble, whose top bits 10 allow only
// 8, 9, a or b. Hex digits are lower-case, and two calls must differ.
TEST(UtilUuid, Version4Form) {
  std::string a = util::new_uuid(), b = util::new_uuid();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_TRUE(a[19] == '8' || a[19] == '9' || a[19] == 'a' || a[19] == 'b');
  EXPECT_EQ(a[8], '-');
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
}

// Accepted syntax is an optional sign, digits with an optional point (one side may be empty, not
// both), and an optional exponent that needs digits. Hex, whitespace and partial special words are
// rejected, while overflow yields infinity instead of failing.
TEST(UtilNumbers, Syntax) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1", 1},       {"+1.5", 1.5},  {"-.5", -0.5},  {"5.", 5},    {"1e3", 1000}, {"-5E-1", -0.5},
      {"+1e+3", 1000}, {".", {}},     {"", {}},       {"+", {}},    {"1e", {}},    {"1-2e", {}},
      {"0x10", {}},   {" 1", {}},     {"1 ", {}},     {"nan(1)", {}}, {"infinit", {}}, {"1e400", INFINITY},
  };
  // NaN is tested apart on the next line because a NaN in an optional never compares equal.
  for (const auto& c : cases) EXPECT_EQ(util::parse_number(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isnan(*util::parse_number("NaN")));
  EXPECT_EQ(util::parse_number("-Infinity"), -INFINITY);
  EXPECT_EQ(util::parse_number("INF"), INFINITY);
  // Out of range: the size of the number decides, not the exponent's sign.
  EXPECT_EQ(util::parse_number("0." + std::string(400, '0') + "1"), 0.0);
  // The mantissa is 1e400, and the negative exponent only brings it to 1e390, still infinite.
  EXPECT_EQ(util::parse_number("1" + std::string(400, '0') + "e-10"), INFINITY);
  EXPECT_EQ(util::parse_number("-1e-400"), -0.0);
  EXPECT_EQ(util::parse_number("0.001e400"), INFINITY);
}

namespace {
// `head`, then `n` zeros, then `tail`.
std::string zeros_between(std::string_view head, std::size_t n, std::string_view tail = "") {
  // Builds numbers too long to type literally, such as 323 zeros after "0.".
  std::string out(head);
  out.append(n, '0');
  out += tail;
  return out;
}
}  // namespace

// shortest omits fmt's ".0", keeps the sign of negative zero and never uses an exponent. Large
// values get the fewest round-trip digits padded with zeros: 2^70 = 1180591620717411303424 prints
// as 1180591620717411300000.
TEST(UtilNumbers, ShortestPlainDecimal) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {
      {1.0, "1"},
      {0.25, "0.25"},
      {-1500.0, "-1500"},
      {-123.456, "-123.456"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {5e-324, zeros_between("0.", 323, "5")},
      {1e21, zeros_between("1", 21)},
      // Large values: the fewest digits that read back, not the digits of the binary value.
      {1e23, zeros_between("1", 23)},
      {0x1p70, "1180591620717411300000"},
      {123456789012345678.0, "123456789012345680"},
      {1e300, zeros_between("1", 300)},
      {std::numeric_limits<double>::max(), zeros_between("17976931348623157", 292)},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::shortest(c.in), c.out) << c.in;
}

// A 32-bit float shown as a map key takes the shortest digits of the float
// itself, not those of its widening to 64 bits.
TEST(UtilNumbers, ShortestOf32BitFloatKeys) {
  struct Case {
    float in;
    std::string out;
  } cases[] = {
      {0.1f, "0.1"},
      {-0.0f, "-0"},
      {1e-7f, "0.0000001"},
      {1e20f, zeros_between("1", 20)},
      {std::numeric_limits<float>::max(), zeros_between("34028235", 31)},
      {std::numeric_limits<float>::infinity(), "inf"},
  };
  for (const auto& c : cases) {
    // Wraps a one-entry map with a float key and converts it to JSON; since JSON object keys are
    // strings, the key's text is what gets checked.
    Json j = util::to_json(util::Mp(rpc::codec::Map{{util::Mp(c.in), util::Mp(true)}}));
    ASSERT_EQ(j.size(), 1u);
    // Widened to double, 0.1f is 0.10000000149011612, yet the key must read "0.1".
    EXPECT_EQ(j.begin().key(), c.out) << c.in;
  }
}

// Required readers treat null like a missing key, and optional readers return an empty optional
// for it. There is no coercion between types: "3" is not a number and 0 is not a boolean. The
// double dereference unwraps first the result, then the optional.
TEST(UtilReaders, TypesAndAbsence) {
  Json args = Json::parse(R"({"s":"x","n":3,"neg":-2,"f":1.5,"b":true,"z":0,"nul":null,"q":"3","a":[1],"o":{}})");
  EXPECT_EQ(*util::req_str(args, "s"), "x");
  EXPECT_EQ(util::req_str(args, "nul").error().message, "Missing argument 'nul'.");
  EXPECT_EQ(util::req_str(args, "none").error().message, "Missing argument 'none'.");
  EXPECT_EQ(util::req_str(args, "n").error().message, "Argument 'n' must be a string.");
  EXPECT_FALSE(util::opt_str(args, "nul")->has_value());
  EXPECT_EQ(util::opt_str(args, "b").error().message, "Argument 'b' must be a string.");
  EXPECT_EQ(**util::opt_f64(args, "n"), 3.0);
  EXPECT_EQ(**util::opt_f64(args, "neg"), -2.0);
  EXPECT_EQ(util::opt_f64(args, "q").error().message, "Argument 'q' must be a number.");
  EXPECT_EQ(**util::opt_bool(args, "b"), true);
  EXPECT_EQ(util::opt_bool(args, "z").error().message, "Argument 'z' must be a boolean.");
  EXPECT_TRUE(util::arr(args, "nul")->empty());
  EXPECT_EQ(util::arr(args, "a")->size(), 1u);
  EXPECT_EQ(util::arr(args, "o").error().message, "Argument 'o' must be an array.");
  // Not an object at all: every argument is absent.
  EXPECT_EQ(util::req_str(Json::array(), "s").error().message, "Missing argument 's'.");
}

// A point needs exactly two numbers. A vertex takes two or three, with the angle defaulting to 0.
TEST(UtilReaders, PointsVerticesPaths) {
  auto P = [](const char* j) { return Json::parse(j); };
  const std::string point_msg = "'p' must be a point [x, y] in mm.";
  EXPECT_EQ(*util::point(P("[1, 2.5]"), "p"), (util::Point{1, 2.5}));
  for (const char* bad : {"[1]", "[1, 2, 3]", "[1, \"2\"]", "{}"})
    EXPECT_EQ(util::point(P(bad), "p").error().message, point_msg) << bad;
  EXPECT_FALSE(util::opt_point(P(R"({"p":null})"), "p")->has_value());
  EXPECT_EQ(util::opt_point(P(R"({"p":[1]})"), "p").error().message, point_msg);

  EXPECT_EQ(*util::vertex(P("[1, 2]"), "v"), (util::Vertex{1, 2, 0}));
  EXPECT_EQ(*util::vertex(P("[1, 2, 90]"), "v"), (util::Vertex{1, 2, 90}));
  EXPECT_EQ(util::vertex(P("[1]"), "v").error().message, "'v' must be [x, y] or [x, y, angle].");
  EXPECT_EQ(util::vertex(P("[1, true]"), "v").error().message, "'v' must contain numbers only.");
  EXPECT_EQ(util::vertex(P("[1, 2, null]"), "v").error().message, "'v' must contain numbers only.");

  // The last vertex differs from the first, so a copy of the first is appended: 4 vertices become
  // 5.
  auto square = util::closed_path(P("[[0,0],[1,0],[1,1],[0,1]]"), "outline");
  ASSERT_TRUE(square);
  ASSERT_EQ(square->size(), 5u);
  EXPECT_EQ(square->back(), (util::Vertex{0, 0, 0}));
  // Closing compares positions only. The last vertex already sits at the first position, so
  // nothing is appended and its 45° angle survives.
  auto closed = util::closed_path(P("[[0,0,0],[1,0,0],[0,0,45]]"), "outline");
  ASSERT_EQ(closed->size(), 3u);
  EXPECT_EQ(closed->back().angle, 45);
  // At least three vertices are required, counted as given. Errors from individual vertices use
  // the path's name, not an index.
  EXPECT_EQ(util::closed_path(P("[[0,0],[1,1]]"), "outline").error().message, "'outline' needs at least 3 vertices.");
  EXPECT_EQ(util::closed_path(P("[[0,0],[1],[2,2]]"), "outline").error().message,
            "'outline' must be [x, y] or [x, y, angle].");
  EXPECT_EQ(util::closed_path(P("{}"), "outline").error().message, "'outline' must be an array of vertices.");
}

// The corners may come in any order. The path starts at (min x, max y), runs through (max x, max
// y), (max x, min y) and (min x, min y), then repeats its start.
TEST(UtilGeometry, RectangleAndText) {
  util::Path r = util::rect_path({2, 1}, {0, 3});
  util::Path want = {{0, 3, 0}, {2, 3, 0}, {2, 1, 0}, {0, 1, 0}, {0, 3, 0}};
  EXPECT_EQ(r, want);
  // Vertices are joined by single spaces in fmt number style; an empty path gives an empty string.
  EXPECT_EQ(util::vertices_sexpr({{0, 0, 0}, {1.5, 2, 90}}),
            "(vertex (position 0.0 0.0) (angle 0.0)) (vertex (position 1.5 2.0) (angle 90.0))");
  EXPECT_EQ(util::vertices_sexpr({}), "");
}

// Nanometres are divided by 1e6 and rounded to three decimals: 1234567 gives 1.235, and -400 gives
// -0.0004, which prints as an unsigned 0.0. A null value yields the origin.
TEST(UtilGeometry, NanometresToMillimetres) {
  EXPECT_EQ(util::dump(util::pt(Json::parse("[1500000, -2500000]"))), "[1.5,-2.5]");
  EXPECT_EQ(util::dump(util::pt(Json::parse("[1234567, 0]"))), "[1.235,0.0]");
  EXPECT_EQ(util::dump(util::pt(Json::parse("[-400, 0]"))), "[0.0,0.0]");
  EXPECT_EQ(util::dump(util::pt(Json())), "[0.0,0.0]");
}

// Millimetres are scaled by 1e6 and rounded half away from zero, so -0.0000005 becomes -1.
// Out-of-range values saturate at the int64 limits, and NaN becomes 0.
TEST(UtilGeometry, MillimetresToApplicationIntegers) {
  EXPECT_EQ(util::micro(1.6), 1600000);
  EXPECT_EQ(util::micro(-0.0000005), -1);
  EXPECT_EQ(util::micro(1e300), INT64_MAX);
  EXPECT_EQ(util::micro(-1e300), INT64_MIN);
  EXPECT_EQ(util::micro(NAN), 0);
  // The last millimetre values whose nanometres fit, and the first that do not.
  EXPECT_TRUE(util::micro_fits(9223372036854.773));
  EXPECT_FALSE(util::micro_fits(9223372036854.775));
  EXPECT_TRUE(util::micro_fits(-9223372036854.775));
  EXPECT_EQ(util::micro(-9223372036854.775), INT64_MIN);
  EXPECT_FALSE(util::micro_fits(-9223372036854.777));
  EXPECT_FALSE(util::micro_fits(1e308));
  EXPECT_FALSE(util::micro_fits(NAN));
  EXPECT_FALSE(util::micro_fits(-INFINITY));
}

// In a pattern, "[]" walks array elements, ".name" descends into a field and "*" takes every
// member, recursing through nested objects and arrays. An error names the concrete path with
// indexes and prints the number as parsed: integers in full, doubles in %g form.
TEST(UtilChecks, OutOfRangeNumbersNamedWhereTheAgentWroteThem) {
  struct Case {
    const char* args;
    std::initializer_list<std::string_view> patterns;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"thickness": 1.6, "size": [1e12, -1e12]})", {"thickness", "size"}, nullptr},
      {R"({"thickness": 1e308})", {"thickness"}, "Invalid 'thickness': 1e+308 is out of range."},
      {R"({"size": [0, -1e15]})", {"size"}, "Invalid 'size': -1e+15 is out of range."},
      {R"({"size": [10000000000000, 0]})", {"size"}, "Invalid 'size': 10000000000000 is out of range."},
      {R"({"size": [18446744073709551615, 0]})", {"size"}, "Invalid 'size': 18446744073709551615 is out of range."},
      {R"({"parts": [{}, {"position": [1, 2]}, {"position": [1e15, 0]}]})", {"parts[].position"},
       "Invalid 'parts[2].position': 1e+15 is out of range."},
      {R"({"traces": [{"points": [[0, 0], [0, 1e300, 0]]}]})", {"traces[].points[]"},
       "Invalid 'traces[0].points[1]': 1e+300 is out of range."},
      {R"({"rules": {"a": 0.2, "b": {"min": 1e20}}})", {"rules.*"}, "Invalid 'rules.b.min': 1e+20 is out of range."},
      {R"({"rules": {"a": [1, 1e20]}})", {"rules.*"}, "Invalid 'rules.a[1]': 1e+20 is out of range."},
      // Patterns are checked in the order given; what is no number is the readers' concern.
      {R"({"a": 1e300, "b": 1e301})", {"b", "a"}, "Invalid 'b': 1e+301 is out of range."},
      {R"({"a": "1e300", "b": {"c": 1e300}, "parts": 5, "size": [[1e300]]})", {"a", "b", "parts[].x", "size"},
       nullptr},
  };
  for (const Case& k : cases) {
    auto r = util::check_micro(Json::parse(k.args), k.patterns);
    if (!k.error) {
      EXPECT_TRUE(r) << k.args << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << k.args;
      EXPECT_EQ(r.error().message, k.error);
    }
  }
}

// Holes are filled in order. Surplus arguments are dropped, and surplus holes stay literal.
TEST(UtilFormat, Placeholders) {
  EXPECT_EQ(util::format("{} of {}", "a", 3), "a of 3");
  EXPECT_EQ(util::format("no holes", 1), "no holes");
  EXPECT_EQ(util::format("{}{}", std::string("x")), "x{}");
}

// words splits on Unicode whitespace, including no-break and ideographic spaces. first_chars and
// char_count count code points, not bytes.
TEST(UnicodeText, WordsCutsAndLowerCase) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(util::words(""), V{});
  EXPECT_EQ(util::words(" \t\n"), V{});
  EXPECT_EQ(util::words(" ldo\u00a03.3\u3000 x "), (V{"ldo", "3.3", "x"}));
  EXPECT_EQ(util::first_chars("abc", 5), "abc");
  EXPECT_EQ(util::first_chars("a\u00e4\u20ac\U0001F600b", 4), "a\u00e4\u20ac\U0001F600");
  EXPECT_EQ(util::first_chars("\u00e4\u00e4", 1), "\u00e4");
  EXPECT_EQ(util::char_count(""), 0u);
  EXPECT_EQ(util::char_count("a\u00e4\u20ac\U0001F600b"), 5u);
  EXPECT_EQ(util::char_count("a\xe2\x82"), 2u);  // a cut character still counts once
  EXPECT_EQ(util::lower("\u00c4BC \u0130"), "\u00e4bc i\u0307");  // full mapping: one letter may become two
}
