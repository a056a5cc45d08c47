// The context of one tool call: the only way a tool reaches the application.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util.hpp"

namespace output {
class Output;
}
namespace session {
class Session;
}
namespace rpc {
struct Error;
}

namespace ctx {

struct Ctx {
  std::shared_ptr<session::Session> session;
  std::shared_ptr<::output::Output> output;
  std::optional<util::Json> progress_token;
  std::shared_ptr<std::atomic<bool>> cancelled;
  uint64_t progress = 0;
  // Set on the context that takes back a cancelled call's partial changes:
  // the cancel flag then neither stops its requests nor is passed on to the
  // application, but once set it bounds each wait for an answer.
  bool undoing = false;
  // The name of the tool this call runs, for the texts of internal faults;
  // set by the tool runner.
  std::string_view tool = {};

  // The context of the requests that take back this call's changes: they go
  // out although the call was cancelled (and are then awaited at most
  // `cancel_answer_wait`), and report no progress.
  Ctx for_undo() const;

  // JSON in and out: the call almost every tool makes.
  util::Result<util::Json> rpc(std::string_view method, const util::Json& params);
  // MessagePack in and out, with follow mode.
  util::Result<util::Mp> rpc_mp(std::string_view method, util::Mp params);
  // MessagePack in; out the answer in its wire form (a codec::Raw, or a
  // built value when it came in parts), for readers of large answers. No
  // follow mode: for requests that only read.
  util::Result<util::Mp> rpc_wire(std::string_view method, util::Mp params);
  // One plain request with cancellation, progress and error texts.
  util::Result<util::Mp> rpc_raw(std::string_view method, util::Mp params, bool wire = false);
};

// How long a call waits for the application's answer once it was cancelled:
// an application that never answers must not keep the call, and with it the
// modifying-call lock, forever.
inline std::chrono::milliseconds cancel_answer_wait{10000};

// The text of a progress notification for one partial message of the application.
std::string progress_message(const util::Mp& payload);

// The agent's text for a failed call of `method`.
std::string rpc_error(std::string_view method, const rpc::Error& error);

}  // namespace ctx
