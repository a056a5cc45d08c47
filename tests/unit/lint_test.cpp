#include <gtest/gtest.h>

#include "tools/lint.hpp"

namespace {

// A symbol with the body rectangle (-5.08, -7.62)..(5.08, 7.62) and the given texts.
std::string symbol(const std::string& texts, const std::string& body =
                                                 "(polygon p (layer sym_outlines)"
                                                 " (vertex (position -5.08 7.62) (angle 0.0))"
                                                 " (vertex (position 5.08 7.62) (angle 0.0))"
                                                 " (vertex (position 5.08 -7.62) (angle 0.0))"
                                                 " (vertex (position -5.08 -7.62) (angle 0.0))"
                                                 " (vertex (position -5.08 7.62) (angle 0.0)))") {
  return "(kestrune_symbol s " + body + " " + texts + ")";
}

constexpr const char* kName = "(text n (value \"{{NAME}}\") (align left bottom) (position -5.08 7.62))";
constexpr const char* kValue = "(text v (value \"{{VALUE}}\") (align left top) (position -5.08 -7.62))";

std::vector<std::string> lint(const std::string& text) {
  return tools::lint::symbol_text_warnings(*sexpr::parse_one(text));
}

}  // namespace

TEST(LibraryLint, NameAndValueTextsAtTheBodyCorners) {
  EXPECT_TRUE(lint(symbol(std::string(kName) + kValue)).empty());
  struct Case {
    std::string element;
    std::vector<std::string> want;
  } cases[] = {
      {symbol("(text n (value \"{{NAME}}\") (align left bottom) (position -5.0805 7.62))"), {}},
      {symbol("(text n (value \"{{NAME}}\") (align left bottom) (position -5.08 7.621))"),
       {"Text {{NAME}} should be at the body corner [-5.08, 7.62] with align 'left bottom' (library conventions), "
        "not at [-5.08, 7.621] with 'left bottom'."}},
      {symbol("(text v (value \"{{VALUE}}\") (align left bottom) (position -5.08 -7.62))"),
       {"Text {{VALUE}} should be at the body corner [-5.08, -7.62] with align 'left top' (library conventions), "
        "not at [-5.08, -7.62] with 'left bottom'."}},
      // Both of two name texts are looked at; the value texts come after the name texts.
      {symbol("(text v (value \"{{VALUE}}\") (position 10 0)) (text n (value \"{{NAME}}\")) " + std::string(kName)),
       {"Text {{NAME}} should be at the body corner [-5.08, 7.62] with align 'left bottom' (library conventions), "
        "not at [0, 0] with ''.",
        "Text {{VALUE}} should be at the body corner [-5.08, -7.62] with align 'left top' (library conventions), "
        "not at [10, 0] with ''."}},
      // No single rectangle, no element of its kind: nothing to say.
      {symbol("(text n (value \"{{NAME}}\"))",
              "(polygon a (layer sym_outlines) (vertex (position 0 0)) (vertex (position 2 0)) (vertex (position 1 1)))"),
       {}},
      {symbol("(text n (value \"{{NAME}}\"))",
              "(polygon a (layer sym_outlines) (vertex (position 0 1)) (vertex (position 1 0)) (vertex (position 0 -1))"
              " (vertex (position -1 0)))"),
       {}},
      {symbol("(text n (value \"{{NAME}}\")) (polygon b (layer sym_outlines) (vertex (position 0 0)))"), {}},
      {"(symbol s (polygon p (layer sym_outlines) (vertex (position 0 0)) (vertex (position 1 1))) (text n (value "
       "\"{{NAME}}\")))",
       {}},
      {"(package s (text n (value \"{{NAME}}\")))", {}},
  };
  for (const Case& k : cases) EXPECT_EQ(lint(k.element), k.want) << k.element;
}

TEST(LibraryLint, PositionText) {
  EXPECT_EQ(tools::lint::position_text(10.0, -5.08), "[10, -5.08]");
  EXPECT_EQ(tools::lint::position_text(-0.0004, 7.6205), "[0, 7.621]");
  EXPECT_EQ(tools::lint::position_text(-0.0, 2.5), "[0, 2.5]");
}
