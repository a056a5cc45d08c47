// Any bytes as the text of an instance file: an instance or nothing, never a
// crash; what is accepted carries exactly the members it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rpc/instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto i = rpc::instance::parse(text);
  if (!i) return 0;
  if (size > rpc::instance::max_file_size) std::abort();
  // The secret went through the hex reader: writing it back and reading again gives the same bytes.
  auto again = rpc::instance::from_hex(rpc::instance::to_hex(i->secret));
  if (!again || *again != i->secret) std::abort();
  return 0;
}
