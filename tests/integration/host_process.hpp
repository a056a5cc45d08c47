// The simulated application in a child process, steered by one JSON command
// per line (see host_driver.py). `J` is the JSON type the test reads answers
// with: an ordered one keeps the key order of what the host received.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Waits until `f` holds, polling; false when it still does not after `limit`.
inline bool eventually(const std::function<bool()>& f,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

template <class J>
class HostProcess {
 public:
  explicit HostProcess(const std::filesystem::path& tmpdir, const std::string& scenario = "plain") {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::string dir = tmpdir.string();
      ::setenv("TMPDIR", dir.c_str(), 1);
      ::execl("/usr/bin/python3", "python3", HOST_DRIVER, "--tmpdir", dir.c_str(), "--scenario", scenario.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    info = line();
  }
  ~HostProcess() {
    ::close(to_);
    int status;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  J cmd(const J& c) {
    std::string text = c.dump() + "\n";
    EXPECT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return line();
  }
  // A method of the simulated application, called directly (not through the client).
  J call(const std::string& method, const J& params) {
    J r = cmd({{"cmd", "call"}, {"method", method}, {"params", params}});
    EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
    return r["result"];
  }
  void set(const std::string& attr, const J& value) { cmd({{"cmd", "set"}, {"attr", attr}, {"value", value}}); }
  // The messages the host received, as it saw them.
  std::vector<J> log() { return cmd({{"cmd", "log"}})["log"].template get<std::vector<J>>(); }
  // The params of every request of `method`, in order.
  std::vector<J> requests(const std::string& method) {
    std::vector<J> out;
    for (auto& m : log())
      if (m.is_array() && m.size() > 3 && m[0] == 0 && m[2] == method) out.push_back(m[3]);
    return out;
  }

  J info;

 private:
  J line() {
    std::string s;
    char c;
    while (::read(from_, &c, 1) == 1 && c != '\n') s += c;
    return s.empty() ? J() : J::parse(s);
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};
