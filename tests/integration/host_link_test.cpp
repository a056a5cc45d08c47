// The session and the call context against the simulated application.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ctx.hpp"
#include "mcp.hpp"
#include "rpc.hpp"
#include "session.hpp"
#include "host_process.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using Host = HostProcess<Json>;

// Each test gets a fresh temporary folder for instance files, and TearDown removes it.
class HostLink : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/host-link-XXXXXX";
    tmpdir = fs::path(::mkdtemp(tmpl));
  }
  void TearDown() override { fs::remove_all(tmpdir); }

  // wait is how long a client() call waits for a connection. handshake_wait limits how long each
  // handshake answer may take. Retries pause 300 ms, which is why later tests sleep 700 ms to span
  // more than two pauses.
  std::shared_ptr<session::Session> start_session(std::chrono::milliseconds wait = 10s,
                                                  std::chrono::milliseconds handshake_wait = 10s) {
    session::Options o;
    o.folders = std::vector<fs::path>{tmpdir / "Kestrune" / "instances"};
    o.client_wait = wait;
    o.retry_pause = 300ms;
    o.handshake_wait = handshake_wait;
    // A fixed seed gives the same key pair on every run, so the host sees a stable identity.
    auto seed = std::array<uint8_t, 32>{1, 2, 3};
    return session::Session::start(session::KeyPair::from_seed(seed), o);
  }
  // Only the state name; the second member of the status pair, the version, is dropped.
  static std::string status(session::Session& s) { return s.status().first; }
  // The text every connection failure takes, with the reason in parentheses.
  static std::string cannot(const std::string& why) {
    return "Cannot connect to Kestrune (" + why +
           "). Ask the user to start the Kestrune application and to enable the RPC server in its workspace settings "
           "('Enable RPC Server'), then retry.";
  }

  fs::path tmpdir;
};

// A successful client() leaves the status as "connected" paired with the version the host
// reported.
TEST_F(HostLink, ConnectsWithAProofAndSignatureTheHostAccepts) {
  Host host(tmpdir);
  auto s = start_session();
  auto c = s->client();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(s->status(), (std::pair<std::string, std::optional<std::string>>{"connected", "9.8.7"}));
  // The host's auth command reports whether it verified the proof and the signature the session
  // sent.
  auto auth = host.cmd({{"cmd", "auth"}});
  EXPECT_EQ(auth["proof_ok"], true);
  EXPECT_EQ(auth["signature_ok"], true);
  Json p = auth["params"];
  // Json here is ordered_json, so this list keeps the key order in which the host reported the
  // authentication parameters.
  std::vector<std::string> keys;
  for (auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "nonce", "proof", "pubkey", "signature"}));
  EXPECT_EQ(p["name"], "Kestrune MCP Server");
  // A first connection leaves no note for the next tool call.
  EXPECT_EQ(s->take_note(), std::nullopt);
}

// Each row holds handshake settings for the host, an optional scripted answer and the reason
// expected inside the cannot() text.
TEST_F(HostLink, HandshakeFailuresBecomeTheDisconnectedText) {
  struct Case {
    Json set;
    Json script;
    std::string why;
  } cases[] = {
      {{{"protocol", 2}}, nullptr, "Protocol error: unsupported protocol version 2"},
      {{{"protocol", nullptr}}, nullptr, "Protocol error: unsupported protocol version (none)"},
      {{{"nonce", nullptr}}, nullptr, "Protocol error: no nonce received"},
      {{{"wrong_proof", true}}, nullptr, "Protocol error: the server could not prove its identity"},
      {{{"session", "OTHER"}}, nullptr, "Protocol error: unexpected session of the server"},
      {{{"after_proof", {50, "Busy"}}}, nullptr, "Busy (RPC error 50)"},
      {Json::object(), {{"method", "authenticate"}, {"code", 33}, {"message", "No way"}},
       "Protocol error: the server could not prove its identity (No way)"},
      {{{"after_proof", "drop"}}, nullptr, "closed by server"},
  };
  // One host serves every row; "clear" resets it before the row's own settings are applied.
  Host host(tmpdir);
  for (const auto& c : cases) {
    host.cmd({{"cmd", "clear"}});
    host.cmd({{"cmd", "handshake"}, {"set", c.set}});
    // A scripted row is sent as a script command by adding "cmd" to its object.
    if (!c.script.is_null()) {
      Json sc = c.script;
      sc["cmd"] = "script";
      host.cmd(sc);
    }
    // A new session per row, so no state from an earlier failure carries over.
    auto s = start_session();
    auto r = s->client();
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().message, cannot(c.why));
    EXPECT_EQ(status(*s), "disconnected");
  }
}

TEST_F(HostLink, StaleInstancesAreIgnored) {
  // Left behind by an application that crashed: nobody holds the lock.
  fs::create_directories(tmpdir / "Kestrune" / "instances");
  // The instance file is complete, but no process holds its lock file. The session skips it, so
  // the reason is that no instance was found.
  std::ofstream(tmpdir / "Kestrune" / "instances" / "old.json") << R"({"session":"S","rpc_port":1,"secret":""})";
  std::ofstream(tmpdir / "Kestrune" / "instances" / "old.json.lock");
  auto s = start_session();
  auto r = s->client();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, cannot("no running Kestrune instance with enabled RPC server found"));
}

// In "interactive" mode the host asks its user first. The status shows the waiting state before
// client() returns the connection.
TEST_F(HostLink, AskingTheUserShowsAsWaitingThenConnects) {
  Host host(tmpdir, "interactive");
  auto s = start_session();
  EXPECT_TRUE(eventually([&] { return status(*s) == "waiting_for_user_confirmation"; }));
  auto c = s->client();
  ASSERT_TRUE(c) << c.error().message;
}

// For each of the two handshake methods, the host never answers it. With a 1 s handshake wait the
// call fails with the silent-instance text.
TEST_F(HostLink, ASilentHandshakeIsGivenUpAndANewerInstanceTried) {
  const std::string silent = cannot("Kestrune accepted the connection but did not answer within 10 s.");
  for (const char* method : {"initialize", "authenticate"}) {
    Host hung(tmpdir);
    hung.cmd({{"cmd", "script"}, {"method", method}, {"no_answer", true}});
    auto s = start_session(10s, 1s);
    auto r = s->client();
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().message, silent) << method;
    // The connector retries on its own after its pause, however long the healthy
    // instance takes to start. Attempts run one at a time and each looks for
    // instances anew, so once it is published only the attempt already under
    // way can still have seen the silent instance alone.
    Host healthy(tmpdir);
    // Read before the call, whether an attempt is already running; only such an attempt may fail
    // once more.
    bool under_way = status(*s) == "connecting";
    auto c = s->client();
    if (!c && under_way) {
      EXPECT_EQ(c.error().message, silent) << method;
      c = s->client();
    }
    EXPECT_TRUE(c) << method << ": " << c.error().message;
  }
}

// The user prompt comes 2.5 s into the handshake, longer than the 1 s handshake wait, yet the
// connection succeeds.
TEST_F(HostLink, OnceTheApplicationAsksItsUserTheWaitHasNoLimit) {
  Host host(tmpdir);
  host.cmd({{"cmd", "handshake"}, {"set", {{"ask_user", "accept"}, {"ask_delay", 2.5}}}});
  auto s = start_session(10s, 1s);
  auto c = s->client();
  EXPECT_TRUE(c) << c.error().message;
}

// With a 1 s client wait and a 3 s prompt, the call ends before the user answers.
TEST_F(HostLink, NobodyAnsweringTheUserPromptTimesOutWithTheWaitingText) {
  Host host(tmpdir);
  host.cmd({{"cmd", "handshake"}, {"set", {{"ask_user", "accept"}, {"ask_delay", 3.0}}}});
  auto s = start_session(1s);
  // The call's own wait starts once the application asks; the prompt stays 3 s.
  ASSERT_TRUE(eventually([&] { return status(*s) == "waiting_for_user_confirmation"; }));
  auto r = s->client();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Waiting for the user to accept the connection request in Kestrune."));
  // The request stays open: once the user accepts, the next call finds the connection.
  EXPECT_TRUE(eventually([&] { return status(*s) == "connected"; }));
}

// An "ask the user" signal that comes before the proof does not move the status to waiting. After
// 700 ms, more than two 300 ms retry pauses, it is still "connecting".
TEST_F(HostLink, InteractiveBeforeTheProofIsIgnored) {
  Host host(tmpdir);
  host.cmd({{"cmd", "handshake"},
            {"set", {{"interactive_before_proof", true}, {"proof_in", "final"}, {"after_proof", "silent"}}}});
  auto s = start_session();
  EXPECT_TRUE(eventually([&] { return status(*s) == "connecting"; }));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(status(*s), "connecting");
}

// A denial stops the connector: the attempt counter, read under the session mutex, is unchanged
// after 700 ms.
TEST_F(HostLink, DenialStopsAttemptsUntilTheNextCall) {
  Host host(tmpdir, "deny");
  auto s = start_session();
  auto r = s->client();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The user denied the connection request in Kestrune.");
  EXPECT_EQ(status(*s), "denied_by_user");
  uint64_t attempts;
  {
    std::lock_guard lock(s->mutex);
    attempts = s->data.attempts;
  }
  std::this_thread::sleep_for(700ms);
  {
    std::lock_guard lock(s->mutex);
    EXPECT_EQ(s->data.attempts, attempts);
  }
  // With the host's settings cleared, the next call still reports the denial, and its text goes on
  // about a new connection. The call after it connects.
  host.cmd({{"cmd", "clear"}});
  r = s->client();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("The user denied the connection request in Kestrune. A new connection"));
  auto c = s->client();
  EXPECT_TRUE(c) << c.error().message;
}

// A dropped connection is noticed without any call. The note is handed out once, and then
// take_note is empty.
TEST_F(HostLink, LostConnectionSetsTheNoteAndACallReconnects) {
  Host host(tmpdir);
  auto s = start_session();
  ASSERT_TRUE(s->client());
  host.cmd({{"cmd", "drop"}});
  EXPECT_TRUE(eventually([&] { return status(*s) == "disconnected"; }));
  EXPECT_EQ(s->take_note(),
            "The connection to Kestrune was lost in the meantime (the application was closed or the RPC server was "
            "disabled).");
  EXPECT_EQ(s->take_note(), std::nullopt);
  std::this_thread::sleep_for(700ms);
  // After a loss the connector makes no attempt of its own; only the next client() call
  // reconnects.
  EXPECT_EQ(status(*s), "disconnected") << "no attempt of its own after a loss";
  ASSERT_TRUE(s->client());

  // A call right after the loss, before the connector noticed it, reconnects at once.
  host.cmd({{"cmd", "drop"}});
  // A call 20 ms after the drop must reconnect well within 3 s and hand out a live client.
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(20ms);
  auto c = s->client();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->is_alive());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// After a restart, the note says the application was restarted rather than that the connection was
// lost.
TEST_F(HostLink, RestartOfTheApplicationReplacesTheLostNote) {
  Host host(tmpdir);
  auto s = start_session();
  ASSERT_TRUE(s->client());
  host.cmd({{"cmd", "restart"}});
  EXPECT_TRUE(eventually([&] { return status(*s) == "disconnected"; }));
  ASSERT_TRUE(s->client());
  EXPECT_EQ(s->take_note(),
            "Kestrune was restarted since the last tool call. Projects and editors may have been closed; re-check "
            "with 'status'.");
}

// ---- call context -------------------------------------------------------------

class CallContext : public HostLink {
 protected:
  // Starts a host and a connected session, then a nonblocking pipe whose write end receives the
  // context's output. The context starts with an empty progress token, a cancel flag of false and
  // a progress count of 0.
  void SetUp() override {
    HostLink::SetUp();
    host = std::make_unique<Host>(tmpdir);
    s = start_session();
    ASSERT_TRUE(s->client());
    ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    context = ctx::Ctx{s, std::make_shared<mcp::Output>(out[1]), std::nullopt,
                       std::make_shared<std::atomic<bool>>(false), 0};
  }
  // The pipe is closed and the host stopped before the base TearDown removes the folder.
  void TearDown() override {
    ::close(out[0]);
    ::close(out[1]);
    host.reset();
    HostLink::TearDown();
  }
  // Reads until read() returns 0 or fails with nothing left, which the nonblocking end allows.
  // Each complete newline-terminated line is parsed, and a trailing partial line is dropped.
  std::vector<Json> lines() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    std::vector<Json> res;
    std::size_t at = 0, nl;
    while ((nl = all.find('\n', at)) != std::string::npos) {
      res.push_back(Json::parse(all.substr(at, nl - at)));
      at = nl + 1;
    }
    return res;
  }
  // Makes the host answer each call of method with result.
  void echo(const std::string& method, Json result = Json::object()) {
    host->cmd({{"cmd", "echo"}, {"method", method}, {"result", result}});
  }

  std::unique_ptr<Host> host;
  std::shared_ptr<session::Session> s;
  int out[2];
  ctx::Ctx context;
};

// In follow mode, BoardEditor/create gains "show":true, and the created board 70 becomes the shown
// document. A sheet edit is preceded by a show only when the sheet changes, so the second edit of
// 5 gets none. With follow off, create gets "show":false, a given "show" is kept and edits get no
// show.
TEST_F(CallContext, FollowModeShowsWhatChanges) {
  echo("BoardEditor/create", {{"obj", 70}});
  for (auto m : {"SchematicEditor/edit", "SchematicEditor/show", "SymbolInstance/add", "ProjectEditor/get"}) echo(m);

  ASSERT_TRUE(context.rpc("BoardEditor/create", {{"obj", 1}, {"name", "B"}}));
  EXPECT_FALSE(s->set_shown(util::Mp(uint64_t{70}))) << "the created board is the document shown";
  ASSERT_TRUE(context.rpc("SchematicEditor/edit", {{"obj", 5}}));
  ASSERT_TRUE(context.rpc("SchematicEditor/edit", {{"obj", 5}}));
  ASSERT_TRUE(context.rpc("SchematicEditor/edit", {{"obj", 6}}));
  ASSERT_TRUE(context.rpc("SymbolInstance/add", {{"name", "x"}}));
  ASSERT_TRUE(context.rpc("ProjectEditor/get", {{"obj", 9}}));
  s->set_follow(false);
  ASSERT_TRUE(context.rpc("BoardEditor/create", {{"obj", 1}}));
  ASSERT_TRUE(context.rpc("BoardEditor/create", {{"obj", 1}, {"show", "as given"}}));
  ASSERT_TRUE(context.rpc("SchematicEditor/edit", {{"obj", 7}}));

  std::vector<std::string> sent;
  for (auto& m : host->log()) {
    // Only log entries with type 0 are counted, minus the two handshake methods; entry 2 is the
    // method and entry 3 its parameters.
    if (m[0] == 0 && m[2] != "initialize" && m[2] != "authenticate") sent.push_back(m[2].get<std::string>() + " " + m[3].dump());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"(BoardEditor/create {"name":"B","obj":1,"show":true})",
                      R"(SchematicEditor/show {"obj":5})",
                      R"(SchematicEditor/edit {"obj":5})",
                      R"(SchematicEditor/edit {"obj":5})",
                      R"(SchematicEditor/show {"obj":6})",
                      R"(SchematicEditor/edit {"obj":6})",
                      R"(SymbolInstance/add {"name":"x"})",
                      R"(ProjectEditor/get {"obj":9})",
                      R"(BoardEditor/create {"obj":1,"show":false})",
                      R"(BoardEditor/create {"obj":1,"show":"as given"})",
                      R"(SchematicEditor/edit {"obj":7})",
                  }));
}

// The results of the partial answers and of the final answer are concatenated: [1], [2] and [3]
// give [1,2,3]. Without a progress token nothing is written and the progress count stays 0.
TEST_F(CallContext, ProgressNotificationsAndMergedPartials) {
  host->cmd({{"cmd", "script"},
             {"method", "Long/run"},
             {"partials",
              {{{"progress", 12.5}, {"message", "M"}, {"result", {1}}}, {{"message", "N"}, {"result", {2}}}, Json::object()}},
             {"result", {3}}});
  auto r = context.rpc("Long/run", Json::object());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, util::Json({1, 2, 3}));
  EXPECT_TRUE(lines().empty()) << "no token, no notification";
  EXPECT_EQ(context.progress, 0u);

  // With token 7 each partial becomes a notification. Progress 12.5 shows as "12% M" with count 1;
  // a partial without progress shows just its message; an empty partial gives an empty message.
  context.progress_token = util::Json(7);
  ASSERT_TRUE(context.rpc("Long/run", Json::object()));
  auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].dump(),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"12% M","progress":1,"progressToken":7}})");
  EXPECT_EQ(got[1]["params"]["message"], "N");
  EXPECT_EQ(got[1]["params"]["progress"], 2);
  EXPECT_EQ(got[2]["params"]["message"], "");
}

// The answer is due after 3 s, and the flag is set after 300 ms. Exactly one log entry of type 3
// is sent, and the application's cancel answer becomes the error text.
TEST_F(CallContext, CancellationSendsOneCancelAndWritesTheAnswer) {
  host->cmd({{"cmd", "script"}, {"method", "Slow/run"}, {"delay", 3.0}});
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    context.cancelled->store(true);
  });
  auto r = context.rpc("Slow/run", Json::object());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Kestrune error in Slow.run: Request cancelled The operation was cancelled.");
  int cancels = 0;
  for (auto& m : host->log()) cancels += m[0] == 3;
  EXPECT_EQ(cancels, 1);

  // Cancelled before the request: the application is not contacted.
  auto before = host->log().size();
  EXPECT_EQ(context.rpc("Slow/run", Json::object()).error().message, "Cancelled.");
  EXPECT_EQ(host->log().size(), before);
}

// cancel_answer_wait is shortened to 500 ms and restored afterwards. The cancel at 200 ms plus
// that wait gives at least about 700 ms, checked against 650 ms.
TEST_F(CallContext, ACancelledCallIsNotAwaitedForever) {
  auto saved = ctx::cancel_answer_wait;
  ctx::cancel_answer_wait = 500ms;
  host->cmd({{"cmd", "script"}, {"method", "Hung/run"}, {"no_answer", true}});
  context.progress_token = util::Json(1);
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    context.cancelled->store(true);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = context.rpc("Hung/run", Json::object());
  canceller.join();
  auto took = std::chrono::steady_clock::now() - t0;
  ctx::cancel_answer_wait = saved;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cancelled.");
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 5s);
  int cancels = 0;
  for (auto& m : host->log()) cancels += m[0] == 3;
  EXPECT_EQ(cancels, 1);
  // A late answer finds no call; the connection serves the next one.
  context.cancelled->store(false);
  echo("Ping/run");
  EXPECT_TRUE(context.rpc("Ping/run", Json::object()));
}

// The host keeps sending partials after the cancel. Only the one written before it, "a", becomes a
// notification.
TEST_F(CallContext, NoProgressIsReportedAfterTheCancel) {
  // An application that goes on talking after the cancel.
  host->cmd({{"cmd", "script"},
             {"method", "Chatty/run"},
             {"ignore_cancel", true},
             {"partials", {{{"message", "a"}}, 1.0, {{"message", "b"}}, {{"message", "c"}}}}});
  context.progress_token = util::Json("t");
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    context.cancelled->store(true);
  });
  auto r = context.rpc("Chatty/run", Json::object());
  canceller.join();
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["params"]["message"], "a");
}

// An interactive partial before the cancel makes the failure text name the method and explain that
// the request is still shown in the application.
TEST_F(CallContext, CancelWhileTheUserIsAskedHasItsOwnText) {
  host->cmd({{"cmd", "script"}, {"method", "Dangerous/run"}, {"partials", {{{"interactive", true}}, 5}}});
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    context.cancelled->store(true);
  });
  auto r = context.rpc("Dangerous/run", Json::object());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Cancelled while Kestrune was waiting for the user to allow Dangerous/run. The request is still shown in "
            "Kestrune: Ask the user to allow it there, then retry.");
}

// With follow off, the edit is sent without a preceding show. Code 41 gets the "object no longer
// exists" advice appended, and a dropped connection during a call gives the connection-lost text.
TEST_F(CallContext, ErrorsAndLostConnections) {
  host->cmd({{"cmd", "script"}, {"method", "BoardEditor/edit"}, {"code", 41}, {"message", "Invalid object handle"}});
  host->cmd({{"cmd", "script"}, {"method", "Crash/now"}, {"drop", true}});
  s->set_follow(false);
  EXPECT_EQ(context.rpc("BoardEditor/edit", Json::object()).error().message,
            "Kestrune error in BoardEditor.edit: Invalid object handle The object no longer exists (closed or removed "
            "in the meantime). Re-check with 'status'.");
  EXPECT_EQ(context.rpc("Crash/now", Json::object()).error().message,
            "Connection lost: closed by server. Kestrune was probably closed (or the RPC server disabled). If the call "
            "modified something, it may or may not have been applied: check the state with 'status' after "
            "reconnecting.");
}

}  // namespace
