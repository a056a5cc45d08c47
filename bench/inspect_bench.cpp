// board_items with a small area and board_unroute by area on the large
// generated board that the routing benchmark uses too (10,000 traces, 5,000 pads, 300 vias), without the
// host. Each runs with trace ends found through the (device, pad) index and a
// box test before the sampling of a trace, and beside it with every pad
// scanned and every trace sampled; both must give the same items and removals.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "large_board.hpp"

using bench::best_ms;
using util::Json;

int main() {
  bench::Board b = bench::generate();
  tools::board::Courtyards courtyards(
      [](std::string_view, std::string_view, const std::vector<std::string>&) -> std::optional<std::vector<util::Point>> {
        return std::nullopt;
      });
  // A small area over pad traces and the chains' first rows.
  tools::board::Box area{{40, 55}, {48, 67}};

  tools::board::ItemsQuery q;
  q.area = area;
  Json fast_items, plain_items;
  double items_fast = best_ms(5, [&] { fast_items = tools::board::items_report(b.board, b.pads, b.circuit, courtyards, q, true); });
  double items_plain =
      best_ms(3, [&] { plain_items = tools::board::items_report(b.board, b.pads, b.circuit, courtyards, q, false); });

  tools::board::UnrouteQuery u;
  u.area = area;
  tools::board::UnroutePlan fast_plan, plain_plan;
  double unroute_fast = best_ms(5, [&] { fast_plan = tools::board::unroute_plan(b.board, b.pads, u, true); });
  double unroute_plain = best_ms(3, [&] { plain_plan = tools::board::unroute_plan(b.board, b.pads, u, false); });

  bool same_items = fast_items == plain_items;
  bool same_plan = fast_plan.remove == plain_plan.remove && fast_plan.traces == plain_plan.traces &&
                   fast_plan.vias == plain_plan.vias;
  std::printf("board of %zu pads; area [[%g, %g], [%g, %g]]\n", b.pads.size(), area.min.x, area.min.y, area.max.x,
              area.max.y);
  std::printf("board_items:   %zu items   indexed %8.2f ms   plain %8.2f ms   same: %s\n", fast_items["items"].size(),
              items_fast, items_plain, same_items ? "yes" : "NO");
  std::printf("board_unroute: %lld traces, %lld vias   indexed %8.2f ms   plain %8.2f ms   same: %s\n",
              static_cast<long long>(fast_plan.traces), static_cast<long long>(fast_plan.vias), unroute_fast,
              unroute_plain, same_plan ? "yes" : "NO");
  return same_items && same_plan ? 0 : 1;
}
