// The process-wide link to the application: the client key, the connection
// state kept by the connector thread, follow mode and the note for the agent.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "rpc.hpp"
#include "rpc/instance.hpp"
#include "util.hpp"

namespace session {

// Put in front of the nonces in the two HMAC proofs of the handshake; both must
// equal the labels of the application's RPC server.
inline constexpr std::string_view client_proof_label = "kestrune.rpc.cli";
inline constexpr std::string_view server_proof_label = "kestrune.rpc.srv";

// The Ed25519 key pair of this client, derived from the seed in the key file.
struct KeyPair {
  std::array<uint8_t, 32> public_key{};
  // The signing key as the crypto library lays it out (seed, then public key).
  std::array<uint8_t, 64> secret_key{};

  static KeyPair from_seed(const std::array<uint8_t, 32>& seed);
  std::array<uint8_t, 64> sign(std::string_view message) const;
};

// A key file longer than this is invalid and replaced, without being read whole.
inline constexpr std::size_t max_key_file = 4 * 1024;

std::variant<KeyPair, std::string> load_or_create_key(const std::string& config_dir);

struct State {
  struct Disconnected {
    std::string text;
  };
  struct Connecting {};
  struct WaitingForUserConfirmation {};
  struct DeniedByUser {};
  struct Connected {
    rpc::Client client;
  };
  std::variant<Disconnected, Connecting, WaitingForUserConfirmation, DeniedByUser, Connected> v;

  // "disconnected", "connecting", "waiting_for_user_confirmation", "denied_by_user" or "connected".
  std::string_view status_text() const;
};

struct Data {
  std::optional<std::string> last_session;
  std::optional<std::string> version;
  std::optional<std::string> note;
  State state{State::Disconnected{"Not connected yet."}};
  std::optional<util::Mp> shown;
  uint64_t attempts = 0;
  bool wake = true;
  bool follow = true;
};

// What tests may change; the program runs with the defaults.
struct Options {
  // The instance folders; by default those of the temporary folder, read anew for every attempt.
  std::optional<std::vector<std::filesystem::path>> folders;
  std::chrono::milliseconds client_wait{30000};
  std::chrono::milliseconds retry_pause{3000};
  // How long `initialize`, and `authenticate` until its first partial message,
  // may stay unanswered before the attempt is given up.
  std::chrono::milliseconds handshake_wait{10000};
};

class Session {
 public:
  Session(KeyPair key, Options options) : key(key), options(std::move(options)) {}

  static std::shared_ptr<Session> start(KeyPair key);
  static std::shared_ptr<Session> start(KeyPair key, Options options);

  // The connected client, waiting for a connection when there is none.
  util::Result<rpc::Client> client();
  // The status text of the state and the version of the last connection.
  std::pair<std::string, std::optional<std::string>> status();
  void set_follow(bool follow);
  // Whether follow mode is on, read under the session lock.
  bool follow();
  // Records the document shown; false when it was the one shown already.
  bool set_shown(const util::Mp& obj);
  // Reads and clears the pending note for the agent.
  std::optional<std::string> take_note();

  // The body of the connector thread; never returns.
  static void connector_loop(std::shared_ptr<Session> session);
  // The authenticate exchange of one attempt: the server's session and version.
  static rpc::Outcome<std::pair<std::string, std::string>> authenticate(Session& session, rpc::Client& client,
                                                                        const rpc::instance::Instance& instance,
                                                                        const std::string& server_nonce);

  const KeyPair key;
  const Options options;
  std::condition_variable cond;
  std::mutex mutex;
  Data data;

 private:
  rpc::Outcome<std::tuple<rpc::Client, std::string, std::string>> attempt();
};

}  // namespace session
