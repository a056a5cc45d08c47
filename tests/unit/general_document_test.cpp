#include <gtest/gtest.h>

#include "sexpr.hpp"
#include "tools/general/general.hpp"

namespace {

std::string child_uuid(const sexpr::S& element, const char* kind, const char* name) {
  auto r = tools::general::lib_child_uuid(element, kind, name);
  return r ? *r : r.error().message;
}

}  // namespace

TEST(LibChildUuid, ByUuidOrName) {
  auto element = sexpr::parse_one(
      "(package 00000000-0000-0000-0000-000000000000 (name \"P\")"
      " (pad aaaa (name \"SOIC\"))"
      " (footprint f1 (name \"Default\") (name \"Second\"))"
      " (footprint f2 (name \"F6\"))"
      " (footprint f3)"
      " (footprint f4 (name) (name \"Later\"))"
      " (footprint f5 (name \"Größe\"))"
      " (footprint f6)"
      " (variant v1 (name \"Normal\")))");
  ASSERT_TRUE(element);
  struct Case {
    const char* kind;
    const char* name;
    const char* want;
  } cases[] = {
      {"footprint", "f2", "f2"},
      {"footprint", "DEFAULT", "f1"},
      // Only the first name counts.
      {"footprint", "Second", "No footprint 'Second' found."},
      // An earlier item matching by name wins over a later one matching by UUID.
      {"footprint", "f6", "f2"},
      {"footprint", "F6", "f2"},
      // Without a name, only by UUID.
      {"footprint", "f3", "f3"},
      {"footprint", "Later", "No footprint 'Later' found."},
      {"footprint", "GRÖSSE", "No footprint 'GRÖSSE' found."},
      {"footprint", "größe", "f5"},
      // Other kinds and items are not looked at.
      {"footprint", "SOIC", "No footprint 'SOIC' found."},
      {"variant", "normal", "v1"},
      {"variant", "Default", "No variant 'Default' found."},
      {"Footprint", "f1", "No Footprint 'f1' found."},
  };
  for (const Case& k : cases) EXPECT_EQ(child_uuid(*element, k.kind, k.name), k.want) << k.kind << " " << k.name;
}
