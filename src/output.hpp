// The shared writer of standard output, a module of its own below the call
// context, which writes progress notifications through it, and below the
// message loop, which names it mcp::Output.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

#include "util.hpp"

namespace output {

// The longest answer line (without its line feed) any MCP client reads: the
// TypeScript SDK's stdio client gives up on a line over 10 MiB and ends the
// server. The margin leaves room for the start of a following message read in
// the same chunk.
inline constexpr std::size_t max_answer_bytes = 10'000'000;

// One compact JSON line per message.
class Output {
 public:
  explicit Output(int fd = 1) : fd_(fd) {}
  void send(const util::Json& message);
  // One finished message line, line feed included.
  void send_line(std::string_view line);
  void result(const util::Json& id, util::Json result);
  void error(const util::Json& id, int code, std::string_view message);

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace output
