/*
 * Tests the S-expression library: the tree type S with its name-based lookups, conversion to and
 * from the codec value Mp, readers that work on encoded bytes without building a tree, and the
 * parser and the writer. Several tests compare two paths that must agree: direct reading against a
 * trip through JSON, wire bytes against decoded values, and child_uuid against a built tree. A
 * change to one path must therefore keep the other in step. The parser tests pin number rewriting,
 * exact error texts and the depth limit. The writer tests pin quoting and breaking at 100 byte
 * columns.
 */
#include "sexpr.hpp"

#include "rpc/wire.hpp"
#include "sexpr/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using sexpr::S;
using util::Mp;

namespace {

// Records a non-fatal failure with the parser's message and returns an empty S, so the calling
// test goes on checking.
S one(std::string_view text) {
  auto r = sexpr::parse_one(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : S();
}

// Returns the sentinel "<parsed>" on success, so an expected error text still fails visibly when
// parsing succeeds.
std::string parse_error(std::string_view text) {
  auto r = sexpr::parse(text);
  return r ? "<parsed>" : r.error().message;
}

// Wraps list names in parentheses, so an atom "x" and a list (x) give different strings.
std::vector<std::string> atoms(const S& node) {
  std::vector<std::string> out;
  for (const auto& c : node.children()) out.push_back(c.is_atom() ? c.text() : "(" + c.text() + ")");
  return out;
}

Mp arr(std::vector<Mp> items) { return Mp(rpc::codec::Array(std::move(items))); }
Mp str(std::string s) { return Mp::str(std::move(s)); }

}  // namespace

// --- model --------------------------------------------------------------------

TEST(SexprModel, LookupsTakeOnlyTheFirstMatchingChild) {
  // Every lookup below uses only the first child with the name, so later duplicates never take
  // part.
  S net = one("(net a (name x) (name y) (angle abc) (angle 90) (lock True) (lock) (ok true))");
  ASSERT_NE(net.child(""), nullptr);
  EXPECT_EQ(net.child("")->text(), "a");  // atoms have the empty name
  EXPECT_EQ(net.val("name"), "x");
  EXPECT_EQ(net.all("name").size(), 2u);
  for (const auto& n : net.all("name")) EXPECT_EQ(n.text(), "name");
  EXPECT_EQ(net.num("angle"), std::nullopt);  // the later (angle 90) is never consulted
  // The first lock holds "True", and only the exact lowercase "true" counts as set, so the flag is
  // false.
  EXPECT_FALSE(net.flag("lock"));
  EXPECT_TRUE(net.flag("ok"));
  EXPECT_FALSE(net.flag("missing"));
  EXPECT_EQ(net.child("Name"), nullptr);  // case matters
  EXPECT_EQ(S::atom("x").child(""), nullptr);
  // A list with no atom child has no value.
  EXPECT_EQ(one("(lock)").val("lock"), std::nullopt);
}

TEST(SexprModel, NumbersPointsAndVertices) {
  struct Case {
    const char* text;
    std::optional<util::Point> point;
  } cases[] = {
      {"(n (position 1.5))", std::nullopt},
      {"(n (position 1 2 3))", util::Point{1, 2}},
      {"(n (position (x) 1 2))", util::Point{1, 2}},
      {"(n (position 1 y))", std::nullopt},
      {"(n (position +.5 -2.e1))", util::Point{0.5, -20}},
  };
  // A point takes the first two numeric atoms and skips child lists; (position 1 2 3) gives {1,
  // 2}, while one number or a non-number gives nothing.
  for (const auto& c : cases) EXPECT_EQ(one(c.text).point("position"), c.point) << c.text;

  struct Num {
    const char* text;
    std::optional<double> value;
  } nums[] = {
      {"(n (w 1e3))", 1000.0},   {"(n (w -Infinity))", -std::numeric_limits<double>::infinity()},
      {"(n (w 1.))", 1.0},       {"(n (w .5))", 0.5},
      {"(n (w .))", std::nullopt}, {"(n (w 1e))", std::nullopt},
      {"(n (w \" 1\"))", std::nullopt}, {"(n (w 0x1))", std::nullopt},
  };
  // Numbers may lack the integer or fraction digits, and "-Infinity" is accepted; a lone ".", a
  // bare exponent, quoted text and hex are rejected.
  for (const auto& c : nums) EXPECT_EQ(one(c.text).num("w"), c.value) << c.text;

  S poly = one(
      "(polygon (vertex (position 0 0) (angle 90)) (vertex (angle 5)) (vertex (position 1 2)))");
  // A vertex without a position is dropped, and a missing angle becomes 0, so (position 1 2)
  // yields {1, 2, 0}.
  EXPECT_EQ(poly.vertices(), (util::Path{{0, 0, 90}, {1, 2, 0}}));
}

TEST(SexprModel, UuidAndFindUuid) {
  // The uuid is the first atom child, even after lists; with no atom it is empty.
  EXPECT_EQ(one("(pad (size 1 1) 5f0c)").uuid(), "5f0c");
  EXPECT_EQ(one("(pad)").uuid(), "");

  S board = one("(board b0 (trace t1 (from (junction j1))) (via x v1) (trace j1))");
  // Descendants are searched depth-first in document order, comparing only each node's first atom
  // and never the node itself.
  const S* hit = board.find_uuid("j1");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->text(), "junction");  // nested before the later sibling
  EXPECT_EQ(board.find_uuid("v1"), nullptr);  // second atom is not compared
  EXPECT_EQ(board.find_uuid("b0"), nullptr);  // never the node itself

  // The non-const overload returns a pointer into the tree, so set edits the board in place and
  // appends the new child at the end.
  S* edit = board.find_uuid("t1");
  ASSERT_NE(edit, nullptr);
  edit->set("width", {S::atom("0.2")});
  EXPECT_EQ(board.to_text(), "(board b0 (trace t1 (from (junction j1)) (width 0.2)) (via x v1) (trace j1))");
}

TEST(SexprModel, SetReplacesFirstMatchInPlaceOrAppends) {
  S text = one("(text (layer bot) (layer x))");
  // Only the first match's children are replaced, in its position; with no match the list is
  // appended, and on an atom set does nothing.
  text.set("layer", {S::atom("top")});
  EXPECT_EQ(text.to_text(), "(text (layer top) (layer x))");
  S empty = one("(text)");
  empty.set("layer", {S::atom("top")});
  EXPECT_EQ(empty.to_text(), "(text (layer top))");
  S atom = S::atom("a");
  atom.set("layer", {});
  EXPECT_EQ(atom, S::atom("a"));
}

TEST(SexprModel, CopiesAreDeep) {
  S a = one("(a (b c))");
  S b = a;
  // Editing the copy must leave the original unchanged, so children are owned per tree, not
  // shared.
  b.child("b")->set("d", {});
  EXPECT_EQ(a.to_text(), "(a (b c))");
  EXPECT_EQ(b.to_text(), "(a (b c (d)))");
}

TEST(SexprMp, ToMp) {
  // A list becomes an array whose first element is its name, followed by its children in order.
  EXPECT_EQ(one("(a b (c))").to_mp(), arr({str("a"), str("b"), arr({str("c")})}));
  EXPECT_EQ(sexpr::to_mp_list({one("(a)"), one("(b x)")}),
            arr({arr({str("a")}), arr({str("b"), str("x")})}));
  EXPECT_EQ(sexpr::to_mp_list({}), arr({}));
}

TEST(SexprMp, FromMpAtoms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Mp in;
    std::string text;
  } cases[] = {
      {str("abc"), "abc"},
      {str("\xff" "a"), ""},  // not UTF-8
      {Mp(true), "true"},
      {Mp(false), "false"},
      {Mp::integer(-3), "-3"},
      {Mp(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Mp::integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Mp(3.0), "3"},
      {Mp(0.25), "0.25"},
      {Mp(0.1), "0.1"},
      {Mp(1.23456789), "1.23456789"},  // floats are not cut to six decimals
      {Mp(1e21), "1000000000000000000000"},
      {Mp(1e-7), "0.0000001"},
      {Mp(-0.0), "-0"},
      {Mp(std::nan("")), "NaN"},
      {Mp(inf), "inf"},
      {Mp(-inf), "-inf"},
  };
  // An invalid UTF-8 string becomes an empty atom. Integers keep their full 64-bit range. Doubles
  // print in their shortest exact form without an exponent, so 1e21 spells all its digits and 1e-7
  // is 0.0000001.
  for (const auto& c : cases) {
    auto r = S::from_mp(c.in);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, S::atom(c.text));
  }
}

TEST(SexprMp, FromMpListsAndFailures) {
  // Numbers and booleans in later positions become atoms, and a nested array becomes a child list.
  auto r = S::from_mp(arr({str("a"), Mp(uint64_t{1}), Mp(true), Mp(2.5), Mp::integer(-3), arr({str("b")})}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_text(), "(a 1 true 2.5 -3 (b))");

  const std::string received = "Invalid SExpr received from Kestrune.";
  const std::string no_name = "Invalid SExpr: list without name";
  // Nil, 32-bit floats, binary, maps and extension values are refused anywhere. A list must start
  // with a valid UTF-8 string as its name. The last two cases differ only in which fault comes
  // first in document order.
  struct Case {
    Mp in;
    std::string error;
  } cases[] = {
      {arr({str("a"), Mp()}), received},
      {Mp(), received},
      {Mp(1.5f), received},
      {Mp(rpc::codec::Bin{"x"}), received},
      {Mp(rpc::codec::Map{}), received},
      {Mp(rpc::codec::Ext{1, "x"}), received},
      {arr({}), no_name},
      {arr({Mp(uint64_t{1}), str("a")}), no_name},
      {arr({str("\xc3")}), no_name},
      // the first failure in document order ends the whole conversion
      {arr({str("a"), arr({str("b"), arr({})}), Mp()}), no_name},
      {arr({str("a"), arr({str("b"), Mp()}), arr({})}), received},
  };
  for (const auto& c : cases) {
    auto res = S::from_mp(c.in);
    ASSERT_FALSE(res) << c.error;
    EXPECT_EQ(res.error().message, c.error);
  }
}

// Application answers are read without building their JSON form; the tree
// must still be the one that form gives, failures included.
TEST(SexprMp, JsonFormReadsAsTheTripThroughJson) {
  const double inf = std::numeric_limits<double>::infinity();
  const Mp values[] = {
      str("abc"), str("\xff" "a"), Mp(true), Mp::integer(-3), Mp(uint64_t{18446744073709551615u}), Mp(0.1),
      Mp(-0.0), Mp(std::nan("")), Mp(inf), Mp(1.5f), Mp(0.1f), Mp(std::numeric_limits<float>::infinity()),
      Mp(rpc::codec::Bin{"xyz"}), Mp(rpc::codec::Map{}), Mp(rpc::codec::Ext{1, "x"}), Mp(),
      arr({}), arr({str("a"), Mp(0.1f), Mp(rpc::codec::Bin{"12"}), arr({str("b"), str("\xc3")})}),
      arr({str("\xc3"), str("x")}), arr({Mp(rpc::codec::Bin{"n"}), str("x")}), arr({Mp(uint64_t{1}), str("a")}),
      arr({str("a"), arr({str("b"), Mp(-inf)}), arr({})}), arr({str("a"), Mp(rpc::codec::Map{})}),
  };
  // For each value, reading the JSON form directly must match from_mp of the JSON round trip, in
  // success and in message.
  for (const Mp& v : values) {
    auto direct = S::from_json_form(v);
    auto reference = S::from_mp(util::to_mp(util::to_json(v)));
    SCOPED_TRACE(util::to_json(v).dump());
    ASSERT_EQ(bool(direct), bool(reference));
    if (direct)
      EXPECT_EQ(*direct, *reference);
    else
      EXPECT_EQ(direct.error().message, reference.error().message);

    // The same bytes read in their wire form and as the decoder builds them
    // (the encoder writes whole floats as integers, so they are not `v`'s).
    std::string bytes = rpc::codec::encode(v);
    auto unpacked = rpc::wire::unpack(bytes);
    ASSERT_TRUE(unpacked);
    // built decodes the raw bytes into a full tree, while unpack only gives a view over them; both
    // must give the same JSON.
    Mp decoded = rpc::codec::built(Mp(rpc::codec::Raw{bytes}));
    EXPECT_EQ(util::dump(util::to_json(unpacked->get())), util::dump(util::to_json(decoded)));
    direct = S::from_json_form(decoded);
    auto wire = S::from_json_form(unpacked->get());
    // check_json_form returns nullptr when conversion would succeed and otherwise the same message
    // text as the failed conversion.
    const char* checked = sexpr::check_json_form(unpacked->get());
    ASSERT_EQ(bool(wire), bool(direct));
    ASSERT_EQ(checked == nullptr, bool(direct));
    if (direct)
      EXPECT_EQ(*wire, *direct);
    else
      EXPECT_EQ(wire.error().message, direct.error().message);
    if (!direct) {
      EXPECT_EQ(checked, direct.error().message);
    }
  }
}

// Members read in place from the wire form are those of the tree it builds.
TEST(SexprMp, WireNodesReadAsTheTreeTheyBuild) {
  const Mp bin(rpc::codec::Bin{"12"});
  // The document mixes a numeric first element, binary names and values, a non-string name, a
  // nested list in value position, booleans and a 32-bit float, so every accessor meets each kind.
  Mp doc = arr({str("circuit"), str("u-0"),
                arr({str("net"), arr({str("auto"), Mp(true)}), str("n-1"), arr({str("name"), str("GND")}),
                     arr({str("name"), str("second")})}),
                arr({str("net"), arr({str("name"), arr({str("x")})}), arr({str("auto"), str("false")})}),
                arr({str("component"), Mp(uint64_t{7}), arr({str("value"), Mp(0.1f), Mp::integer(-2)}),
                     arr({str("attribute"), str("ÿ"), arr({str("value"), bin})}),
                     arr({str("device"), str("d-1"), arr({str("part"), str("MPN"), arr({str("manufacturer"), str("M")})})}),
                     arr({bin, str("b")}), arr({str("Ã"), str("bad name")}), arr({str("flag"), str("true")})}),
                Mp(2.5), Mp(false)});
  // The tree must build despite these members, so that the wire reading has a reference to match.
  auto built = S::from_json_form(doc);
  ASSERT_TRUE(built);
  std::string bytes = rpc::codec::encode(doc);
  auto unpacked = rpc::wire::unpack(bytes);
  ASSERT_TRUE(unpacked);
  ASSERT_EQ(sexpr::check_json_form(unpacked->get()), nullptr);

  const char* names[] = {"net", "component", "name", "auto", "value", "attribute", "device", "part", "manufacturer",
                         "flag", "x", "", "<2 bytes of binary data>", "missing"};
  // Every node of the tree against its wire reading, through every name.
  std::function<void(const S&, const sexpr::WireNode&)> same = [&](const S& s, const sexpr::WireNode& w) {
    // The recursive lambda compares one node pair under every name in the list. ASSERT inside it
    // leaves only the lambda, not the test.
    SCOPED_TRACE(s.to_text());
    ASSERT_EQ(w.is_atom(), s.is_atom());
    EXPECT_EQ(w.text(), s.text());
    EXPECT_EQ(w.uuid(), s.uuid());
    for (const char* name : names) {
      SCOPED_TRACE(name);
      EXPECT_EQ(w.named(name), s.named(name));
      EXPECT_EQ(w.val(name), s.val(name));
      EXPECT_EQ(w.flag(name), s.flag(name));
      ASSERT_EQ(bool(w.child(name)), s.child(name) != nullptr);
      auto tree = s.all(name);
      auto it = tree.begin();
      // The wire sequence is walked in step with the tree's, so it must yield the same nodes in
      // the same order and no more.
      for (sexpr::WireNode n : w.all(name)) {
        ASSERT_TRUE(it != tree.end());
        same(*it, n);
        ++it;
      }
      EXPECT_TRUE(it == tree.end());
    }
  };
  same(*built, sexpr::WireNode(unpacked->get()));
}

// One child's uuid read from an answer's bytes is what the built tree gives,
// failures included: random answers with every kind of value, some invalid.
TEST(SexprMp, ChildUuidReadsAsTheBuiltTree) {
  // The fixed seed makes the 10000 random answers the same on every run.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* names[] = {"variant", "gate", "x", "\xc3"};
  std::function<Mp(int)> tree = [&](int depth) -> Mp {
    // Past depth 2, only the eight atom cases remain, so the trees stop growing; above it, four of
    // twelve picks make a list.
    switch (pick(depth > 2 ? 8 : 12)) {
      case 0: return Mp::integer(pick(7) - 3);
      case 1: return Mp(pick(2) == 0);
      case 2: return Mp(0.25 * pick(9));
      case 3: return Mp(rpc::codec::Bin{"ab"});
      // Rare picks (1 in 40 or 1 in 30) insert nil, infinity, maps, numeric names and unnamed
      // lists, so some answers fail to convert.
      case 4: return pick(40) ? str(names[pick(4)]) : Mp();
      case 5: return pick(40) ? Mp(1.5f) : Mp(std::numeric_limits<double>::infinity());
      case 6: return str("u-1");
      case 7: return pick(30) ? str("u-2") : Mp(rpc::codec::Map{});
      default: {
        rpc::codec::Array a;
        if (pick(40)) a.push_back(pick(30) ? str(names[pick(4)]) : Mp(uint64_t{1}));
        for (int n = pick(4); n > 0; --n) a.push_back(tree(depth + 1));
        return Mp(std::move(a));
      }
    }
  };
  int found = 0, none = 0, failed = 0;
  for (int i = 0; i < 10000; ++i) {
    rpc::codec::Map answer;
    for (int n = 1 + pick(3); n > 0; --n)
      answer.emplace_back(str(pick(4) ? "content" : "uuid"), pick(6) ? tree(0) : str("atom"));
    // One answer in 50 is a bare tree instead of a map, which has no member to read.
    Mp whole = pick(50) ? Mp(answer) : tree(0);
    std::string bytes = rpc::codec::encode(whole);
    Mp built = rpc::codec::built(Mp(rpc::codec::Raw{bytes}));
    const Mp* member = nullptr;
    // The loop keeps overwriting member, so the last "content" key wins, and child_uuid must
    // choose the same one.
    if (const auto* m = built.map())
      for (const auto& [k, v] : *m)
        if (k == str("content")) member = &v;
    // Without a member, the reference is the conversion of nil, which gives the failure child_uuid
    // must report.
    auto reference = S::from_json_form(member ? *member : Mp());
    auto got = sexpr::child_uuid(bytes, "content", "variant");
    SCOPED_TRACE(util::dump(util::to_json(built)));
    ASSERT_EQ(bool(got), bool(reference));
    if (!got) {
      EXPECT_EQ(got.error().message, reference.error().message);
      ++failed;
      continue;
    }
    const S* child = reference->child("variant");
    // A found child gives its uuid, possibly empty; a missing child gives nullopt rather than an
    // error.
    EXPECT_EQ(*got, child ? std::optional<std::string>(child->uuid()) : std::nullopt);
    ++(child ? found : none);
  }
  // The answers reach every outcome.
  EXPECT_GT(found, 100);
  // These counts show that the generator reaches every outcome, so no branch passes untested.
  EXPECT_GT(none, 100);
  EXPECT_GT(failed, 100);
}

TEST(SexprMp, RoundTripThroughMp) {
  // The quoted name with a blank, the empty string and the empty list (x) must all survive the
  // trip unchanged.
  S board = one("(board \"my board\" (trace t (layer top) (width 0.25)) (name \"\") (x))");
  auto back = S::from_mp(board.to_mp());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, board);
}

// --- parser -------------------------------------------------------------------

TEST(SexprParse, NumericRewriting) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1.23456789", "1.234568"}, {"1e3", "1000.0"},   {"-5E-1", "-0.5"},         {"1.5", "1.5"},
      {"10", "10"},               {"0.1234567", "0.123457"}, {"1.0000000", "1.0"}, {"1.50", "1.50"},
      {"1.123456", "1.123456"},   // six after the point: kept
      {"1.1e1", "11.0"},          {"-0.0000001", "0.0"}, {"1.0000001e", "1.0000001e"},  // not a number
      {"1e400", "1e400"},         // not finite
      {"1-2e", "1-2e"},           {"+1e3", "+1e3"},     {"2024-01-01", "2024-01-01"},
      {"12e4-5e6-7e8", "12e4-5e6-7e8"}, {"-e", "-e"},    {".1234567", ".1234567"},
      {"1.2.34567", "1.2.34567"},
  };
  // Bare atoms that read as finite numbers with an exponent or more than six decimals are rounded
  // to six decimals. Trailing zeros are trimmed to one, so "1e3" becomes "1000.0" and "-0.0000001"
  // becomes "0.0". Text that starts with "+" or "." is kept as written, as are "1.50" and
  // non-numbers.
  for (const auto& c : cases) {
    S n = one(std::string("(a ") + c.in + ")");
    ASSERT_EQ(n.children().size(), 1u) << c.in;
    EXPECT_EQ(n.children()[0].text(), c.out) << c.in;
  }
  EXPECT_EQ(one("(a \"1e3\")").children()[0].text(), "1e3");  // strings are never numbers
  // A list name that looks like a number is rewritten too.
  EXPECT_EQ(one("(1.23456789 x)").text(), "1.234568");         // names are bare atoms too
}

TEST(SexprParse, StringsAndEscapes) {
  S n = one(R"-((a "q\"q" "b\\s" "n\nt\tr\r" "" "x y(z)" "é"))-");
  EXPECT_EQ(atoms(n), (std::vector<std::string>{"q\"q", "b\\s", "n\nt\tr" "r", "", "x y(z)", "é"}));
  EXPECT_EQ(one("(\"a b\" c)").text(), "a b");
  // a string ends a bare atom, and the next node starts right behind its quote
  EXPECT_EQ(atoms(one("(a b\"c\"d)")), (std::vector<std::string>{"b", "c", "d"}));
}

TEST(SexprParse, UnicodeWhitespaceSeparates) {
  // U+3000, U+0085, U+00A0, U+2028 are blanks; U+200B (zero width space) is not.
  S n = one("(a\xe3\x80\x80" "b\xc2\x85" "c\xc2\xa0" "d\xe2\x80\xa8" "e\xe2\x80\x8b" "f)");
  // U+3000, U+0085, U+00A0 and U+2028 separate atoms, while the zero width space stays inside the
  // atom "e...f".
  EXPECT_EQ(atoms(n), (std::vector<std::string>{"b", "c", "d", "e\xe2\x80\x8b" "f"}));
  // Input that is only blanks parses to zero expressions, not an error.
  EXPECT_TRUE(sexpr::parse("\xe3\x80\x80\v\f\r\n\t ")->empty());
}

TEST(SexprParse, Messages) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"(", "Unexpected end of S-expression (missing ')'?)."},
      {"(a (b)", "Unexpected end of S-expression in '(a'."},
      {"(a (b (c d)", "Unexpected end of S-expression in '(b'."},
      {"()", "Unexpected ')' at position 1."},
      {"(a) )", "Unexpected ')' at position 4."},
      {"(é ))", "Unexpected ')' at position 4."},     // characters, not bytes
      {"(\xff ))", "Unexpected ')' at position 4."},  // a stray byte is one character
      {"a)", "Expected '(' but found 'a'."},
      {"(a) 1.23456789", "Expected '(' but found '1.234568'."},
      {"\"x y\"", "Expected '(' but found 'x y'."},
      {"((a) b)", "A list must start with a name, not with '('."},
      {"((a", "Unexpected end of S-expression in '(a'."},  // the inner list is read first
      {"(a \"b", "Unterminated string \"b..."},
      {"(a \"b\\n\\", "Unterminated string."},
      {"(a \"", "Unterminated string \"..."},
  };
  // Positions count characters from zero, so "é" and a stray invalid byte each count as one. An
  // unterminated string shows its text so far, except when the input ends inside an escape.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.error) << c.in;
}

TEST(SexprParse, ParseOneCountsTopLevelLists) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"", "Expected exactly one S-expression, got 0."},
      {" \n\t", "Expected exactly one S-expression, got 0."},
      {"(a) (b)", "Expected exactly one S-expression, got 2."},
      {"(a) b", "Expected '(' but found 'b'."},
  };
  for (const auto& c : cases) {
    // A bare atom at the top level is a parse error, reported before the lists are counted.
    auto r = sexpr::parse_one(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.error) << c.in;
  }
  auto two = sexpr::parse(" (a)\n(b c) ");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

TEST(SexprParse, NestingLimit) {
  auto nested = [](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += "(a ";
    return t + std::string(n, ')');
  };
  // Depth 100 is accepted and 101 is not. 100000 levels are refused with the same message, and a
  // run of 101 "(" fails on depth before any name is missing.
  EXPECT_TRUE(sexpr::parse_one(nested(100)));
  EXPECT_EQ(parse_error(nested(101)), "S-expression nested too deeply.");
  EXPECT_EQ(parse_error(nested(100000)), "S-expression nested too deeply.");
  // A name at depth 101 fails even when it is missing.
  EXPECT_EQ(parse_error(std::string(101, '(')), "S-expression nested too deeply.");

  sexpr::Parser p("  x");
  // parse_node skips leading blanks and takes the depth of its caller, so an atom at depth 101 is
  // refused too.
  EXPECT_EQ(p.parse_node(0)->text(), "x");
  EXPECT_EQ(sexpr::Parser("x").parse_node(101).error().message, "S-expression nested too deeply.");
}

// --- writer -------------------------------------------------------------------

TEST(SexprWrite, QuotesOnlyWhereNeeded) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},          {"1.5", "1.5"},       {"-", "-"},         {"5f0c-12", "5f0c-12"},
      {"a:b_c", "a:b_c"},      {"+A.z", "+A.z"},     {"", "\"\""},       {"a b", "\"a b\""},
      {"a/b", "\"a/b\""},      {"é", "\"é\""},       {"a\"b", R"("a\"b")"}, {"(x)", "\"(x)\""},
      {"t\tn\n\\r\r", "\"t\\tn\\n\\\\r\r\""},        {"$new", "\"$new\""},
  };
  for (const auto& c : cases) {
    std::string out = ">";
    sexpr::write_atom(c.in, out);
    EXPECT_EQ(out, ">" + c.out) << c.in;
    // and the parser reads it back as the same atom
    EXPECT_EQ(one("(a " + c.out + ")").children().at(0).text(), c.in);
  }
}

TEST(SexprWrite, NameIsWrittenAsStored) {
  // Names are written as stored, without quoting, so a name with a blank or an empty name gives
  // text that does not read back as this tree.
  S odd = S::list("a b", {S::atom("c d"), S::list("", {})});
  EXPECT_EQ(odd.to_text(), "(a b \"c d\" ())");
}

TEST(SexprWrite, BreaksListsPast100Columns) {
  // The inline form (x (y a...)) takes 8 bytes plus the atom, so an atom of 92 gives exactly 100
  // bytes.
  auto with_atom = [](std::size_t n) { return S::list("x", {S::list("y", {S::atom(std::string(n, 'a'))})}); };
  // (x (y aaa...)) is 8 bytes plus the atom.
  EXPECT_EQ(with_atom(92).to_text(), "(x (y " + std::string(92, 'a') + "))");
  EXPECT_EQ(with_atom(93).to_text(), "(x\n (y " + std::string(93, 'a') + "))");

  // The same limit counts the indentation at deeper levels.
  std::string out;
  // At level 1, one indent byte counts against the limit, so 91 fits and 92 breaks, and the
  // children get two spaces.
  sexpr::write_node(with_atom(91), 1, out);
  EXPECT_EQ(out, "(x (y " + std::string(91, 'a') + "))");
  out.clear();
  sexpr::write_node(with_atom(92), 1, out);
  EXPECT_EQ(out, "(x\n  (y " + std::string(92, 'a') + "))");

  // Columns are bytes: 46 two-byte characters quoted make 102 bytes but only 56 characters.
  std::string wide;
  for (int i = 0; i < 46; ++i) wide += "é";
  // 46 "é" are 92 bytes, plus 2 quotes and 8 bytes of frame, which makes 102 and breaks the line
  // although only 56 characters show.
  EXPECT_EQ(S::list("x", {S::list("y", {S::atom(wide)})}).to_text(), "(x\n (y \"" + wide + "\"))");

  // Only lists break; a list of atoms stays on one line however long.
  S flat = S::list("x", {S::atom(std::string(200, 'a')), S::atom("b")});
  EXPECT_EQ(flat.to_text(), "(x " + std::string(200, 'a') + " b)");
}

TEST(SexprWrite, BrokenLayout) {
  const std::string w(90, 'w');
  S x = S::list("x", {S::atom("a"), S::atom("b"), S::list("c"), S::atom("d"), S::atom(w)});
  // Once a list breaks, the atoms before its first child list stay on the name's line, and every
  // element from that list on gets its own line.
  EXPECT_EQ(x.to_text(), "(x a b\n (c)\n d\n " + w + ")");

  S deep = one("(a (b (c " + w + ") (d)) (e))");
  // (b ...) breaks because its inline form exceeds 100 bytes at its depth, while (c w) fits at
  // indent two.
  EXPECT_EQ(deep.to_text(), "(a\n (b\n  (c " + w + ")\n  (d))\n (e))");
  // write_inline never breaks
  std::string out;
  sexpr::write_inline(deep, out);
  EXPECT_EQ(out, "(a (b (c " + w + ") (d)) (e))");
}

TEST(SexprWrite, TextParsesBackToTheSameTree) {
  std::string deep = "(deep 0.123456789)";
  // Sixty wrapping levels push the innermost node far right, so breaking and indenting are tested
  // deep down.
  for (int i = 0; i < 60; ++i) deep = "(l" + std::to_string(i) + " " + deep + ")";
  S board = one(R"((board "Main Board" (trace 0f1e2d3c-aaaa-4bbb-8ccc-0123456789ab (layer top)
      (width 0.25) (from (junction 11111111-2222-4333-8444-555555555555))
      (to (device 99999999-8888-4777-8666-555555555555 (pad "A 1"))))
      (net "GND\t\"x\"" (lock true)) )" + deep + ")");
  std::string text = board.to_text();
  // The board was parsed once already, so its numbers are rewritten and a second parse of the text
  // gives the same tree.
  EXPECT_EQ(one(text), board) << text;
  EXPECT_NE(text.find("\n (trace 0f1e2d3c-aaaa-4bbb-8ccc-0123456789ab\n  (layer top)\n  (width 0.25)\n  (from"),
            std::string::npos)
      << text;
}
