// The tool call worker as the loop drives it: what each kind of outcome looks
// like on the wire, and that a cancelled call writes nothing.
#include "mcp.hpp"

#include "session.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using util::Json;

namespace {

// Holds back slow_tool until the test releases it. It is read by the thread running the call while
// the test thread sets it, hence the atomic.
std::atomic<bool> release_slow{false};

// The keys are given as b then a, and the wire shows a before b, so the object is written with
// sorted keys.
util::Result<tools::Out> json_tool(ctx::Ctx&, const Json&) { return tools::Out::json(Json{{"b", 1}, {"a", "x y"}}); }
// A JSON string result is serialized as JSON text, quotes included, and then escaped once more
// inside the envelope's "text".
util::Result<tools::Out> string_tool(ctx::Ctx&, const Json&) { return tools::Out::json("say \"hi\" \\"); }
// Echoes its arguments. The "[1,2]" case comes back as "args: {}", so arguments that are not an
// object reach the tool as an empty object.
util::Result<tools::Out> text_tool(ctx::Ctx&, const Json& args) {
  return tools::Out::text("args: " + util::dump(args));
}
// The image bytes go out base64-encoded: "abc" becomes "YWJj" and the single byte 0xff becomes
// "/w==". The value follows as the last text item. With a "none" argument, only the count of 0 is
// sent.
util::Result<tools::Out> image_tool(ctx::Ctx&, const Json& args) {
  tools::Out::Images images;
  if (!args.contains("none")) images.images = {{"abc", "image/png"}, {std::string("\xff", 1), "image/svg+xml"}};
  images.value = Json{{"count", images.images.size()}};
  return tools::Out{images};
}
// A tool error becomes a normal result with isError true, not a JSON-RPC error object.
util::Result<tools::Out> fail_tool(ctx::Ctx&, const Json&) { return util::ToolError("It failed."); }
// Blocks until released and then fails. This makes it possible to cancel a call while it is
// running.
util::Result<tools::Out> slow_tool(ctx::Ctx&, const Json&) {
  while (!release_slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return util::ToolError("late failure");
}

// The server writes its answers into a pipe, and the test reads them back one line at a time from
// the other end.
class Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    auto list = std::make_shared<std::vector<tools::Tool>>();
    // The fields are name, description, schema, function and a flag. The flag is false only for
    // slow.
    list->push_back({"json", "", Json::object(), json_tool, true});
    list->push_back({"string", "", Json::object(), string_tool, true});
    list->push_back({"text", "", Json::object(), text_tool, true});
    list->push_back({"image", "", Json::object(), image_tool, true});
    list->push_back({"fail", "", Json::object(), fail_tool, true});
    list->push_back({"slow", "", Json::object(), slow_tool, false});
    // Never started: no connector thread, only the pending note is used.
    session_ = std::make_shared<session::Session>(session::KeyPair{}, session::Options{});
    // The output writes to the pipe's write end, which line() reads from.
    server_ = std::make_unique<mcp::Server>(session_, "test", std::make_shared<mcp::Output>(fds_[1]), list);
  }
  void TearDown() override {
    // Releasing slow_tool and waiting 50 ms lets any call still running finish before the pipe's
    // descriptors are closed underneath it.
    release_slow = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(fds_[0]);
    close(fds_[1]);
  }

  // The next line written, or the empty text after the time-out.
  std::string line(int timeout_ms = 5000) {
    std::string out;
    char c;
    while (true) {
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return out;
      if (read(fds_[0], &c, 1) != 1) return out;
      if (c == '\n') return out;
      out += c;
    }
  }
  // The id is inserted as raw JSON, so "5" gives a numeric id and "\"5\"" gives a text id.
  void call(const std::string& id, const std::string& name, const std::string& args = "{}") {
    server_->handle_line(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + name +
                         R"(","arguments":)" + args + "}}");
  }

  // Sets the session's pending note under the session mutex, which the server uses when it reads
  // the note for an answer.
  void note(const char* text) {
    std::lock_guard lock(session_->mutex);
    session_->data.note = text;
  }

  int fds_[2];
  std::shared_ptr<session::Session> session_;
  std::unique_ptr<mcp::Server> server_;
};

}  // namespace

// Every case uses id 1. This is only unambiguous because each answer is read before the next call
// is made.
TEST_F(Wire, OutcomesAsContent) {
  struct Case {
    const char* tool;
    const char* args;
    const char* wire;
  } cases[] = {
      {"json", "{}", R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"a\":\"x y\",\"b\":1}","type":"text"}],"isError":false}})"},
      {"string", "{}", R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"\"say \\\"hi\\\" \\\\\"","type":"text"}],"isError":false}})"},
      {"text", "[1,2]", R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"args: {}","type":"text"}],"isError":false}})"},
      {"fail", "{}", R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"It failed.","type":"text"}],"isError":true}})"},
      {"image", "{}", R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"data":"YWJj","mimeType":"image/png","type":"image"},{"data":"/w==","mimeType":"image/svg+xml","type":"image"},{"text":"{\"count\":2}","type":"text"}],"isError":false}})"},
      {"image", R"({"none":1})", R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"count\":0}","type":"text"}],"isError":false}})"},
  };
  for (const auto& c : cases) {
    call("1", c.tool, c.args);
    EXPECT_EQ(line(), c.wire) << c.tool;
  }
}

TEST_F(Wire, CancelledCallWritesNothingAndIdsMatchExactly) {
  release_slow = false;
  // Two calls differ only in the JSON type of their id. Cancelling requestId 5, a number, must
  // stop only the first call.
  call("5", "slow");
  call("\"5\"", "slow");
  server_->handle_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})");
  // Other requests are answered while the calls run.
  server_->handle_line(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  // The ping is answered while both slow calls are still blocked, so tool calls do not hold up the
  // handling of lines.
  EXPECT_EQ(line(), R"({"id":9,"jsonrpc":"2.0","result":{}})");
  release_slow = true;
  // Only the call with the text id answers, even though both failed.
  EXPECT_EQ(line(), R"({"id":"5","jsonrpc":"2.0","result":{"content":[{"text":"late failure","type":"text"}],"isError":true}})");
  // The short time-out confirms that the cancelled numeric-id call never writes.
  EXPECT_EQ(line(300), "");
}

TEST_F(Wire, PendingNoteComesFirstOnceAndSurvivesACancelledCall) {
  note("Kestrune was restarted.");
  call("1", "image");
  // The note is the first content item, prefixed with "Note: ", and the second call no longer
  // carries it.
  EXPECT_EQ(line(), R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Note: Kestrune was restarted.","type":"text"},{"data":"YWJj","mimeType":"image/png","type":"image"},{"data":"/w==","mimeType":"image/svg+xml","type":"image"},{"text":"{\"count\":2}","type":"text"}],"isError":false}})");
  call("2", "json");
  EXPECT_EQ(line(), R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"a\":\"x y\",\"b\":1}","type":"text"}],"isError":false}})");

  note("Connection lost.");
  release_slow = false;
  call("3", "slow");
  server_->handle_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
  release_slow = true;
  // The cancelled call writes nothing and leaves the note pending. The next answered call carries
  // it, even though that answer is an error.
  EXPECT_EQ(line(300), "");
  call("4", "fail");
  EXPECT_EQ(line(), R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"Note: Connection lost.","type":"text"},{"text":"It failed.","type":"text"}],"isError":true}})");
}
