// Any text as an attribute value of every typed attribute kind: a typed entry
// whose value is a plain decimal and whose unit belongs to the type, or the
// text as written, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/schematic/attributes.hpp"

namespace {

// Each attribute type is paired with the base unit its values may carry; the first input byte
// picks one pair.
constexpr std::string_view kTypes[][2] = {{"power", "watt"},       {"frequency", "hertz"}, {"current", "ampere"},
                                          {"inductance", "henry"}, {"capacitance", "farad"}, {"voltage", "volt"},
                                          {"resistance", "ohm"}};

// Accepts an optional minus sign, at least one digit, then optionally a dot with at least one
// digit: "-0.5" and "12" pass, while ".5", "5." and "+1" fail.
bool plain_decimal(std::string_view v) {
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  std::size_t dot = v.find('.');
  std::string_view whole = v.substr(0, dot), frac = dot == std::string_view::npos ? "" : v.substr(dot + 1);
  if (whole.empty() || (dot != std::string_view::npos && frac.empty())) return false;
  for (std::string_view part : {whole, frac})
    if (part.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return true;
}

// The size check together with the prefix and suffix checks means the unit is exactly a listed
// prefix followed by the base, e.g. "milliwatt" for "watt".
bool known_unit(std::string_view unit, std::string_view base) {
  for (std::string_view prefix : {"", "pico", "nano", "micro", "milli", "kilo", "mega", "giga"})
    if (unit.size() == prefix.size() + base.size() && unit.starts_with(prefix) && unit.ends_with(base)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The type is the first byte modulo 7; the rest of the input is the value.
  const auto& type = kTypes[data[0] % std::size(kTypes)];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // A component that declares each type once, built and parsed only on the first call.
  static const std::string tree = [] {
    std::string t = "(component x";
    for (const auto& k : kTypes) t += "(attribute " + std::string(k[0]) + " (type " + std::string(k[0]) + "))";
    return t + ")";
  }();
  static const sexpr::S component = *sexpr::parse_one(tree);

  // Only two outcomes pass: a string entry with the text unchanged and a null unit, or an entry of
  // the chosen type with a plain decimal and a known unit; anything else aborts.
  auto list = tools::schematic::attributes({}, &component, util::Json{{std::string(type[0]), text}});
  if (!list || list->size() != 1) std::abort();
  const util::Json& e = list->front();
  if (e["name"] != type[0]) std::abort();
  if (e["type"] == "string") {
    if (e["value"] != text || !e["unit"].is_null()) std::abort();
  } else if (e["type"] == type[0]) {
    if (!plain_decimal(e["value"].get<std::string>()) || !known_unit(e["unit"].get<std::string>(), type[1]))
      std::abort();
  } else {
    std::abort();
  }
  return 0;
}
