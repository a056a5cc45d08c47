// Running application instances, as they announce themselves in the
// per-user temporary folder, and the choice of the one to connect to.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rpc::instance {

using Bytes = std::string;

struct Instance {
  std::string session;
  Bytes secret;
  std::chrono::system_clock::time_point modified;
  uint16_t rpc_port = 0;

  // HMAC-SHA-256 keyed with the secret over the label followed by the data.
  std::array<uint8_t, 32> mac(std::string_view label, std::string_view data) const;
};

// An instance file larger than this is not read and counts as malformed.
inline constexpr std::size_t max_file_size = 64 * 1024;

// The folders in which instances announce themselves: <temp>/Kestrune/instances.
std::vector<std::filesystem::path> folders();

// The live instances of all folders, newest first.
std::vector<Instance> discover(const std::vector<std::filesystem::path>& folders);

// One folder entry as an instance; nothing when it is not a live, well-formed one.
std::optional<Instance> load(const std::filesystem::path& entry);

// The members of an instance file's text (its time is the lock file's, not set here);
// nothing when it is too large or malformed.
std::optional<Instance> parse(std::string_view text);

std::optional<Bytes> from_hex(std::string_view text);
std::string to_hex(std::string_view bytes);

// The instance named by `preference` (ASCII letters in any case), otherwise the
// newest; the text says why there is none.
std::variant<Instance, std::string> select(const std::vector<Instance>& instances,
                                           const std::optional<std::string>& preference);

// The value of KESTRUNE_INSTANCE when set, valid text and not empty.
std::optional<std::string> preference();

}  // namespace rpc::instance
