// Any bytes as one input line of the MCP loop: answers or silence, never a crash.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "mcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int sink = ::open("/dev/null", O_WRONLY);
  static auto output = std::make_shared<mcp::Output>(sink);
  // No tools: a tools/call must never start a worker here.
  static auto tools = std::make_shared<const std::vector<tools::Tool>>();
  mcp::Server server(nullptr, "fuzz", output, tools);
  server.handle_line(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
