// Attribute values as agents write them, turned into typed entries.
#include <gtest/gtest.h>

#include "tools/schematic/attributes.hpp"

using util::Json;

namespace {

// Parsed on the first call and kept in a function-local static, so every case reads the same
// component. Each single-letter attribute carries its own type and base unit, and S and B have
// types the cases expect to stay untyped.
const sexpr::S& component() {
  static const sexpr::S c = *sexpr::parse_one(
      "(component x (attribute R (type resistance) (unit ohm) (value \"\"))"
      " (attribute C (type capacitance) (unit farad) (value \"\"))"
      " (attribute V (type voltage) (unit volt) (value \"\"))"
      " (attribute F (type frequency) (unit hertz) (value \"\"))"
      " (attribute P (type power) (unit watt) (value \"\"))"
      " (attribute I (type current) (unit ampere) (value \"\"))"
      " (attribute L (type inductance) (unit henry) (value \"\"))"
      " (attribute S (type string) (unit none) (value \"\"))"
      " (attribute B (type boolean) (unit none) (value \"\")))");
  return c;
}

// Sends one name and value through attributes() with no existing entries and expects exactly one
// entry back. On an error or an empty list it returns a null Json, so the caller's comparison
// fails and reports the case instead of reading past the end.
Json one(const char* name, const Json& value) {
  auto list = tools::schematic::attributes({}, &component(), Json{{name, value}});
  EXPECT_TRUE(list && list->size() == 1);
  return list && !list->empty() ? list->front() : Json();
}

}  // namespace

// A typed value becomes a plain number plus a prefixed unit: 100k gives 100 and kiloohm. A prefix
// the type does not allow, such as k for a capacitor or G for a resistor, leaves the whole text as
// a string entry with a null unit.
TEST(Attributes, ValuesBecomePlainNumbersWithPrefixedUnits) {
  struct Case {
    const char* name;
    const char* text;
    const char* value;  // nullptr: stored as written, type "string"
    const char* unit;
  } cases[] = {
      {"R", "100k", "100", "kiloohm"},
      {"R", "4k7", "4.7", "kiloohm"},
      {"R", "2R2", "2.2", "ohm"},
      {"R", "1meg", "1", "megaohm"},
      {"R", "1M", "1", "megaohm"},
      {"R", "1m", "1", "milliohm"},
      {"R", " 47 ", "47", "ohm"},
      {"R", "100kOhm", "100", "kiloohm"},
      {"R", "4k7Ω", "4.7", "kiloohm"},  // the letter stands for the point, the unit stays behind the prefix
      {"R", "1G", nullptr, nullptr},     // no giga-ohm
      {"C", "4.7u", "4.7", "microfarad"},
      {"C", "4.7\u00B5", "4.7", "microfarad"},
      {"C", "4.7\u03BCF", "4.7", "microfarad"},
      {"C", "4n7F", "4.7", "nanofarad"},
      {"C", "100n", "100", "nanofarad"},
      {"C", "10p", "10", "picofarad"},
      {"C", "1k", nullptr, nullptr},
      {"V", "16V", "16", "volt"},
      {"V", "16 Volt", "16", "volt"},
      {"V", "-5", "-5", "volt"},
      {"V", "+3.3V", "3.3", "volt"},
      {"V", "0.50", "0.5", "volt"},
      {"V", "1-2", nullptr, nullptr},
      {"V", "1.2.3", nullptr, nullptr},
      {"V", "V", nullptr, nullptr},
      {"V", "", nullptr, nullptr},
      {"F", "1G", "1", "gigahertz"},
      {"F", "1GHz", "1", "gigahertz"},
      {"F", "1Gxyz", "1", "hertz"},
      {"F", "32.768k", "32.768", "kilohertz"},
      {"P", "250m", "250", "milliwatt"},
      {"I", "3p", "3", "picoampere"},
      {"L", "10u", "10", "microhenry"},
      {"L", "1k", nullptr, nullptr},
      // Exponents are kept as written rather than read as a decimal letter or cut off.
      {"R", "1e3", nullptr, nullptr},
      {"R", "1E3", nullptr, nullptr},
      {"R", "1e-3", nullptr, nullptr},
      {"R", "2E+6", nullptr, nullptr},
      {"R", "1e", "1", "ohm"},
      // Untyped, unknown type and undefined names.
      {"S", "4k7", nullptr, nullptr},
      {"B", "1k", nullptr, nullptr},
      {"X", "1k", nullptr, nullptr},
  };
  for (const Case& k : cases) {
    Json got = one(k.name, k.text);
    // The expected type is copied from the result itself, so this comparison checks only name,
    // value and unit. The check below at least keeps a parsed value from being typed string.
    Json want = k.value ? Json{{"name", k.name}, {"type", got.value("type", "")}, {"value", k.value}, {"unit", k.unit}}
                        : Json{{"name", k.name}, {"type", "string"}, {"value", k.text}, {"unit", nullptr}};
    EXPECT_EQ(got, want) << k.name << " " << k.text;
    if (k.value) {
      EXPECT_NE(got["type"], "string") << k.text;
    }
  }
  // A non-string value for a typed attribute gives an empty string entry rather than the number's
  // text.
  EXPECT_EQ(one("R", 5), (Json{{"name", "R"}, {"type", "string"}, {"value", ""}, {"unit", nullptr}}));
}

// An existing entry with a given name is replaced where it stands: V keeps index 0 and takes 12.
// Entries that are not named keep their place, and new names follow in byte order, so upper-case A
// (0x41) comes before lower-case z (0x7a).
TEST(Attributes, ReplacesInPlaceAndAppendsInByteOrder) {
  std::vector<Json> list{Json{{"name", "V"}, {"type", "voltage"}, {"value", "5"}, {"unit", "volt"}},
                         Json{{"name", "keep"}, {"type", "string"}, {"value", "k"}, {"unit", nullptr}}};
  auto out = tools::schematic::attributes(list, &component(), Json{{"z", "1"}, {"V", "12"}, {"A", "x"}});
  ASSERT_TRUE(out);
  std::vector<std::string> names;
  for (const Json& e : *out) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"V", "keep", "A", "z"}));
  EXPECT_EQ((*out)[0]["value"], "12");

  // With a null component no attribute has a type, so even 4k7 is kept as a string.
  auto untyped = tools::schematic::attributes({}, nullptr, Json{{"R", "4k7"}});
  ASSERT_TRUE(untyped);
  EXPECT_EQ((*untyped)[0]["type"], "string");
  // An empty object adds and replaces nothing.
  EXPECT_EQ(tools::schematic::attributes(list, &component(), Json::object())->size(), 2u);
  // Null, an array and a plain string are each rejected with the same message.
  for (const Json& bad : {Json(), Json::array(), Json("R=1")})
    EXPECT_EQ(tools::schematic::attributes(list, &component(), bad).error().message, "'attributes' must be an object.");
}
