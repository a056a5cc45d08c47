// The RPC client: one authenticated-later TCP connection to the application,
// MessagePack messages back to back, requests routed to their callers by id.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "rpc/codec.hpp"

namespace rpc {

using Value = codec::Value;
using codec::Array;
using codec::Map;

// The failure of a call.
struct Error {
  // A final response with a non-zero status.
  struct Rpc {
    std::string message;
    int64_t code = 0;
  };
  // The connection ended or a write failed.
  struct Lost {
    std::string text;
  };
  // A handshake answer of the wrong form.
  struct Protocol {
    std::string text;
  };
  // The answer to the call held more than `codec::max_answer_bytes` or
  // `codec::max_answer_values`; the rest of it was skipped.
  struct TooLarge {};
  std::variant<Rpc, Lost, Protocol, TooLarge> v;

  static Error rpc(std::string message, int64_t code) { return Error{Rpc{std::move(message), code}}; }
  static Error lost(std::string text) { return Error{Lost{std::move(text)}}; }
  static Error protocol(std::string text) { return Error{Protocol{std::move(text)}}; }
  static Error too_large() { return Error{TooLarge{}}; }

  const Rpc* as_rpc() const { return std::get_if<Rpc>(&v); }
  const Lost* as_lost() const { return std::get_if<Lost>(&v); }
  const Protocol* as_protocol() const { return std::get_if<Protocol>(&v); }
  bool too_large_answer() const { return std::holds_alternative<TooLarge>(v); }

  // "{message} (RPC error {code})", "Connection lost: {text}", "Protocol error: {text}"
  // or "Answer too large".
  std::string display() const;
};

// A value or the error that replaced it.
template <class T>
using Outcome = std::variant<T, Error>;

// One routed message for a call.
struct Msg {
  struct Partial {
    Value payload;
  };
  struct Final {
    Outcome<Value> outcome;
  };
  std::variant<Partial, Final> v;
};

// An unbounded single-consumer channel: the reader thread never blocks on it.
namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cond;
  std::list<Msg> queue;
  // The queued partial that carries only progress, if any: a newer one replaces it.
  std::optional<std::list<Msg>::iterator> progress;
  bool closed = false;
  // What the call's answer has brought so far; kept by the reader under the pending lock.
  uint64_t bytes = 0;
  uint64_t values = 0;
  // The final answer's payload is wanted in wire form (a codec::Raw).
  bool wire = false;
};
}  // namespace detail

class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender();

  void send(Msg msg);
  // A partial that carries only progress: it replaces one not yet read.
  void send_progress(Msg msg);
  const detail::ChannelState* state() const { return state_.get(); }
  detail::ChannelState* state() { return state_.get(); }

 private:
  void close();
  std::shared_ptr<detail::ChannelState> state_;
};

class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

  struct Timeout {};
  struct Closed {};
  // A message already queued is taken even when the deadline has passed.
  std::variant<Msg, Timeout, Closed> recv_until(std::chrono::steady_clock::time_point deadline);
  const detail::ChannelState* state() const { return state_.get(); }

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

// Bytes waiting for the socket: appended at the end and written from the
// front, so that adding to a long backlog costs only what is added.
struct Backlog {
  std::string bytes;
  std::size_t written = 0;  // the prefix of `bytes` already on the wire

  std::string_view waiting() const { return std::string_view(bytes).substr(written); }
  std::size_t size() const { return bytes.size() - written; }
  void append(std::string_view more) { bytes += more; }
  // Marks `n` more bytes as written; the written prefix is dropped once it
  // outweighs what still waits, which keeps every byte's moves bounded.
  void consume(std::size_t n);
  void clear();
};

// The state of one connection, shared by its handles, its calls and its reader.
struct Inner {
  explicit Inner(int writer_fd) : writer(writer_fd) {}
  ~Inner();
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  std::mutex writer_mutex;
  int writer;
  std::mutex pending_mutex;
  std::unordered_map<uint32_t, Sender> pending;
  std::atomic<uint32_t> next_id{1};
  std::atomic<bool> alive{true};

  // The most bytes of answers to the peer's requests that may wait unwritten.
  static constexpr std::size_t max_unsent = 1024 * 1024;
  // What the reader's answers left unwritten; sent first by the next writer.
  Backlog unsent;  // under the writer lock
  std::mutex deferred_mutex;
  std::string deferred;

  // Encodes outside the lock, then writes the whole message under it.
  std::optional<Error> send(const Value& message);
  // Writes without waiting for room, keeping the rest for later; false when
  // more than `max_unsent` bytes would then wait.
  bool send_nowait(const Value& message);
  // Ends every pending call with a lost connection carrying `message`.
  void fail_all(std::string_view message);
  // Handles one message from the peer: answers, partials, requests of its own.
  // `usage` is what the message brought, counted against its call's allowance.
  // False when the connection must end.
  bool route(Value message, const codec::Decoder::Usage& usage = {});
  // How much of a message for `id` may be kept; nothing when only its kind
  // and id matter (a request of the peer, a call no longer waiting).
  std::optional<codec::Allowance> admit(uint64_t kind, uint64_t id);
  // Registers a channel for a new id; nothing once the connection has died.
  std::optional<std::pair<uint32_t, Receiver>> register_call(bool wire = false);
};

struct MergeIndex;

class Call {
 public:
  Call(std::shared_ptr<Inner> inner, Receiver rx, uint32_t id);
  Call(Call&& o) noexcept;
  Call& operator=(Call&&) = delete;
  Call(const Call&) = delete;
  ~Call();

  using OnPartial = std::function<void(const Value&)>;
  // Nothing when the time-out passed first; the call may be waited for again.
  std::optional<Outcome<Value>> wait_timeout(std::chrono::steady_clock::duration timeout,
                                             const OnPartial& on_partial);
  Outcome<Value> wait();
  // Asks the host to stop; its final answer still arrives through wait.
  void cancel();
  uint32_t id() const { return id_; }

 private:
  std::shared_ptr<Inner> inner_;
  Receiver rx_;
  Value merged_;
  // Where the keys of `merged_`'s maps are, so that merging stays linear.
  std::unique_ptr<MergeIndex> index_;
  uint32_t id_;
  bool got_partial_ = false;
};

class Client {
 public:
  explicit Client(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  // 127.0.0.1:port with a 2 s connect time-out; the failure is the system's text.
  static std::variant<Client, std::string> connect(uint16_t port);

  // With `wire` a successful answer that came whole is handed over in wire
  // form (a codec::Raw, see codec::built); one merged from partials is built.
  Outcome<Call> request(std::string_view method, Value params, bool wire = false);
  bool is_alive() const { return inner_->alive.load(std::memory_order_acquire); }
  void close();
  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

// Merges a partial result into what came before.
void merge(Value& target, const Value& piece);

// The first member of a map whose key is the string `key`.
inline const Value* get(const Value& value, std::string_view key) { return codec::get(value, key); }

// The reader loop of one connection; returns when the stream ends or breaks.
void read_loop(const std::shared_ptr<Inner>& inner, codec::StreamReader& reader);

// Names the calling thread, cut to the 15 characters Linux keeps.
void name_thread(std::string_view name);

}  // namespace rpc
