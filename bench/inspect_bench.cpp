// board_items and board_unroute by area on the large generated board that the
// routing benchmark uses too (10,000 traces, 5,000 pads, 300 vias), without the
// host. Each runs with trace ends found through the (device, pad) index and a
// box test before the sampling of a trace, and beside it with every pad
// scanned and every trace sampled; both must give the same items and removals.
// One area lies over the chains of junctions, the other over the rows of pad
// traces, where the index decides where each compared trace ends.
//
// "inspect_bench once" times each side once instead of taking the best of a
// few runs (the tests run it so).
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "large_board.hpp"

using bench::best_ms;
using util::Json;

namespace {

// Traces of the answer with an end at a pad ("D12.1"), not at a junction or via.
std::size_t pad_ended(const Json& items) {
  std::size_t n = 0;
  for (const Json& item : items["items"]) {
    if (item["type"] != "trace") continue;
    for (const char* end : {"from_anchor", "to_anchor"}) {
      const Json& a = item[end];
      if (a.is_string() && a.get<std::string>().find(':') == std::string::npos) {
        ++n;
        break;
      }
    }
  }
  return n;
}

int fast_runs = 5, plain_runs = 3;

bool run(const bench::Board& b, tools::board::Courtyards& courtyards, const char* what, tools::board::Box area,
         bool needs_pad_ends) {
  tools::board::ItemsQuery q;
  q.area = area;
  Json fast_items, plain_items;
  double items_fast = best_ms(fast_runs, [&] { fast_items = tools::board::items_report(b.board, b.pads, b.circuit, courtyards, q, true); });
  double items_plain =
      best_ms(plain_runs, [&] { plain_items = tools::board::items_report(b.board, b.pads, b.circuit, courtyards, q, false); });

  tools::board::UnrouteQuery u;
  u.area = area;
  tools::board::UnroutePlan fast_plan, plain_plan;
  double unroute_fast = best_ms(fast_runs, [&] { fast_plan = tools::board::unroute_plan(b.board, b.pads, u, true); });
  double unroute_plain = best_ms(plain_runs, [&] { plain_plan = tools::board::unroute_plan(b.board, b.pads, u, false); });

  const std::size_t with_pads = pad_ended(fast_items);
  bool same_items = fast_items == plain_items;
  bool same_plan = fast_plan.remove == plain_plan.remove && fast_plan.traces == plain_plan.traces &&
                   fast_plan.vias == plain_plan.vias;
  std::printf("%s: area [[%g, %g], [%g, %g]], %zu traces with a pad end\n", what, area.min.x, area.min.y,
              area.max.x, area.max.y, with_pads);
  std::printf("  board_items:   %zu items   indexed %8.2f ms   plain %8.2f ms   same: %s\n", fast_items["items"].size(),
              items_fast, items_plain, same_items ? "yes" : "NO");
  std::printf("  board_unroute: %lld traces, %lld vias   indexed %8.2f ms   plain %8.2f ms   same: %s\n",
              static_cast<long long>(fast_plan.traces), static_cast<long long>(fast_plan.vias), unroute_fast,
              unroute_plain, same_plan ? "yes" : "NO");
  if (needs_pad_ends && (with_pads == 0 || fast_plan.traces == 0)) {
    std::printf("  the area holds no trace with a pad end: the index was not compared\n");
    return false;
  }
  return same_items && same_plan;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "once") fast_runs = plain_runs = 1;
  bench::Board b = bench::generate();
  tools::board::Courtyards courtyards(
      [](std::string_view, std::string_view, const std::vector<std::string>&) -> std::optional<std::vector<util::Point>> {
        return std::nullopt;
      });
  std::printf("board of %zu pads\n", b.pads.size());
  bool ok = run(b, courtyards, "chains", {{40, 55}, {48, 67}}, false);
  // Rows 7 to 10 of the pads, whose devices (the first thousand) have a trace between their pads.
  ok = run(b, courtyards, "pad traces", {{40, 10}, {48, 14}}, true) && ok;
  return ok ? 0 : 1;
}
