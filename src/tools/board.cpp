#include "tools/board.hpp"

namespace tools::board {

void register_(std::vector<Tool>&) {}

// ---- guideline warnings ------------------------------------------------------

// No conventions are checked yet: the list stays empty until the board tools bring theirs.
util::Result<std::vector<std::string>> lint(ctx::Ctx&, const model::Project&, const util::Json&) {
  return std::vector<std::string>();
}

}  // namespace tools::board
