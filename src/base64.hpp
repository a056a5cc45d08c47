#pragma once

#include <string>
#include <string_view>

namespace base64 {

// Standard alphabet with "=" padding, no line breaks.
std::string encode(std::string_view bytes);

}  // namespace base64
