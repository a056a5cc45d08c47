// The client's own cost per call: round trips of a trivial method against an
// in-process responder, next to a raw loopback ping-pong of the same bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "loopback.hpp"
#include "rpc.hpp"

namespace {

using bench::listen_local;
using rpc::Value;
using Clock = std::chrono::steady_clock;

// Turns off Nagle's algorithm so each small message leaves at once; without it a request followed
// by a wait for its answer could stall on delayed acknowledgements, and the timing would measure
// that stall instead of the exchange.
void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Loops because recv may return fewer bytes than asked; returns false on end of stream (0) or
// error (negative), which is how the raw server learns the client has shut down.
bool read_exact(int fd, char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t k = ::recv(fd, buf + done, n - done, 0);
    if (k <= 0) return false;
    done += static_cast<std::size_t>(k);
  }
  return true;
}

// Answers every request [0, id, method, params] with [1, id, 0, {}].
void responder(int listener) {
  // Serves one connection only, the client's; the loop ends when read_message yields no message
  // (end of stream after client.close) or an error.
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  no_delay(fd);
  rpc::codec::StreamReader reader([fd](char* b, std::size_t n) { return static_cast<long>(::recv(fd, b, n, 0)); });
  for (;;) {
    auto r = rpc::codec::read_message(reader);
    auto* m = std::get_if<std::optional<Value>>(&r);
    if (!m || !*m) break;
    // Echoes the request's id (element 1) so the client can match the answer to its pending call;
    // every incoming message is taken to be an array of at least two elements.
    const auto& a = *(*m)->array();
    std::string out = rpc::codec::encode(Value(rpc::Array{Value(uint64_t{1}), a[1], Value(uint64_t{0}), rpc::codec::map_of({})}));
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

double client_round_trip(int n) {
  uint16_t port;
  int listener = listen_local(port);
  std::thread server(responder, listener);
  auto client = std::get<rpc::Client>(rpc::Client::connect(port));
  auto one = [&] {
    auto call = client.request("ping", rpc::codec::map_of({}));
    (void)std::get<rpc::Call>(call).wait();
  };
  // A thousand untimed calls first warm up the connection, caches and allocator before the n timed
  // ones.
  for (int i = 0; i < 1000; ++i) one();
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) one();
  // Mean microseconds per call over the n timed calls; an n of zero would divide by zero.
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
  // Closing the client ends the responder's read loop, so the join has to come after it.
  client.close();
  server.join();
  ::close(listener);
  return us;
}

double raw_round_trip(int n) {
  // The bytes a call of the client puts on the wire, and its answer.
  std::string request = rpc::codec::encode(
      Value(rpc::Array{Value(uint64_t{0}), Value(uint64_t{1000}), Value::str("ping"), rpc::codec::map_of({})}));
  std::string answer =
      rpc::codec::encode(Value(rpc::Array{Value(uint64_t{1}), Value(uint64_t{1000}), Value(uint64_t{0}), rpc::codec::map_of({})}));
  uint16_t port;
  int listener = listen_local(port);
  std::thread server([&] {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    no_delay(fd);
    // Sized to one request: the server reads fixed-length frames, which holds because every
    // request here encodes to the same bytes.
    std::string buf(request.size(), '\0');
    while (read_exact(fd, buf.data(), buf.size())) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  no_delay(fd);
  std::string buf(answer.size(), '\0');
  auto one = [&] {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Blocks until the whole fixed-size answer has arrived, so each call is one full round trip.
    read_exact(fd, buf.data(), buf.size());
  };
  for (int i = 0; i < 1000; ++i) one();
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) one();
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // The shutdown above makes the server's read_exact fail, so its loop ends and the join returns.
  server.join();
  ::close(listener);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  double raw = raw_round_trip(n);
  double client = client_round_trip(n);
  std::printf("raw loopback round trip: %.2f us\n", raw);
  std::printf("client round trip:       %.2f us\n", client);
  // Above 1 means the client costs more per call than the bare loopback exchange of the same
  // bytes.
  std::printf("ratio:                   %.2f\n", client / raw);
  return 0;
}
