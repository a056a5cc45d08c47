#include "tools/board.hpp"

namespace tools::board {

void register_(std::vector<Tool>&) {}

}  // namespace tools::board
