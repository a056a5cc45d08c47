// Placeholder until the host link lands: the shape the frame relies on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace session {

struct KeyPair {};

std::variant<KeyPair, std::string> load_or_create_key(const std::string& config_dir);

class Session {
 public:
  static std::shared_ptr<Session> start(KeyPair key);
  // Reads and clears the pending note for the agent.
  std::optional<std::string> take_note();
};

}  // namespace session
