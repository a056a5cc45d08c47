/*
 * Checks base64 encoding: each started three-byte group is padded with '=', empty input stays
 * empty, and raw bytes are encoded.
 */
#include "base64.hpp"

#include <gtest/gtest.h>

TEST(Base64, PadsEveryStartedGroup) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) EXPECT_EQ(base64::encode(c.in), c.out) << c.in;
}
