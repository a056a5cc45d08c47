/*
 * Loads or creates this client's Ed25519 key and runs the background connector that keeps one
 * connection to the application. Session::start launches a detached thread running connector_loop.
 * That thread sleeps on `cond` until the state is Disconnected and `wake` is set. It then calls
 * attempt: pick an instance, connect, run the `initialize` handshake, then the mutual proof in
 * authenticate. It records the outcome in `data` under `mutex`. Tool calls use client(), which
 * sets `wake` and waits on the same condition variable. There it uses the `attempts` counter to
 * tell a failure that ended after the call began from an older one.
 */
#include "session.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "rpc/instance.hpp"
#include "sys.hpp"

namespace session {

namespace {

using rpc::Value;
using Clock = std::chrono::steady_clock;

using sys::os_error;

// A failed write to standard error is ignored.
void write_stderr(const std::string& text) { (void)sys::write_all(2, text); }

// The key file's text; nothing when it is missing, unreadable or not UTF-8.
// A file longer than `max_key_file` is not read further and comes back as
// the empty text, so that it is reported and replaced as an invalid one.
std::optional<std::string> read_key_text(const std::string& path) {
  // O_NONBLOCK keeps open from blocking when the path names a FIFO. The S_ISREG test below then
  // rejects such a file anyway.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  // When fstat fails or the path is a folder or other non-regular file, `out` stays empty. The key
  // then counts as missing and a new one is created.
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out = sys::read_up_to(fd, max_key_file);
  ::close(fd);
  if (out && out->size() > max_key_file) return std::string();
  if (out && !rpc::codec::valid_utf8(*out)) return std::nullopt;
  return out;
}

// Written beside the key and renamed over it, so a crash never leaves half a key,
// and always owner-only, whatever an earlier file allowed. Synced before the
// rename and the folder after it: a power cut must not leave an empty key
// behind a rename that reached the disk first.
std::optional<std::string> write_key(const std::filesystem::path& dir, const std::string& path,
                                     const std::string& text) {
  // mkostemp replaces the X's in `tmp` in place. The temporary file sits in the same folder as the
  // key, so the rename below stays within one file system.
  std::string tmp = (dir / ".rpc-client-key.XXXXXX").string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return "Failed to write " + path + ": " + os_error(errno);
  // After the successful close `fd` is -1, so a later failure only removes the temporary file and
  // does not close a descriptor twice.
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return "Failed to write " + path + ": " + os_error(err);
  };
  if (::fchmod(fd, 0600) < 0) return fail(errno);
  if (int err = sys::write_all(fd, text)) return fail(err);
  if (::fsync(fd) < 0) return fail(errno);
  // The result of close is checked as well, since it can report a write error that was deferred.
  int closed = ::close(fd);
  fd = -1;
  if (closed < 0 || ::rename(tmp.c_str(), path.c_str()) < 0) return fail(errno);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return "Failed to write " + path + ": " + os_error(errno);
  // Some file systems cannot sync a folder; the key is in place all the same.
  int synced = ::fsync(dfd) < 0 && errno != EINVAL ? errno : 0;
  ::close(dfd);
  if (synced) return "Failed to write " + path + ": " + os_error(synced);
  return std::nullopt;
}

// getentropy refuses requests over 256 bytes. Every caller here asks for 32.
std::optional<std::string> random_bytes(std::string& out, std::size_t n) {
  out.resize(n);
  if (::getentropy(out.data(), n) < 0) return os_error(errno);
  return std::nullopt;
}

// A hung application must not hold the connector: the attempt fails like a
// lost connection, and the next one looks for instances again.
rpc::Error no_answer() { return rpc::Error::lost("Kestrune accepted the connection but did not answer within 10 s."); }

// Built once and returned by reference. connector_loop stores it as the note whenever a live
// connection is found dead.
const std::string& lost_note() {
  static const std::string text =
      "The connection to Kestrune was lost in the meantime (the application was closed or the RPC server was "
      "disabled).";
  return text;
}

}  // namespace

KeyPair KeyPair::from_seed(const std::array<uint8_t, 32>& seed) {
  // sodium_init runs once, under the thread-safe initialisation of a function-local static, before
  // the first key is derived. Its result is not otherwise used.
  [[maybe_unused]] static const bool ready = sodium_init() >= 0;
  KeyPair k;
  // The same seed always gives the same pair, so the key file alone fixes this client's identity.
  crypto_sign_seed_keypair(k.public_key.data(), k.secret_key.data(), seed.data());
  return k;
}

// Produces a detached 64-byte signature made with the secret key. The signature length is not
// needed, so nullptr is passed for it.
std::array<uint8_t, 64> KeyPair::sign(std::string_view message) const {
  std::array<uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key.data());
  return sig;
}

std::variant<KeyPair, std::string> load_or_create_key(const std::string& config_dir) {
  std::filesystem::path dir(config_dir);
  std::string path = (dir / "rpc-client-key").string();
  // A missing or unreadable file skips straight to creating a key, without a message.
  if (auto text = read_key_text(path)) {
    std::string_view t = rpc::codec::trim_white_space(*text);
    // Only exactly 64 characters after trimming are accepted, that is 32 bytes in hex. Anything
    // else, including the empty text of an oversized file, falls through to the warning.
    if (t.size() == 64) {
      if (auto bytes = rpc::instance::from_hex(t)) {
        std::array<uint8_t, 32> seed{};
        std::copy(bytes->begin(), bytes->end(), seed.begin());
        return KeyPair::from_seed(seed);
      }
    }
    write_stderr("Invalid key file " + path + ", creating a new one.\n");
  }
  std::string seed_bytes;
  // A fresh 32-byte seed is stored as 64 hex characters before it is used. The key in use is
  // therefore always the one on disk.
  if (auto err = random_bytes(seed_bytes, 32)) return "No random source: " + *err;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "Failed to create " + config_dir + ": " + ec.message();
  if (auto err = write_key(dir, path, rpc::instance::to_hex(seed_bytes))) return *err;
  std::array<uint8_t, 32> seed{};
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
  // The temporary string copy of the seed is wiped once it is in `seed`.
  sodium_memzero(seed_bytes.data(), seed_bytes.size());
  return KeyPair::from_seed(seed);
}

std::string_view State::status_text() const {
  // The index follows the order of the alternatives in State::v, so reordering or adding one needs
  // this switch changed too. Index 4, Connected, falls to the default.
  switch (v.index()) {
    case 0:
      return "disconnected";
    case 1:
      return "connecting";
    case 2:
      return "waiting_for_user_confirmation";
    case 3:
      return "denied_by_user";
    default:
      return "connected";
  }
}

std::shared_ptr<Session> Session::start(KeyPair key) { return start(key, Options{}); }

std::shared_ptr<Session> Session::start(KeyPair key, Options options) {
  // The thread holds its own shared_ptr, and connector_loop never returns. The Session therefore
  // lives for the rest of the process.
  auto s = std::make_shared<Session>(key, std::move(options));
  try {
    std::thread([s] {
      rpc::name_thread("connector");
      connector_loop(s);
    }).detach();
  } catch (const std::system_error&) {
    // Without a connector every tool call reports the missing connection.
  }
  return s;
}

util::Result<rpc::Client> Session::client() {
  // The deadline is taken before the lock, so time spent waiting for the mutex counts against
  // client_wait.
  auto deadline = Clock::now() + options.client_wait;
  std::unique_lock lock(mutex);
  auto& st = data.state.v;
  auto alive_client = [&]() -> const rpc::Client* {
    auto c = std::get_if<State::Connected>(&st);
    return c && c->client.is_alive() ? &c->client : nullptr;
  };
  if (auto c = alive_client()) return *c;
  // A denial is reported once and then reset to Disconnected with `wake`. The connector's next
  // attempt puts a new request in front of the user.
  if (std::holds_alternative<State::DeniedByUser>(st)) {
    st = State::Disconnected{""};
    data.wake = true;
    cond.notify_all();
    return util::ToolError(
        "The user denied the connection request in Kestrune. A new connection request is now shown in Kestrune (in "
        "the 'RPC Clients' popup of the status bar). Ask the user to click 'Accept' if they want you to access "
        "Kestrune, then retry.");
  }
  // A Disconnected state only counts as failure once an attempt has finished after this snapshot.
  // For example, if entry is 3, the text is reported when attempt 4 ends unconnected, never from
  // the stale attempt 3.
  uint64_t entry = data.attempts;
  // A connection that died before the connector noticed counts as gone: the
  // new attempt then starts as soon as the loss is recorded.
  if (std::holds_alternative<State::Disconnected>(st) || std::holds_alternative<State::Connected>(st)) {
    data.wake = true;
    cond.notify_all();
  }
  for (;;) {
    if (auto d = std::get_if<State::Disconnected>(&st); d && data.attempts > entry) {
      return util::ToolError("Cannot connect to Kestrune (" + d->text +
                             "). Ask the user to start the Kestrune application and to enable the RPC server in its "
                             "workspace settings ('Enable RPC Server'), then retry.");
    }
    if (auto c = alive_client()) return *c;
    // A denial that arrives during this wait is reported without the reset. The next call is the
    // one that starts the new request.
    if (std::holds_alternative<State::DeniedByUser>(st)) {
      return util::ToolError("The user denied the connection request in Kestrune.");
    }
    if (Clock::now() >= deadline) {
      if (std::holds_alternative<State::WaitingForUserConfirmation>(st)) {
        return util::ToolError(
            "Waiting for the user to accept the connection request in Kestrune. Ask the user to choose the "
            "permissions and click 'Accept' in the 'RPC Clients' popup shown in the Kestrune window (it appears "
            "only on the first connection), then retry. The request stays open.");
      }
      return util::ToolError(
          "Timeout while connecting to Kestrune. Is the application busy or blocked by a dialog? Retry later.");
    }
    // Notifications from the connector and the deadline both end the wait. Every state is then
    // checked again, so spurious wakeups are harmless.
    cond.wait_until(lock, deadline);
  }
}

std::pair<std::string, std::optional<std::string>> Session::status() {
  std::lock_guard lock(mutex);
  return {std::string(data.state.status_text()), data.version};
}

bool Session::follow() {
  std::lock_guard lock(mutex);
  return data.follow;
}

void Session::set_follow(bool follow) {
  std::lock_guard lock(mutex);
  data.follow = follow;
  // Clearing the record makes the next set_shown report a change, even for the same document.
  data.shown.reset();
}

bool Session::set_shown(const util::Mp& obj) {
  std::lock_guard lock(mutex);
  // A repeat of the document already recorded returns false and changes nothing.
  if (data.shown && *data.shown == obj) return false;
  data.shown = obj;
  return true;
}

std::optional<std::string> Session::take_note() {
  std::lock_guard lock(mutex);
  // Each note is handed out once; the next call returns nothing until a new note is set.
  return std::exchange(data.note, std::nullopt);
}

void Session::connector_loop(std::shared_ptr<Session> s) {
  for (;;) {
    {
      std::unique_lock lock(s->mutex);
      for (;;) {
        auto& st = s->data.state.v;
        // Only Disconnected together with `wake` starts an attempt. Connecting, waiting and denied
        // states just keep waiting.
        if (std::holds_alternative<State::Disconnected>(st) && s->data.wake) break;
        if (auto c = std::get_if<State::Connected>(&st); c && !c->client.is_alive()) {
          // The client is moved out so the state can become Disconnected while the connection
          // object is dropped outside the lock.
          std::optional<rpc::Client> dead(std::move(c->client));
          st = State::Disconnected{"connection to Kestrune lost"};
          s->data.note = lost_note();
          s->cond.notify_all();
          // The last handle closes the socket: not under the lock, and not
          // kept until the next attempt, which may never come.
          lock.unlock();
          dead.reset();
          lock.lock();
          // The state may have changed while the lock was released, so it is examined again from
          // the top.
          continue;
        }
        // The 500 ms timeout is what notices a Connected client dying, since nothing else signals
        // it. client() notifications end the wait sooner.
        s->cond.wait_for(lock, std::chrono::milliseconds(500));
      }
      // Consumed here, so each request for a connection leads to exactly one attempt.
      s->data.wake = false;
      s->data.state.v = State::Connecting{};
      s->cond.notify_all();
    }

    // Preset so that a bad_alloc thrown out of attempt leaves a lost-connection outcome behind.
    rpc::Outcome<std::tuple<rpc::Client, std::string, std::string>> outcome = rpc::Error::lost("out of memory");
    try {
      outcome = s->attempt();
    } catch (const std::bad_alloc&) {
      // An application that sends too much fails this attempt, not the process.
    }

    bool retry = false;
    {
      std::lock_guard lock(s->mutex);
      Data& d = s->data;
      // Counted under the lock before notify_all, whether the attempt succeeded or not. Waiting
      // client() calls compare it with their entry snapshot.
      ++d.attempts;
      if (auto ok = std::get_if<0>(&outcome)) {
        auto& [client, server_session, version] = *ok;
        // There is no note on the first connection, because `last_session` is still empty then.
        if (d.last_session && *d.last_session != server_session) {
          d.note = "Kestrune was restarted since the last tool call. Projects and editors may have been closed; "
                   "re-check with 'status'.";
        }
        write_stderr("Connected to Kestrune " + version + ".\n");
        d.last_session = server_session;
        d.version = version;
        d.state.v = State::Connected{std::move(client)};
      } else {
        const rpc::Error& e = std::get<1>(outcome);
        // An RPC error with code 33 is taken as the user's denial. It is not retried, and stays
        // DeniedByUser until client() resets it.
        if (auto r = e.as_rpc(); r && r->code == 33) {
          write_stderr("Connection denied by Kestrune: " + r->message + "\n");
          d.state.v = State::DeniedByUser{};
        } else if (auto l = e.as_lost()) {
          d.state.v = State::Disconnected{l->text};
          retry = true;
        } else {
          d.state.v = State::Disconnected{e.display()};
          retry = true;
        }
      }
      s->cond.notify_all();
    }
    // Failed attempts are retried without anyone calling client(). With the defaults, a new
    // attempt starts about every 3 s plus the time the attempt itself takes.
    if (retry) {
      // The pause is spent without the lock, so status and client() calls are not held up.
      std::this_thread::sleep_for(s->options.retry_pause);
      std::lock_guard lock(s->mutex);
      s->data.wake = true;
    }
  }
}

rpc::Outcome<std::tuple<rpc::Client, std::string, std::string>> Session::attempt() {
  // Without test folders the instance folders are read anew on every attempt, so a restarted
  // application is found.
  auto list = rpc::instance::discover(options.folders ? *options.folders : rpc::instance::folders());
  auto chosen = rpc::instance::select(list, rpc::instance::preference());
  // From here on only the chosen instance is kept; the rest of the list is dropped.
  list.clear();
  if (auto why = std::get_if<std::string>(&chosen)) return rpc::Error::lost(*why);
  const auto& instance = std::get<rpc::instance::Instance>(chosen);

  auto connected = rpc::Client::connect(instance.rpc_port);
  if (auto why = std::get_if<std::string>(&connected)) return rpc::Error::lost(*why);
  rpc::Client client = std::get<rpc::Client>(std::move(connected));
  // Every failure after the connect goes through `fail`, so a broken handshake does not leave the
  // connection open.
  auto fail = [&](rpc::Error e) {
    client.close();
    return e;
  };

  rpc::Outcome<Value> init = [&]() -> rpc::Outcome<Value> {
    auto call = client.request("initialize", rpc::codec::map_of({{"protocol", Value(uint64_t{1})}}));
    if (auto e = std::get_if<rpc::Error>(&call)) return *e;
    // An empty optional means that nothing answered within handshake_wait.
    if (auto r = std::get<rpc::Call>(call).wait_timeout(options.handshake_wait, nullptr)) return std::move(*r);
    return no_answer();
  }();
  if (auto e = std::get_if<rpc::Error>(&init)) return fail(*e);
  const Value& result = std::get<Value>(init);

  std::optional<int64_t> protocol;
  if (const Value* p = rpc::get(result, "protocol")) protocol = p->as_i64();
  // The protocol must be exactly 1. A missing or non-integer value compares unequal and is
  // reported as "(none)".
  if (protocol != 1) {
    return fail(rpc::Error::protocol("unsupported protocol version " +
                                     (protocol ? std::to_string(*protocol) : std::string("(none)"))));
  }
  std::optional<std::string_view> nonce;
  // The nonce must be text; any other type counts as missing.
  if (const Value* n = rpc::get(result, "nonce")) nonce = n->text();
  if (!nonce) return fail(rpc::Error::protocol("no nonce received"));

  auto auth = authenticate(*this, client, instance, std::string(*nonce));
  if (auto e = std::get_if<rpc::Error>(&auth)) return fail(*e);
  auto& [server_session, version] = std::get<0>(auth);
  return std::tuple{client, std::move(server_session), std::move(version)};
}

rpc::Outcome<std::pair<std::string, std::string>> Session::authenticate(Session& session, rpc::Client& client,
                                                                        const rpc::instance::Instance& instance,
                                                                        const std::string& server_nonce) {
  using rpc::instance::to_hex;
  // The client nonce is fresh for every attempt, so a server proof from an earlier exchange cannot
  // match `expected`.
  std::string raw_nonce;
  if (auto err = random_bytes(raw_nonce, 32)) return rpc::Error::protocol("no random source: " + *err);
  std::string client_nonce = to_hex(raw_nonce);

  auto bytes = [](const auto& arr) { return std::string_view(reinterpret_cast<const char*>(arr.data()), arr.size()); };
  // `proof` is HMAC-SHA-256 with the instance file's secret over the client label and the server
  // nonce. It shows this client could read that file. The Ed25519 signature over the same nonce,
  // sent with the public key, names which client is connecting.
  auto proof = instance.mac(client_proof_label, server_nonce);
  auto signature = session.key.sign(server_nonce);
  Value params = rpc::codec::map_of({
      {"name", Value::str("Kestrune MCP Server")},
      {"nonce", Value::str(client_nonce)},
      {"proof", Value::str(to_hex(bytes(proof)))},
      {"pubkey", Value::str(to_hex(bytes(session.key.public_key)))},
      {"signature", Value::str(to_hex(bytes(signature)))},
  });
  auto requested = client.request("authenticate", std::move(params));
  if (auto e = std::get_if<rpc::Error>(&requested)) return *e;
  rpc::Call& call = std::get<rpc::Call>(requested);

  // The server must answer with an HMAC over the server label and our nonce. Different labels keep
  // our own proof from being sent back as the server's.
  const auto expected = instance.mac(server_proof_label, client_nonce);
  auto proves = [&](const Value& v) {
    const Value* p = rpc::get(v, "proof");
    auto text = p ? p->text() : std::nullopt;
    auto got = text ? rpc::instance::from_hex(*text) : std::nullopt;
    // The length is checked first because sodium_memcmp compares a fixed count of bytes. The
    // comparison itself takes the same time wherever the bytes differ.
    return got && got->size() == expected.size() && sodium_memcmp(got->data(), expected.data(), expected.size()) == 0;
  };

  bool verified = false;
  // Partial messages may carry a `result` with the server's proof. Once one has passed, later
  // partials may move the state to WaitingForUserConfirmation, which client() reports to the
  // agent.
  auto on_partial = [&](const Value& payload) {
    if (!verified)
      if (const Value* r = rpc::get(payload, "result"); r && proves(*r)) verified = true;
    // Before the server has proved itself its word about asking the user counts for nothing.
    if (!verified) return;
    const Value* i = rpc::get(payload, "interactive");
    if (i && i->boolean() && *i->boolean()) {
      std::lock_guard lock(session.mutex);
      session.data.state.v = State::WaitingForUserConfirmation{};
      session.cond.notify_all();
    }
  };
  // Until the application shows a sign of life the wait is bounded; once it
  // has (it may be asking its user), it is not.
  bool heard = false;
  auto on_message = [&](const Value& payload) {
    heard = true;
    on_partial(payload);
  };
  auto give_up = Clock::now() + session.options.handshake_wait;
  std::optional<rpc::Outcome<Value>> outcome;
  while (!outcome) {
    // Waits run in slices of at most 500 ms. Before any message the slice is also capped by the
    // time left; after one, the loop waits until the call completes.
    auto slice = std::chrono::steady_clock::duration(std::chrono::milliseconds(500));
    if (!heard) {
      auto left = give_up - Clock::now();
      if (left <= Clock::duration::zero()) return no_answer();
      slice = std::min(slice, left);
    }
    // Each message received runs on_message. An empty result only ends this slice.
    outcome = call.wait_timeout(slice, on_message);
  }

  if (auto e = std::get_if<rpc::Error>(&*outcome)) {
    // An RPC error from a server that has not proved itself is not passed on as it came. It is
    // reported as a failed proof instead.
    if (auto r = e->as_rpc(); r && !verified) {
      return rpc::Error::protocol("the server could not prove its identity (" + r->message + ")");
    }
    return *e;
  }
  const Value& result = std::get<Value>(*outcome);
  // The final result must carry the proof itself, even when a partial message already did.
  if (!proves(result)) return rpc::Error::protocol("the server could not prove its identity");
  const Value* s = rpc::get(result, "session");
  auto s_text = s ? s->text() : std::nullopt;
  // The server's session must equal the one in the instance file. This ties the connection to the
  // instance chosen and to the secret used.
  if (!s_text || *s_text != instance.session) return rpc::Error::protocol("unexpected session of the server");
  std::string version;
  // The version is optional; it is left empty when it is missing or not text.
  if (const Value* v = rpc::get(result, "version")) {
    if (auto t = v->text()) version = std::string(*t);
  }
  return std::pair{std::string(*s_text), std::move(version)};
}

}  // namespace session
