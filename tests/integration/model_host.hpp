// The simulated application with its project model in a child process, steered
// by one JSON command per line (see host_driver.py), and a connected call context.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ctx.hpp"
#include "mcp.hpp"
#include "host_process.hpp"
#include "session.hpp"

namespace testhost {

namespace fs = std::filesystem;
using util::Json;
using namespace std::chrono_literals;

// The simulated application with its project model and no project open.
class ModelHost : public HostProcess<Json> {
 public:
  explicit ModelHost(const fs::path& tmpdir) : HostProcess<Json>(tmpdir, "model") {}

  // Host.script keywords, e.g. {"fail_nth": 2} or {"delay": 0.5}.
  void script(const std::string& method, Json how) {
    how["cmd"] = "script";
    how["method"] = method;
    cmd(how);
  }
  void clear() { cmd({{"cmd", "clear"}}); }

  using HostProcess<Json>::requests;
  // Every request received so far as {"method", "params"}, in order.
  std::vector<Json> requests() {
    std::vector<Json> out;
    for (Json& m : log())
      if (m.is_array() && m.size() > 3 && m[0] == 0) out.push_back(Json{{"method", m[2]}, {"params", m[3]}});
    return out;
  }
};

// A connected call context against a fresh simulated application.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/write-XXXXXX";
    tmpdir = fs::path(::mkdtemp(tmpl));
    host = std::make_unique<ModelHost>(tmpdir);
    session::Options o;
    o.folders = std::vector<fs::path>{tmpdir / "Kestrune" / "instances"};
    o.client_wait = 10s;
    o.retry_pause = 300ms;
    s = session::Session::start(session::KeyPair::from_seed(std::array<uint8_t, 32>{7}), o);
    ASSERT_TRUE(s->client());
    out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    c = context();
  }
  void TearDown() override {
    host.reset();
    ::close(out);
    fs::remove_all(tmpdir);
  }

  // One more call context on the same connection, with its own cancel flag.
  ctx::Ctx context() {
    return ctx::Ctx{s, std::make_shared<mcp::Output>(out), std::nullopt, std::make_shared<std::atomic<bool>>(false),
                    0};
  }

  // The methods of the requests received since `from`, and how many there are now.
  std::vector<std::string> methods_since(std::size_t from, std::size_t* now = nullptr) {
    std::vector<Json> all = host->requests();
    if (now) *now = all.size();
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i]["method"]);
    return out;
  }
  std::size_t request_count() { return host->requests().size(); }

  fs::path tmpdir;
  std::unique_ptr<ModelHost> host;
  std::shared_ptr<session::Session> s;
  int out = -1;
  ctx::Ctx c;
};

}  // namespace testhost
