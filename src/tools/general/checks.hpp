// The library element check in short, in a part of its own below the general
// tools' face: the library element creation tools report it too, and they
// include nothing of the general tools, whose edit uses their element part.
#pragma once

#include "ctx.hpp"
#include "util.hpp"

namespace tools::general {

// The library element check of an open editor in short: "no issues", or one
// "<severity>: <message>" text per message not approved, with a hint last when
// the element lacks categories.
util::Result<util::Json> check_summary(ctx::Ctx& c, const util::Json& editor);

}  // namespace tools::general
