#include <gtest/gtest.h>

#include "tools/general/general.hpp"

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
