/*
 * Turns attribute texts from a tool argument into entries for a part's attribute list. attributes
 * looks up each named attribute's type on the library component. When that type is in the unit
 * table, typed_entry normalises the text (micro signs, 4k7 notation), splits off a leading decimal
 * and an SI prefix letter, and checks the prefix against those the table allows for that type.
 * Text that does not fit becomes a string entry holding the text unchanged. Each entry replaces
 * the list's entry of the same name, or is appended.
 */
#include "tools/schematic/attributes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/codec.hpp"

namespace tools::schematic {

using util::Json;
using util::Result;
using util::ToolError;

namespace {

// One row of the unit table: the attribute type as the component names it, the unit word written
// after the prefix, and the prefix words accepted for that type.
struct UnitType {
  std::string_view type;
  std::string_view base;
  std::vector<std::string_view> prefixes;  // besides the base unit itself
};

// Static table built on first call. typed_entry rejects a prefix missing from a row's list, so
// '1k' for an inductance is stored as written.
const std::array<UnitType, 7>& unit_types() {
  static const std::array<UnitType, 7> table{{
      {"power", "watt", {"nano", "micro", "milli", "kilo", "mega", "giga"}},
      {"frequency", "hertz", {"micro", "milli", "kilo", "mega", "giga"}},
      {"current", "ampere", {"pico", "nano", "micro", "milli", "kilo", "mega"}},
      {"inductance", "henry", {"nano", "micro", "milli"}},
      {"capacitance", "farad", {"pico", "nano", "micro", "milli"}},
      {"voltage", "volt", {"nano", "micro", "milli", "kilo", "mega"}},
      {"resistance", "ohm", {"micro", "milli", "kilo", "mega"}},
  }};
  return table;
}

bool ascii_letter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
bool ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Maps the first character of the text after the number to a prefix word. Only that character is
// read (plus 'meg'), so '16V' and '16 volts' give no prefix and the bare base unit. An empty rest
// or any other first character also gives the base unit.
std::string_view prefix_of(std::string_view rest, std::string_view type) {
  if (rest.empty()) return "";
  switch (rest[0]) {
    case 'G':
    case 'g':
      // "1GHz" is giga; a longer word such as "Gauss" is a unit name, not a prefix.
      return type == "frequency" && util::char_count(rest) >= 4 ? "" : "giga";
    case 'K':
    case 'k': return "kilo";
    case 'M': return "mega";
    // Lower-case m is milli unless the rest starts with 'meg', so '1meg' is mega and '1m' is
    // milli; upper-case M is always mega.
    case 'm': return rest.starts_with("meg") ? "mega" : "milli";
    case 'n': return "nano";
    case 'p': return "pico";
    case 'u': return "micro";
    default: return "";
  }
}

// A signed decimal with at most one point and at least one digit, nothing else.
std::optional<double> plain_decimal(std::string_view run) {
  // Only one leading sign is taken off here; a sign later in the run makes the loop below reject
  // it, e.g. '1-2'.
  bool negative = false;
  if (!run.empty() && (run[0] == '+' || run[0] == '-')) {
    negative = run[0] == '-';
    run.remove_prefix(1);
  }
  int points = 0, digits = 0;
  for (char ch : run) {
    if (ch == '.')
      ++points;
    else if (ascii_digit(ch))
      ++digits;
    else
      return std::nullopt;
  }
  // '.' or an empty run has no digits, and '1.2.3' has two points: both are refused before
  // from_chars is tried.
  if (points > 1 || digits == 0) return std::nullopt;
  double x = 0;
  // The whole run must be consumed. The sign was removed above because from_chars does not accept
  // a leading '+'.
  auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), x, std::chars_format::fixed);
  if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
  return negative ? -x : x;
}

// The typed entry for `text`, or none when it must be stored as written.
std::optional<Json> typed_entry(const std::string& name, std::string_view text, const UnitType& unit) {
  // Works on a copy. Both micro signs (U+00B5 and U+03BC, each two bytes in UTF-8) become 'u', so
  // '4.7µF' reads as '4.7uF'.
  std::string t(rpc::codec::trim_white_space(text));
  for (std::string_view micro_sign : {"\u00B5", "\u03BC"})
    for (std::size_t at = t.find(micro_sign); at != std::string::npos; at = t.find(micro_sign, at + 1))
      t.replace(at, micro_sign.size(), 1, 'u');

  // letter is the index of the first ASCII letter; digits, signs, points, spaces and any other
  // bytes are skipped to find it.
  std::size_t letter = 0;
  while (letter < t.size() && !ascii_letter(t[letter])) ++letter;
  if (letter < t.size()) {
    auto digit_at = [&](std::size_t i) { return i < t.size() && ascii_digit(t[i]); };
    // 1e3 and 2E-6 look like exponents: kept as written rather than guessed at,
    // since either reading may be a thousand times off what was meant.
    char next = letter + 1 < t.size() ? t[letter + 1] : '\0';
    if ((t[letter] == 'e' || t[letter] == 'E') &&
        (ascii_digit(next) || ((next == '+' || next == '-') && digit_at(letter + 2))))
      return std::nullopt;
    // 4k7 is 4.7k; in 4k7F the unit stays behind the prefix: 4.7kF.
    if (letter != 0 && digit_at(letter + 1)) {
      // Trace of '4k7F': letter 1, end 3, giving '4' + '.' + '7' + 'k' + 'F' = '4.7kF'. If the
      // digits already hold a point, as in '4.5k7', the result has two points and plain_decimal
      // refuses it, so the text is kept as written.
      std::size_t end = letter + 1;
      while (digit_at(end)) ++end;
      t = t.substr(0, letter) + "." + t.substr(letter + 1, end - letter - 1) + t[letter] + t.substr(end);
    }
  }

  // The number is the leading run of digits, signs and points. The rest, trimmed of white space,
  // is what the prefix is read from, so '100 n' works like '100n'.
  std::size_t run = 0;
  while (run < t.size() && (ascii_digit(t[run]) || t[run] == '+' || t[run] == '-' || t[run] == '.')) ++run;
  auto number = plain_decimal(std::string_view(t).substr(0, run));
  // Text with no leading number, e.g. 'approx 10k', stays a string entry.
  if (!number) return std::nullopt;
  std::string_view rest = rpc::codec::trim_white_space(std::string_view(t).substr(run));
  std::string_view prefix = prefix_of(rest, unit.type);
  // A prefix outside the row's list, such as 'p' for resistance, keeps the text as written instead
  // of storing a unit the type does not use.
  if (!prefix.empty() && std::find(unit.prefixes.begin(), unit.prefixes.end(), prefix) == unit.prefixes.end())
    return std::nullopt;
  // Example for capacitance: '100n' gives the value from 100 and the unit 'nanofarad'.
  return Json{{"name", name},
              {"type", unit.type},
              {"value", util::shortest(*number)},
              {"unit", std::string(prefix) + std::string(unit.base)}};
}

}  // namespace

// Each member of argument yields one entry. A member whose value is not a string counts as empty
// text, which ends up as a string entry with an empty value.
Result<std::vector<Json>> attributes(std::vector<Json> list, const sexpr::S* component, const Json& argument) {
  if (!argument.is_object()) return ToolError("'attributes' must be an object.");
  for (auto it = argument.begin(); it != argument.end(); ++it) {
    const std::string& name = it.key();
    std::string text = it->is_string() ? it->get<std::string>() : std::string();
    const UnitType* unit = nullptr;
    // Without a component, or when the component's attribute of this name has no type in the unit
    // table, the entry is a plain string. Only the first component attribute whose uuid equals the
    // name is consulted.
    if (component) {
      for (const sexpr::S& a : component->all("attribute")) {
        if (a.uuid() != name) continue;
        if (auto type = a.val("type"))
          for (const UnitType& u : unit_types())
            if (u.type == *type) unit = &u;
        break;
      }
    }
    std::optional<Json> entry;
    if (unit) entry = typed_entry(name, text, *unit);
    if (!entry) entry = Json{{"name", name}, {"type", "string"}, {"value", text}, {"unit", nullptr}};
    // Replaces the first list entry whose 'name' string equals the key, keeping its position.
    // Entries with other names and elements that are not objects stay untouched.
    auto same = std::find_if(list.begin(), list.end(), [&](const Json& e) {
      if (!e.is_object()) return false;
      auto n = e.find("name");
      return n != e.end() && n->is_string() && n->get_ref<const std::string&>() == name;
    });
    if (same != list.end())
      *same = std::move(*entry);
    else
      list.push_back(std::move(*entry));
  }
  return list;
}

}  // namespace tools::schematic
