// board_setup: merging rule values into the board's rule nodes.
#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "tools/board/board.hpp"

using board_fixture::parse;
using tools::board::Box;
using tools::board::Polygon;
using util::Json;
using util::Point;

// apply_rules merges a JSON object into the design_rules node in place. A value replaces the
// node's value, so true stays the atom true. An object merges key by key into a nested node, a
// string such as "auto" replaces the whole nested node, and an array becomes a list of atoms, with
// 1 written 1.0 and null written "". Keys the object leaves out keep their values. A non-object,
// an unknown key or a null fails with the message shown.
TEST(BoardSetup, MergingRules) {
  const char* node =
      "(design_rules (default_trace_width 0.2) (stopmask_clearance (ratio 0.0) (min 0.0) (max 0.0)) "
      "(names a b) (approved x))";
  struct Case {
    const char* value;
    const char* result;  // nullptr: fails with `error`
    const char* error;
  } cases[] = {
      {R"({"default_trace_width": 0.25})",
       "(design_rules (default_trace_width 0.25) (stopmask_clearance (ratio 0.0) (min 0.0) (max 0.0)) (names a b) "
       "(approved x))",
       nullptr},
      {R"({"stopmask_clearance": {"min": 0.05}})",
       "(design_rules (default_trace_width 0.2) (stopmask_clearance (ratio 0.0) (min 0.05) (max 0.0)) (names a b) "
       "(approved x))",
       nullptr},
      {R"({"default_trace_width": true, "names": ["c", 1, null], "stopmask_clearance": "auto"})",
       "(design_rules (default_trace_width true) (stopmask_clearance auto) (names c 1.0 \"\") (approved x))",
       nullptr},
      {R"({"names": []})",
       "(design_rules (default_trace_width 0.2) (stopmask_clearance (ratio 0.0) (min 0.0) (max 0.0)) (names) "
       "(approved x))",
       nullptr},
      {R"([1])", nullptr, "'rules' must be an object."},
      {R"({"x": 1})", nullptr, "Unknown key 'x' in 'rules'. Keys: default_trace_width, stopmask_clearance, names"},
      {R"({"stopmask_clearance": {"min": null}})", nullptr, "'rules.stopmask_clearance.min' must not be null."},
      {R"({"stopmask_clearance": 1, "default_trace_width": null})", nullptr,
       "'rules.default_trace_width' must not be null."},
  };
  // Each case parses a fresh node, since a merge changes it in place.
  for (const auto& k : cases) {
    sexpr::S n = parse(node);
    auto r = tools::board::apply_rules(n, Json::parse(k.value), "rules");
    if (k.result) {
      ASSERT_TRUE(r) << k.value << ": " << r.error().message;
      std::string out;
      sexpr::write_inline(n, out);
      EXPECT_EQ(out, k.result) << k.value;
    } else {
      ASSERT_FALSE(r) << k.value;
      EXPECT_EQ(r.error().message, k.error) << k.value;
    }
  }
}
