// How much room placed symbols take on a sheet, texts included, and the
// warnings about symbols that overlap, leave the frame or cover its title block.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx.hpp"
#include "model.hpp"
#include "sexpr.hpp"
#include "tools/library.hpp"
#include "util.hpp"

namespace tools::schlayout {

// Minimum and maximum corner, in mm, Y axis up.
using Box = tools::library::Box;

// One placed symbol's box on its sheet.
struct SymBox {
  std::string uuid;  // the symbol instance
  std::string name;  // designator with the gate suffix
  double min_x = 0;
  double min_y = 0;
  double max_x = 0;
  double max_y = 0;
  bool frame = false;  // a schematic frame: its outline is at least 100 mm by 100 mm
};

// One box per symbol of the sheet that has an outline, in the order the
// application lists them. Symbols whose library elements cannot be found
// have no box; only an unreadable circuit, symbol list or sheet fails.
util::Result<std::vector<SymBox>> symbol_boxes(ctx::Ctx& c, const model::Project& project,
                                               const util::Json& sheet_handle);

// The box of a symbol or footprint text in the text's own coordinates; none
// for a text without position or with nothing to show. The width is guessed
// from the character count.
std::optional<Box> text_box(const sexpr::S& text, std::string_view name, std::string_view value);

// Overlap, outside-frame and title-block warnings for the symbols `targets`
// (symbol instance UUIDs) among all boxes of their sheet.
std::vector<std::string> warnings(const std::vector<SymBox>& boxes, const std::vector<std::string>& targets);

}  // namespace tools::schlayout
