// Any bytes as the text of an instance file: an instance or nothing, never a
// crash; what is accepted carries exactly the members it was read from, and
// what holds the three members in their forms is accepted.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rpc/instance.hpp"

namespace {

bool even_hex(const std::string& s) {
  if (s.size() % 2 != 0) return false;
  for (unsigned char c : s)
    if (!std::isxdigit(c)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto i = rpc::instance::parse(text);

  // The same text as the JSON library reads it, the members checked here.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  const nlohmann::json* session = nullptr;
  const nlohmann::json* port = nullptr;
  const nlohmann::json* secret = nullptr;
  if (doc.is_object()) {
    if (auto it = doc.find("session"); it != doc.end() && it->is_string()) session = &*it;
    if (auto it = doc.find("rpc_port"); it != doc.end() && it->is_number_unsigned() && it->get<uint64_t>() <= 65535)
      port = &*it;
    if (auto it = doc.find("secret"); it != doc.end() && it->is_string() && even_hex(it->get<std::string>()))
      secret = &*it;
  }
  const bool well_formed = size <= rpc::instance::max_file_size && session && port && secret;
  if (well_formed != i.has_value()) std::abort();
  if (!i) return 0;

  if (i->session != session->get<std::string>()) std::abort();
  if (i->rpc_port != port->get<uint64_t>()) std::abort();
  std::string hex = secret->get<std::string>();
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (rpc::instance::to_hex(i->secret) != hex) std::abort();
  // The secret went through the hex reader: writing it back and reading again gives the same bytes.
  auto again = rpc::instance::from_hex(rpc::instance::to_hex(i->secret));
  if (!again || *again != i->secret) std::abort();
  return 0;
}
