#include "rpc.hpp"

#include "sys.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace rpc {

namespace {

using sys::os_error;

}  // namespace

std::string Error::display() const {
  if (auto r = as_rpc()) return r->message + " (RPC error " + std::to_string(r->code) + ")";
  if (auto l = as_lost()) return "Connection lost: " + l->text;
  if (too_large_answer()) return "Answer too large";
  return "Protocol error: " + as_protocol()->text;
}

// ---- channel ----------------------------------------------------------------

Sender& Sender::operator=(Sender&& o) noexcept {
  if (this != &o) {
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

Sender::~Sender() { close(); }

void Sender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->cond.notify_one();
  state_.reset();
}

void Sender::send(Msg msg) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(msg));
  }
  state_->cond.notify_one();
}

void Sender::send_progress(Msg msg) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->progress) state_->queue.erase(*state_->progress);
    state_->queue.push_back(std::move(msg));
    state_->progress = std::prev(state_->queue.end());
  }
  state_->cond.notify_one();
}

std::variant<Msg, Receiver::Timeout, Receiver::Closed> Receiver::recv_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  state_->cond.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->closed; });
  if (!state_->queue.empty()) {
    if (state_->progress && *state_->progress == state_->queue.begin()) state_->progress.reset();
    Msg m = std::move(state_->queue.front());
    state_->queue.pop_front();
    return m;
  }
  if (state_->closed) return Closed{};
  return Timeout{};
}

// ---- connection ---------------------------------------------------------------

Inner::~Inner() {
  if (writer >= 0) ::close(writer);
}

namespace {

// Writes as much of `bytes` as the socket takes, waiting for room unless
// `nowait`; the count written, or the error number.
std::variant<std::size_t, int> write_some(int fd, std::string_view bytes, bool nowait) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | (nowait ? MSG_DONTWAIT : 0));
    // Lets a plain file stand in for the socket (the fuzzer writes to /dev/null).
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && nowait && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n == 0) return EIO;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

void Backlog::consume(std::size_t n) {
  written += n;
  if (written == bytes.size()) {
    bytes.clear();
    written = 0;
  } else if (written >= 64 * 1024 && written >= bytes.size() - written) {
    bytes.erase(0, written);
    written = 0;
  }
}

void Backlog::clear() {
  std::string().swap(bytes);
  written = 0;
}

std::optional<Error> Inner::send(const Value& message) {
  std::string bytes = codec::encode(message);
  std::lock_guard lock(writer_mutex);
  // What the reader could not write goes first: a message begun on the wire
  // must be finished before another starts.
  {
    std::lock_guard d(deferred_mutex);
    unsent.append(deferred);
    std::string().swap(deferred);
  }
  for (std::string_view part : {unsent.waiting(), std::string_view(bytes)}) {
    auto written = write_some(writer, part, false);
    if (auto err = std::get_if<int>(&written)) {
      alive.store(false, std::memory_order_release);
      unsent.clear();
      return Error::lost(*err == EIO ? std::string("failed to write whole buffer") : os_error(*err));
    }
  }
  unsent.clear();
  return std::nullopt;
}

bool Inner::send_nowait(const Value& message) {
  std::string bytes = codec::encode(message);
  std::unique_lock lock(writer_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // A caller is writing (perhaps blocked on a full socket): it sends these after its own.
    std::lock_guard d(deferred_mutex);
    if (deferred.size() + bytes.size() > max_unsent) return false;
    deferred += bytes;
    return true;
  }
  {
    std::lock_guard d(deferred_mutex);
    unsent.append(deferred);
    std::string().swap(deferred);
  }
  unsent.append(bytes);
  auto written = write_some(writer, unsent.waiting(), true);
  if (std::get_if<int>(&written)) {
    // The reader learns of a broken socket from its next read.
    alive.store(false, std::memory_order_release);
    unsent.clear();
    return true;
  }
  unsent.consume(std::get<std::size_t>(written));
  return unsent.size() <= max_unsent;
}

void Inner::fail_all(std::string_view message) {
  alive.store(false, std::memory_order_release);
  std::unordered_map<uint32_t, Sender> gone;
  {
    std::lock_guard lock(pending_mutex);
    for (auto& [id, tx] : pending) tx.send(Msg{Msg::Final{Error::lost(std::string(message))}});
    gone.swap(pending);
  }
}

std::optional<std::pair<uint32_t, Receiver>> Inner::register_call(bool wire) {
  auto state = std::make_shared<detail::ChannelState>();
  state->wire = wire;
  std::lock_guard lock(pending_mutex);
  // Tested under the lock: fail_all clears the flag before it empties the map,
  // so a call registered here is either failed by it or refused now.
  if (!alive.load(std::memory_order_acquire)) return std::nullopt;
  uint32_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  if (id == 0) id = next_id.fetch_add(1, std::memory_order_relaxed);
  pending.insert_or_assign(id, Sender(state));
  return std::pair{id, Receiver(std::move(state))};
}

namespace {

// A partial whose only members are "message" and "progress": only the newest
// one not yet read matters.
bool progress_only(const Value& payload) {
  const Map* m = payload.map();
  if (!m || m->empty()) return false;
  for (const auto& entry : *m) {
    const codec::Str* key = std::get_if<codec::Str>(&entry.first.v);
    if (!key || (key->bytes != "message" && key->bytes != "progress")) return false;
  }
  return true;
}

}  // namespace

void read_messages(const std::shared_ptr<Inner>& inner, codec::StreamReader& reader);

std::optional<codec::Allowance> Inner::admit(uint64_t kind, uint64_t id) {
  if (kind != 1 && kind != 2) return std::nullopt;
  std::lock_guard lock(pending_mutex);
  auto it = id <= UINT32_MAX ? pending.find(static_cast<uint32_t>(id)) : pending.end();
  if (it == pending.end()) return std::nullopt;
  const detail::ChannelState* st = it->second.state();
  codec::Allowance left;
  left.bytes = codec::max_answer_bytes - std::min(st->bytes, codec::max_answer_bytes);
  left.values = codec::max_answer_values - std::min(st->values, codec::max_answer_values);
  left.wire = st->wire && kind == 1;
  return left;
}

bool Inner::route(Value message, const codec::Decoder::Usage& usage) {
  Array* a = message.array();
  if (!a || a->empty()) return true;
  auto kind = (*a)[0].as_u64();
  if (!kind) return true;
  uint32_t id = 0;
  if (a->size() > 1) {
    if (auto u = (*a)[1].as_u64()) id = static_cast<uint32_t>(*u);
  }
  if (usage.too_large && (*kind == 1 || *kind == 2)) {
    // The call ends here; whatever else comes for it finds no call and is skipped unbuilt.
    std::lock_guard lock(pending_mutex);
    auto it = pending.find(id);
    if (it == pending.end()) return true;
    Sender tx = std::move(it->second);
    pending.erase(it);
    tx.send(Msg{Msg::Final{Error::too_large()}});
    return true;
  }
  switch (*kind) {
    case 0: {
      // The client serves no methods of its own. The answer must not block
      // the reader, or a peer that stops reading would stop it too.
      return send_nowait(Value(Array{Value(uint64_t{1}), Value(uint64_t{id}), Value(uint64_t{31}),
                                     codec::map_of({{"message", Value::str("Method not found")}})}));
    }
    case 1: {
      int64_t status = -1;
      if (a->size() > 2) {
        if (auto s = (*a)[2].as_i64()) status = *s;
      }
      Value payload = a->size() > 3 ? std::move((*a)[3]) : Value();
      Outcome<Value> outcome = Value();
      if (status == 0) {
        outcome = std::move(payload);
      } else {
        std::string text = "Unknown error";
        payload = codec::built(std::move(payload));
        if (const Value* m = codec::get(payload, "message")) {
          if (auto t = m->text()) text = std::string(*t);
        }
        outcome = Error::rpc(std::move(text), status);
      }
      Sender tx;
      {
        std::lock_guard lock(pending_mutex);
        auto it = pending.find(id);
        if (it == pending.end()) return true;
        tx = std::move(it->second);
        pending.erase(it);
        tx.send(Msg{Msg::Final{std::move(outcome)}});
      }
      return true;
    }
    case 2: {
      Value payload = a->size() > 2 ? std::move((*a)[2]) : Value();
      std::lock_guard lock(pending_mutex);
      auto it = pending.find(id);
      if (it == pending.end()) return true;
      if (progress_only(payload)) {
        it->second.send_progress(Msg{Msg::Partial{std::move(payload)}});
        return true;
      }
      detail::ChannelState* st = it->second.state();
      st->bytes += usage.bytes;
      st->values += usage.values;
      it->second.send(Msg{Msg::Partial{std::move(payload)}});
      return true;
    }
    default:
      return true;
  }
}

void read_loop(const std::shared_ptr<Inner>& inner, codec::StreamReader& reader) {
  // Messages are built only as far as their call may still grow.
  std::weak_ptr<Inner> weak = inner;
  reader.decoder.set_admit([weak](uint64_t kind, uint64_t id) -> std::optional<codec::Allowance> {
    auto in = weak.lock();
    if (!in) return std::nullopt;
    return in->admit(kind, id);
  });
  try {
    read_messages(inner, reader);
  } catch (const std::bad_alloc&) {
    // Whatever the peer sent, it ends this connection, not the process.
    (void)::shutdown(inner->writer, SHUT_RDWR);
    inner->fail_all("out of memory");
  }
}

void read_messages(const std::shared_ptr<Inner>& inner, codec::StreamReader& reader) {
  for (;;) {
    auto r = codec::read_message(reader);
    if (auto e = std::get_if<codec::ReadError>(&r)) {
      inner->fail_all(e->text);
      return;
    }
    auto& m = std::get<std::optional<Value>>(r);
    if (!m) {
      inner->fail_all("closed by server");
      return;
    }
    if (!inner->route(std::move(*m), reader.decoder.usage())) {
      // Answers pile up unread: the peer is not listening, and waiting for it
      // would stop this reader and every call with it.
      (void)::shutdown(inner->writer, SHUT_RDWR);
      inner->fail_all("Kestrune sends requests but does not read the answers");
      return;
    }
  }
}

void name_thread(std::string_view name) {
  char buf[16] = {};
  name.copy(buf, std::min<std::size_t>(name.size(), 15));
  (void)pthread_setname_np(pthread_self(), buf);
}

// ---- merging ----------------------------------------------------------------

namespace {

// Keys are hashed with a key drawn once per process, so that no peer can
// choose keys that share a hash and make each new key scan all earlier ones.
class KeyHash {
 public:
  // The hash of `key`; nothing when the key equals no value, itself included
  // (it holds a NaN), so that no scan could ever find it.
  std::optional<uint64_t> operator()(const Value& key) {
    bytes_.clear();
    if (!put(key)) return std::nullopt;
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size(), secret());
    uint64_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
  }

 private:
  static const unsigned char* secret() {
    static const std::array<unsigned char, crypto_shorthash_KEYBYTES> key = [] {
      std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
      if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
      randombytes_buf(k.data(), k.size());
      return k;
    }();
    return key.data();
  }

  template <class T>
  void raw(T x) {
    bytes_.append(reinterpret_cast<const char*>(&x), sizeof x);
  }
  void blob(char tag, const std::string& b) {
    bytes_ += tag;
    raw(uint64_t{b.size()});
    bytes_ += b;
  }

  // Writes a form of the value that two values share exactly when they are
  // equal: the kind, then the content with its lengths (0.0 and -0.0 alike).
  // Nesting is bounded by the decoder.
  bool put(const Value& value) {
    return std::visit(
        [&](const auto& x) -> bool {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, codec::Nil>) {
            bytes_ += 'n';
          } else if constexpr (std::is_same_v<T, bool>) {
            bytes_ += x ? 'T' : 'F';
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            bytes_ += 'u';
            raw(x);
          } else if constexpr (std::is_same_v<T, codec::NegInt>) {
            bytes_ += 'i';
            raw(x.v);
          } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
            if (std::isnan(x)) return false;
            bytes_ += sizeof(T) == 4 ? 'f' : 'd';
            raw(x == 0 ? T(0) : x);
          } else if constexpr (std::is_same_v<T, codec::Str>) {
            blob('s', x.bytes);
          } else if constexpr (std::is_same_v<T, codec::Bin>) {
            blob('b', x.bytes);
          } else if constexpr (std::is_same_v<T, codec::Raw>) {
            blob('r', x.bytes);
          } else if constexpr (std::is_same_v<T, codec::Ext>) {
            bytes_ += 'e';
            raw(x.type);
            blob('x', x.bytes);
          } else if constexpr (std::is_same_v<T, Array>) {
            bytes_ += 'a';
            raw(uint64_t{x.size()});
            for (const auto& e : x)
              if (!put(e)) return false;
          } else if constexpr (std::is_same_v<T, Map>) {
            bytes_ += 'm';
            raw(uint64_t{x.size()});
            for (const auto& [k, e] : x)
              if (!put(k) || !put(e)) return false;
          }
          return true;
        },
        value.v);
  }

  std::string bytes_;
};

}  // namespace

// Where a map's keys are: for each hash the positions of the keys with that
// hash in order, chained, grown as entries are appended; and the same for the
// maps held by its entries. Keys that equal nothing are not indexed.
struct MergeIndex {
  static constexpr std::size_t none = SIZE_MAX;
  struct Chain {
    std::size_t first, last;
  };
  std::unordered_map<uint64_t, Chain> chains;
  std::vector<std::size_t> next;  // by position: the next one with the same hash
  std::size_t indexed = 0;
  std::unordered_map<std::size_t, std::unique_ptr<MergeIndex>> children;

  void add(uint64_t hash, std::size_t at) {
    if (next.size() <= at) next.resize(at + 1, none);
    auto [it, fresh] = chains.try_emplace(hash, Chain{at, at});
    if (!fresh) {
      next[it->second.last] = at;
      it->second.last = at;
    }
  }
  void reset() {
    chains.clear();
    next.clear();
    indexed = 0;
    children.clear();
  }
};

namespace {

void merge_indexed(Value& target, const Value& piece, MergeIndex& index, KeyHash& hash) {
  if (piece.is_nil()) return;
  if (const Array* pa = piece.array()) {
    if (Array* ta = target.array()) {
      ta->insert(ta->end(), pa->begin(), pa->end());
      return;
    }
  } else if (const Map* pm = piece.map()) {
    if (Map* tm = target.map()) {
      for (; index.indexed < tm->size(); ++index.indexed)
        if (auto h = hash((*tm)[index.indexed].first)) index.add(*h, index.indexed);
      for (const auto& entry : *pm) {
        const std::optional<uint64_t> h = hash(entry.first);
        // The first entry with an equal key, as a scan in order would find.
        std::size_t at = MergeIndex::none;
        if (h)
          if (auto chain = index.chains.find(*h); chain != index.chains.end())
            for (std::size_t p = chain->second.first; p != MergeIndex::none; p = index.next[p])
              if ((*tm)[p].first == entry.first) {
                at = p;
                break;
              }
        if (at != MergeIndex::none) {
          auto& child = index.children[at];
          if (!child) child = std::make_unique<MergeIndex>();
          merge_indexed((*tm)[at].second, entry.second, *child, hash);
        } else {
          tm->push_back(entry);
          if (h) index.add(*h, tm->size() - 1);
          index.indexed = tm->size();
        }
      }
      return;
    }
  }
  target = piece;
  index.reset();
}

void merge_indexed(Value& target, const Value& piece, MergeIndex& index) {
  KeyHash hash;
  merge_indexed(target, piece, index, hash);
}

}  // namespace

void merge(Value& target, const Value& piece) {
  MergeIndex index;
  merge_indexed(target, piece, index);
}


// ---- calls ------------------------------------------------------------------

Call::Call(std::shared_ptr<Inner> inner, Receiver rx, uint32_t id)
    : inner_(std::move(inner)), rx_(std::move(rx)), index_(std::make_unique<MergeIndex>()), id_(id) {}

Call::Call(Call&& o) noexcept
    : inner_(std::move(o.inner_)),
      rx_(std::move(o.rx_)),
      merged_(std::move(o.merged_)),
      index_(std::move(o.index_)),
      id_(o.id_),
      got_partial_(o.got_partial_) {}

Call::~Call() {
  if (!inner_) return;
  Sender tx;
  std::lock_guard lock(inner_->pending_mutex);
  auto it = inner_->pending.find(id_);
  // After the ids wrapped the slot may belong to a newer call.
  if (it != inner_->pending.end() && it->second.state() == rx_.state()) {
    tx = std::move(it->second);
    inner_->pending.erase(it);
  }
}

std::optional<Outcome<Value>> Call::wait_timeout(std::chrono::steady_clock::duration timeout,
                                                 const OnPartial& on_partial) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto r = rx_.recv_until(deadline);
    if (std::holds_alternative<Receiver::Timeout>(r)) return std::nullopt;
    if (std::holds_alternative<Receiver::Closed>(r)) return Outcome<Value>(Error::lost("reader stopped"));
    Msg& m = std::get<Msg>(r);
    if (auto p = std::get_if<Msg::Partial>(&m.v)) {
      if (const Value* piece = codec::get(p->payload, "result")) {
        merge_indexed(merged_, *piece, *index_);
        got_partial_ = true;
      }
      if (on_partial) on_partial(p->payload);
      continue;
    }
    auto& outcome = std::get<Msg::Final>(m.v).outcome;
    if (auto v = std::get_if<Value>(&outcome); v && got_partial_) {
      merge_indexed(merged_, codec::built(std::move(*v)), *index_);
      Value out = std::move(merged_);
      merged_ = Value();
      index_->reset();
      return Outcome<Value>(std::move(out));
    }
    return std::move(outcome);
  }
}

Outcome<Value> Call::wait() {
  for (;;) {
    if (auto r = wait_timeout(std::chrono::seconds(3600), nullptr)) return std::move(*r);
  }
}

void Call::cancel() {
  (void)inner_->send(Value(Array{Value(uint64_t{3}), Value(uint64_t{id_})}));
}

// ---- client -----------------------------------------------------------------

std::variant<Client, std::string> Client::connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return os_error(errno);
  auto fail = [&](int err) -> std::variant<Client, std::string> {
    ::close(fd);
    return os_error(err);
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    if (errno != EINPROGRESS) return fail(errno);
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, 2000);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errno);
    if (n == 0) return fail(ETIMEDOUT);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return fail(errno);
    if (err != 0) return fail(err);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return fail(errno);
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) return fail(errno);
  int rfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (rfd < 0) return fail(errno);

  auto inner = std::make_shared<Inner>(fd);
  try {
    std::thread([inner, rfd] {
      name_thread("rpc-client-reader");
      codec::StreamReader reader([rfd](char* buf, std::size_t n) { return static_cast<long>(::recv(rfd, buf, n, 0)); });
      read_loop(inner, reader);
      ::close(rfd);
    }).detach();
  } catch (const std::system_error& e) {
    ::close(rfd);
    return e.code().message();
  }
  return Client(std::move(inner));
}

Outcome<Call> Client::request(std::string_view method, Value params, bool wire) {
  auto reg = inner_->register_call(wire);
  if (!reg) return Error::lost("connection is closed");
  auto& [id, rx] = *reg;
  Call call(inner_, std::move(rx), id);
  // Built element by element: a list initialiser would copy the parameters.
  Array message;
  message.reserve(4);
  message.push_back(Value(uint64_t{0}));
  message.push_back(Value(uint64_t{id}));
  message.push_back(Value::str(std::string(method)));
  message.push_back(std::move(params));
  auto err = inner_->send(Value(std::move(message)));
  if (err) return std::move(*err);
  return Outcome<Call>(std::in_place_index<0>, std::move(call));
}

void Client::close() {
  // Pending calls are failed before the shutdown: the reader would otherwise
  // see the end of the stream first and name the server as the one who closed.
  inner_->fail_all("closed by client");
  {
    std::lock_guard lock(inner_->writer_mutex);
    (void)::shutdown(inner_->writer, SHUT_RDWR);
  }
}

}  // namespace rpc
