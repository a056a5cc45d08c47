// The MCP message loop on standard input and output.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "output.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace session {
class Session;
}

namespace mcp {

using output::max_answer_bytes;
using output::Output;

using Flag = std::shared_ptr<std::atomic<bool>>;

// Running tool calls by the compact JSON text of their request id.
struct InFlight {
  std::mutex mutex;
  std::unordered_map<std::string, Flag> calls;
};

class Server {
 public:
  Server(std::shared_ptr<session::Session> session, std::string version, std::shared_ptr<Output> output,
         std::shared_ptr<const std::vector<tools::Tool>> tools);

  // Handles one input line (without its line feed).
  void handle_line(std::string_view line);

 private:
  void request(const std::string& method, const util::Json& params, const util::Json& id);
  void tools_call(const util::Json& params, const util::Json& id);

  std::shared_ptr<session::Session> session_;
  std::string version_;
  std::shared_ptr<Output> output_;
  std::shared_ptr<const std::vector<tools::Tool>> tools_;
  std::shared_ptr<InFlight> in_flight_;
};

// Runs the loop until standard input ends.
void serve(std::shared_ptr<session::Session> session, std::string_view version);

// The text of the instructions returned by initialize.
extern const std::string_view instructions;

}  // namespace mcp
