/*
 * Encodes bytes as standard Base64: each group of three bytes becomes four alphabet characters,
 * and a final one or two bytes are padded with "==" or "=".
 */
#include "base64.hpp"

namespace base64 {

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve(encoded_size(bytes.size()));
  encode_into(bytes, out);
  return out;
}

void encode_into(std::string_view bytes, std::string& out) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    // The three bytes form 24 bits, read as four 6-bit indexes from the top down.
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // The missing low bytes count as zero bits.
  if (n - i == 1) {
    unsigned v = p[i] << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
}

}  // namespace base64
