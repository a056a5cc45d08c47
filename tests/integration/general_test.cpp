// The general tools' document targets against the simulated application.
#include "model_host.hpp"
#include "tools/general/checks.hpp"
#include "tools/general/general.hpp"

namespace {

using testhost::Json;

// Fixture whose handle() turns target_handle's Result into one Json: the chosen handle on success,
// or the failure message as a JSON string. Expected handles and expected failure texts then
// compare with a single EXPECT_EQ, which lets the case table mix the two.
class Targets : public testhost::HostTest {
 protected:
  // The handle chosen for `kind`, or the failure text.
  Json handle(const Json& args, const char* kind) {
    auto r = tools::general::target_handle(c, args, kind);
    return r ? *r : Json(r.error().message);
  }
};

// Before the demo is loaded there is no project, so a document kind such as "drc" fails with the
// project text. The "library" kind fails with the editor text instead.
TEST_F(Targets, EachKindAndItsSelection) {
  EXPECT_EQ(handle(Json::object(), "drc"),
            "No project is open. Open one with project_open or create one with project_create.");
  EXPECT_EQ(handle(Json::object(), "library"),
            "No library element editor is open. Pass 'element' and 'type' to open one, or create a new element.");

  // The demo command answers with handles of its project, its sheets "Main" and "Power" and its
  // board "default". Creating "Second" gives board selection two candidates: index 0 is 'default'
  // and index 1 is 'Second'.
  Json demo = host->cmd({{"cmd", "demo"}, {"name", "Demo"}});
  Json project = demo["project"], main = demo["sheets"]["Main"], power = demo["sheets"]["Power"];
  Json board = demo["boards"]["default"];
  Json second = host->call("BoardEditor/create", {{"obj", project}, {"name", "Second"}})["obj"];

  // One row: the tool arguments, the target kind and either the expected handle or the expected
  // failure text.
  struct Case {
    Json args;
    const char* kind;
    Json want;
  };
  // These rows show that board and sheet names match regardless of letter case ('SECOND',
  // 'power'). Indices count from zero, so sheet 2 of two sheets is refused. A boolean selector is
  // neither a name nor an index.
  const Case cases[] = {
      // The project itself; sheet and board are not looked at.
      {Json{{"sheet", "nope"}, {"board", 7}}, "erc", project},
      // Several boards, none current: the first.
      {Json::object(), "drc", board},
      {Json{{"board", "SECOND"}}, "board", second},
      {Json{{"board", 1}}, "drc", second},
      {Json{{"board", "x"}}, "board", "No board named 'x' found (available: 'default', 'Second')."},
      {Json{{"board", true}}, "drc", "Invalid board selector, must be a name or index."},
      {Json::object(), "schematic", main},
      {Json{{"sheet", 1}}, "schematic", power},
      {Json{{"sheet", "power"}}, "schematic", power},
      {Json{{"sheet", 2}}, "schematic", "No schematic sheet with index 2 (there are 2)."},
      // Kinds compare exactly: anything else is an editor.
      {Json::object(), "DRC",
       "No library element editor is open. Pass 'element' and 'type' to open one, or create a new element."},
  };
  // The streamed arguments and kind identify which row failed.
  for (const Case& k : cases) EXPECT_EQ(handle(k.args, k.kind), k.want) << k.args.dump() << " " << k.kind;

  // The current board wins over the first.
  host->call("BoardEditor/show", {{"obj", second}});
  // After BoardEditor/show makes 'Second' current, an empty selection picks it over 'default', the
  // board the earlier row chose.
  EXPECT_EQ(handle(Json::object(), "drc"), second);

  // A project without boards.
  host->call("ProjectEditor/create", {{"path", "Empty/Empty.krp"}, {"name", "Empty"}});
  // The 'project' argument selects the new project by name. It has no board and no sheet, so the
  // board kind and the schematic kind each fail with their own text.
  EXPECT_EQ(handle(Json{{"project", "Empty"}}, "drc"), "There is no board.");
  EXPECT_EQ(handle(Json{{"project", "Empty"}}, "schematic"), "There is no schematic sheet.");
}

// Without 'type', an element that is not open is not looked up in the libraries. With 'type', the
// lower-case name 'resistor' still opens an editor.
TEST_F(Targets, LibraryElementsOpenWhenAsked) {
  Json elements = host->cmd({{"cmd", "demo"}, {"name", "Demo"}})["elements"];
  EXPECT_EQ(handle(Json{{"element", "Resistor"}}, "library"),
            "No library element editor for 'Resistor' is open. Pass 'type' to open it from the workspace "
            "libraries.");
  Json opened = handle(Json{{"element", "resistor"}, {"type", "symbol"}}, "library_element");
  Json editors = host->call("LibraryElementEditor/list", Json::object())["editors"];
  // Exactly one editor now exists. Its uuid is the demo's resistor symbol, so the lower-case name
  // found 'Resistor'.
  ASSERT_EQ(editors.size(), 1u);
  EXPECT_EQ(opened, editors[0]["obj"]);
  EXPECT_EQ(editors[0]["uuid"], elements["sym_resistor"]);
  // Open now: found without a type.
  EXPECT_EQ(handle(Json::object(), "library"), opened);
}

// Fixture that scripts the answer of RuleCheck/run and then runs check_summary for object handle
// 7.
class CheckSummary : public testhost::HostTest {
 protected:
  // The library element check answers these messages for every editor.
  util::Result<Json> answer(Json messages) {
    host->script("RuleCheck/run", {{"result", {{"messages", std::move(messages)}}}});
    return tools::general::check_summary(c, 7);
  }
};

// Unapproved messages become "severity: message". A severity or message that is not text gives an
// empty side of ": ". Only a boolean true approval is skipped; the string "true" does not count.
// The hint appears once, last, although two messages mention "No categories set".
TEST_F(CheckSummary, ListsWhatIsNotApprovedWithTheCategoriesHintOnceAndLast) {
  const char* hint =
      "hint: set categories with the 'categories' argument of the *_create tools, or with edit target "
      "'library_element' ('type', 'element') and set {\"categories\": [...]} plus library_element_save; find "
      "categories with library_search type 'component_category' / 'package_category'";
  auto r = answer(Json::array({
      {{"severity", "warning"}, {"message", "No categories set"}, {"approved", false}},
      {{"severity", "hint"}, {"message", "Approved one"}, {"approved", true}},
      {{"severity", 3}, {"message", Json::array({"x"})}},
      {{"message", "Still No categories set here"}, {"approved", "true"}},
  }));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Json::array({"warning: No categories set", ": ", ": Still No categories set here", hint}));
  // The check was requested for the handle given to check_summary, sent as 'obj'.
  EXPECT_EQ(host->requests().back(), (Json{{"method", "RuleCheck/run"}, {"params", {{"obj", 7}}}}));
}

// An approved error, an empty list and a messages value that is not a list all give the single
// text "no issues".
TEST_F(CheckSummary, OnlyApprovedMessagesOrNoneAreNoIssues) {
  for (Json messages : {Json::array({{{"severity", "error"}, {"message", "x"}, {"approved", true}}}), Json::array(),
                        Json("not a list")}) {
    auto r = answer(messages);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, Json("no issues")) << messages;
  }
}

// An application error on the check, code 41 here, comes back as a failed Result. Its text names
// the method with a dot instead of a slash.
TEST_F(CheckSummary, AFailedCheckIsTheCallersFailure) {
  host->script("RuleCheck/run", {{"code", 41}, {"message", "Invalid object handle"}});
  auto r = tools::general::check_summary(c, 7);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Kestrune error in RuleCheck.run: Invalid object handle"))
      << r.error().message;
}

// The host delays its acceptance by 3 s while the session waits only 500 ms per client call.
// Status therefore answers with the waiting state and its explanation instead of blocking.
TEST(Status, WhileTheUserIsAskedAfterTheWait) {
  // mkdtemp fills the X's in place, so each run gets its own folder for the host's instance files.
  char tmpl[] = "/tmp/status-XXXXXX";
  testhost::fs::path tmpdir(::mkdtemp(tmpl));
  {
    HostProcess<Json> host(tmpdir);
    host.cmd({{"cmd", "handshake"}, {"set", {{"ask_user", "accept"}, {"ask_delay", 3.0}}}});
    session::Options o;
    // The session looks for instance files in the same folder the simulated host publishes into.
    o.folders = std::vector<testhost::fs::path>{tmpdir / "Kestrune" / "instances"};
    o.client_wait = std::chrono::milliseconds(500);
    o.retry_pause = std::chrono::milliseconds(300);
    // A fixed seed keeps the key pair the same on every run.
    auto s = session::Session::start(session::KeyPair::from_seed(std::array<uint8_t, 32>{9}), o);
    // The status call's own wait starts once the application asks; the prompt stays 3 s.
    ASSERT_TRUE(eventually([&] { return s->status().first == "waiting_for_user_confirmation"; }))
        << s->status().first;
    // Status's answer is read from its return value, so anything it writes goes to /dev/null.
    int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ctx::Ctx c{s, std::make_shared<mcp::Output>(out), std::nullopt, std::make_shared<std::atomic<bool>>(false), 0};
    auto r = tools::general::status(c, Json::object());
    ASSERT_TRUE(r);
    Json got = std::get<tools::Out::Json>(r->v).value;
    // While waiting, only 'connection' and 'error' are reported; no version is present.
    EXPECT_EQ(got.size(), 2u) << got.dump();
    EXPECT_EQ(got["connection"], "waiting_for_user_confirmation");
    EXPECT_EQ(got["error"],
              "Waiting for the user to accept the connection request in Kestrune. Ask the user to choose the "
              "permissions and click 'Accept' in the 'RPC Clients' popup shown in the Kestrune window (it appears "
              "only on the first connection), then retry. The request stays open.");
    ::close(out);
  }
  // The inner block has already ended the host and the session, so nothing uses the folder when it
  // is removed.
  testhost::fs::remove_all(tmpdir);
}

}  // namespace
