#include "tools/partinfo.hpp"

namespace tools::partinfo {

void register_(std::vector<Tool>&) {}

}  // namespace tools::partinfo
