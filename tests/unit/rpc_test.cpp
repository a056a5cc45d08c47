/*
 * Exercises an RPC client that exchanges MessagePack arrays with an application over a loopback
 * TCP socket. Kind 0 is a request [0, id, method, params], kind 1 an answer [1, id, status,
 * payload], kind 2 a partial [2, id, payload] and kind 3 a cancel [3, id]. Peer plays the
 * application: it accepts the client's connection, reads whole decoded values and writes encoded
 * ones, so each test drives both ends. Other tests call the pieces directly: merge of partial
 * results, the write Backlog, the stream reader and the Decoder with its per-call allowances.
 */
#include "rpc.hpp"
#include "util.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

namespace {

using rpc::Value;
using rpc::codec::Array;
using rpc::codec::map_of;
using namespace std::chrono_literals;

// Shorthands that keep the expected wire messages below readable as nested arrays.
Value u(uint64_t x) { return Value(x); }
Value s(const char* t) { return Value::str(t); }
Value arr(std::initializer_list<Value> xs) { return Value(Array(xs)); }

// The application's side of one connection, driven by the test.
class Peer {
 public:
  // Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reports.
  // Because listen runs here, a client can connect before accept is called.
  Peer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Peer() {
    close();
    ::close(listener_);
  }

  // Client::connect completes against the listen backlog, so it can run before accept4 on the same
  // thread. std::get throws std::bad_variant_access if connecting failed, which fails the test.
  rpc::Client connect() {
    auto c = rpc::Client::connect(port);
    fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // The reader pulls bytes straight from the accepted socket, so it sees exactly what the client
    // wrote.
    reader_ = std::make_unique<rpc::codec::StreamReader>(
        [fd = fd_](char* b, std::size_t n) { return static_cast<long>(::recv(fd, b, n, 0)); });
    return std::get<rpc::Client>(std::move(c));
  }
  // An error or the end of the stream comes back as a nil Value, so a comparison with an expected
  // message fails instead of crashing.
  Value recv() {
    auto r = rpc::codec::read_message(*reader_);
    auto* v = std::get_if<std::optional<Value>>(&r);
    return v && *v ? **v : Value();
  }
  void send(const Value& v) { send_raw(rpc::codec::encode(v)); }
  // MSG_NOSIGNAL keeps a write to a socket the client has closed from raising SIGPIPE. Only the
  // client's reaction is checked, so the count sent is ignored.
  void send_raw(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Resetting to -1 makes the destructor's later close skip a descriptor that is already closed.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  uint16_t port = 0;

 private:
  int listener_ = -1;
  int fd_ = -1;
  std::unique_ptr<rpc::codec::StreamReader> reader_;
};

rpc::Call request(rpc::Client& c, const char* method, Value params = Value()) {
  auto r = c.request(method, std::move(params));
  return std::move(std::get<rpc::Call>(r));
}

// A value in place of an error gives a fixed text that matches none of the expected error texts.
std::string error_text(const rpc::Outcome<Value>& o) {
  auto e = std::get_if<rpc::Error>(&o);
  return e ? e->display() : "(value)";
}

// Maps merge key by key, recursing into the value of a key both sides hold. A nil piece changes
// nothing, and in every other pairing the piece replaces the target.
TEST(RpcMerge, CombinesPiecesByKind) {
  struct Case {
    const char* name;
    Value target, piece, want;
  } cases[] = {
      {"arrays append", arr({u(1)}), arr({u(2), u(3)}), arr({u(1), u(2), u(3)})},
      {"nil piece keeps target", arr({u(1)}), Value(), arr({u(1)})},
      {"array into nil replaces", Value(), arr({u(1)}), arr({u(1)})},
      {"maps merge by key, new keys appended", map_of({{"a", arr({u(1)})}}),
       map_of({{"a", arr({u(2)})}, {"b", u(1)}}), map_of({{"a", arr({u(1), u(2)})}, {"b", u(1)}})},
      {"scalar replaces", u(5), u(6), u(6)},
      {"map into array replaces", arr({u(1)}), map_of({{"a", u(1)}}), map_of({{"a", u(1)}})},
  };
  for (auto& c : cases) {
    rpc::merge(c.target, c.piece);
    EXPECT_EQ(c.target, c.want) << c.name;
  }
}

TEST(RpcError, DisplayTexts) {
  EXPECT_EQ(rpc::Error::rpc("Bad", 40).display(), "Bad (RPC error 40)");
  EXPECT_EQ(rpc::Error::lost("closed by server").display(), "Connection lost: closed by server");
  EXPECT_EQ(rpc::Error::protocol("no nonce received").display(), "Protocol error: no nonce received");
}

// Ids start at 1 and rise by one per request. A request without params still carries nil as its
// fourth element.
TEST(RpcClient, RequestsCarryIdsFromOneAndAnswersReachTheirCalls) {
  Peer peer;
  auto client = peer.connect();
  auto first = request(client, "A/one", map_of({{"x", u(1)}}));
  auto second = request(client, "A/two");
  EXPECT_EQ(peer.recv(), arr({u(0), u(1), s("A/one"), map_of({{"x", u(1)}})}));
  EXPECT_EQ(peer.recv(), arr({u(0), u(2), s("A/two"), Value()}));
  // Out of order, with an unknown id and junk in between: neither disturbs the calls.
  peer.send(arr({u(1), u(2), u(0), s("two")}));
  peer.send(arr({u(1), u(77), u(0), s("nobody")}));
  // A bare integer, an empty array and kind 9 are not messages and are skipped.
  peer.send(u(5));
  peer.send(arr({}));
  peer.send(arr({u(9), u(1)}));
  // An answer with status 0 and no payload element completes call 1 with nil.
  peer.send(arr({u(1), u(1), u(0)}));
  EXPECT_EQ(std::get<Value>(second.wait()), s("two"));
  EXPECT_EQ(std::get<Value>(first.wait()), Value());
}

// The message comes from the payload's message member. With no such member, or a payload that is
// not a map, the message is Unknown error. An empty message stays empty, and a status that is not
// an integer shows as -1.
TEST(RpcClient, ErrorResponses) {
  struct Case {
    Value status, payload;
    std::string want;
  } cases[] = {
      {u(40), map_of({{"message", s("Bad args")}}), "Bad args (RPC error 40)"},
      {u(40), map_of({}), "Unknown error (RPC error 40)"},
      {u(40), s("text"), "Unknown error (RPC error 40)"},
      {u(100), map_of({{"message", s("")}}), " (RPC error 100)"},
      {s("x"), map_of({{"message", s("odd")}}), "odd (RPC error -1)"},
  };
  Peer peer;
  auto client = peer.connect();
  for (const auto& c : cases) {
    auto call = request(client, "M/m");
    Value msg = peer.recv();
    // The answer echoes the id the client put in element 1 of the request it just sent.
    peer.send(arr({u(1), (*msg.array())[1], c.status, c.payload}));
    EXPECT_EQ(error_text(call.wait()), c.want);
  }
}

TEST(RpcClient, PartialResultsMergeIntoTheFinalOne) {
  Peer peer;
  auto client = peer.connect();
  auto call = request(client, "M/m");
  peer.recv();
  std::vector<Value> seen;
  auto keep = [&](const Value& p) { seen.push_back(p); };
  // Only the result member of a partial is merged: here a:[1], then a:[2] appended and b added,
  // giving a:[1,2], b:1. The final empty map adds nothing.
  peer.send(arr({u(2), u(1), map_of({{"result", map_of({{"a", arr({u(1)})}})}})}));
  peer.send(arr({u(2), u(1), map_of({{"message", s("half")}, {"progress", u(50)}})}));
  peer.send(arr({u(2), u(1), map_of({{"result", map_of({{"a", arr({u(2)})}, {"b", u(1)}})}})}));
  peer.send(arr({u(1), u(1), u(0), map_of({})}));
  // wait_timeout gives nothing on a timeout, so the loop waits until the answer comes. All three
  // partials reach the callback, including the ones that carry result.
  std::optional<rpc::Outcome<Value>> r;
  while (!r) r = call.wait_timeout(1s, keep);
  EXPECT_EQ(std::get<Value>(*r), map_of({{"a", arr({u(1), u(2)})}, {"b", u(1)}}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], map_of({{"message", s("half")}, {"progress", u(50)}}));

  // An error after partial results wins over what was merged.
  auto failing = request(client, "M/m");
  peer.recv();
  // The id is 2 because this is the client's second request.
  peer.send(arr({u(2), u(2), map_of({{"result", arr({u(1)})}})}));
  peer.send(arr({u(1), u(2), u(50), map_of({{"message", s("busy")}})}));
  EXPECT_EQ(error_text(failing.wait()), "busy (RPC error 50)");
}

TEST(RpcClient, TimeOutLeavesTheCallWaitable) {
  Peer peer;
  auto client = peer.connect();
  auto call = request(client, "M/m");
  peer.recv();
  // A timeout leaves the call pending, so the later wait still receives the answer 7.
  EXPECT_FALSE(call.wait_timeout(50ms, nullptr).has_value());
  peer.send(arr({u(1), u(1), u(0), u(7)}));
  EXPECT_EQ(std::get<Value>(call.wait()), u(7));
}

TEST(RpcClient, HostRequestsAreAnsweredMethodNotFound) {
  Peer peer;
  auto client = peer.connect();
  // The client answers any request from the application with status 31 and the same id, and keeps
  // the connection open.
  peer.send(arr({u(0), u(9), s("Anything/at_all"), map_of({})}));
  EXPECT_EQ(peer.recv(), arr({u(1), u(9), u(31), map_of({{"message", s("Method not found")}})}));
  EXPECT_TRUE(client.is_alive());
}

// consume(n) marks n bytes as written, waiting() views the bytes not yet written, and size()
// counts them. Pieces of up to 2999 bytes let the written prefix pass the 64 KiB threshold from
// time to time.
TEST(RpcBacklog, WaitingBytesFollowAppendsAndWritesAcrossCompaction) {
  // Against a plain string and a count of bytes written, with pieces large
  // enough that the written prefix is dropped now and then.
  rpc::Backlog backlog;
  std::string all;
  std::size_t written = 0;
  std::mt19937 rng(7);
  for (int step = 0; step < 2000; ++step) {
    std::string piece(rng() % 3000, static_cast<char>('a' + step % 26));
    backlog.append(piece);
    all += piece;
    // A random amount up to all that waits is written. Every tenth step drains it fully, so an
    // empty backlog is also covered.
    std::size_t n = rng() % (backlog.size() + 1);
    if (step % 10 == 9) n = backlog.size();
    backlog.consume(n);
    written += n;
    ASSERT_EQ(backlog.waiting(), std::string_view(all).substr(written)) << "step " << step;
    // The buffer holds no more than twice what waits, plus the threshold.
    ASSERT_LE(backlog.bytes.size(), 2 * backlog.size() + 64 * 1024) << "step " << step;
  }
}

// Host requests with ids from `first`, `count` of them, in one buffer.
std::string host_requests(uint64_t first, uint64_t count) {
  std::string bytes;
  // Each request is encoded separately and appended, so the buffer is a stream of count whole
  // messages.
  for (uint64_t id = first; id < first + count; ++id) bytes += rpc::codec::encode(arr({u(0), u(id), s("Flood/x"), map_of({})}));
  return bytes;
}

// The helper thread writes requests while the test thread reads the answers. The client must queue
// answers it cannot yet write without losing, cutting or reordering any of them.
TEST(RpcClient, AnswersLeftWaitingReachASlowReaderWholeAndInOrder) {
  Peer peer;
  auto client = peer.connect();
  constexpr uint64_t n = 25000;  // under 1 MiB of answers
  std::atomic<bool> done{false};
  std::thread flood([&] {
    // 25 batches of 1000 requests, with ids 1 to 25000.
    for (uint64_t id = 1; id <= n; id += 1000) peer.send_raw(host_requests(id, 1000));
    // Answers still waiting go out with the answer to a later request.
    for (uint64_t id = n + 1; !done; ++id) {
      // One request every 5 ms keeps the client writing until the reader has all n answers.
      peer.send_raw(host_requests(id, 1));
      std::this_thread::sleep_for(5ms);
    }
  });
  // Reading in spurts leaves the socket full at times and partly drained at others.
  for (uint64_t id = 1; id <= n; ++id) {
    Value answer = peer.recv();
    ASSERT_EQ(answer, arr({u(1), u(id), u(31), map_of({{"message", s("Method not found")}})})) << "answer " << id;
    // A 20 ms pause every 2000 answers lets the socket fill before reading resumes.
    if (id % 2000 == 0) std::this_thread::sleep_for(20ms);
  }
  done = true;
  flood.join();
  EXPECT_TRUE(client.is_alive());
}

// The application sends requests endlessly and never reads, so answers pile up on the client's
// side. The client must close the connection and fail the pending call.
TEST(RpcClient, AnApplicationThatFloodsWithoutReadingIsDroppedQuickly) {
  Peer peer;
  auto client = peer.connect();
  auto call = request(client, "Project/open");
  peer.recv();
  // The pending Project/open call stays unanswered; its failure reports why the connection ended.
  const std::string batch = host_requests(1, 1000);
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + 60s;
  std::size_t at = 0;
  while (client.is_alive() && std::chrono::steady_clock::now() < deadline) {
    // Non-blocking sends let the loop notice the client's death instead of blocking on a full
    // socket.
    ssize_t k = ::send(peer.fd(), batch.data() + at, batch.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      // The batch holds whole messages, so resuming at the wrapped offset keeps the stream a valid
      // sequence of requests, with ids 1 to 1000 repeating.
      at = (at + static_cast<std::size_t>(k)) % batch.size();
    } else if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      break;
    } else {
      // When the socket is full, the loop waits up to 50 ms for room and then checks the client
      // again.
      pollfd p{peer.fd(), POLLOUT, 0};
      (void)::poll(&p, 1, 50);
    }
  }
  // The 60 s deadline only bounds the loop; the time check below requires the drop to come within
  // 20 s.
  EXPECT_EQ(error_text(call.wait()), "Connection lost: Kestrune sends requests but does not read the answers");
  // Each answer costs the same however many wait (copying the backlog per answer took 40 s here).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// The peer closing its end ends every pending call with the same error. Once the client is dead,
// request returns an Error instead of a Call.
TEST(RpcClient, EndOfStreamFailsEveryCallAndLaterRequests) {
  Peer peer;
  auto client = peer.connect();
  auto a = request(client, "M/a");
  auto b = request(client, "M/b");
  peer.recv();
  peer.recv();
  peer.close();
  EXPECT_EQ(error_text(a.wait()), "Connection lost: closed by server");
  EXPECT_EQ(error_text(b.wait()), "Connection lost: closed by server");
  EXPECT_FALSE(client.is_alive());
  auto later = client.request("M/c", Value());
  ASSERT_TRUE(std::holds_alternative<rpc::Error>(later));
  EXPECT_EQ(std::get<rpc::Error>(later).display(), "Connection lost: connection is closed");
}

TEST(RpcClient, CloseFailsPendingCalls) {
  Peer peer;
  auto client = peer.connect();
  auto a = request(client, "M/a");
  // Closing from the client side fails the pending call with a different reason than an end of
  // stream.
  client.close();
  EXPECT_EQ(error_text(a.wait()), "Connection lost: closed by client");
}

TEST(RpcClient, CancelSendsOneMessageAndTheAnswerStillArrives) {
  Peer peer;
  auto client = peer.connect();
  auto call = request(client, "M/slow");
  peer.recv();
  // Cancelling only sends [3, id]; the call stays pending until the application answers it.
  call.cancel();
  EXPECT_EQ(peer.recv(), arr({u(3), u(1)}));
  peer.send(arr({u(1), u(1), u(99), map_of({{"message", s("Request cancelled")}})}));
  EXPECT_EQ(error_text(call.wait()), "Request cancelled (RPC error 99)");
}

TEST(RpcClient, IdsWrapPastZero) {
  Peer peer;
  auto client = peer.connect();
  // Setting the next id to the largest 32-bit value shows that the id after it is 1, never 0.
  client.inner()->next_id = 0xFFFFFFFFu;
  auto last = request(client, "M/a");
  auto wrapped = request(client, "M/b");
  EXPECT_EQ(last.id(), 0xFFFFFFFFu);
  EXPECT_EQ(wrapped.id(), 1u);
}

// Each byte adds one level, so depth 3 gives [[[]]]. depth must be at least 1.
std::string nested_arrays(std::size_t depth) {
  // fixarray headers of one element each, the innermost empty.
  std::string bytes(depth - 1, '\x91');
  bytes += '\x90';
  return bytes;
}

TEST(RpcClient, NestingBeyond1024LevelsEndsTheConnection) {
  Peer peer;
  auto client = peer.connect();
  auto call = request(client, "M/deep");
  peer.recv();
  // [1, 1, 0, payload]: the message array is the first level.
  std::string ok = std::string("\x94\x01\x01\x00", 4) + nested_arrays(1023);
  peer.send_raw(ok);
  auto r = call.wait();
  ASSERT_TRUE(std::holds_alternative<Value>(r));

  auto deep = request(client, "M/deeper");
  peer.recv();
  // The id is 2 because this is the client's second request, and this message closes the
  // connection.
  peer.send_raw(std::string("\x94\x01\x02\x00", 4) + nested_arrays(1024));
  EXPECT_EQ(error_text(deep.wait()), "Connection lost: nesting deeper than 1024 levels");
  EXPECT_FALSE(client.is_alive());
}

TEST(RpcClient, UndecodableBytesEndTheConnection) {
  Peer peer;
  auto client = peer.connect();
  auto call = request(client, "M/m");
  peer.recv();
  // This byte is the reserved type byte that the reader rejects. The check matches only the prefix
  // of the error text.
  peer.send_raw("\xc1");
  auto text = error_text(call.wait());
  EXPECT_TRUE(text.starts_with("Connection lost: invalid MessagePack data")) << text;
}

// Feeds `bytes` in pieces of at most `step`, then reports the end of the stream.
std::vector<std::string> read_all(const std::string& bytes, std::size_t step) {
  std::size_t at = 0;
  // Each read copies at most min(n, step, bytes left) bytes and returns 0 once the bytes are used
  // up. That ends read_all cleanly between messages and with an error inside one.
  rpc::codec::StreamReader reader([&](char* buf, std::size_t n) {
    std::size_t k = std::min({n, step, bytes.size() - at});
    std::memcpy(buf, bytes.data() + at, k);
    at += k;
    return static_cast<long>(k);
  });
  std::vector<std::string> out;
  for (;;) {
    auto r = rpc::codec::read_message(reader);
    if (auto e = std::get_if<rpc::codec::ReadError>(&r)) {
      out.push_back("error: " + e->text);
      return out;
    }
    auto& v = std::get<std::optional<Value>>(r);
    if (!v) return out;
    out.push_back(rpc::codec::encode(*v));
  }
}

TEST(RpcReadMessage, SplitsTheStreamAndReportsItsEnd) {
  std::string two = rpc::codec::encode(arr({u(1), s("abc")})) + rpc::codec::encode(map_of({{"k", u(300)}}));
  // Step 1 splits every value across reads, 3 cuts headers, and 8192 delivers both messages in one
  // read. Re-encoding must reproduce the stream byte for byte.
  for (std::size_t step : {1u, 3u, 8192u}) {
    auto got = read_all(two, step);
    ASSERT_EQ(got.size(), 2u) << step;
    EXPECT_EQ(got[0] + got[1], two);
  }
  // In each cut case the stream stops or turns invalid before a value completes, so the last entry
  // is the error.
  struct Case {
    const char* name;
    std::string bytes, want;
  } cut[] = {
      {"value cut short", std::string("\x92\x01", 2), "error: stream ended inside a value"},
      // A length prefix is only a claim: nothing is reserved for 4 GiB that never come.
      {"huge string claim", std::string("\xdb\xff\xff\xff\xff" "abc", 8), "error: stream ended inside a value"},
      {"huge array claim", std::string("\xdd\xff\xff\xff\xff\x01\x02", 7), "error: stream ended inside a value"},
      {"reserved type byte", std::string("\xc1", 1), "error: invalid MessagePack data"},
  };
  for (const auto& c : cut) {
    auto got = read_all(c.bytes, 8192);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back(), c.want) << c.name;
  }
}

TEST(RpcClient, ConnectFailureIsTheSystemText) {
  uint16_t port;
  {
    // The Peer is destroyed at the end of this block, so nothing listens on its port when the
    // client connects.
    Peer gone;
    port = gone.port;
  }
  auto r = rpc::Client::connect(port);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "Connection refused");
}

}  // namespace

namespace {

// Partials of one call, then a final answer, in one write.
std::string stream_of(uint32_t id, const std::vector<Value>& partials, const Value& result) {
  std::string bytes;
  // This encode overload appends to bytes, so partials and the final answer share one buffer.
  for (const Value& p : partials) rpc::codec::encode(arr({u(2), u(id), p}), bytes);
  rpc::codec::encode(arr({u(1), u(id), u(0), result}), bytes);
  return bytes;
}

TEST(RpcDecoder, MessagesBeyondTheirAllowanceKeepOnlyTheirKindAndId) {
  // The admit callback gives, per kind and id, how many bytes and values a message may take.
  // Returning nothing means only the kind and id are kept.
  rpc::codec::Decoder d;
  // Call 5 may still take 100 bytes and 10 values; call 6 is not waiting; requests need only their id.
  d.set_admit([](uint64_t kind, uint64_t id) -> std::optional<rpc::codec::Allowance> {
    // Only answers to call 5 may carry a payload; every other message is cut to its kind and id.
    if (kind == 1 && id == 5) return rpc::codec::Allowance{100, 10};
    return std::nullopt;
  });
  // With the message array, its kind, id, status and the inner array: 10 and 11 values.
  Array ten(5, u(1)), eleven(6, u(1));
  // Counts include the message array itself: a 5-element inner array makes array, kind, id,
  // status, inner array and 5 elements, which is 10. The request case is 13: array, kind, id,
  // method, map, key "a", array and 6 elements.
  struct Case {
    const char* name;
    Value message, want;
    bool too_large;
    uint64_t values;  // as counted on the wire
  } cases[] = {
      {"within both limits", arr({u(1), u(5), u(0), Value(ten)}), arr({u(1), u(5), u(0), Value(ten)}), false, 10},
      {"one value too many", arr({u(1), u(5), u(0), Value(eleven)}), arr({u(1), u(5)}), true, 11},
      {"too many bytes", arr({u(1), u(5), u(0), Value::str(std::string(100, 'x'))}), arr({u(1), u(5)}), true, 5},
      {"no call waits for it", arr({u(1), u(6), u(0), Value(eleven)}), arr({u(1), u(6)}), false, 11},
      {"a request of the peer", arr({u(0), u(9), s("X/y"), map_of({{"a", Value(eleven)}})}), arr({u(0), u(9)}),
       false, 13},
      {"not a message", map_of({{"a", u(1)}}), map_of({}), false, 3},
  };
  // One Decoder takes all the cases, each fed whole, so its usage is reset per message.
  for (auto& c : cases) {
    std::string bytes = rpc::codec::encode(c.message);
    d.feed(bytes.data(), bytes.size());
    Value got;
    ASSERT_EQ(d.next(got), rpc::codec::Decoder::Status::Value) << c.name;
    EXPECT_EQ(util::dump(util::to_json(got)), util::dump(util::to_json(c.want))) << c.name;
    // Cutting a message down for lack of a waiting call is not too_large; only exceeding an
    // allowance is.
    EXPECT_EQ(d.usage().too_large, c.too_large) << c.name;
    EXPECT_EQ(d.usage().values, c.values) << c.name;
  }
}

// An answer wanted in wire form keeps its payload as the payload's own bytes,
// whatever way the stream is cut; everything else reads as before.
TEST(RpcDecoder, AnswersAskedInWireFormKeepTheirPayloadsBytes) {
  rpc::codec::Decoder d;
  // The third Allowance field asks for wire form, here for answers (kind 1) only. Call 6 gets only
  // 40 bytes, which its payload exceeds.
  d.set_admit([](uint64_t kind, uint64_t id) -> std::optional<rpc::codec::Allowance> {
    if (kind != 1 && kind != 2) return std::nullopt;
    if (id == 6) return rpc::codec::Allowance{40, 100, kind == 1};
    return rpc::codec::Allowance{100000, 1000, kind == 1};
  });
  Value payload = map_of({{"content", arr({s("circuit"), arr({s("net"), s("n1")}), Value(2.5)})}, {"x", u(1)}});
  // Raw holds the payload's own encoding, which is what an answer in wire form must yield.
  Value raw(rpc::codec::Raw{rpc::codec::encode(payload)});
  Value error = map_of({{"message", s("Bad args")}});
  struct Case {
    const char* name;
    Value message, want;
    bool wire, too_large;
  } cases[] = {
      {"an answer", arr({u(1), u(5), u(0), payload}), arr({u(1), u(5), u(0), raw}), true, false},
      {"elements after the payload", arr({u(1), u(5), u(0), payload, u(9), s("z")}), arr({u(1), u(5), u(0), raw}),
       true, false},
      {"an error", arr({u(1), u(5), u(40), error}),
       arr({u(1), u(5), u(40), Value(rpc::codec::Raw{rpc::codec::encode(error)})}), true, false},
      {"no payload", arr({u(1), u(5), u(0)}), arr({u(1), u(5), u(0)}), true, false},
      {"a partial", arr({u(2), u(5), payload}), arr({u(2), u(5), payload}), false, false},
      {"beyond its allowance", arr({u(1), u(6), u(0), payload}), arr({u(1), u(6)}), false, true},
      {"a request of the peer", arr({u(0), u(9), s("X/y"), payload}), arr({u(0), u(9)}), false, false},
      {"not a message", map_of({{"a", u(1)}}), map_of({}), false, false},
  };
  std::string stream;
  // All cases are encoded back to back into one stream, so cuts can fall between and inside
  // messages.
  for (const auto& c : cases) rpc::codec::encode(c.message, stream);
  // The same Decoder is used for all three step sizes. That works only because each pass consumes
  // the stream to its end, which has_partial confirms.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(step);
    std::size_t fed = 0;
    for (const auto& c : cases) {
      Value got;
      rpc::codec::Decoder::Status status;
      // next reports NeedMore until enough bytes for the next message have been fed. Running past
      // the stream's end fails the case.
      while ((status = d.next(got)) == rpc::codec::Decoder::Status::NeedMore) {
        ASSERT_LT(fed, stream.size()) << c.name;
        std::size_t n = std::min(step, stream.size() - fed);
        d.feed(stream.data() + fed, n);
        fed += n;
      }
      ASSERT_EQ(status, rpc::codec::Decoder::Status::Value) << c.name << d.error();
      EXPECT_EQ(got, c.want) << c.name;
      EXPECT_EQ(d.usage().wire, c.wire) << c.name;
      EXPECT_EQ(d.usage().too_large, c.too_large) << c.name;
    }
    EXPECT_FALSE(d.has_partial());
  }
  // built turns Raw bytes back into a Value, gives nil for bytes it cannot decode, and returns
  // other values as they are.
  EXPECT_EQ(rpc::codec::built(raw), payload);
  EXPECT_EQ(rpc::codec::built(Value(rpc::codec::Raw{"\xc1"})), Value());
  EXPECT_EQ(rpc::codec::built(payload), payload);
}

TEST(RpcClient, AnAnswerInWireFormIsBuiltWhereItMustBeRead) {
  Peer peer;
  auto client = peer.connect();
  auto wire = [&](uint32_t id) {
    // The third argument asks for the answer in wire form.
    auto r = client.request("M/m", Value(), true);
    EXPECT_EQ((*peer.recv().array())[1], u(id));
    return std::move(std::get<rpc::Call>(r));
  };
  Value payload = map_of({{"a", arr({u(2)})}});
  auto whole = wire(1);
  peer.send(arr({u(1), u(1), u(0), payload}));
  // The whole answer comes back as the payload's raw bytes.
  EXPECT_EQ(std::get<Value>(whole.wait()), Value(rpc::codec::Raw{rpc::codec::encode(payload)}));

  // Its error message is read from its bytes, and merged partials come built.
  auto failing = wire(2);
  peer.send(arr({u(1), u(2), u(40), map_of({{"message", s("Bad args")}})}));
  EXPECT_EQ(error_text(failing.wait()), "Bad args (RPC error 40)");
  // With partials merged, the call gives a built Value: a:[1] and then a:[2] make a:[1,2], not raw
  // bytes.
  auto parts = wire(3);
  peer.send(arr({u(2), u(3), map_of({{"result", map_of({{"a", arr({u(1)})}})}})}));
  peer.send(arr({u(1), u(3), u(0), payload}));
  EXPECT_EQ(std::get<Value>(parts.wait()), map_of({{"a", arr({u(1), u(2)})}}));
}

TEST(RpcClient, OnlyTheNewestUnreadProgressIsKept) {
  Peer peer;
  auto client = peer.connect();
  auto call = request(client, "Long/run");
  peer.recv();
  auto progress = [](uint64_t p) { return map_of({{"message", s("m")}, {"progress", u(p)}}); };
  // Other members are kept, each in its place; progress alone is replaced by newer progress.
  std::vector<Value> partials = {progress(1), progress(2), map_of({{"interactive", Value(true)}}), progress(3),
                                 map_of({{"result", arr({u(7)})}}), progress(4), progress(5)};
  // All partials and the final answer go out in one write. The 200 ms sleep lets the client read
  // them all before anyone takes a partial.
  peer.send_raw(stream_of(call.id(), partials, arr({})));
  std::this_thread::sleep_for(200ms);
  std::vector<Value> seen;
  // progress 1 to 4 are dropped, and the kept progress sits where progress 5 came, after the
  // result partial. The empty final array appends nothing to [7].
  auto r = call.wait_timeout(5s, [&](const Value& p) { seen.push_back(p); });
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Value>(*r), arr({u(7)}));
  std::vector<std::string> texts;
  for (const Value& p : seen) texts.push_back(util::dump(util::to_json(p)));
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"interactive":true})", R"({"result":[7]})",
                                             R"({"message":"m","progress":5})"}));
}

TEST(RpcClient, MergingManyMapPiecesIsLinear) {
  Peer peer;
  auto client = peer.connect();
  auto call = request(client, "Many/get");
  peer.recv();
  constexpr int n = 50000;
  std::vector<Value> partials;
  // 50000 distinct single-key pieces leave 50000 entries. The limit of 8 s rules out scanning
  // every earlier key for each piece.
  for (int i = 0; i < n; ++i) partials.push_back(map_of({{"result", map_of({{std::to_string(i), u(1)}})}}));
  // A repeated key merges into the first entry of that key.
  partials.push_back(map_of({{"result", map_of({{"7", arr({u(2)})}})}}));
  peer.send_raw(stream_of(call.id(), partials, map_of({})));
  auto start = std::chrono::steady_clock::now();
  auto r = call.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  const auto* m = std::get<Value>(r).map();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), std::size_t{n});
  // Entry 7 has key "7"; the array piece replaced its scalar 1.
  EXPECT_EQ((*m)[7].second, arr({u(2)}));
}

// The time of one call whose answer comes in two partial maps of `n` entries,
// the i-th key of piece p being key(p, i), and the merged answer.
template <class Key>
std::pair<std::chrono::steady_clock::duration, Value> two_piece_merge(std::size_t n, Key key) {
  Peer peer;
  auto client = peer.connect();
  auto call = request(client, "Many/get");
  peer.recv();
  std::vector<Value> partials;
  // Two pieces of n entries each are built and sent as partials of one call whose final answer is
  // nil.
  for (int p = 0; p < 2; ++p) {
    rpc::codec::Map piece;
    for (std::size_t i = 0; i < n; ++i) piece.emplace_back(key(p, i), u(i));
    partials.push_back(map_of({{"result", Value(std::move(piece))}}));
  }
  // Encoding happens before the clock starts, so the timing covers sending, reading and merging.
  const std::string bytes = stream_of(call.id(), partials, Value());
  // The client's reader merges while the stream is still being sent.
  auto start = std::chrono::steady_clock::now();
  peer.send_raw(bytes);
  auto r = call.wait();
  return {std::chrono::steady_clock::now() - start, std::get<Value>(std::move(r))};
}

// Keys that equal no key (NaN) are appended without comparing them with the
// earlier ones: merging them costs about what merging as many distinct texts
// does, measured in the same run so that the build's speed cancels out.
TEST(RpcClient, MergingKeysThatEqualNothingIsLinear) {
  constexpr std::size_t n = 40000;
  // Keys "0/i" and "1/i" never repeat, so both runs append all 2n entries.
  auto [text_time, texts] = two_piece_merge(
      n, [](int p, std::size_t i) { return Value::str(std::to_string(p) + "/" + std::to_string(i)); });
  auto [nan_time, nans] =
      two_piece_merge(n, [](int, std::size_t) { return Value(std::numeric_limits<double>::quiet_NaN()); });
  ASSERT_TRUE(texts.map() && nans.map());
  ASSERT_EQ(texts.map()->size(), 2 * n);
  ASSERT_EQ(nans.map()->size(), 2 * n);
  // Entry n + 3 is the fourth key of the second piece, whose value is 3.
  EXPECT_EQ((*nans.map())[n + 3].second, u(3));
  using ms = std::chrono::milliseconds;
  // The NaN run must stay within ten times the text run plus 500 ms.
  EXPECT_LT(nan_time, 10 * text_time + 500ms)
      << "NaN keys " << std::chrono::duration_cast<ms>(nan_time).count() << " ms, text keys "
      << std::chrono::duration_cast<ms>(text_time).count() << " ms";
}

// The merge as a scan in order, each key compared with every earlier one:
// what the indexed merge must give.
void scan_merge(Value& target, const Value& piece) {
  // A reference merge with the same rules as rpc::merge. It compares keys with ==, so a NaN key
  // never matches and is appended.
  if (piece.is_nil()) return;
  if (piece.is_array() && target.is_array()) {
    target.array()->insert(target.array()->end(), piece.array()->begin(), piece.array()->end());
    return;
  }
  if (piece.is_map() && target.is_map()) {
    rpc::codec::Map& tm = *target.map();
    for (const auto& entry : *piece.map()) {
      // Each key is compared with every earlier entry in order, so the first entry with an equal
      // key takes the merge.
      auto at = std::find_if(tm.begin(), tm.end(), [&](const auto& t) { return t.first == entry.first; });
      if (at != tm.end())
        scan_merge(at->second, entry.second);
      else
        tm.push_back(entry);
    }
    return;
  }
  target = piece;
}

// Pieces whose keys repeat, never equal anything (NaN, alone or inside),
// equal across signs of zero, differ only in kind (1, 1.0, 1.0f, "a" and
// the binary "a"), or are not texts at all.
class RandomPieces {
 public:
  // A fixed seed makes every trial reproducible.
  explicit RandomPieces(uint32_t seed) : rng_(seed) {}

  // Sixteen kinds of key are picked evenly, all of them small, so repeats between pieces are
  // frequent.
  Value key() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    switch (pick(16)) {
      case 0: return s("a");
      case 1: return s("b");
      case 2: return s("result");
      case 3: return Value(rpc::codec::Bin{"a"});
      case 4: return Value(nan);
      case 5: return Value(std::numeric_limits<float>::quiet_NaN());
      case 6: return Value(0.0);
      case 7: return Value(-0.0);
      case 8: return Value(1.0);
      case 9: return Value(1.0f);
      case 10: return u(1);
      case 11: return Value(rpc::codec::NegInt{-1});
      case 12: return Value();
      case 13: return arr({s("a"), Value(nan)});
      case 14: return arr({s("a"), Value(-0.0)});
      default: return map_of({{"k", pick(2) ? Value(0.0) : Value(-0.0)}});
    }
  }
  Value value(int depth) {
    // At depth 0 only leaves are possible: an integer 0 to 2, NaN or nil. Above it, maps and
    // arrays of up to 2 elements recurse one level down.
    switch (depth > 0 ? pick(6) : pick(3)) {
      case 0: return u(pick(3));
      case 1: return Value(std::numeric_limits<double>::quiet_NaN());
      case 2: return Value();
      case 3: case 4: return map(depth - 1);
      default: {
        Array a;
        for (int i = pick(3); i > 0; --i) a.push_back(value(depth - 1));
        return Value(std::move(a));
      }
    }
  }
  Value map(int depth) {
    rpc::codec::Map m;
    // A map has 0 to 5 entries, and its keys may repeat within one map.
    for (int i = pick(6); i > 0; --i) m.emplace_back(key(), value(depth));
    return Value(std::move(m));
  }
  // A uniform integer from 0 to n - 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

// NaN never equals itself, so two values are compared by their encoding.
std::string bytes_of(const Value& v) { return rpc::codec::encode(v); }

TEST(RpcMerge, IndexedMergeEqualsTheScanInOrder) {
  RandomPieces gen(20261215);
  for (int trial = 0; trial < 3000; ++trial) {
    // The target is a map 7 times in 8, otherwise any value, so replacement and mismatched kinds
    // are covered too.
    Value indexed = gen.pick(8) ? gen.map(2) : gen.value(2), scanned = indexed;
    // Between 1 and 5 pieces are merged into each target.
    for (int n = gen.pick(5); n >= 0; --n) {
      Value piece = gen.pick(10) ? gen.map(2) : gen.value(2);
      rpc::merge(indexed, piece);
      scan_merge(scanned, piece);
    }
    // Comparing the encodings keeps NaN values from making equal results unequal.
    ASSERT_EQ(bytes_of(indexed), bytes_of(scanned)) << "trial " << trial;
  }
}

// A call keeps its index from one partial answer to the next.
TEST(RpcClient, PartialResultsMergeAsTheScanInOrderDoes) {
  Peer peer;
  auto client = peer.connect();
  RandomPieces gen(7);
  // 200 calls on one connection, each with 1 to 6 partials, each partial wrapping its piece as
  // {"result": piece}.
  for (int trial = 0; trial < 200; ++trial) {
    auto call = request(client, "Random/get");
    peer.recv();
    std::vector<Value> partials;
    Value want;
    for (int n = gen.pick(6); n >= 0; --n) {
      Value piece = gen.pick(6) ? gen.map(2) : gen.value(1);
      scan_merge(want, piece);
      partials.push_back(map_of({{"result", piece}}));
    }
    // The final answer's payload is merged last, after all partials.
    Value last = gen.map(2);
    scan_merge(want, last);
    peer.send_raw(stream_of(call.id(), partials, last));
    auto r = call.wait();
    ASSERT_TRUE(std::holds_alternative<Value>(r)) << error_text(r);
    ASSERT_EQ(bytes_of(std::get<Value>(r)), bytes_of(want)) << "trial " << trial;
  }
}

}  // namespace
