/*
 * Tests the tool runner and its schema builders. Arguments are checked against the tool's object
 * schema, unknown names first and then required ones, and a handler's exception becomes a fixed
 * internal error. The last test pair covers the shared lock that the boolean in the last Tool
 * field selects. Tools with true run together, while tools with false run one at a time, give up
 * after modify_wait and stop waiting when their context is cancelled. The globals running, most
 * and release are shared by those tests and reset by each one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "tools/mod.hpp"

using util::Json;

namespace {

util::Result<tools::Out> echo(ctx::Ctx&, const Json& args) { return tools::Out::json(args); }
util::Result<tools::Out> fails(ctx::Ctx&, const Json& args) {
  // Throws only when "boom" is passed, so one tool can test both the exception path and an
  // ordinary error.
  if (args.contains("boom")) throw std::out_of_range("index");
  return util::ToolError("handler said no");
}

// Properties are given out of alphabetical order, while the runner's messages list them sorted.
tools::Tool make(tools::Handler h) {
  return {"probe", "A probe.", tools::obj({{"zeta", tools::s("")}, {"alpha", tools::n("A number")}, {"need", tools::b("")}}, {"need", "alpha"}),
          h, true};
}

}  // namespace

TEST(ToolRun, ArgumentNameChecks) {
  ctx::Ctx c;
  tools::Tool t = make(echo);
  struct Case {
    const char* args;
    const char* error;  // nullptr: the handler runs
  } cases[] = {
      {R"({"zz":1,"bb":2,"need":true,"alpha":1})", "Unknown argument 'bb'. Known arguments: alpha, need, zeta"},
      {R"({"Alpha":1})", "Unknown argument 'Alpha'. Known arguments: alpha, need, zeta"},
      {R"({"zz":1})", "Unknown argument 'zz'. Known arguments: alpha, need, zeta"},
      {R"({"alpha":1})", "Missing required argument 'need'."},
      {R"({"need":null,"alpha":null})", "Missing required argument 'need'."},
      {R"({})", "Missing required argument 'need'."},
      {R"({"need":"not a bool","alpha":"x","zeta":null})", nullptr},
  };
  for (const auto& k : cases) {
    // The reported unknown name is "bb", the alphabetically first, not the first in the text.
    // Names match by case, null counts as missing, and value types are not checked at all.
    auto r = tools::run(t, c, Json::parse(k.args));
    if (k.error) {
      ASSERT_FALSE(r) << k.args;
      EXPECT_EQ(r.error().message, k.error);
    } else {
      EXPECT_TRUE(r) << k.args;
    }
  }
}

TEST(ToolRun, NoPropertiesListsNothing) {
  ctx::Ctx c;
  tools::Tool t{"status", "", tools::obj({}, {}), echo, true};
  // With no properties, the list after the colon is empty, while an empty argument object still
  // runs.
  EXPECT_EQ(tools::run(t, c, Json::parse(R"({"x":1})")).error().message, "Unknown argument 'x'. Known arguments: ");
  EXPECT_TRUE(tools::run(t, c, Json::object()));
}

TEST(ToolRun, InternalFaultBecomesToolErrorAndNextCallRuns) {
  ctx::Ctx c;
  tools::Tool t = make(fails);
  auto r = tools::run(t, c, Json::parse(R"({"need":true,"alpha":1,"zeta":"","boom":1})"));
  // "boom" is unknown, so the runner refuses it before the handler.
  EXPECT_EQ(r.error().message, "Unknown argument 'boom'. Known arguments: alpha, need, zeta");
  // An empty object as schema declares no properties, so "boom" is not refused and reaches the
  // handler, which throws.
  tools::Tool open{"probe", "", Json::object(), fails, false};
  r = tools::run(open, c, Json::parse(R"({"boom":1})"));
  EXPECT_EQ(r.error().message,
            "Internal error in the MCP server (tool 'probe' panicked). This is a bug, please report it. Check the "
            "Kestrune state with 'status'.");
  // The earlier exception must leave nothing locked, so the next call reaches the handler and gets
  // its own error.
  EXPECT_EQ(tools::run(open, c, Json::object()).error().message, "handler said no");
}

TEST(ToolSchema, Builders) {
  EXPECT_EQ(util::dump(tools::s("")), R"({"description":"","type":"string"})");
  EXPECT_EQ(util::dump(tools::int_("n")), R"({"description":"n","type":"integer"})");
  EXPECT_EQ(util::dump(tools::e({"b", "a"}, "d")), R"({"description":"d","enum":["b","a"],"type":"string"})");
  EXPECT_EQ(util::dump(tools::sel("s")), R"({"description":"s","type":["string","integer"]})");
  EXPECT_EQ(util::dump(tools::pt("Centre")),
            R"J({"description":"Centre ([x, y] in mm)","items":{"type":"number"},"maxItems":2,"minItems":2,"type":"array"})J");
  EXPECT_EQ(util::dump(tools::path("Outline")),
            R"J({"description":"Outline: vertices [x, y] in mm, or [x, y, angle] for an arc with this angle in degrees (counter-clockwise positive) to the next vertex","items":{"items":{"type":"number"},"maxItems":3,"minItems":2,"type":"array"},"type":"array"})J");
  EXPECT_EQ(util::dump(tools::a(tools::s(""), "L")), R"({"description":"L","items":{"description":"","type":"string"},"type":"array"})");
  EXPECT_EQ(util::dump(tools::obj({}, {})), R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  // For a repeated property, the last description wins, while the required list is kept as given.
  // Keys are dumped sorted.
  EXPECT_EQ(util::dump(tools::obj({{"x", tools::s("1")}, {"x", tools::s("2")}}, {"x"})),
            R"({"additionalProperties":false,"properties":{"x":{"description":"2","type":"string"}},"required":["x"],"type":"object"})");
}

namespace {

// running counts the handlers inside slow, and most keeps the highest count seen.
std::atomic<int> running{0}, most{0};
// All slow handlers block until the test sets release.
std::atomic<bool> release{false};

util::Result<tools::Out> slow(ctx::Ctx&, const Json&) {
  int now = ++running;
  // On failure, compare_exchange_weak reloads m, so the loop ends once most is at least now.
  for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
  }
  while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  --running;
  return tools::Out::text("done");
}

}  // namespace

TEST(ToolRun, ModifyingCallsRunOneAtATime) {
  tools::Tool writer{"writer", "", tools::obj({}, {}), slow, false};
  tools::Tool reader{"reader", "", tools::obj({}, {}), slow, true};
  // The counters are reset because another test also uses them.
  running = 0;
  most = 0;
  release = false;
  auto start = [](const tools::Tool& t, std::shared_ptr<std::atomic<bool>> flag = nullptr) {
    // The lambda captures t by reference, which holds only because each future is read before the
    // test ends.
    return std::async(std::launch::async, [&t, flag] {
      ctx::Ctx c;
      c.cancelled = flag ? flag : std::make_shared<std::atomic<bool>>(false);
      return tools::run(t, c, Json::object());
    });
  };
  auto w1 = start(writer);
  while (running.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto w2 = start(writer);
  auto r1 = start(reader);
  auto r2 = start(reader);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto w3 = start(writer, cancel);
  // Both readers join the first writer; the other writers wait.
  while (running.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The pause gives any waiting writer time to slip in wrongly, which would push running to 4.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(running.load(), 3);
  cancel->store(true);
  // Cancelling the flag stops the waiting writer without running its handler.
  EXPECT_EQ(w3.get().error().message, "Cancelled.");
  release = true;
  for (auto* f : {&w1, &w2, &r1, &r2}) EXPECT_TRUE(f->get());
  // The peak is 3, so no second writer ever ran beside the first.
  EXPECT_EQ(most.load(), 3);
}

TEST(ToolRun, WaitingModifyingCallGivesUp) {
  tools::Tool writer{"writer", "", tools::obj({}, {}), slow, false};
  running = 0;
  release = false;
  // modify_wait is a global, so it is saved here and restored at the end of this test.
  auto saved = tools::modify_wait;
  tools::modify_wait = std::chrono::milliseconds(200);
  auto first = std::async(std::launch::async, [&] {
    ctx::Ctx c;
    return tools::run(writer, c, Json::object());
  });
  while (running.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ctx::Ctx c;
  // This call runs on the test thread and waits 200 ms for the blocked writer before giving up
  // with the retry message.
  auto second = tools::run(writer, c, Json::object());
  EXPECT_EQ(second.error().message,
            "Another modifying tool call is still running (it may be waiting for the user in Kestrune). Retry when "
            "it has finished.");
  release = true;
  EXPECT_TRUE(first.get());
  tools::modify_wait = saved;
}
