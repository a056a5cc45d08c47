/*
 * Formats JSON-RPC 2.0 answers and errors as compact one-line messages and writes each whole line
 * under one mutex, so that lines from concurrent senders do not interleave.
 */
#include "output.hpp"
#include "sys.hpp"

#include <string>

namespace output {

using util::Json;

void Output::send(const Json& message) {
  std::string line = util::dump(message);
  line += '\n';
  send_line(line);
}

void Output::send_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  // A failed write is only reported on standard error; the message itself is dropped.
  if (sys::write_all(fd_, line) != 0) {
    static constexpr std::string_view failed = "Failed to write to stdout.\n";
    (void)sys::write_all(2, failed);
  }
}

void Output::result(const Json& id, Json result) {
  send(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

void Output::error(const Json& id, int code, std::string_view message) {
  send(Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

}  // namespace output
