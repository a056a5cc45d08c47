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

#include <algorithm>
#include <cerrno>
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

std::size_t mix(std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)); }

// Equal values hash alike (0.0 and -0.0 included); nesting is bounded by the decoder.
std::size_t hash_value(const Value& value) {
  return std::visit(
      [](const auto& x) -> std::size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, codec::Nil>) {
          return 0;
        } else if constexpr (std::is_same_v<T, codec::NegInt>) {
          return std::hash<int64_t>{}(x.v);
        } else if constexpr (std::is_same_v<T, codec::Str> || std::is_same_v<T, codec::Bin> ||
                             std::is_same_v<T, codec::Raw>) {
          return std::hash<std::string>{}(x.bytes);
        } else if constexpr (std::is_same_v<T, codec::Ext>) {
          return mix(std::hash<std::string>{}(x.bytes), static_cast<std::size_t>(x.type));
        } else if constexpr (std::is_same_v<T, Array>) {
          std::size_t h = x.size();
          for (const auto& e : x) h = mix(h, hash_value(e));
          return h;
        } else if constexpr (std::is_same_v<T, Map>) {
          std::size_t h = x.size();
          for (const auto& [k, e] : x) h = mix(mix(h, hash_value(k)), hash_value(e));
          return h;
        } else {
          return std::hash<T>{}(x);
        }
      },
      value.v);
}

}  // namespace

// The positions of a map's keys by their hash, grown as entries are
// appended, and the same for the maps held by its entries.
struct MergeIndex {
  std::unordered_map<std::size_t, std::vector<std::size_t>> positions;
  std::size_t indexed = 0;
  std::unordered_map<std::size_t, std::unique_ptr<MergeIndex>> children;

  void reset() {
    positions.clear();
    indexed = 0;
    children.clear();
  }
};

namespace {

void merge_indexed(Value& target, const Value& piece, MergeIndex& index) {
  if (piece.is_nil()) return;
  if (const Array* pa = piece.array()) {
    if (Array* ta = target.array()) {
      ta->insert(ta->end(), pa->begin(), pa->end());
      return;
    }
  } else if (const Map* pm = piece.map()) {
    if (Map* tm = target.map()) {
      for (; index.indexed < tm->size(); ++index.indexed)
        index.positions[hash_value((*tm)[index.indexed].first)].push_back(index.indexed);
      for (const auto& entry : *pm) {
        std::vector<std::size_t>& bucket = index.positions[hash_value(entry.first)];
        // The first entry with an equal key, as a scan in order would find.
        auto at = std::find_if(bucket.begin(), bucket.end(), [&](std::size_t p) { return (*tm)[p].first == entry.first; });
        if (at != bucket.end()) {
          auto& child = index.children[*at];
          if (!child) child = std::make_unique<MergeIndex>();
          merge_indexed((*tm)[*at].second, entry.second, *child);
        } else {
          tm->push_back(entry);
          bucket.push_back(tm->size() - 1);
          index.indexed = tm->size();
        }
      }
      return;
    }
  }
  target = piece;
  index.reset();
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
