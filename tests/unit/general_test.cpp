#include <gtest/gtest.h>

#include "sexpr.hpp"
#include "tools/general.hpp"
#include "tools/library.hpp"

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

namespace {

using util::Json;

TEST(UuidOrName, MatchesTheExactUuidOrTheNameIgnoringCase) {
  const Json job = {{"uuid", "5f0c2a6e-0000-4000-8000-00000000000a"}, {"name", "Gerber/Excellon"}};
  struct Case {
    Json item;
    const char* key;
    bool match;
  };
  const Case cases[] = {
      {job, "5f0c2a6e-0000-4000-8000-00000000000a", true},
      {job, "5F0C2A6E-0000-4000-8000-00000000000A", false},  // UUIDs are compared byte for byte
      {job, "gerber/EXCELLON", true},
      {job, "Gerber", false},
      {job, "", false},
      {{{"uuid", 5}}, "5", false},  // members that are not texts never match
      {{{"uuid", 5}, {"name", nullptr}}, "", false},
      {{{"name", "Straße"}}, "STRASSE", false},
      {{{"name", "Ωmega"}}, "ωMEGA", true},
      {Json::array({"x"}), "x", false},
  };
  for (const Case& k : cases) EXPECT_EQ(tools::library::uuid_or_name(k.item, k.key), k.match) << k.item << " " << k.key;
}

}  // namespace

namespace {

TEST(RelativePath, OnlyWholeComponentsOfTheOutputDirectory) {
  struct Case {
    const char* path;
    const char* directory;
    const char* want;
  };
  const Case cases[] = {
      {"/p/output", "/p/output", ""},                          // the directory itself
      {"/p/output/gerber/x.gbr", "/p/output", "gerber/x.gbr"},  // below it
      {"/p/output/x.gbr", "/p/out", "p/output/x.gbr"},          // a sibling sharing the prefix
      {"C:\\p\\out\\x.gbr", "C:\\p\\out", "x.gbr"},             // a backslash after it
      {"/p/out/x.gbr", "/p/out/", "x.gbr"},                     // the directory ends with a separator
      {"\\/x.gbr", "", "x.gbr"},                                // no directory: leading separators only
      {"/elsewhere/x.gbr", "/p/out", "elsewhere/x.gbr"},        // outside
      {"/p/OUT/x.gbr", "/p/out", "p/OUT/x.gbr"},                // bytes, not letters ignoring case
  };
  for (const Case& k : cases)
    EXPECT_EQ(tools::general::relative_path(k.path, k.directory), k.want) << k.path << " in " << k.directory;
}

}  // namespace
