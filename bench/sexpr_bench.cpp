// Reading and writing a large generated board: MessagePack -> node -> text
// and text -> node -> MessagePack, beside a memchr scan of the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sexpr.hpp"

using sexpr::S;

namespace {

// A fixed seed makes every run build the same board, so timings from different runs time the same
// bytes.
std::mt19937_64 rng(20240501);

// Makes 36 characters in 8-4-4-4-12 groups: 32 hex digits, each from the low four bits of one
// draw, with a dash put before digits 8, 12, 16 and 20.
std::string uuid() {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[rng() & 15];
  }
  return out;
}

// The draw modulo 200000 over 1000, minus 50, falls in -50.0 to 149.999 in steps of 0.001; for
// example, draw 123456 gives 73.456.
std::string coord() { return util::fmt(static_cast<double>(rng() % 200000) / 1000.0 - 50.0); }

S a(std::string text) { return S::atom(std::move(text)); }
S l(std::string name, std::vector<S> kids = {}) { return S::list(std::move(name), std::move(kids)); }

// Items are added until a running estimate reaches target_bytes, so the real text size only
// approximates the target. The 200 planes are added afterwards and lie outside that estimate.
S board(std::size_t target_bytes) {
  std::vector<std::string> nets, junctions;
  // A pool of 2000 ids is drawn from repeatedly, so many items share a net.
  for (int i = 0; i < 2000; ++i) nets.push_back(uuid());
  const char* layers[] = {"top_cu", "in1_cu", "in2_cu", "bot_cu"};
  S b = l("board", {a(uuid()), l("name", {a("Main Board")}), l("default_font", {a("newstroke.kfont")}),
                    l("grid", {l("type", {a("lines")}), l("interval", {a("0.635")}), l("unit", {a("millimeters")})})});
  std::size_t approx = 0;
  int n = 0;
  while (approx < target_bytes) {
    ++n;
    std::string net = nets[rng() % nets.size()];
    // The device test comes first, so a number divisible by 15 makes a device, not a via: of each
    // 15 items, 3 are devices, 4 are vias and 8 are traces.
    if (n % 5 == 0) {
      // a placed device with its pads
      S dev = l("device", {a(uuid()), l("lib_component", {a(uuid())}), l("lib_package", {a(uuid())}),
                           l("lib_footprint", {a(uuid())}), l("position", {a(coord()), a(coord())}),
                           l("rotation", {a("90.0")}), l("flip", {a("false")}), l("lock", {a("false")}),
                           l("attributes", {})});
      for (int p = 0; p < 4; ++p)
        dev.push(l("pad", {a(uuid()), l("side", {a("top")}), l("shape", {a("roundrect")}),
                           l("position", {a(coord()), a(coord())}), l("rotation", {a("0.0")}),
                           l("size", {a("1.2"), a("0.6")}), l("radius", {a("0.25")}),
                           l("net", {a(nets[rng() % nets.size()])}), l("name", {a("pin " + std::to_string(p + 1))})}));
      approx += 1300;
      b.push(std::move(dev));
    } else if (n % 3 == 0) {
      std::string id = uuid();
      // Via ids are kept so that later traces can start at an existing via.
      junctions.push_back(id);
      b.push(l("via", {a(id), l("from", {a("top_cu")}), l("to", {a("bot_cu")}), l("net", {a(net)}),
                       l("position", {a(coord()), a(coord())}), l("size", {a("0.7")}), l("drill", {a("0.3")}),
                       l("exposure", {a("off"), a("off")})}));
      approx += 260;
    } else {
      // Until the first via exists, a trace starts at a fresh id.
      std::string from = junctions.empty() ? uuid() : junctions[rng() % junctions.size()];
      b.push(l("trace", {a(uuid()), l("layer", {a(layers[rng() % 4])}), l("width", {a("0.25")}),
                         l("from", {l("junction", {a(from)})}),
                         l("to", {l("device", {a(uuid()), l("pad", {a(uuid())})})})}));
      approx += 230;
    }
  }
  // The planes take nets[0] to nets[199] in order, each with 40 vertices.
  for (int i = 0; i < 200; ++i) {
    S plane = l("plane", {a(uuid()), l("layer", {a("bot_cu")}), l("net", {a(nets[i])}), l("priority", {a("0")}),
                          l("min_width", {a("0.2")}), l("keep_islands", {a("false")})});
    for (int v = 0; v < 40; ++v)
      plane.push(l("vertex", {l("position", {a(coord()), a(coord())}), l("angle", {a("0.0")})}));
    b.push(std::move(plane));
  }
  return b;
}

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// `f` times its own work, so that freeing the previous result is left out where that matters.
double best_seconds(int reps, const std::function<double()>& f) {
  double best = 1e9;
  // Each lambda returns the seconds it measured itself, and the fastest of the reps runs is kept.
  for (int i = 0; i < reps; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // The server is long-lived and keeps its heap; without this every run
  // returns the freed tree to the system and pays the page faults again,
  // which on a virtual machine outweighs the work measured. "--cold" keeps
  // the allocator's defaults.
  bool cold = argc > 1 && std::strcmp(argv[1], "--cold") == 0;
  if (!cold) {
    // A trim threshold and an mmap threshold of 1 << 30 bytes (1 GiB), plus 256 << 20 bytes (256
    // MiB) of top padding, keep freed memory in the heap and serve large blocks from it.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
  }
  const int reps = 7;
  // 20u << 20 is 20971520 bytes, an estimated board of about 21 MB of text.
  S tree = board(20u << 20);
  const std::string text = tree.to_text();
  const util::Mp mp = tree.to_mp();
  // Every rate is divided by the text size in decimal megabytes, even for the MessagePack stages,
  // so all rows share one scale.
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("board: %.1f MB of text, %zu top-level items, %s heap\n", mb, tree.children().size(),
              cold ? "default" : "kept");

  std::size_t lines = 0;
  double t_scan = best_seconds(reps, [&] {
    auto t0 = Clock::now();
    lines = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) ++lines, ++p;
    return since(t0);
  });

  S from_mp_tree, parsed;
  std::string written;
  util::Mp back_mp;
  // Single stages leave their result standing; the two whole ways also free the node tree.
  double t_from_mp = best_seconds(reps, [&] {
    // Dropping the previous result before t0 keeps its destruction out of the time.
    from_mp_tree = S();
    auto t0 = Clock::now();
    from_mp_tree = std::move(*S::from_mp(mp));
    return since(t0);
  });
  double t_write = best_seconds(reps, [&] {
    written = std::string();
    auto t0 = Clock::now();
    written = from_mp_tree.to_text();
    return since(t0);
  });
  double t_parse = best_seconds(reps, [&] {
    parsed = S();
    auto t0 = Clock::now();
    parsed = std::move(*sexpr::parse_one(text));
    return since(t0);
  });
  double t_to_mp = best_seconds(reps, [&] {
    back_mp = util::Mp();
    auto t0 = Clock::now();
    back_mp = parsed.to_mp();
    return since(t0);
  });
  // The copy is made before t0, so only the assignment that destroys it is timed.
  double t_free = best_seconds(reps, [&] {
    S doomed = from_mp_tree;
    auto t0 = Clock::now();
    doomed = S();
    return since(t0);
  });
  double t_out = best_seconds(reps, [&] {
    written = std::string();
    auto t0 = Clock::now();
    // The temporary tree is destroyed inside the timed span, so this whole way includes the
    // freeing.
    written = S::from_mp(mp)->to_text();
    return since(t0);
  });
  double t_in = best_seconds(reps, [&] {
    back_mp = util::Mp();
    auto t0 = Clock::now();
    back_mp = sexpr::parse_one(text)->to_mp();
    return since(t0);
  });

  // Nothing is printed as a timing unless the written text, the parsed tree and the MessagePack
  // all equal their references; `written` and `back_mp` hold the last runs of the two whole ways.
  if (written != text || !(parsed == tree) || !(back_mp == mp)) {
    std::printf("round trip differs\n");
    return 1;
  }

  // Each row is also shown as a fraction of the memchr rate; for example, 2100 MB/s against a scan
  // at 10500 MB/s prints 0.200.
  const double scan = mb / t_scan;
  auto row = [&](const char* what, double seconds) {
    double rate = mb / seconds;
    std::printf("%-32s %8.1f ms %9.1f MB/s  %6.3f of memchr\n", what, seconds * 1e3, rate, rate / scan);
  };
  std::printf("%-32s %8.1f ms %9.1f MB/s  (%zu lines)\n", "memchr scan", t_scan * 1e3, scan, lines);
  row("MessagePack -> S", t_from_mp);
  row("S -> text (write)", t_write);
  row("text -> S (parse)", t_parse);
  row("S -> MessagePack", t_to_mp);
  row("freeing the node tree", t_free);
  row("MessagePack -> S -> text", t_out);
  row("text -> S -> MessagePack", t_in);
  return 0;
}
