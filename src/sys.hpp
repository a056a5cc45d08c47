// The operating system calls the program wraps: whole writes and bounded reads
// of file descriptors, and the texts of error numbers. Below every other module.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sys {

// Writes all of `data` to `fd`, again after partial or interrupted writes.
// Returns 0, or the error number (EIO when a write accepts nothing).
int write_all(int fd, std::string_view data);
// Reads `fd` to its end; nothing on a read error.
std::optional<std::string> read_all(int fd);
// Reads `fd` to its end but stops after `limit` + 1 bytes, so that a result
// longer than `limit` tells a file too large without holding it; nothing on a read error.
std::optional<std::string> read_up_to(int fd, std::size_t limit);
// The operating system's text for an error number.
std::string os_error(int err);

}  // namespace sys
