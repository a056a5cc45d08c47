// Undoing the partial changes of a failed tool body, and modifying tool calls
// running one at a time, against the simulated application.
#include <algorithm>
#include <future>
#include <new>
#include <thread>

#include "model.hpp"
#include "model_host.hpp"
#include "tools/all.hpp"
#include "tools/mod.hpp"

namespace {

using testhost::Json;
using namespace std::chrono_literals;

constexpr const char* kUndone = " (The partial changes of this call were undone, nothing changed.)";
constexpr const char* kPanicked =
    "Internal error in the MCP server (tool 'net_maker' panicked). This is a bug, please report it. Check the "
    "Kestrune state with 'status'.";

// Tool handlers capture nothing: the project they change and how many nets
// they add before failing internally.
Json g_project;
int g_steps = 0;
util::Result<tools::Out> adds_nets_then_throws(ctx::Ctx& c, const Json&) {
  return model::with_rollback(c, g_project, [&]() -> util::Result<tools::Out> {
    for (int i = 0; i < g_steps; ++i) EXPECT_TRUE(c.rpc("Net/add", Json{{"obj", g_project}}));
    throw std::bad_alloc();
  });
}

class Rollback : public testhost::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    project = host->cmd({{"cmd", "demo"}, {"name", "Demo"}})["project"];
  }

  // A body that adds `steps` nets (one undo step each) and then fails.
  util::Result<tools::Out> run(int steps, bool fail = true) {
    return model::with_rollback(c, project, [&]() -> util::Result<tools::Out> {
      for (int i = 0; i < steps; ++i) {
        auto r = c.rpc("Net/add", Json{{"obj", project}});
        if (!r) return r.error();
      }
      if (fail) return util::ToolError("Bad pin 'U9.X'.");
      return tools::Out::text("fine");
    });
  }

  struct Counts {
    long gets = 0, undos = 0;
  };
  Counts counts(std::size_t from) {
    Counts n;
    for (const std::string& m : methods_since(from)) {
      n.gets += m == "UndoStack/get";
      n.undos += m == "UndoStack/undo";
    }
    return n;
  }
  static tools::Tool named(const char* name) {
    std::vector<tools::Tool> all = tools::all();
    return *std::find_if(all.begin(), all.end(), [&](const tools::Tool& t) { return std::string(t.name) == name; });
  }
  // Runs a tool on `cx` and cancels the call once `held` has reached the
  // application; the call must end within `bound`. Returns the answer and
  // the methods sent after the cancel.
  struct Cancelled {
    util::Result<tools::Out> answer;
    std::vector<std::string> after;
  };
  Cancelled cancel_during(const char* tool, const Json& args, const std::string& held,
                          std::chrono::milliseconds bound) {
    ctx::Ctx cx = context();
    std::size_t from = request_count();
    auto call = std::async(std::launch::async, [&] { return tools::run(named(tool), cx, args); });
    for (int i = 0; i < 500; ++i) {
      auto m = methods_since(from);
      if (std::find(m.begin(), m.end(), held) != m.end()) break;
      std::this_thread::sleep_for(10ms);
    }
    std::size_t at_cancel = request_count();
    cx.cancelled->store(true);
    if (call.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << tool << " still waits after its cancel";
      host.reset();  // ends every wait of the call
    }
    Cancelled out{call.get(), {}};
    if (host) out.after = methods_since(at_cancel);
    return out;
  }
  std::size_t nets() { return host->call("ProjectEditor/get_circuit", {{"obj", project}}).dump().size(); }

  Json project;
};

TEST_F(Rollback, UndoesBackToTheStartMark) {
  const std::size_t before = nets();
  struct Case {
    int steps;
    bool fail;
    long gets, undos;
    std::string message;
  };
  const Case cases[] = {
      {0, true, 2, 0, "Bad pin 'U9.X'."},  // failed before changing anything
      {3, true, 5, 3, std::string("Bad pin 'U9.X'.") + kUndone},
      {2, false, 1, 0, ""},  // success: nothing after the body
  };
  for (const Case& k : cases) {
    std::size_t from = request_count();
    auto r = run(k.steps, k.fail);
    Counts n = counts(from);
    EXPECT_EQ(n.gets, k.gets) << k.steps;
    EXPECT_EQ(n.undos, k.undos) << k.steps;
    if (k.fail) {
      EXPECT_EQ(r.error().message, k.message);
      EXPECT_EQ(nets(), before);
    } else {
      EXPECT_EQ(std::get<tools::Out::Text>(r->v).text, "fine");
      EXPECT_GT(nets(), before);
    }
  }
}

TEST_F(Rollback, FiveHundredStepsAtMost) {
  // Exactly 500 steps: the read after the last undo sees the start mark.
  std::size_t from = request_count();
  auto r = run(500);
  Counts n = counts(from);
  EXPECT_EQ(n.undos, 500);
  EXPECT_EQ(n.gets, 502);
  EXPECT_EQ(r.error().message, std::string("Bad pin 'U9.X'.") + kUndone);

  // Two more than that stay, and the agent is told so.
  const std::size_t before = nets();
  from = request_count();
  r = run(502);
  n = counts(from);
  EXPECT_EQ(n.undos, 500);
  EXPECT_EQ(n.gets, 502);
  EXPECT_EQ(r.error().message,
            "Bad pin 'U9.X'. (The partial changes of this call were only partly undone (500 steps); check the "
            "project before going on.)");
  host->call("UndoStack/undo", {{"obj", project}});
  host->call("UndoStack/undo", {{"obj", project}});
  EXPECT_EQ(nets(), before);
}

TEST_F(Rollback, FailedCallsInsideTheRollback) {
  // The second undo fails: one step undone, one left.
  host->script("UndoStack/undo", {{"fail_nth", 2}});
  auto r = run(2);
  EXPECT_EQ(r.error().message,
            "Bad pin 'U9.X'. (The partial changes of this call were only partly undone (1 steps); check the project "
            "before going on.)");
  host->clear();
  host->call("UndoStack/undo", {{"obj", project}});

  // The stack moved but the first undo fails: nothing undone, and the agent is told so.
  host->script("UndoStack/undo", {{"fail_nth", 1}});
  r = run(2);
  EXPECT_EQ(r.error().message,
            "Bad pin 'U9.X'. (The partial changes of this call could not be undone; check the project before going "
            "on.)");
  host->clear();
  host->call("UndoStack/undo", {{"obj", project}});
  host->call("UndoStack/undo", {{"obj", project}});

  // The first read after the body fails: nothing undone, the message as it was.
  std::size_t from = request_count();
  host->script("UndoStack/get", {{"fail_nth", 2}});
  r = run(1);
  EXPECT_EQ(r.error().message, "Bad pin 'U9.X'.");
  EXPECT_EQ(counts(from).undos, 0);
  host->clear();
  host->call("UndoStack/undo", {{"obj", project}});

  // The start mark cannot be read: the body never runs.
  from = request_count();
  host->script("UndoStack/get", {{"code", 50}, {"message", "Busy"}});
  r = run(1);
  EXPECT_TRUE(r.error().message.starts_with("Kestrune error in UndoStack.get: Busy")) << r.error().message;
  EXPECT_EQ(methods_since(from), std::vector<std::string>{"UndoStack/get"});
  host->clear();

  // An application that names no state: two missing ids are the same state.
  host->script("UndoStack/get", {{"result", Json::object()}});
  from = request_count();
  r = run(1);
  EXPECT_EQ(r.error().message, "Bad pin 'U9.X'.");
  EXPECT_EQ(counts(from).undos, 0);
}

// An exception out of the body is an internal fault: its steps are undone
// all the same, and the agent hears the runner's text with the usual note.
TEST_F(Rollback, AnInternalFailureIsRolledBackToo) {
  const tools::Tool maker{"net_maker", "", tools::obj({}, {}), adds_nets_then_throws, false};
  g_project = project;
  const std::size_t before = nets();
  struct Case {
    int steps;
    long undos;
    std::string message;
  };
  const Case cases[] = {
      {0, 0, kPanicked},  // nothing changed, nothing to say
      {2, 2, std::string(kPanicked) + kUndone},
  };
  for (const Case& k : cases) {
    g_steps = k.steps;
    std::size_t from = request_count();
    auto r = tools::run(maker, c, Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, k.message) << k.steps;
    EXPECT_EQ(counts(from).undos, k.undos) << k.steps;
    EXPECT_EQ(nets(), before) << k.steps;
  }
}

TEST_F(Rollback, CancelledCallStillUndoesItsSteps) {
  const std::size_t before = nets();
  auto r = model::with_rollback(c, project, [&]() -> util::Result<tools::Out> {
    EXPECT_TRUE(c.rpc("Net/add", Json{{"obj", project}}));
    EXPECT_TRUE(c.rpc("Net/add", Json{{"obj", project}}));
    c.cancelled->store(true);
    return c.rpc("Net/add", Json{{"obj", project}}).error();
  });
  EXPECT_EQ(r.error().message, std::string("Cancelled.") + kUndone);
  EXPECT_EQ(nets(), before);
}

TEST_F(Rollback, ACancelledCallIsNotAwaitedForeverNorItsUndoSteps) {
  auto saved = ctx::cancel_answer_wait;
  ctx::cancel_answer_wait = 400ms;
  const std::size_t before = nets();
  auto hang_then_cancel = [&](int steps) {
    c.cancelled->store(false);
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      c.cancelled->store(true);
    });
    auto r = model::with_rollback(c, project, [&]() -> util::Result<tools::Out> {
      for (int i = 0; i < steps; ++i) EXPECT_TRUE(c.rpc("Net/add", Json{{"obj", project}}));
      return c.rpc("Net/set", Json{{"obj", project}}).error();
    });
    canceller.join();
    return r;
  };
  // The request that hangs is given up; the undo steps are answered.
  host->script("Net/set", {{"no_answer", true}});
  auto r = hang_then_cancel(2);
  EXPECT_EQ(r.error().message, std::string("Cancelled.") + kUndone);
  EXPECT_EQ(nets(), before);

  // The second undo step hangs as well: the rollback stops there.
  host->script("UndoStack/undo", {{"no_answer", 2}});
  auto t0 = std::chrono::steady_clock::now();
  r = hang_then_cancel(3);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_EQ(r.error().message,
            "Cancelled. (The partial changes of this call were only partly undone (1 steps); check the project before "
            "going on.)");
  ctx::cancel_answer_wait = saved;
}

// A cancelled call takes back what it made outside the undo stack: the nets
// an edit created and the editor a creation tool opened. Those requests go
// out although the call was cancelled, and an application that never answers
// them holds the call no longer than any other cancelled request.
TEST_F(Rollback, ACancelledCallCleansUpWithinTheSameBound) {
  auto saved = ctx::cancel_answer_wait;
  ctx::cancel_answer_wait = 400ms;
  ASSERT_TRUE(tools::run(named("library_create"), c, {{"name", "Agent Library"}}));
  const Json edit = {{"target", "schematic"},
                     {"add", "(netsegment $new (net $net:NEWNET) (junction $new (position 0 0)))"}};
  const Json symbol = {{"name", "Sym"},
                       {"pins", {{{"name", "A"}, {"position", {-7.62, 0}}, {"rotation", 0}}}},
                       {"body_from", {-5.08, 5.08}},
                       {"body_to", {5.08, -5.08}}};
  struct Case {
    const char* tool;
    const Json& args;
    std::string held, cleanup;
    bool answered;
  };
  const Case cases[] = {
      {"edit", edit, "SchematicEditor/edit", "Net/remove", true},
      {"edit", edit, "SchematicEditor/edit", "Net/remove", false},
      {"symbol_create", symbol, "SymbolEditor/edit", "LibraryElementEditor/close", true},
      {"symbol_create", symbol, "SymbolEditor/edit", "LibraryElementEditor/close", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.tool) + (k.answered ? " answered" : " unanswered"));
    host->clear();
    host->script(k.held, {{"delay", 5.0}});
    if (!k.answered) host->script(k.cleanup, {{"no_answer", true}});
    auto t0 = std::chrono::steady_clock::now();
    Cancelled r = cancel_during(k.tool, k.args, k.held, 5s);
    ASSERT_TRUE(host);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_FALSE(r.answer);
    EXPECT_EQ(std::count(r.after.begin(), r.after.end(), k.cleanup), 1);
    if (!k.answered) continue;
    // What the call made is gone.
    if (std::string(k.tool) == "edit")
      EXPECT_EQ(host->call("ProjectEditor/get_circuit", {{"obj", project}}).dump().find("NEWNET"), std::string::npos);
    else
      EXPECT_EQ(host->call("LibraryElementEditor/list", Json::object())["editors"], Json::array());
  }
  ctx::cancel_answer_wait = saved;
}

// Modifying calls are served in the order they came: none gives up while
// later ones run. The first holds its turn for a second, long enough for the
// other nine to arrive and wait, each after the one before.
TEST_F(Rollback, ModifyingCallsTakeTurnsInArrivalOrder) {
  tools::Tool set = named("project_set");
  host->script("SchematicEditor/create", {{"delay", 1.0}});
  constexpr int n = 10;
  std::vector<ctx::Ctx> contexts;
  for (int i = 0; i < n; ++i) contexts.push_back(context());
  std::size_t from = request_count();
  std::vector<std::future<util::Result<tools::Out>>> calls;
  auto start = [&](int i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return tools::run(set, contexts[i], {{"add_sheets", {"S" + std::to_string(i)}}});
    }));
  };
  start(0);
  for (int i = 0; i < 200; ++i) {
    auto m = methods_since(from);
    if (std::find(m.begin(), m.end(), "SchematicEditor/create") != m.end()) break;
    std::this_thread::sleep_for(10ms);
  }
  // The first is held in the application; the others are answered at once.
  host->script("SchematicEditor/create", {{"delay", 0.0}});
  for (int i = 1; i < n; ++i) {
    start(i);
    for (int k = 0; k < 200 && tools::modifying_calls_waiting() < static_cast<std::size_t>(i); ++k)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(tools::modifying_calls_waiting(), static_cast<std::size_t>(i)) << "call " << i << " is not waiting";
    std::this_thread::sleep_for(15ms);
  }
  // All nine started waiting before the first ended.
  EXPECT_EQ(calls[0].wait_for(0s), std::future_status::timeout);
  for (auto& f : calls) EXPECT_TRUE(f.get());
  std::vector<std::string> order, want;
  for (const Json& r : host->requests())
    if (r["method"] == "SchematicEditor/create") order.push_back(r["params"]["name"]);
  order.erase(order.begin(), order.end() - n);
  for (int i = 0; i < n; ++i) want.push_back("S" + std::to_string(i));
  EXPECT_EQ(order, want);
}

// Two modifying calls never interleave: the second sends nothing until the
// first has finished, and a waiting call can be cancelled.
TEST_F(Rollback, ModifyingCallsWaitForEachOther) {
  std::vector<tools::Tool> all = tools::all();
  auto tool = [&](const char* name) {
    return *std::find_if(all.begin(), all.end(), [&](const tools::Tool& t) { return std::string(t.name) == name; });
  };
  tools::Tool set = tool("project_set"), rename = tool("net_rename"), list = tool("netlist_get");
  host->script("SchematicEditor/create", {{"delay", 1.0}});

  ctx::Ctx c1 = context(), c2 = context(), c3 = context(), c4 = context();
  std::size_t from = request_count();
  auto first = std::async(std::launch::async, [&] { return tools::run(set, c1, {{"add_sheets", {"Slow"}}}); });
  for (int i = 0; i < 200; ++i) {
    auto m = methods_since(from);
    if (std::find(m.begin(), m.end(), "SchematicEditor/create") != m.end()) break;
    std::this_thread::sleep_for(10ms);
  }
  std::size_t during = request_count();
  auto second =
      std::async(std::launch::async, [&] { return tools::run(rename, c2, {{"net", "N1"}, {"new_name", "VCC"}}); });
  auto third = std::async(std::launch::async, [&] { return tools::run(set, c3, {{"add_sheets", {"Never"}}}); });
  std::this_thread::sleep_for(200ms);
  // A reading call is not held up.
  EXPECT_TRUE(tools::run(list, c4, Json::object()));
  auto meanwhile = methods_since(during);
  EXPECT_EQ(std::count(meanwhile.begin(), meanwhile.end(), "ProjectEditor/list"), 1);  // the reader's only
  EXPECT_EQ(std::count(meanwhile.begin(), meanwhile.end(), "SchematicEditor/create"), 0);
  c3.cancelled->store(true);
  EXPECT_EQ(third.get().error().message, "Cancelled.");

  EXPECT_TRUE(first.get());
  auto renamed = second.get();
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->v.index(), 0u);
  // The cancelled waiter never reached the application.
  auto after = methods_since(from);
  EXPECT_EQ(std::count(after.begin(), after.end(), "SchematicEditor/create"), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), "Net/merge"), 1);
}

}  // namespace
