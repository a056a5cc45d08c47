// The `$` placeholders of generic edits against the demo project of the
// simulated application, in schematics, boards and library elements.
#include <stdexcept>

#include "model.hpp"
#include "model_host.hpp"
#include "refs.hpp"

namespace {

using testhost::Json;

// Each test starts from a demo project made by the simulated host; the helpers build resolvers
// bound to its Main sheet or default board and count requests from a mark.
class Placeholders : public testhost::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    demo = host->cmd({{"cmd", "demo"}, {"name", "Demo"}});
    project = demo["project"];
  }
  // Every call makes a new Refs, so created nets, $new labels and fetched data never carry from
  // one resolver to the next.
  refs::Refs schematic() { return refs::Refs(refs::Scope{refs::Scope::Schematic{project, demo["sheets"]["Main"]}}, c); }
  refs::Refs board() { return refs::Refs(refs::Scope{refs::Scope::Board{project, demo["boards"]["default"]}}, c); }

  // The atoms of `text` after substitution, or the failure.
  static std::string run(refs::Refs& r, const std::string& text) {
    auto node = sexpr::parse_one(text);
    EXPECT_TRUE(node) << text;
    // A failure returns its message instead, so a case compares one string whether it expects
    // output or a refusal.
    auto done = r.substitute_node(*node);
    if (!done) return done.error().message;
    std::string out;
    // Atoms that still hold a '$' after substitution are written quoted, as "a$b" and "$new" are
    // in SchematicForms.
    sexpr::write_inline(*node, out);
    return out;
  }
  // Only requests after `from` count, so the test's own earlier lookups, such as the
  // SymbolInstance/list for U1A, are left out.
  long count(std::size_t from, const std::string& method) {
    auto m = methods_since(from);
    return std::count(m.begin(), m.end(), method);
  }

  Json demo, project;
};

TEST_F(Placeholders, SchematicForms) {
  Json sym = host->call("SymbolInstance/list", {{"obj", demo["sheets"]["Main"]}})["symbols"];
  std::string u1a, out1;
  for (const Json& s : sym)
    if (s["name"] == "U1A") {
      u1a = s["uuid"];
      for (const Json& p : s["pins"])
        if (p["signal_name"] == "OUT1") out1 = p["uuid"];
    }
  std::string gnd = demo["nets"]["GND"], r1 = demo["parts"]["R1"];

  refs::Refs r = schematic();
  std::size_t from = request_count();
  // Only atoms starting with '$' are read: a$b stays, "$net:gnd" is resolved though quoted and
  // lower-case, and a leading "$$" becomes one '$' with the rest kept, so "$$$x" gives "$$x".
  EXPECT_EQ(run(r, "(x a$b \"$net:gnd\" $part:r1 $symbol:U1A $pin:U1.OUT1 $$ $$new $$$x)"),
            "(x \"a$b\" " + gnd + " " + r1 + " " + u1a + " " + out1 + " \"$\" \"$new\" \"$$x\")");
  // One fetch of the circuit and of the symbols for all of them.
  EXPECT_EQ(count(from, "ProjectEditor/get_circuit"), 1);
  EXPECT_EQ(count(from, "SymbolInstance/list"), 1);

  // A missing net is created once; the second use finds it in the circuit read again.
  std::string made = run(r, "(a $net:SDA $new:j1 $new $new)");
  // Net names match without case (sda finds SDA), but $new labels do not: J1 gets a uuid apart
  // from j1.
  std::string again = run(r, "(b $net:sda $new:j1 $new:J1)");
  EXPECT_EQ(count(from, "Net/add"), 1);
  // Splits "(a p q)" into {"p", "q"}: substr(3, size - 4) drops "(a " or "(b " and the closing
  // ')', then cuts at spaces.
  auto parts = [](const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char ch : s.substr(3, s.size() - 4)) {
      if (ch == ' ') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    }
    out.push_back(cur);
    return out;
  };
  auto a = parts(made), b = parts(again);
  EXPECT_EQ(a[0], b[0]);  // SDA
  EXPECT_EQ(a[1], b[1]);  // j1
  EXPECT_NE(a[2], a[3]);
  EXPECT_NE(b[2], b[1]);  // J1 is another name
  EXPECT_EQ(a[1].size(), 36u);
  Json result = Json::object();
  r.report(result);
  // The report names the created nets and maps each $new label to its uuid; unlabelled $new atoms
  // do not show.
  EXPECT_EQ(result, (Json{{"created_nets", {"SDA"}}, {"new_uuids", {{"J1", b[2]}, {"j1", a[1]}}}}));

  // The edit failed after all: the created net goes again.
  r.rollback();
  auto removed = host->requests().back();
  EXPECT_EQ(removed["method"], "Net/remove");
  EXPECT_EQ(removed["params"]["uuid"], a[0]);
  EXPECT_TRUE(r.created.empty());
  Json plain = Json::object();
  refs::Refs fresh = schematic();
  fresh.report(plain);
  EXPECT_EQ(plain, Json::object());
}

// Each case gets a fresh resolver for its scope, so the expected text is either the failure or the
// rewritten list.
TEST_F(Placeholders, RefusalsByScope) {
  const char* unknown = "(use e.g. '$new' or '$net:GND', or '$$' for a literal '$').";
  struct Case {
    int scope;  // 0 schematic, 1 board, 2 library element
    const char* text;
    std::string want;
  };
  // Placeholder kinds match exactly ("$Net:" is refused) while net names do not; symbol names
  // match exactly ('u1a' is missing); $pin splits at the first '.', leaving the signal 'A:B'. In
  // the element, signals, variants and footprints match by name without case (ALT gives v2, main
  // gives f1), and the unnamed variant v3 is not listed.
  const Case cases[] = {
      {0, "$", std::string("Unknown placeholder '$' ") + unknown},
      {0, "$NEW", std::string("Unknown placeholder '$NEW' ") + unknown},
      {0, "$new2", std::string("Unknown placeholder '$new2' ") + unknown},
      {0, "$Net:GND", "Unknown placeholder kind '$Net:'."},
      {0, "$:x", "Unknown placeholder kind '$:'."},
      {0, "$symbol:u1a", "No symbol named 'u1a' on this schematic sheet."},
      {0, "$pad:U1.3", "Pad placeholders are only available in boards and packages."},
      {0, "$footprint:default", "'$footprint:' placeholders are only available in library element editors."},
      {0, "$part:X9", "No part with designator 'X9' exists."},
      {0, "$pin:U1.A:B", "'U1' has no signal 'A:B'. Signals: U1.IN1+, U1.IN1-, U1.OUT1, U1.V+, U1.V-"},
      {0, "($net:GND)", "(x ($net:GND))"},  // a list's name is never a placeholder
      {1, "$net:NEW", "Net 'NEW' does not exist (nets are created in the schematic)."},
      {1, "$pin:U1.VCC", "Symbol and pin placeholders are only available in schematics."},
      {1, "$symbol:U1A", "Symbol and pin placeholders are only available in schematics."},
      {1, "$pad:R10.1", "Part 'R10' is not placed on this board (use board_place)."},
      {2, "$net:GND", "Net, part, pin and pad placeholders are only available in schematics and boards."},
      {2, "$part:U1", "Net, part, pin and pad placeholders are only available in schematics and boards."},
      {2, "$pin:U1.VCC", "Symbol and pin placeholders are only available in schematics."},
      {2, "$signal:vcc", "(x 5a000000-0000-4000-8000-000000000001)"},
      {2, "$variant:x", "No variant named 'x' exists (available: default, alt)."},
      {2, "$variant:ALT", "(x v2)"},
      {2, "$footprint:main", "(x f1)"},
      {2, "$pad:1", "No pad named '1' exists (available: )."},
  };
  auto element = sexpr::parse_one(
      "(component 5a000000-0000-4000-8000-000000000000 (name \"Op\") (signal 5a000000-0000-4000-8000-000000000001 "
      "(name \"VCC\")) (variant 5a000000-0000-4000-8000-000000000002 (name \"default\")) (variant v2 (name alt)) "
      "(variant v3) (footprint f1 (name \"Main\")))");
  ASSERT_TRUE(element);
  std::size_t from = request_count();
  for (const Case& k : cases) {
    refs::Refs r = k.scope == 0   ? schematic()
                   : k.scope == 1 ? board()
                                  : refs::Refs(refs::Scope{refs::Scope::Library{*element}}, c);
    EXPECT_EQ(run(r, std::string("(x ") + k.text + ")"), k.want) << k.text;
  }
  // Refusals create nothing, not even $net:NEW on a board, where a missing net is refused instead
  // of added.
  EXPECT_EQ(count(from, "Net/add"), 0);

  // A board: parts, devices and pads by reference, the pads fetched once.
  refs::Refs r = board();
  std::string u1 = demo["parts"]["U1"];
  // The expected pad is U1's pad for signal V+; both $pad:U1.V+ and $pad:U1.8 must give it.
  Json pads = host->call("BoardEditor/get_pads", {{"obj", demo["boards"]["default"]}})["pads"];
  std::string v_plus;
  for (const Json& p : pads)
    if (p["device"] == u1 && p["signal_name"] == "V+") v_plus = p["uuid"];
  from = request_count();
  // On a board $device and $component both resolve a designator, in any case, to the part's uuid.
  EXPECT_EQ(run(r, "(x $device:U1 $component:u1 $pad:U1.V+ $pad:U1.8 $net:VCC)"),
            "(x " + u1 + " " + u1 + " " + v_plus + " " + v_plus + " " + demo["nets"]["VCC"].get<std::string>() + ")");
  EXPECT_EQ(count(from, "BoardEditor/get_pads"), 1);
}

TEST_F(Placeholders, FailedEditRemovesTheNetsItCreated) {
  refs::Refs r = schematic();
  // Substitution stops at X9: A and B were already created and C is never reached.
  EXPECT_EQ(run(r, "(x $net:A $net:B $part:X9 $net:C)"), "No part with designator 'X9' exists.");
  ASSERT_EQ(r.created.size(), 2u);
  std::string a = r.created[0].second, b = r.created[1].second;
  host->script("Net/remove", {{"fail_nth", 1}});
  std::size_t from = request_count();
  r.rollback();
  std::vector<Json> all = host->requests();
  // Both removals are sent, in creation order, although the first fails.
  ASSERT_EQ(all.size(), from + 2);
  EXPECT_EQ(all[from]["params"]["uuid"], a);
  EXPECT_EQ(all[from + 1]["params"]["uuid"], b);
  Json circuit = host->call("ProjectEditor/get_circuit", {{"obj", project}});
  EXPECT_NE(circuit.dump().find(a), std::string::npos);  // its removal failed
  EXPECT_EQ(circuit.dump().find(b), std::string::npos);
  Json result = Json::object();
  r.report(result);
  // After a rollback nothing is reported, even for the net whose removal failed.
  EXPECT_EQ(result, Json::object());
}

// The nets go on every way out of an edit but its success: also when an
// internal fault leaves it by an exception.
TEST_F(Placeholders, NetsOfAnUnfinishedEditGoWithTheResolver) {
  auto has = [&](const std::string& uuid) {
    return host->call("ProjectEditor/get_circuit", {{"obj", project}}).dump().find(uuid) != std::string::npos;
  };
  std::string lost, kept;
  try {
    refs::Refs r = schematic();
    // The result is "(x <uuid>)"; substr(3, 36) takes the uuid.
    lost = run(r, "(x $net:LOST)");
    // Leaving the scope by the exception destroys r without keep(), and that alone sends
    // Net/remove for LOST.
    throw std::runtime_error("internal fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(host->requests().back()["method"], "Net/remove");
  EXPECT_FALSE(has(lost.substr(3, 36)));
  {
    refs::Refs r = schematic();
    kept = run(r, "(x $net:KEPT)");
    // keep() makes the created nets stay when r is destroyed at the end of the block.
    r.keep();
  }
  EXPECT_TRUE(has(kept.substr(3, 36)));
}

}  // namespace
