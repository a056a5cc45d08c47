// Help topics and the application's RPC reference.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util.hpp"

namespace docs {

struct Topic {
  std::string_view name;
  std::string_view title;
  std::string_view text;
};

const std::vector<Topic>& topics();

// The text of a topic, "rpc" (the generated index), "rpc:<Class>" or "rpc:types".
util::Result<std::string> help(std::string_view topic);

// The embedded RPC reference.
std::string_view reference();

}  // namespace docs
