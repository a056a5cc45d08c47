#include "tools/general.hpp"

namespace tools::general {

void register_first(std::vector<Tool>&) {}

void register_last(std::vector<Tool>&) {}

}  // namespace tools::general
