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
