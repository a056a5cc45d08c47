// board_unroute: what a rip-up removes.
#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "tools/board/board.hpp"

using board_fixture::parse;
using tools::board::Box;
using tools::board::Polygon;
using util::Json;
using util::Point;
using board_fixture::pad;

// Queries name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

TEST(Unroute, WhatIsRemoved) {
  // Segment s1 is on net gnd and s2 on net none; u2 starts at device c pad p rather than at a
  // junction, and planes p1 and p2 sit on nets gnd and vcc.
  auto board = parse(R"((board b
    (netsegment s1 (net gnd) (junction j1 (position 0.0 0.0)) (junction j2 (position 10.0 0.0))
      (junction j3 (position 3.8 0.6)) (junction j4 (position 4.4 1.2)) (via v1 (position 6.0 1.0)) (via v2 (position 6.0 1.001))
      (trace t1 (layer top_cu) (from (junction j1)) (to (junction j2)))
      (trace t2 (layer top_cu) (from (junction j3)) (to (junction j4)))
      (trace t3 (layer top_cu) (from (junction j1)) (to (junction nope))))
    (netsegment s2 (net none) (junction k1 (position 5.0 -5.0)) (junction k2 (position 5.0 5.0))
      (trace u1 (layer bot_cu) (from (junction k1)) (to (junction k2))) (trace u2 (layer bot_cu) (from (device c) (pad p)) (to (junction k2))))
    (plane p1 (net gnd)) (plane p2 (net vcc))))");
  // The one pad, for device c pad p, is what u2's from end names.
  std::vector<Json> pads = {pad("c", "p", "1", nullptr, 5.0, 0.5)};
  using tools::board::UnrouteQuery;
  // The expected counts are totals over what is removed. For the first case, s1 gives traces t1,
  // t2 and t3 plus vias v1 and v2, and s2 gives u1 and u2, so 5 traces and 2 vias.
  struct Case {
    const char* what;
    UnrouteQuery q;
    std::vector<std::string> remove;
    int64_t traces, vias, planes;
  } cases[] = {
      {"a net: whole segments, also with an area",
       {.nets = {"gnd"}, .area = Box{{4, -1}, {6, 1}}},
       {"s1", "u1", "u2"}, 5, 2, 0},
      {"a trace found by its samples, a via on the edge, a short trace never",
       {.area = Box{{4, -1}, {6, 1}}},
       {"t1", "v1", "u1", "u2"}, 3, 1, 0},
      {"planes never by area", {.area = Box{{100, 100}, {101, 101}}, .planes = true}, {}, 0, 0, 0},
      {"all, with every plane", {.all = true, .planes = true}, {"s1", "s2", "p1", "p2"}, 5, 2, 2},
      {"planes of the nets", {.nets = {"vcc"}, .planes = true}, {"p2"}, 0, 0, 1},
  };
  for (const auto& k : cases) {
    // Every case runs with indexed set both ways and must give the same plan, so the two lookup
    // modes have to agree.
    for (bool indexed : {true, false}) {
      auto plan = tools::board::unroute_plan(board, pads, k.q, indexed);
      EXPECT_EQ(plan.remove, k.remove) << k.what;
      EXPECT_EQ(plan.traces, k.traces) << k.what;
      EXPECT_EQ(plan.vias, k.vias) << k.what;
      EXPECT_EQ(plan.planes, k.planes) << k.what;
    }
  }
}
