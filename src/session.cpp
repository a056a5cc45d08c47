#include "session.hpp"

namespace session {

std::variant<KeyPair, std::string> load_or_create_key(const std::string&) { return KeyPair{}; }
std::shared_ptr<Session> Session::start(KeyPair) { return std::make_shared<Session>(); }
std::optional<std::string> Session::take_note() { return std::nullopt; }

}  // namespace session
