// How one part's service record becomes the agent's entry.
#include <gtest/gtest.h>

#include "tools/partinfo.hpp"

namespace {

using util::Json;

sexpr::S node(const std::string& text) {
  auto n = sexpr::parse_one(text);
  EXPECT_TRUE(n) << n.error().message;
  return *n;
}

// The cases pin down each threshold from its own side: above 5 gives excellent, above 0 up to 5
// gives good, above -5 up to 0 gives available, above -10 up to -5 gives bad, and -10 or below
// gives not_available.
TEST(PartInfo, AvailabilityWords) {
  const std::pair<double, const char*> cases[] = {
      {5.5, "excellent"}, {5, "good"},          {0.1, "good"}, {0, "available"},  {-4.9, "available"},
      {-5, "bad"},        {-9.9, "bad"},        {-10, "not_available"},          {-1e9, "not_available"},
  };
  for (auto [n, word] : cases) EXPECT_EQ(tools::partinfo::availability_word(n), word) << n;
}

TEST(PartInfo, UnitPriceByOrderQuantity) {
  // Breaks out of order, one without a number, one whose quantity is fractional.
  sexpr::S part = node(
      "(part (price (quantity 100) (price 0.3)) (price (quantity 1) (price 0.5)) (price (quantity x) (price 0.01))"
      " (price (quantity 10.9) (price 0.4)) (price (quantity 5)))");
  // The break at 1 covers 1 to 9, since the break at 5 has no price and the break named x is
  // ignored. The 10.9 break applies from 10, and the 100 break applies from 100 upward.
  const std::pair<int64_t, double> cases[] = {{1, 0.5}, {9, 0.5}, {10, 0.4}, {99, 0.4}, {100, 0.3}, {1000, 0.3}};
  for (auto [q, price] : cases) EXPECT_EQ(tools::partinfo::unit_price(part, q), price) << q;

  // Below the smallest break: that break's price.
  EXPECT_EQ(tools::partinfo::unit_price(node("(part (price (quantity 10) (price 0.4)))"), 1), 0.4);
  // Prices are rounded to three decimals: 0.12345 becomes 0.123, 0.0005 rounds up to 0.001, and
  // -0.0004 becomes 0, which the next check requires to be positive zero.
  EXPECT_EQ(tools::partinfo::unit_price(node("(part (price (quantity 1) (price 0.12345)))"), 1), 0.123);
  EXPECT_EQ(tools::partinfo::unit_price(node("(part (price (quantity 1) (price 0.0005)))"), 1), 0.001);
  EXPECT_EQ(tools::partinfo::unit_price(node("(part (price (quantity 1) (price -0.0004)))"), 1), 0.0);
  EXPECT_FALSE(std::signbit(*tools::partinfo::unit_price(node("(part (price (quantity 1) (price -0.0004)))"), 1)));
  // A break without a price yields no price at all.
  EXPECT_EQ(tools::partinfo::unit_price(node("(part (price (quantity 1)))"), 1), std::nullopt);
}

TEST(PartInfo, Entries) {
  // The same designator twice is kept twice, as the expected head shows.
  const tools::partinfo::Query q{"LM358P", "TI", {"U1", "U1"}};
  // Against this now, the timestamp 999987040 is 12960 s old, which is 3.6 h and gives age_hours
  // 4.0. The timestamp 999998200 is 1800 s old, which is 0.5 h and gives 1.0.
  const double now = 1'000'000'000;
  struct Case {
    const char* node;
    Json want;
  };
  const Json head = {{"mpn", "LM358P"}, {"manufacturer", "TI"}, {"designators", {"U1", "U1"}}};
  auto with = [&](Json more) {
    Json j = head;
    j.update(more);
    return j;
  };
  // Status is lowercased and only the resource named D with a url becomes datasheet. An empty
  // pricing_url is left out.
  const Case cases[] = {
      {"(part (results 2) (status Active) (availability 3) (resource (name D) (url http://d)) (resource (url x))"
       " (product_url http://p) (pricing_url \"\") (timestamp 999987040))",
       with({{"state", "ok"}, {"status", "active"}, {"availability", "good"}, {"datasheet", "http://d"},
             {"product_url", "http://p"}, {"age_hours", 4.0}})},
      // Half an hour rounds up; a time in the future is no age.
      {"(part (results 1) (timestamp 999998200))", with({{"state", "ok"}, {"age_hours", 1.0}})},
      {"(part (results 1) (timestamp 1000003600))", with({{"state", "ok"}, {"age_hours", 0.0}})},
      {"(part (results 1) (status \"\") (availability none) (resource (name D)))", with({{"state", "ok"}})},
      // Not known to the service, whatever else the node says.
      {"(part (results 0) (status Active) (availability 9))",
       with({{"state", "unknown"}, {"hint", "Not found by the parts information service, check MPN and manufacturer"}})},
      {"(part (status Active))",
       with({{"state", "unknown"}, {"hint", "Not found by the parts information service, check MPN and manufacturer"}})},
  };
  for (const Case& k : cases) {
    sexpr::S n = node(k.node);
    EXPECT_EQ(tools::partinfo::entry(q, &n, 1, now), k.want) << k.node;
  }
  // Without a node there is no state at all, and empty designators are omitted.
  EXPECT_EQ(tools::partinfo::entry({"A", "B", {}}, nullptr, 1, now), (Json{{"mpn", "A"}, {"manufacturer", "B"}}));
}

}  // namespace
