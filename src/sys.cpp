/*
 * Wraps read and write on file descriptors so callers get whole transfers, retrying after EINTR
 * and short counts, and turns error numbers into the system's message text.
 */
#include "sys.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace sys {

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted call moved no data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::optional<std::string> read_all(int fd) { return read_up_to(fd, std::string::npos - 1); }

std::optional<std::string> read_up_to(int fd, std::size_t limit) {
  std::string out;
  char buf[8192];
  while (out.size() <= limit) {
    // Caps each read so the total stops at limit + 1 bytes: limit 10 ends after at most 11.
    std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string os_error(int err) { return std::system_category().message(err); }

}  // namespace sys
