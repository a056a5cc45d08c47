/*
 * Entry point. It answers -h/--help and -V/--version, refuses any other first argument, finds the
 * configuration folder, loads or creates the client key pair there, starts the session and serves
 * MCP over standard input and output until the input ends. It then flushes and exits without
 * running static destructors. Only argv[1] is examined; any later arguments are ignored.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mcp.hpp"
#include "session.hpp"

namespace {

constexpr std::string_view version = "2.1.2-unstable";

// Printed for --help, and to standard error after an unknown argument.
constexpr std::string_view usage =
    "Usage: kestrune-mcp [OPTIONS]\n"
    "\n"
    "Runs an MCP server on standard input and output for AI agents, connected to the\n"
    "running Kestrune application through its RPC server.\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print this help and exit\n"
    "  -V, --version  Print the version and exit\n"
    "\n"
    "Environment variables:\n"
    "  KESTRUNE_MCP_CONFIG_DIR  Folder in which the RPC client key is stored\n"
    "  KESTRUNE_INSTANCE        Session UUID of the Kestrune instance to connect to\n"
    "                           (by default the most recently started one)";

// Flushes after each write so the text appears even though the process later ends through _Exit.
void write_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The environment variable is honoured only as an absolute path; otherwise a fixed folder under
// $HOME/Library/Preferences is used. A relative or missing HOME gives nullopt, which main reports
// as an error. A '/' is appended only when HOME does not already end in one.
std::optional<std::string> config_dir() {
  const char* dir = std::getenv("KESTRUNE_MCP_CONFIG_DIR");
  if (dir && dir[0] == '/') return std::string(dir);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') {
    std::string path(home);
    if (path.back() != '/') path += '/';
    return path + "Library/Preferences/Kestrune/kestrune-mcp";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output that went away must not end the process, not
  // even while the usage or the version is printed.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1) {
    std::string_view arg = argv[1];
    if (arg == "-h" || arg == "--help") {
      // %.* because a string_view need not end in a null character.
      std::printf("%.*s\n", static_cast<int>(usage.size()), usage.data());
      return 0;
    }
    if (arg == "-V" || arg == "--version") {
      std::printf("Kestrune MCP Server %.*s\n", static_cast<int>(version.size()), version.data());
      return 0;
    }
    write_err("ERROR: Unknown argument '" + std::string(arg) + "'.\n\n" + std::string(usage) + "\n");
    return 1;
  }
  auto dir = config_dir();
  if (!dir) {
    write_err("ERROR: Could not determine the configuration directory, set KESTRUNE_MCP_CONFIG_DIR.\n");
    return 1;
  }
  // The result holds either the key pair or an error text; the text ends the program with status
  // 1.
  auto key = session::load_or_create_key(*dir);
  if (auto* failure = std::get_if<std::string>(&key)) {
    write_err("ERROR: " + *failure + "\n");
    return 1;
  }
  auto session = session::Session::start(std::get<session::KeyPair>(std::move(key)));
  write_err("Kestrune MCP server started (MCP over stdio).\n");
  mcp::serve(std::move(session), version);
  // Detached threads may still run: end without static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit skips atexit handlers and static destructors, and with them any stream flushing, hence
  // the explicit flushes above.
  std::_Exit(0);
}
