// The project model against the simulated application: selection of projects,
// sheets, boards and library element editors, and workspace library lookups.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "ctx.hpp"
#include "mcp.hpp"
#include "model.hpp"
#include "session.hpp"
#include "model_host.hpp"

namespace {

using namespace testhost;

// Fixture whose helpers turn a selection result into one string, the chosen name or the failure
// text, so each case below compares success and error alike with EXPECT_EQ.
class Model : public HostTest {
 protected:
  // The "name" of a chosen object, or the failure text.
  static std::string name_or_error(const util::Result<Json>& r) {
    // A chosen object without a "name" key yields "<no name>" rather than failing, so a missing
    // name shows up as a plain mismatch.
    return r ? r->value("name", "<no name>") : r.error().message;
  }
  // A null selector leaves the "project" key out of the arguments, so model::project has to choose
  // by itself; the cases below expect the current project, or the only open one when none is
  // current.
  std::string project_name(const Json& selector) {
    Json args = Json::object();
    if (!selector.is_null()) args["project"] = selector;
    auto p = model::project(c, args);
    return p ? p->info.value("name", "<no name>") : p.error().message;
  }

};

TEST_F(Model, SelectsOpenProjects) {
  EXPECT_EQ(project_name(Json()), "No project is open. Open one with project_open or create one with project_create.");
  Json demo = host->cmd({{"cmd", "demo"}, {"name", "Demo"}});
  // With no current project, the single open project still has to be found, which the next check
  // expects.
  host->set("current_project", nullptr);
  // The only open project is taken although it is not the current one.
  EXPECT_EQ(project_name(Json()), "Demo");
  // Opening a second project makes it the current one, which the null-selector case in the table
  // expects.
  Json other = host->cmd({{"cmd", "demo"}, {"name", "Other"}});
  // The UUID is read from the application directly, so the UUID case does not rest on the model
  // code under test.
  std::string demo_uuid = host->call("ProjectEditor/get", {{"obj", demo["project"]}})["uuid"];

  struct Case {
    Json selector;
    std::string want;
  };
  // Names match in any letter case, as do the project path relative to the workspace projects
  // folder and the absolute path; a suffix such as "emo.krp" does not. Only integers from 0 to
  // count-1 are indexes: 1.0 and -1 fail, and an object is no selector at all.
  const Case cases[] = {
      {Json(), "Other"},  // the current one
      {"dEMO", "Demo"},
      {demo_uuid, "Demo"},
      {"Demo/Demo.krp", "Demo"},
      {"/workspace/projects/Demo/Demo.krp", "Demo"},
      {0, "Demo"},
      {1, "Other"},
      {"emo.krp", "No open project named 'emo.krp' found (available: 'Demo', 'Other')."},
      {Json::parse("1.0"), "No open project with index 1.0 (there are 2)."},
      {-1, "No open project with index -1 (there are 2)."},
      {Json::object(), "Invalid open project selector, must be a name or index."},
  };
  for (const Case& k : cases) EXPECT_EQ(project_name(k.selector), k.want) << k.selector.dump();
  // Clearing the current project again leaves two candidates, so a missing selector must now be
  // refused instead of guessed.
  host->set("current_project", nullptr);
  EXPECT_EQ(project_name(Json()), "Several open projects exist ('Demo', 'Other'), specify which one to use.");

  // The chosen project carries the host's own object handle and its info, which includes the
  // absolute path.
  auto p = model::project(c, {{"project", "Other"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->obj, other["project"]);
  EXPECT_EQ(p->info["path"], "/workspace/projects/Other/Other.krp");
}

// The non-ASCII names check that letter case is ignored beyond ASCII, for Ä and Ω.
TEST_F(Model, SelectsSheetsAndBoards) {
  Json demo = host->cmd({{"cmd", "demo"}, {"name", "Demo"}});
  Json h = demo["project"];
  host->call("BoardEditor/create", {{"obj", h}, {"name", "Ωmega"}, {"show", false}});
  host->call("SchematicEditor/create", {{"obj", h}, {"name", "Ä-Seite"}, {"show", false}});
  auto p = model::project(c, Json::object());
  ASSERT_TRUE(p);
  // Index 1 is the demo's second sheet, Power, as the UUID case further down confirms.
  std::string power_uuid = p->sheets()[1]["uuid"];

  // A null selector becomes empty arguments, so the default choice is tested and not a null
  // "sheet" value.
  auto sheet = [&](Json sel) { return name_or_error(p->sheet(sel.is_null() ? Json::object() : Json{{"sheet", sel}})); };
  auto board = [&](Json sel) { return name_or_error(p->board(sel.is_null() ? Json::object() : Json{{"board", sel}})); };
  EXPECT_EQ(sheet(Json()), "Main");  // none is current: the first
  EXPECT_EQ(sheet("power"), "Power");
  EXPECT_EQ(sheet("ä-SEITE"), "Ä-Seite");
  EXPECT_EQ(sheet(power_uuid), "Power");
  EXPECT_EQ(sheet(2), "Ä-Seite");
  // With three sheets the valid indexes are 0, 1 and 2; 3 is one past the end.
  EXPECT_EQ(sheet(3), "No schematic sheet with index 3 (there are 3).");
  EXPECT_EQ(sheet("X"), "No schematic sheet named 'X' found (available: 'Main', 'Power', 'Ä-Seite').");
  // A boolean is neither a name nor an index.
  EXPECT_EQ(sheet(true), "Invalid schematic sheet selector, must be a name or index.");
  EXPECT_EQ(board(Json()), "default");
  EXPECT_EQ(board("ωMEGA"), "Ωmega");
  EXPECT_EQ(board(0), "default");
  EXPECT_EQ(p->boards().size(), 2u);

  // The board the user looks at is the default; a snapshot does not see it change.
  host->call("BoardEditor/show", {{"obj", p->boards()[1]["obj"]}});
  // p was taken before the show call, so its default board is still the first one; only a fresh
  // model::project sees Ωmega.
  EXPECT_EQ(board(Json()), "default");
  p = model::project(c, Json::object());
  EXPECT_EQ(board(Json()), "Ωmega");

  // A project without sheets or boards, so selection fails with its own texts and not with an
  // index error.
  host->call("ProjectEditor/create", {{"path", "Empty/Empty.krp"}, {"name", "Empty"}});
  auto empty = model::project(c, {{"project", "Empty"}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(name_or_error(empty->sheet({{"sheet", 0}})), "There is no schematic sheet.");
  EXPECT_EQ(name_or_error(empty->board(Json::object())), "There is no board.");
  EXPECT_TRUE(empty->boards().empty());
}

TEST_F(Model, SelectsAndOpensLibraryElementEditors) {
  auto editor = [&](Json args) {
    auto r = model::editor(c, args);
    return r ? r->value("type", "") + ":" + r->value("name", "") : r.error().message;
  };
  EXPECT_EQ(editor(Json::object()),
            "No library element editor is open. Pass 'element' and 'type' to open one, or create a new element.");
  EXPECT_EQ(editor({{"element", "Resistor"}}),
            "No library element editor for 'Resistor' is open. Pass 'type' to open it from the workspace libraries.");
  EXPECT_EQ(editor({{"element", "x"}, {"type", "organization"}}), "Unknown library element type 'organization'.");
  EXPECT_EQ(editor({{"element", "Nope"}, {"type", "symbol"}}),
            "No symbol named 'Nope' found in the workspace libraries (use library_search; after creating or "
            "installing libraries, elements appear only once saved).");

  // The lower-case name is found in the workspace libraries and opens an editor, which the next
  // lookups then find without a type.
  EXPECT_EQ(editor({{"element", "resistor"}, {"type", "symbol"}}), "symbol:Resistor");
  // Open already, found by name in any letter case without asking the libraries.
  EXPECT_EQ(editor({{"element", "RESISTOR"}}), "symbol:Resistor");
  // The open symbol editor named alike does not stand in for the component.
  EXPECT_EQ(editor({{"element", "Resistor"}, {"type", "component"}}), "component:Resistor");
  // The symbol editor was opened first, so it sits at index 0 and the component editor at index 1.
  auto open = model::editors(c);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 2u);
  std::string symbol_uuid = (*open)[0]["uuid"];
  EXPECT_EQ(editor({{"element", symbol_uuid}}), "symbol:Resistor");
  // 5 is neither text nor a valid index here, and the result is the current editor, which is the
  // component editor opened last.
  EXPECT_EQ(editor({{"element", 5}}), "component:Resistor");  // not a text: the current editor
  // With no current editor, two editors named alike make a bare request ambiguous.
  host->set("current_editor", nullptr);
  EXPECT_EQ(editor(Json::object()),
            "Several library element editors exist ('Resistor', 'Resistor'), specify which one to use.");
}

TEST_F(Model, FindsLibraryElementsInTheWorkspaceDatabase) {
  auto find = [&](const char* type, const std::string& text) {
    auto r = model::lib_find(c, type, text);
    return r ? r->name + "=" + r->uuid : r.error().message;
  };
  Json demo = host->cmd({{"cmd", "demo"}, {"name", "Demo"}});
  const Json& e = demo["elements"];
  std::string obrien = e["cmp_obrien"], resistor = e["cmp_resistor"];

  EXPECT_EQ(find("component", "O'Brien"), "O'Brien=" + obrien);
  EXPECT_EQ(find("component", "o'brien"), "O'Brien=" + obrien);  // LIKE ignores ASCII case
  // In two libraries, but one element.
  EXPECT_EQ(find("component", "Resistor"), "Resistor=" + resistor);
  // The UUID upper-cased is not found, so matching by UUID, unlike matching by name, tells letter
  // case apart.
  std::string upper = resistor;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(find("component", upper), "No component named '" + upper +
                                          "' found in the workspace libraries (use library_search; after creating "
                                          "or installing libraries, elements appear only once saved).");
  EXPECT_EQ(find("component", resistor), "Resistor=" + resistor);
  // The quotes stay part of the name searched for: nothing matches and the whole text is echoed
  // back.
  EXPECT_TRUE(find("component", "x' OR '1'='1").starts_with("No component named 'x' OR '1'='1' found"));
  // "%" matches more than one component, so the lookup refuses to choose and asks for a UUID.
  EXPECT_TRUE(find("component", "%").starts_with("Several components named '%' exist, use the UUID instead: "));
  // Element type names are matched exactly; "Symbol" with a capital is unknown.
  EXPECT_EQ(find("Symbol", "Resistor"), "Unknown library element type 'Symbol'.");

  // A device only the project library holds, and one only the workspace holds.
  Json h = demo["project"];
  // Both lookups succeed although each element sits in only one source, so prj_lib_get reads the
  // project library and the workspace; the missing UUID ends with the workspace's error text.
  auto own = model::prj_lib_get(c, h, "device", e["dev_custom"].get<std::string>());
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->val("name"), "Resistor 0603 Custom");
  auto frame = model::prj_lib_get(c, h, "symbol", e["sym_frame"].get<std::string>());
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->val("name"), "A4 Frame");
  auto missing = model::prj_lib_get(c, h, "device", "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(missing.error().message,
            "Kestrune error in WorkspaceDb.get: No device with UUID '00000000-0000-4000-8000-000000000000' exists "
            "in the workspace libraries.");
}

TEST_F(Model, ReadsTheCircuitPinsAndPads) {
  host->cmd({{"cmd", "demo"}, {"name", "Demo"}});
  auto p = model::project(c, Json::object());
  ASSERT_TRUE(p);
  auto circuit = model::Circuit::load(c, p->obj);
  ASSERT_TRUE(circuit) << circuit.error().message;
  // The demo circuit has five parts; "u1" and "n1" find U1 and N1 in lower case, and N1 carries an
  // automatic name.
  EXPECT_EQ(circuit->comps.size(), 5u);
  EXPECT_EQ((*circuit->comp("u1"))->mpn, "LM358P");
  EXPECT_TRUE((*circuit->net("n1"))->auto_);

  auto main = model::symbols(c, p->sheets()[0]["obj"]);
  ASSERT_TRUE(main);
  // Pins are named as "part.pin"; pin_ref builds the same text back from the found symbol and pin.
  auto pin = model::find_pin(*main, *circuit, "U1.OUT1");
  ASSERT_TRUE(pin) << pin.error().message;
  EXPECT_EQ((*pin->symbol)["name"], "U1A");
  EXPECT_EQ(model::pin_ref(*circuit, *pin->symbol, *pin->pin), "U1.OUT1");
  // R10 exists in the circuit but has no symbol on the Main sheet.
  EXPECT_EQ(model::find_pin(*main, *circuit, "R10.1").error().message, "No symbol of 'R10' on this schematic sheet.");

  auto pads = model::pads(c, p->boards()[0]["obj"]);
  ASSERT_TRUE(pads);
  auto pad = model::find_pad(*pads, *circuit, "U1.V+");
  ASSERT_TRUE(pad) << pad.error().message;
  // The pad label gives the pad number first and the pin name in parentheses after it.
  EXPECT_EQ(model::pad_label(**pad), "8 (V+)");
  EXPECT_EQ(model::find_pad(*pads, *circuit, "R10.1").error().message,
            "Part 'R10' is not placed on this board (use board_place).");
  // Handle 999 names no object; the host's text comes back prefixed with the failing method, as in
  // the other error cases.
  auto gone = model::symbols(c, 999);
  EXPECT_EQ(gone.error().message,
            "Kestrune error in SymbolInstance.list: Invalid object handle The object no longer exists (closed or "
            "removed in the meantime). Re-check with 'status'.");
}

}  // namespace
