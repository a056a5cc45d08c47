/*
 * Finds running application instances by reading small JSON files in a per-user temporary folder
 * and reports how to reach them. `discover` walks each folder and calls `load` per entry. `load`
 * keeps an entry only when its companion lock file is held by another process, then hands the text
 * to `parse` for session, port and hex secret. Results are ordered newest first by lock-file time,
 * and `select` picks one by session or takes the newest. `mac` then signs data with the chosen
 * instance's secret.
 */
#include "rpc/instance.hpp"


#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "rpc/codec.hpp"
#include "sys.hpp"

namespace rpc::instance {

namespace {

// Closes a descriptor on every path out of load.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Instance files decide whom the client trusts with its proof, so only plain
// files of this user count. The checks run on the opened descriptor: O_NOFOLLOW
// refuses links and O_NONBLOCK keeps a planted FIFO from blocking the open.
bool trusted(int fd, struct stat& st) {
  // Fills `st` for the caller. It is false when fstat fails, when the file is not a regular file,
  // or when another user owns it.
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Both letter cases count; any other character gives -1, which `from_hex` treats as rejection.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A–Z are folded, so other bytes must match exactly; for example "AbC" equals "abc", but
// strings of different lengths never match.
bool eq_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace

// HMAC-SHA256 keyed by `secret`, over the label bytes immediately followed by the data bytes. The
// static makes `sodium_init` run once per process, and the state is wiped afterwards so
// key-derived data does not stay on the stack.
std::array<uint8_t, 32> Instance::mac(std::string_view label, std::string_view data) const {
  [[maybe_unused]] static const bool ready = sodium_init() >= 0;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(label.data()), label.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::array<uint8_t, 32> out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

// Reads two characters per byte, high digit first: "1F" gives 31. An odd length or any non-hex
// character yields nothing.
std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]);
    int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Writes lowercase, high nibble first: byte 0xA5 becomes "a5".
std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::vector<std::filesystem::path> folders() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::filesystem::path base = (tmp && *tmp) ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
  return {base / "Kestrune" / "instances"};
}

std::optional<Instance> load(const std::filesystem::path& entry) {
  std::string name = entry.filename().string();
  auto dot = name.rfind('.');
  // The suffix test is case-sensitive, so "a.JSON" is skipped. A bare ".json" is skipped because
  // its dot is at position 0.
  if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "json") != 0) {
    return std::nullopt;
  }
  // The lock sits beside the entry: "x.json" pairs with "x.json.lock".
  std::string lock_path = entry.string() + ".lock";
  Fd lock(::open(lock_path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat lock_st{};
  if (lock.fd < 0 || !trusted(lock.fd, lock_st)) return std::nullopt;
  // A lock we can take means no application holds it: the file is left over.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
  // Read after the probe: an application that has just taken the lock may still be writing it.
  if (::fstat(lock.fd, &lock_st) != 0) return std::nullopt;

  Fd file(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat file_st{};
  if (file.fd < 0 || !trusted(file.fd, file_st)) return std::nullopt;
  // Only the application writes these files, and it writes a few hundred
  // bytes: anything much larger is not one of them, and must not cost a read.
  auto text = sys::read_up_to(file.fd, max_file_size);
  if (!text || text->size() > max_file_size) return std::nullopt;
  auto out = parse(*text);
  if (!out) return std::nullopt;
  // The age is taken from the lock file, not the JSON, combining its whole seconds and
  // nanoseconds.
  out->modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(lock_st.st_mtim.tv_sec) + std::chrono::nanoseconds(lock_st.st_mtim.tv_nsec)));
  return out;
}

std::optional<Instance> parse(std::string_view text) {
  if (text.size() > max_file_size) return std::nullopt;
  // Exceptions are off, so malformed text comes back as a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;

  auto session = doc.find("session");
  auto port = doc.find("rpc_port");
  auto secret = doc.find("secret");
  if (session == doc.end() || !session->is_string()) return std::nullopt;
  // Negative numbers, floats and values above 65535 are rejected, while 0 passes.
  if (port == doc.end() || !port->is_number_unsigned() || port->get<uint64_t>() > 65535) return std::nullopt;
  if (secret == doc.end() || !secret->is_string()) return std::nullopt;
  auto secret_bytes = from_hex(secret->get_ref<const std::string&>());
  if (!secret_bytes) return std::nullopt;

  Instance out;
  out.session = session->get<std::string>();
  out.secret = std::move(*secret_bytes);
  out.rpc_port = static_cast<uint16_t>(port->get<uint64_t>());
  return out;
}

std::vector<Instance> discover(const std::vector<std::filesystem::path>& dirs) {
  std::vector<Instance> out;
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    // An unreadable folder, or an error partway through, ends that folder only; the other folders
    // are still read.
    while (!ec && it != end) {
      if (auto inst = load(it->path())) out.push_back(std::move(*inst));
      it.increment(ec);
    }
  }
  // Newest first; the stable sort keeps directory order among equal times.
  std::stable_sort(out.begin(), out.end(), [](const Instance& a, const Instance& b) { return a.modified > b.modified; });
  return out;
}

std::variant<Instance, std::string> select(const std::vector<Instance>& instances,
                                           const std::optional<std::string>& pref) {
  // A named session must match, ignoring ASCII case, and the first match in newest-first order
  // wins. No other instance is chosen in its place.
  if (pref) {
    for (const auto& i : instances) {
      if (eq_ascii_ci(i.session, *pref)) return i;
    }
    return "no Kestrune instance with session " + *pref + " found";
  }
  if (instances.empty()) return std::string("no running Kestrune instance with enabled RPC server found");
  return instances.front();
}

std::optional<std::string> preference() {
  const char* v = std::getenv("KESTRUNE_INSTANCE");
  // An unset or empty variable, or one that is not valid UTF-8, counts as no preference.
  if (!v || !*v || !codec::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace rpc::instance
