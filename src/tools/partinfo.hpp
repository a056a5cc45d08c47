// Live part information: lifecycle, stock, price and datasheet of manufacturer
// parts, from the application's parts information service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctx.hpp"
#include "sexpr.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::partinfo {

// Appends parts_info ("register" is a keyword).
void register_(std::vector<Tool>& tools);

util::Result<Out> parts_info(ctx::Ctx& c, const util::Json& args);

// One distinct part to ask about, with the designators that use it.
struct Query {
  std::string mpn;
  std::string manufacturer;
  std::vector<std::string> designators;
};

// The service's availability number as a word ("excellent" ... "not_available").
std::string availability_word(double n);
// The price of the largest break not above `quantity` (else the smallest
// break), rounded to 0.001; none without price breaks.
std::optional<double> unit_price(const sexpr::S& part, int64_t quantity);
// The agent's record of one part node (none: not answered) at the time `now`
// in seconds since the epoch.
util::Json entry(const Query& q, const sexpr::S* node, int64_t quantity, double now);

}  // namespace tools::partinfo
