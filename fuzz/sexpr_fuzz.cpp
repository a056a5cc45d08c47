// Any bytes as S-expression text: a node list or one of the parser's
// messages, never a crash; what parses is written and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sexpr.hpp"

namespace {

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == ':' || c == '_';
}

bool token(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!token_char(c)) return false;
  return true;
}

// Bare text the parser would turn into another number text (a superset of
// the cases it rewrites: a quoted "1e3" is written bare and comes back 1000.0).
bool may_be_rewritten(std::string_view t) {
  if (t.find_first_not_of("0123456789.-+eE") != std::string_view::npos) return false;
  auto dot = t.find('.');
  return t.find_first_of("eE") != std::string_view::npos ||
         (dot != std::string_view::npos && t.size() - dot - 1 > 6);
}

// Whether writing and reading again must give the same tree: list names are
// written as stored, so they must be plain tokens, and bare atoms must read
// back as written.
bool text_round_trips(const sexpr::S& n) {
  if (n.is_atom()) return !(token(n.text()) && may_be_rewritten(n.text()));
  if (!token(n.text()) || may_be_rewritten(n.text())) return false;
  for (const auto& c : n.children())
    if (!text_round_trips(c)) return false;
  return true;
}

bool all_utf8(const sexpr::S& n) {
  if (!rpc::codec::valid_utf8(n.text())) return false;
  for (const auto& c : n.children())
    if (!all_utf8(c)) return false;
  return true;
}

bool known_message(std::string_view m) {
  for (std::string_view head :
       {"S-expression nested too deeply.", "Unexpected end of S-expression (missing ')'?).",
        "Unterminated string", "A list must start with a name, not with '('.",
        "Unexpected end of S-expression in '(", "Unexpected ')' at position ", "Expected '(' but found '"})
    if (m.substr(0, head.size()) == head) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nodes = sexpr::parse(text);
  if (!nodes) {
    if (!known_message(nodes.error().message)) std::abort();
    return 0;
  }
  for (const auto& n : *nodes) {
    std::string written = n.to_text();
    std::string flat;
    sexpr::write_inline(n, flat);
    if (text_round_trips(n)) {
      auto back = sexpr::parse_one(written);
      if (!back || !(*back == n)) std::abort();
      auto back_flat = sexpr::parse_one(flat);
      if (!back_flat || !(*back_flat == n)) std::abort();
    }
    if (all_utf8(n)) {
      auto back = sexpr::S::from_mp(n.to_mp());
      if (!back || !(*back == n)) std::abort();
    }
  }
  return 0;
}
