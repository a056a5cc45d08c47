#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base64 {

// Standard alphabet with "=" padding, no line breaks.
std::string encode(std::string_view bytes);
// Appends the encoding to `out`; reserve encoded_size() first to write it in place.
void encode_into(std::string_view bytes, std::string& out);
constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace base64
