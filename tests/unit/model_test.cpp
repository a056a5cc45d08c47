// The pure parts of the project model: natural order, SQL literals,
// selection, the circuit records and pin and pad references.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model.hpp"
#include "sexpr/wire.hpp"
#include "tools/project.hpp"

using util::Json;

namespace {

// A stable sort keeps equal keys in input order, which the "equal keys keep their order" case
// relies on.
std::vector<std::string> natural_sorted(std::vector<std::string> v) {
  std::stable_sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
    return tools::project::natural_key(a) < tools::project::natural_key(b);
  });
  return v;
}

// Turns any result into "<ok>" or its error message, so success and failure can both be compared
// as text.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message; }

}  // namespace

TEST(NaturalKey, Order) {
  struct Case {
    const char* what;
    std::vector<std::string> in, want;
  };
  // Twenty nines exceed the largest 64-bit value (18446744073709551615, itself 20 digits). This
  // run therefore counts as 0 and sorts before "R1".
  const std::string big = "R" + std::string(20, '9');
  const Case cases[] = {
      {"number, then empty rest first", {"R10A", "R10", "R2", "U1B", "U1A"}, {"R2", "R10", "R10A", "U1A", "U1B"}},
      {"prefix before number", {"R1", "C10"}, {"C10", "R1"}},
      {"byte order of letters", {"r1", "Ra1", "RA1", "R2"}, {"R2", "RA1", "Ra1", "r1"}},
      {"equal keys keep their order", {"R007", "R00", "R", "R7", "R0"}, {"R00", "R", "R0", "R007", "R7"}},
      {"overflowing run counts 0", {"R1", big, "R18446744073709551615", "R18446744073709551614"},
       {big, "R1", "R18446744073709551614", "R18446744073709551615"}},
      {"only the first run is a number", {"X1-9", "X1-10"}, {"X1-10", "X1-9"}},
      {"leading digits", {"A1", "10", "9", ""}, {"", "9", "10", "A1"}},
      {"pin texts", {"R10.1", "U1.IN2", "R2.1", "U1.IN10"}, {"R2.1", "R10.1", "U1.IN10", "U1.IN2"}},
      {"non-ASCII digits are letters", {"R\xef\xbc\x91", "R1"}, {"R1", "R\xef\xbc\x91"}},
  };
  // Keys compare by prefix, then number, then rest, bytewise. For example, "R", "R0" and "R00" are
  // equal keys. "RA1" precedes "Ra1" because 'A' is below 'a'. "X1-10" precedes "X1-9" because the
  // rest "-10" is below "-9".
  for (const Case& c : cases) EXPECT_EQ(natural_sorted(c.in), c.want) << c.what;
  // Only the first digit run is the number. Everything after it, digits included, stays in the
  // rest.
  auto k = tools::project::natural_key("AB12CD34");
  EXPECT_EQ(k.prefix, "AB");
  EXPECT_EQ(k.number, 12u);
  EXPECT_EQ(k.rest, "CD34");
}

TEST(ModelSql, LiteralsTablesAndUuids) {
  // Single quotes are doubled inside the literal, so ' becomes '' and '' becomes ''''.
  EXPECT_EQ(model::sql("O'Brien"), "'O''Brien'");
  EXPECT_EQ(model::sql(""), "''");
  EXPECT_EQ(model::sql("a''; DROP"), "'a''''; DROP'");
  EXPECT_EQ(*model::lib_table("package_category"), "package_categories");
  // Type names are matched case-sensitively, and 'organization' is not among them.
  EXPECT_EQ(error_of(model::lib_table("Symbol")), "Unknown library element type 'Symbol'.");
  EXPECT_EQ(error_of(model::lib_table("organization")), "Unknown library element type 'organization'.");
  // The hex digits may be in either case, but the hyphens must sit in the 8-4-4-4-12 groups.
  // Braces, missing hyphens and non-hex characters are rejected.
  EXPECT_TRUE(model::is_uuid("5f0c1d2e-0000-4abc-8DEF-0123456789ab"));
  EXPECT_FALSE(model::is_uuid("5f0c1d2e00004abc8def0123456789ab"));
  EXPECT_FALSE(model::is_uuid("{5f0c1d2e-0000-4abc-8def-0123456789a}"));
  EXPECT_FALSE(model::is_uuid("5f0c1d2e-0000-4abc-8def-0123456789ag"));
}

TEST(ModelSelect, Messages) {
  const std::vector<Json> boards = {{{"name", "Top"}, {"current", false}, {"uuid", "u-top"}},
                                    {{"name", "Bottom"}, {"current", true}}};
  const std::vector<Json> two = {{{"name", "A"}}, {{"name", "B"}}, {{"uuid", "x"}}};
  struct Case {
    const std::vector<Json>* list;
    Json selector;
    bool fallback;
    std::string want;  // the chosen name, or the message
  };
  const std::vector<Json> none;
  // With a null selector, the entry marked current is picked. Names match regardless of case
  // ("top"), but "U-TOP" does not match the UUID "u-top". Only integer indexes count: 1.0 is
  // rejected, and so are booleans and arrays. In the "two" list, no entry is current, so the
  // fallback takes the first. Without the fallback, the message lists only the entries that have
  // names.
  const Case cases[] = {
      {&boards, Json(), true, "Bottom"},
      {&boards, "top", true, "Top"},
      {&boards, 0, true, "Top"},
      {&boards, "U-TOP", true, "No board named 'U-TOP' found (available: 'Top', 'Bottom')."},
      {&boards, 2, true, "No board with index 2 (there are 2)."},
      {&boards, -1, true, "No board with index -1 (there are 2)."},
      {&boards, 1.0, true, "No board with index 1.0 (there are 2)."},
      {&boards, true, true, "Invalid board selector, must be a name or index."},
      {&boards, Json::array(), true, "Invalid board selector, must be a name or index."},
      {&two, Json(), true, "A"},
      {&two, Json(), false, "Several boards exist ('A', 'B'), specify which one to use."},
      {&none, 0, true, "There is no board."},
  };
  for (const Case& c : cases) {
    auto r = model::select(*c.list, c.selector, "board", c.fallback);
    std::string got = r ? r->value("name", "") : r.error().message;
    EXPECT_EQ(got, c.want) << c.selector.dump();
  }
}

TEST(ModelSelect, PathsAndListOrder) {
  const std::vector<Json> projects = {
      {{"name", "demo"}, {"path", "/home/u/demo/demo.krp"}},
      {{"name", "win"}, {"path", "C:\\work\\win\\win.krp"}},
      {{"name", "first"}, {"uuid", "9"}},
      {{"name", "9"}},
  };
  auto pick = [&](const char* s) {
    auto r = model::select(projects, s, "open project", false);
    return r ? r->value("name", "") : r.error().message;
  };
  // A selector matches a path when it ends the path at a separator. Both "/" and "\" count as
  // separators, so "emo.krp", which cuts into "demo", matches nothing.
  EXPECT_EQ(pick("demo.krp"), "demo");
  EXPECT_EQ(pick("demo/demo.krp"), "demo");
  EXPECT_EQ(pick("/home/u/demo/demo.krp"), "demo");
  EXPECT_EQ(pick("win\\win.krp"), "win");
  EXPECT_EQ(pick("emo.krp"), "No open project named 'emo.krp' found (available: 'demo', 'win', 'first', '9').");
  // The UUID of an earlier candidate wins over the name of a later one.
  EXPECT_EQ(pick("9"), "first");
}

namespace {

// (circuit (net n-gnd (auto false) (name GND)) (net n-a (auto true) (name N1))
//  (component c-r1 (name R1) ...) ...)
sexpr::S circuit_doc() {
  // The document covers edge cases. n-x has "yes" for auto and no name. c-r1b has a lowercase "r1"
  // and an empty part number. c-u1 has a device without a part. The last component has the UUID
  // "R1", the same text as c-r1's designator.
  auto r = sexpr::parse_one(
      "(circuit (net n-gnd (auto false) (name GND)) (net n-a (auto true) (name N1)) (net n-x (auto yes))"
      " (component c-r1 (lib_component lc-r) (name R1) (value \"{{RESISTANCE}}\")"
      "  (attribute RESISTANCE (type resistance) (unit kiloohm) (value 10))"
      "  (attribute TOLERANCE (unit none) (value 5%))"
      "  (device d-r (part RC0603 (manufacturer Yageo))))"
      " (component c-r1b (name r1) (device d-x (part \"\" (manufacturer ACME))))"
      " (component c-u1 (name U1) (device d-u))"
      " (component R1 (name X)))");
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return *r;
}

}  // namespace

TEST(ModelCircuit, RecordsAndLookups) {
  model::Circuit c = model::Circuit::from(circuit_doc());
  ASSERT_EQ(c.comps.size(), 4u);
  ASSERT_EQ(c.nets.size(), 3u);
  const model::Comp& r1 = c.comps[0];
  EXPECT_EQ(r1.uuid, "c-r1");
  EXPECT_EQ(r1.value, "{{RESISTANCE}}");
  EXPECT_EQ(r1.lib_component, "lc-r");
  EXPECT_EQ(r1.device, "d-r");
  EXPECT_EQ(r1.mpn, "RC0603");
  EXPECT_EQ(r1.manufacturer, "Yageo");
  EXPECT_EQ(Json(r1.attributes),
            Json::parse(R"([{"name":"RESISTANCE","type":"resistance","unit":"kiloohm","value":"10"},
                            {"name":"TOLERANCE","type":"string","unit":null,"value":"5%"}])"));
  // An empty part number yields no MPN, while the manufacturer is still read.
  EXPECT_FALSE(c.comps[1].mpn);
  EXPECT_EQ(c.comps[1].manufacturer, "ACME");
  EXPECT_FALSE(c.comps[2].mpn);
  EXPECT_FALSE(c.comps[3].device);
  EXPECT_EQ(c.comps[1].lib_component, "");

  // Only the literal true sets auto; "yes" reads as false.
  EXPECT_TRUE(c.nets[1].auto_);
  EXPECT_FALSE(c.nets[0].auto_);
  EXPECT_FALSE(c.nets[2].auto_);
  EXPECT_EQ(c.nets[2].name, "");

  // Exact matches (designator or UUID) anywhere win over a case-insensitive one.
  EXPECT_EQ((*c.comp("r1"))->uuid, "c-r1b");
  EXPECT_EQ((*c.comp("R1"))->uuid, "c-r1");
  EXPECT_EQ((*c.comp("u1"))->uuid, "c-u1");
  EXPECT_EQ(error_of(c.comp("R01")), "No part with designator 'R01' exists.");
  // Nets match by name regardless of case ("gnd"), or by UUID.
  EXPECT_EQ((*c.net("gnd"))->uuid, "n-gnd");
  EXPECT_EQ((*c.net("n-a"))->name, "N1");
  EXPECT_EQ(c.net("VCC").error().message, "No net 'VCC' exists.");
  EXPECT_EQ(c.designator("c-u1"), "U1");
  // An unknown UUID gives "?" as the designator but no net name at all.
  EXPECT_EQ(c.designator("nope"), "?");
  EXPECT_EQ(c.net_name("n-a"), "N1");
  EXPECT_FALSE(c.net_name("nope"));

  // A document that is not a list gives an empty circuit instead of an error.
  EXPECT_TRUE(model::Circuit::from(sexpr::S::atom("x")).comps.empty());
  EXPECT_EQ(error_of(model::content(Json::object())), "Invalid SExpr received from Kestrune.");
}

// The answer as it came is read as its JSON form would be: there a repeated
// key keeps its last value, and a key that is not a text never names "content".
TEST(ModelCircuit, ContentOfTheAnswerAsItsJsonFormReadsIt) {
  using rpc::codec::Map;
  // Wraps a name as a one-element list, so each answer's "content" can be told apart after
  // reading.
  auto doc = [](std::string name) { return util::Mp(rpc::codec::Array{util::Mp::str(std::move(name))}); };
  // The cases are: a repeated key, a boolean key beside "content", a binary key that spells
  // "content", a map without "content", and an array instead of a map.
  const util::Mp answers[] = {
      util::Mp(Map{{util::Mp::str("content"), doc("first")}, {util::Mp::str("content"), doc("last")}}),
      util::Mp(Map{{util::Mp::str("content"), doc("doc")}, {util::Mp(true), doc("other")}}),
      util::Mp(Map{{util::Mp(rpc::codec::Bin{"content"}), doc("bin key")}}),
      util::Mp(Map{{util::Mp::str("other"), doc("doc")}}),
      util::Mp(rpc::codec::Array{util::Mp::str("content"), doc("doc")}),
  };
  for (const util::Mp& answer : answers) {
    auto direct = model::content(answer);
    auto reference = model::content(util::to_json(answer));
    // The two paths must agree on failure as well as on the value read.
    ASSERT_EQ(error_of(direct), error_of(reference));
    if (direct) {
      EXPECT_EQ(*direct, *reference);
    }
  }
  EXPECT_EQ(model::content(answers[0])->name(), "last");
}

TEST(ModelRefs, Split) {
  using P = std::pair<std::string_view, std::string_view>;
  // Splits at the first dot only. An empty designator or an empty signal is accepted, but text
  // without a dot is not.
  EXPECT_EQ(model::split_ref("U1.A.B"), P("U1", "A.B"));
  EXPECT_EQ(model::split_ref("U1."), P("U1", ""));
  EXPECT_EQ(model::split_ref(".3"), P("", "3"));
  EXPECT_FALSE(model::split_ref("U1"));
  EXPECT_FALSE(model::split_ref(""));
}

namespace {

// The signal may be null, and the position defaults to [0, 0].
Json pin(const char* name, Json signal, Json pos = Json::array({0, 0})) {
  return {{"name", name}, {"signal_name", std::move(signal)}, {"position", std::move(pos)}};
}

// U1 has gates U1A and U1B that share V+ and have a pin "3" each; R1 is single-gate.
struct PinFixture {
  // R9 exists in the circuit but has no symbol. Q points at a component that is not in the
  // circuit, so its designator prints as "?".
  model::Circuit circuit = model::Circuit::from(*sexpr::parse_one(
      "(circuit (component c-u1 (name U1)) (component c-r1 (name R1)) (component c-r9 (name R9)))"));
  std::vector<Json> symbols = {
      {{"name", "U1A"}, {"component", "c-u1"},
       {"pins", {pin("1", "IN"), pin("2", "OUT"), pin("3", "X1"), pin("4", "V+"), pin("5", "V+")}}},
      {{"name", "U1B"}, {"component", "c-u1"}, {"pins", {pin("3", "X2"), pin("4", "V+"), pin("6", "IN")}}},
      {{"name", "R1"}, {"component", "c-r1"}, {"pins", {pin("1", "1"), pin("2", "2")}}},
      {{"name", "Q"}, {"component", "c-gone"}, {"pins", {pin("1", "B"), pin("2", Json())}}},
  };
};

}  // namespace

TEST(ModelRefs, FindPin) {
  PinFixture f;
  auto found = [&](const char* ref) {
    auto r = model::find_pin(f.symbols, f.circuit, ref);
    return r ? r->symbol->value("name", "") + "/" + r->pin->value("name", "") : r.error().message;
  };
  struct Case {
    const char* ref;
    std::string want;
  };
  // The designator matches regardless of case, but the signal must match exactly ("U1.out" fails).
  // "U1.6" finds pin 6, which only U1B has. "3", a pin name in both gates and no signal's name, is
  // reported as unknown. The listed signals follow pin order and are not deduplicated, so V+
  // appears per pin.
  const Case cases[] = {
      {"R1.2", "R1/2"},
      {"r1.2", "R1/2"},
      {"U1A.IN", "U1A/1"},
      {"U1.OUT", "U1A/2"},
      {"u1.OUT", "U1A/2"},
      {"U1B.3", "U1B/3"},
      {"U1.6", "U1B/6"},
      {"U1.IN", "Signal 'IN' of 'U1' has pins in several symbols (U1A, U1B), use the symbol name, e.g. 'U1A.IN'."},
      {"U1.V+", "Signal 'V+' of 'U1' has pins in several symbols (U1A, U1A, U1B), use the symbol name, e.g. 'U1A.V+'."},
      {"U1.3", "'U1' has no signal '3'. Signals: U1.IN, U1.OUT, U1.X1, U1.V+, U1.X2, U1.V+, U1.IN"},
      {"U1A.FOO", "'U1A' has no signal 'FOO'. Signals: U1.IN, U1.OUT, U1.X1, U1.V+"},
      {"U1.out", "'U1' has no signal 'out'. Signals: U1.IN, U1.OUT, U1.X1, U1.V+, U1.X2, U1.V+, U1.IN"},
      {"R9.1", "No symbol of 'R9' on this schematic sheet."},
      {"X9.1", "No symbol of 'X9' on this schematic sheet."},
      {"U1", "Invalid pin 'U1', expected '<designator>.<signal>' (e.g. 'U1.VCC')."},
      {"", "Invalid pin '', expected '<designator>.<signal>' (e.g. 'U1.VCC')."},
      {"Q.C", "'Q' has no signal 'C'. Signals: ?.B, ?."},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.ref), c.want) << c.ref;

  // The same symbols as a list answer, kept in wire form and built.
  util::Mp answer = util::to_mp(Json{{"symbols", f.symbols}});
  // The same cases run on the raw encoded answer and on the built one, and both must give the same
  // results as the plain JSON list.
  for (util::Mp form : {util::Mp(rpc::codec::Raw{rpc::codec::encode(answer)}), answer}) {
    model::SymbolList listed = model::SymbolList::from_answer(form);
    ASSERT_EQ(listed.size(), f.symbols.size());
    for (const Case& c : cases) {
      auto r = model::find_pin(listed, f.circuit, c.ref);
      EXPECT_EQ(r ? r->symbol->value("name", "") + "/" + r->pin->value("name", "") : r.error().message, c.want)
          << c.ref;
    }
  }
}

// A symbol's texts read in place are those its JSON gives: the last of a
// repeated member, an invalid text empty, anything else none.
TEST(ModelRefs, SymbolListReadsTextsAsItsJson) {
  using rpc::codec::Map;
  using util::Mp;
  auto text = [](const char* t) { return Mp::str(t); };
  // The items cover a repeated "name", a number as name, the invalid text as UUID, an integer key,
  // an empty component map, a bare text and a nil. The last two still count as entries.
  rpc::codec::Array items = {
      Mp(Map{{text("name"), text("R1")}, {text("uuid"), text("s-1")}, {text("name"), text("R2")}}),
      Mp(Map{{text("name"), Mp(uint64_t{7})}, {text("uuid"), text("\xff")}, {Mp(uint64_t{1}), text("x")}}),
      Mp(Map{{text("component"), Mp(Map{})}, {text("pins"), Mp(rpc::codec::Array{})}}),
      text("not a map"),
      Mp(),
  };
  Mp answer(Map{{text("symbols"), Mp(items)}});
  model::SymbolList wire = model::SymbolList::from_answer(Mp(rpc::codec::Raw{rpc::codec::encode(answer)}));
  model::SymbolList built = model::SymbolList::from_answer(answer);
  ASSERT_EQ(wire.size(), items.size());
  ASSERT_EQ(built.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    // Each entry, read in either form, must equal the JSON conversion of its item.
    EXPECT_EQ(wire[i], util::to_json(items[i]));
    EXPECT_EQ(built[i], util::to_json(items[i]));
    for (const char* key : {"name", "uuid", "component", "pins", "1", "missing"}) {
      // The JSON reading decides the expected answer, and the in-place reading must agree on
      // presence and value.
      const std::string* want = model::str(wire[i], key);
      auto got = wire.text(i, key);
      EXPECT_EQ(got.has_value(), want != nullptr) << key;
      if (got && want) {
        EXPECT_EQ(*got, *want) << key;
      }
      EXPECT_EQ(built.text(i, key), got) << key;
    }
  }
  // Every symbol once, in order, through the iterator; a missing list is empty.
  std::size_t seen = 0;
  // The iterator yields references to the same entries that indexing returns, not copies.
  for (const Json& s : wire) EXPECT_EQ(&s, &wire[seen++]);
  EXPECT_EQ(seen, items.size());
  // An encoded empty map has no "symbols" member and yields an empty list.
  EXPECT_EQ(model::SymbolList::from_answer(Mp(rpc::codec::Raw{rpc::codec::encode(Mp(Map{}))})).size(), 0u);
}

// A document read in place or as a tree, from its bytes or from an answer
// that came built, is what `content` reads from the same answer.
TEST(ModelRefs, DocumentsReadAsTheirContent) {
  using rpc::codec::Map;
  using util::Mp;
  auto text = [](const char* t) { return Mp::str(t); };
  auto list = [](std::initializer_list<Mp> xs) { return Mp(rpc::codec::Array(xs)); };
  // The sheet mixes a double and a float, a negative integer, binary data and a boolean, so each
  // kind must survive both reading paths.
  Mp sheet = list({text("schematic"), text("s-1"), list({text("netsegment"), text("n-1"), Mp(2.0), Mp(0.1f)}),
                   list({text("symbol"), Mp::integer(-3), Mp(rpc::codec::Bin{"b"}), Mp(true)})});
  // The cases are: a plain sheet, a repeated "content" whose last value is the sheet, a list
  // containing nil, a list headed by a number, no "content" member, and an answer that is not a
  // map.
  const Mp answers[] = {
      Mp(Map{{text("content"), sheet}}),
      Mp(Map{{text("content"), text("old")}, {text("content"), sheet}, {text("x"), Mp(Map{})}}),
      Mp(Map{{text("content"), list({text("a"), Mp()})}}),
      Mp(Map{{text("content"), list({Mp(uint64_t{1})})}}),
      Mp(Map{{text("other"), sheet}}),
      text("not a map"),
  };
  for (const Mp& answer : answers) {
    auto want = model::content(answer);
    SCOPED_TRACE(want ? want->to_text() : want.error().message);
    // Built, floats keep their kind; in bytes, as the decoder reads them.
    for (const Mp& form : {answer, Mp(rpc::codec::Raw{rpc::codec::encode(answer)})}) {
      // For the encoded form, the expected tree is taken from the decoded answer, because decoding
      // may read the float differently than the built value holds it.
      auto reference = std::holds_alternative<rpc::codec::Raw>(form.v) ? model::content(rpc::codec::built(form)) : want;
      auto doc = model::Document::from_answer(form);
      ASSERT_EQ(bool(doc), bool(reference));
      if (!doc) {
        EXPECT_EQ(doc.error().message, reference.error().message);
        continue;
      }
      EXPECT_EQ(doc->tree(), *reference);
      EXPECT_EQ(doc->root().text(), reference->text());
      EXPECT_EQ(doc->root().uuid(), reference->uuid());
      EXPECT_EQ(doc->root().child("netsegment").has_value(), reference->child("netsegment") != nullptr);
    }
  }
}

TEST(ModelRefs, FindPadAndLabels) {
  model::Circuit circuit = model::Circuit::from(
      *sexpr::parse_one("(circuit (component c-u1 (name U1)) (component c-r1 (name R1)))"));
  auto pad = [](const char* name, Json signal, Json dev = "c-u1") {
    return Json{{"name", name}, {"signal_name", std::move(signal)}, {"device", std::move(dev)}};
  };
  // Pad 9 has no device, so it is not listed for U1.
  const std::vector<Json> pads = {pad("1", "GND"), pad("2", "1"), pad("3", Json()), pad("5", "GND"),
                                  pad("7", "VCC"), pad("8", "8"), pad("9", nullptr, nullptr)};
  auto found = [&](const char* ref) {
    auto r = model::find_pad(pads, circuit, ref);
    return r ? (*r)->value("name", "") : r.error().message;
  };
  // In the list of pads, the signal is shown in brackets except when it is null or equals the pad
  // name, as with pad 8.
  EXPECT_EQ(found("U1.1"), "1");  // a pad name wins over another pad's signal "1"
  EXPECT_EQ(found("u1.VCC"), "7");
  EXPECT_EQ(found("U1.GND"), "Signal 'GND' of 'U1' has several pads (1, 5), use the pad name.");
  EXPECT_EQ(found("U1.X"), "Part 'U1' has no pad 'X'. Pads: 1 (GND), 2 (1), 3, 5 (GND), 7 (VCC), 8");
  // R1 exists in the circuit but has no pads here.
  EXPECT_EQ(found("R1.1"), "Part 'R1' is not placed on this board (use board_place).");
  EXPECT_EQ(found("Q1.1"), "No part with designator 'Q1' exists.");
  EXPECT_EQ(found("U1"), "Invalid pad 'U1', expected '<designator>.<pad name>' (e.g. 'U1.3').");

  // An unknown component gives "?" before the dot, and a pin without a signal gives nothing after
  // it.
  EXPECT_EQ(model::pin_ref(circuit, Json{{"component", "nope"}}, pin("1", "VCC")), "?.VCC");
  EXPECT_EQ(model::pin_ref(circuit, Json{{"component", "c-u1"}}, Json::object()), "U1.");
  model::Circuit nameless = model::Circuit::from(*sexpr::parse_one("(circuit (component (name R5)))"));
  // A symbol without a component, or with a number as its component, gives "?" even though the
  // circuit has one nameless entry.
  for (Json symbol : {Json::object(), Json{{"component", 5}}})
    EXPECT_EQ(model::pin_ref(nameless, symbol, pin("1", "A")), "?.A") << symbol;
  // Positions are converted from nanometres to millimetres (2540000 becomes 2.54). When the pin
  // name equals its signal, the "pin" member is left out. -400 nm rounds to 0.0, printed without a
  // sign.
  EXPECT_EQ(model::pin_json(pin("1", "VCC", {2540000, -1270000})),
            Json::parse(R"({"pin":"1","position":[2.54,-1.27],"signal":"VCC"})"));
  EXPECT_EQ(model::pin_json(pin("VCC", "VCC", {-400, 0})).dump(), R"({"position":[0.0,0.0],"signal":"VCC"})");
}

TEST(ModelCheckMessages, OnlyATrueApprovedLeavesAMessageOut) {
  // Only the first entry has approved set to exactly true. The "true" text and the 1 do not count.
  // A severity or message that is not text reads as null or empty, and a bare text entry still
  // yields a message.
  const Json answer = {{"messages", Json::array({
                                        {{"severity", "error"}, {"message", "a"}, {"approved", true}},
                                        {{"severity", "warning"}, {"message", "b"}, {"approved", false}},
                                        {{"severity", "hint"}, {"message", "c"}, {"approved", "true"}},
                                        {{"severity", 3}, {"message", Json::array({"x"})}, {"approved", 1}},
                                        "not a message",
                                    })}};
  // "<approved>|<severity or null>|<text>" per message read.
  auto read = [&](bool with_approved) {
    std::vector<std::string> out;
    for (const model::CheckMessage& m : model::check_messages(answer, with_approved))
      out.push_back(std::string(m.approved ? "A" : "-") + "|" + (m.severity ? *m.severity : "null") + "|" + m.text());
    return out;
  };
  // Without the flag, the approved message is dropped. With it, the message is kept and marked
  // "A". Entries that cannot be read all show up as "-|null|: ".
  EXPECT_EQ(read(false), (std::vector<std::string>{"-|warning|warning: b", "-|hint|hint: c", "-|null|: ", "-|null|: "}));
  EXPECT_EQ(read(true),
            (std::vector<std::string>{"A|error|error: a", "-|warning|warning: b", "-|hint|hint: c", "-|null|: ", "-|null|: "}));
  // Answers whose "messages" member is missing or not an array give no messages.
  for (Json other : {Json::object(), Json{{"messages", "none"}}, Json::array()})
    EXPECT_TRUE(model::check_messages(other, true).empty()) << other;
}
