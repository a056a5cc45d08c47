// Which nets the demo project's schematic shows by name, against the simulated
// application: VCC and VOUT by net labels, GND by its supply symbol only.
#include <algorithm>

#include "model_host.hpp"
#include "tools/lint.hpp"

namespace {

using testhost::Json;

class ShownNets : public testhost::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    demo = host->cmd({{"cmd", "demo"}, {"name", "Demo"}});
    auto p = model::project(c, Json::object());
    ASSERT_TRUE(p) << p.error().message;
    project = *p;
  }
  tools::lint::NetSet nets(std::initializer_list<const char*> names) {
    tools::lint::NetSet out;
    for (const char* n : names) out.insert(demo["nets"][n].get<std::string>());
    return out;
  }
  long count(std::size_t from, const std::string& method) {
    auto m = methods_since(from);
    return std::count(m.begin(), m.end(), method);
  }

  Json demo;
  model::Project project;
};

TEST_F(ShownNets, LabelsAndSupplySymbols) {
  std::size_t from = request_count();
  auto shown = tools::lint::shown_nets(c, project);
  ASSERT_TRUE(shown) << shown.error().message;
  // The resistors' and the op-amp's signals carry an empty forced net: not supplies.
  EXPECT_EQ(*shown, nets({"GND", "VCC", "VOUT"}));
  // R1, R2 and R10 share one library component: three library reads for five parts.
  EXPECT_EQ(count(from, "ProjectEditor/get_circuit"), 1);
  EXPECT_EQ(count(from, "ProjectEditor/get_library_element") + count(from, "WorkspaceDb/get"), 3);
  EXPECT_EQ(count(from, "SchematicEditor/get"), 2);

  std::string vcc = demo["nets"]["VCC"];
  std::string upper = vcc;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  ASSERT_NE(upper, vcc);
  struct Case {
    std::string uuid;
    bool shown;
  };
  const Case cases[] = {{vcc, true}, {upper, false}, {demo["nets"]["GND"], true}, {demo["nets"]["N2"], false}};
  for (const Case& k : cases) {
    auto r = tools::lint::net_shown(c, project, k.uuid);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, k.shown) << k.uuid;
  }
}

TEST_F(ShownNets, FailedReads) {
  // A library component that cannot be read is no supply symbol; the check still answers.
  host->script("ProjectEditor/get_library_element", {{"code", 100}});
  host->script("WorkspaceDb/get", {{"code", 100}});
  auto shown = tools::lint::shown_nets(c, project);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(*shown, nets({"VCC", "VOUT"}));
  host->clear();

  // The second sheet cannot be read: no answer, although the first sheet shows VCC.
  host->script("SchematicEditor/get", {{"fail_nth", 2}, {"message", "Busy"}});
  auto r = tools::lint::net_shown(c, project, demo["nets"]["VCC"].get<std::string>());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Kestrune error in SchematicEditor.get: Busy")) << r.error().message;
}

}  // namespace

namespace {

class Guidelines : public testhost::HostTest {};

TEST_F(Guidelines, LibrarySymbolTextsAndEditorFailures) {
  Json e = host->cmd({{"cmd", "demo"}, {"name", "Demo"}})["elements"];
  auto opened = c.rpc("LibraryElementEditor/open", Json{{"type", "symbol"}, {"uuid", e["sym_probe_body"]}});
  ASSERT_TRUE(opened) << opened.error().message;
  auto w = tools::lint::library(c, (*opened)["obj"]);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(*w, std::vector<std::string>{
                    "Text {{VALUE}} should be at the body corner [-5.08, -7.62] with align 'left top' (library "
                    "conventions), not at [-5.08, -10.16] with 'left top'."});
  auto bad = tools::lint::library(c, Json(424242));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Kestrune error in LibraryElementEditor.get")) << bad.error().message;
}

}  // namespace

namespace {

TEST_F(Guidelines, SheetLabelsThenManuallyNamedNetsNothingShows) {
  host->cmd({{"cmd", "demo"}, {"name", "Demo"}});
  auto p = model::project(c, Json::object());
  ASSERT_TRUE(p) << p.error().message;
  // GND shows by its supply symbol, VCC and VOUT by labels, N1 and N2 are automatic names. The label
  // warnings of each sheet come first, named by their sheet since the demo has two.
  auto w = tools::lint::schematic(c, *p);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(*w, (std::vector<std::string>{
                    "Sheet 'Main': Net label 'VCC' at [20.32, 40.64]: supply nets use supply symbols only "
                    "(schematic_connect style 'supply'), remove the label.",
                    "Net 'SPARE' has a manual name but no net label or supply symbol, so the name is not visible: add "
                    "a label (schematic_connect style 'label' at one pin) or give it an automatic name (net_rename "
                    "with new_name '')."}));
  host->script("SchematicEditor/get", {{"fail_nth", 1}, {"message", "Busy"}});
  auto failed = tools::lint::schematic(c, *p);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Kestrune error in SchematicEditor.get: Busy"));
}

}  // namespace

namespace {

class LabelWarnings : public ShownNets {};

TEST_F(LabelWarnings, WithoutSymbolBoxesOnlyTheOverlapsGo) {
  Json main = demo["sheets"]["Main"];
  Json seg = Json::array({"netsegment", "0f6a1b2c-0000-4000-8000-00000000000a",
                          Json::array({"net", demo["nets"]["VOUT"]}),
                          Json::array({"label", "0f6a1b2c-0000-4000-8000-00000000000b",
                                       Json::array({"position", "43.18", "25.4"}), Json::array({"rotation", "90.0"}),
                                       Json::array({"mirror", "false"})})});
  Json added = host->cmd({{"cmd", "call"},
                          {"method", "SchematicEditor/edit"},
                          {"params", {{"obj", main}, {"add", Json::array({seg})}}}});
  ASSERT_FALSE(added.contains("error")) << added.dump();

  const std::string supply =
      "Net label 'VCC' at [20.32, 40.64]: supply nets use supply symbols only (schematic_connect style 'supply'), "
      "remove the label.";
  const std::string vertical =
      "Net label 'VOUT' at [43.18, 25.4] is vertical: labels should be horizontal (schematic_connect adds a "
      "horizontal wire for them).";
  auto all = tools::lint::label_warnings(c, project, main);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, (std::vector<std::string>{supply, vertical,
                                            "Net label 'VOUT' at [43.18, 25.4] overlaps U1A (with its texts): move "
                                            "the part, or the label along its wire."}));

  // The boxes read the circuit a second time; when that fails the rest still answers.
  host->script("ProjectEditor/get_circuit", {{"fail_nth", 2}});
  auto some = tools::lint::label_warnings(c, project, main);
  ASSERT_TRUE(some) << some.error().message;
  EXPECT_EQ(*some, (std::vector<std::string>{supply, vertical}));
  host->clear();

  // The sheet itself cannot be read: no warnings, the error.
  host->script("SchematicEditor/get", {{"fail_nth", 1}, {"message", "Busy"}});
  auto none = tools::lint::label_warnings(c, project, main);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("Kestrune error in SchematicEditor.get: Busy")) << none.error().message;
}

}  // namespace
