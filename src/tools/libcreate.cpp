#include "tools/libcreate.hpp"

namespace tools::libcreate {

void register_(std::vector<Tool>&) {}

}  // namespace tools::libcreate
