/*
 * Answers the parts_info tool. It gathers distinct (MPN, manufacturer) queries from project
 * components, chosen by designator or all of them in natural name order, and from explicit parts.
 * The RPC is asked first without fetching and asked again with fetching when some parts were
 * skipped and fetching is allowed. Each query then becomes one entry read from the answer's part
 * nodes: state, status, availability, links, unit price at the order quantity and age. Parts
 * without a node are marked not_fetched or failed by the skipped list, and notes explain what went
 * unqueried or unanswered.
 */
#include "tools/partinfo.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "model.hpp"
#include "rpc/codec.hpp"
#include "tools/project.hpp"

namespace tools::partinfo {

using model::member_or_null;
using util::Json;
using util::Result;
using util::ToolError;

namespace {

// Any integer the agent sends; everything else is the single piece.
int64_t order_quantity(const Json& args) {
  // Worked cases: 100 gives 100; -3 and 0 give 1; 2.5 is not an integer and gives 1; an unsigned
  // value above the int64 maximum stays 1.
  const Json* q = model::member(args, "quantity");
  int64_t n = 1;
  if (q && q->is_number_integer()) {
    if (q->is_number_unsigned()) {
      uint64_t u = q->get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) n = static_cast<int64_t>(u);
    } else {
      n = q->get<int64_t>();
    }
  }
  return std::max<int64_t>(n, 1);
}

// One entry per distinct (MPN, manufacturer) pair, compared exactly.
void add(std::vector<Query>& queries, std::string mpn, std::string manufacturer, const std::string* designator) {
  // Linear search: U1 and U2 with the same part yield one query listing both. Explicit parts pass
  // null, so they merge without adding a designator.
  for (Query& q : queries) {
    if (q.mpn != mpn || q.manufacturer != manufacturer) continue;
    if (designator) q.designators.push_back(*designator);
    return;
  }
  Query q{std::move(mpn), std::move(manufacturer), {}};
  if (designator) q.designators.push_back(*designator);
  queries.push_back(std::move(q));
}

// The fetch flag applies to the whole batch, not per part.
Json query_params(const std::vector<Query>& queries, bool fetch) {
  Json parts = Json::array();
  for (const Query& q : queries) parts.push_back(Json{{"mpn", q.mpn}, {"manufacturer", q.manufacturer}});
  return Json{{"parts", std::move(parts)}, {"fetch", fetch}};
}

// The first part node matching both MPN and manufacturer is taken; none means the service gave no
// answer for this query.
const sexpr::S* part_node(const sexpr::S& content, const Query& q) {
  for (const sexpr::S& p : content.all("part"))
    if (p.val("mpn") == q.mpn && p.val("manufacturer") == q.manufacturer) return &p;
  return nullptr;
}

void put_text(Json& entry, const char* key, std::optional<std::string> text) {
  if (text && !text->empty()) entry[key] = std::move(*text);
}

double now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  double s = std::chrono::duration<double>(since).count();
  // A clock before the epoch is clamped to 0 so ages stay defined.
  return s < 0 ? 0 : s;
}

}  // namespace

// Thresholds are exclusive: 6 is excellent, 5 is good, 0 is available, -5 is bad, -10 is
// not_available.
std::string availability_word(double n) {
  if (n > 5) return "excellent";
  if (n > 0) return "good";
  if (n > -5) return "available";
  if (n > -10) return "bad";
  return "not_available";
}

std::optional<double> unit_price(const sexpr::S& part, int64_t quantity) {
  std::vector<std::pair<int64_t, double>> breaks;
  // A break missing its quantity or its price is dropped, and its quantity is truncated to an
  // integer.
  for (const sexpr::S& b : part.all("price")) {
    auto q = b.num("quantity");
    auto price = b.num("price");
    if (q && price) breaks.emplace_back(util::truncated(*q), *price);
  }
  if (breaks.empty()) return std::nullopt;
  // The stable sort keeps the node order among equal quantities, so the later of two such breaks
  // wins. Example: breaks 1→0.50, 10→0.40, 100→0.30 at quantity 50 give 0.40.
  std::stable_sort(breaks.begin(), breaks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Below the smallest break the smallest one still tells what the part costs.
  double chosen = breaks.front().second;
  for (const auto& [q, price] : breaks)
    if (q <= quantity) chosen = price;
  return util::round3(chosen);
}

Json entry(const Query& q, const sexpr::S* node, int64_t quantity, double now) {
  Json e{{"mpn", q.mpn}, {"manufacturer", q.manufacturer}};
  if (!q.designators.empty()) e["designators"] = q.designators;
  // Without a node only the identity is returned; the caller decides the state.
  if (!node) return e;
  auto results = node->num("results");
  // A missing or zero result count means the service answered but knows no such part.
  if (!results || *results < 1) {
    e["state"] = "unknown";
    e["hint"] = "Not found by the parts information service, check MPN and manufacturer";
    return e;
  }
  e["state"] = "ok";
  if (auto status = node->val("status"); status && !status->empty()) {
    std::transform(status->begin(), status->end(), status->begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    e["status"] = *status;
  }
  if (auto a = node->num("availability")) e["availability"] = availability_word(*a);
  if (const sexpr::S* resource = node->child("resource")) put_text(e, "datasheet", resource->val("url"));
  put_text(e, "product_url", node->val("product_url"));
  put_text(e, "pricing_url", node->val("pricing_url"));
  if (auto price = unit_price(*node, quantity)) e["unit_price"] = *price;
  if (auto t = node->num("timestamp")) {
    // A timestamp in the future gives age 0 instead of a negative age.
    double hours = std::max(0.0, (now - *t) / 3600.0);
    e["age_hours"] = std::round(hours);
  }
  return e;
}

Result<Out> parts_info(ctx::Ctx& c, const Json& args) {
  int64_t quantity = order_quantity(args);
  auto fetch = util::opt_bool(args, "fetch");
  if (!fetch) return fetch.error();
  auto designators = util::arr(args, "designators");
  if (!designators) return designators.error();
  // Dropping other values would query the whole project instead, spending the fetch quota.
  for (const Json& d : *designators)
    if (!d.is_string()) return ToolError("'designators' must contain strings.");
  auto parts = util::arr(args, "parts");
  if (!parts) return parts.error();

  std::vector<Query> queries;
  std::vector<std::string> notes;
  // The project is read only for designators or when no explicit parts are given; explicit parts
  // alone need no open project.
  if (!designators->empty() || parts->empty()) {
    auto p = model::project(c, args);
    if (!p) return p.error();
    auto circuit = model::Circuit::load(c, p->obj);
    if (!circuit) return circuit.error();
    std::vector<const model::Comp*> comps;
    if (!designators->empty()) {
      for (const Json& d : *designators) {
        // An unknown designator fails the whole call rather than being skipped.
        auto comp = circuit->comp(d.get_ref<const std::string&>());
        if (!comp) return comp.error();
        comps.push_back(*comp);
      }
    } else {
      for (const model::Comp& comp : circuit->comps) comps.push_back(&comp);
      std::stable_sort(comps.begin(), comps.end(), [](const model::Comp* a, const model::Comp* b) {
        return project::natural_key(a->name) < project::natural_key(b->name);
      });
    }
    std::vector<std::string> without;
    for (const model::Comp* comp : comps) {
      // A component lacking either field is named in a note instead of failing the call.
      if (!comp->mpn || !comp->manufacturer)
        without.push_back(comp->name);
      else
        add(queries, *comp->mpn, *comp->manufacturer, &comp->name);
    }
    if (!without.empty())
      notes.push_back(util::format(
          "No MPN with manufacturer set (thus not queried): {}. Set them with parts_modify ('mpn', 'manufacturer') or "
          "choose a device with parts.",
          model::join(without, ", ")));
  }
  for (const Json& part : *parts) {
    auto text = [&](const char* key) {
      const std::string* s = model::str(part, key);
      return s ? std::string(rpc::codec::trim_white_space(*s)) : std::string();
    };
    std::string mpn = text("mpn"), manufacturer = text("manufacturer");
    // Whitespace is trimmed first, so a blank-only field fails the call too.
    if (mpn.empty() || manufacturer.empty()) return ToolError("Each part needs a non-empty 'mpn' and 'manufacturer'.");
    add(queries, std::move(mpn), std::move(manufacturer), nullptr);
  }
  if (queries.empty()) {
    notes.push_back("No parts to query.");
    return Out::json(Json{{"parts", Json::array()}, {"notes", notes}});
  }

  // Cached answers are free; fetching spends the scarce quota, so it is a second call.
  auto result = c.rpc("PartInformation/query", query_params(queries, false));
  if (!result) return result.error();
  // The workspace setting comes from the first answer and is the default when `fetch` is absent;
  // an explicit true or false overrides it.
  bool autofetch = model::is_true(*result, "autofetch");
  bool fetched = false;
  if (!model::list_member(*result, "skipped").empty() && fetch->value_or(autofetch)) {
    auto second = c.rpc("PartInformation/query", query_params(queries, true));
    if (!second) return second.error();
    // The second answer replaces the first, so skipped parts, availability and quota are read from
    // it.
    result = std::move(second);
    fetched = true;
  }
  bool available = model::is_true(*result, "available");
  auto content = model::content(*result);
  if (!content) return content.error();
  std::vector<std::pair<std::string, std::string>> skipped;
  for (const Json& s : model::list_member(*result, "skipped"))
    skipped.emplace_back(model::str_or_empty(s, "mpn"), model::str_or_empty(s, "manufacturer"));

  Json entries = Json::array();
  int not_fetched = 0, failed = 0;
  double now = now_seconds();
  for (const Query& q : queries) {
    const sexpr::S* node = part_node(*content, q);
    Json e = entry(q, node, quantity, now);
    if (!node) {
      // Matched by exact pair against the final answer's skipped list; a part neither answered nor
      // skipped counts as failed.
      bool was_skipped = std::find(skipped.begin(), skipped.end(), std::pair(q.mpn, q.manufacturer)) != skipped.end();
      e["state"] = was_skipped ? "not_fetched" : "failed";
      ++(was_skipped ? not_fetched : failed);
    }
    entries.push_back(std::move(e));
  }
  if (not_fetched > 0) {
    // The settings note applies only when fetching never ran and the agent left `fetch` unset with
    // automatic fetching off; after a fetch the limit or quota is named; otherwise, e.g. `fetch`
    // false, a plain count.
    if (!fetched && !fetch->has_value() && !autofetch)
      notes.push_back(util::format(
          "{} part(s) not cached and not fetched, since automatic fetching of live parts information is disabled in "
          "the workspace settings. Fetch them with 'fetch': true only if the user explicitly asks for it.",
          not_fetched));
    else if (fetched)
      notes.push_back(util::format(
          "{} part(s) not fetched due to the limit per call or the quota. Query them in another call if needed "
          "(within the quota).",
          not_fetched));
    else
      notes.push_back(util::format("{} part(s) not cached and not fetched.", not_fetched));
  }
  if (failed > 0) {
    // `available` tells a fetch that failed apart from a service that could not be reached at all.
    if (available)
      notes.push_back(util::format(
          "Fetching {} part(s) failed or timed out. Retry later (they are not fetched again if they arrived in the "
          "meantime).",
          failed));
    else
      notes.push_back(
          "The parts information service is not available (no API server configured in the workspace settings, or "
          "not reachable).");
  }
  // The quota is passed through, or null when the answer lacks it.
  Json out{{"parts", std::move(entries)}, {"quota_remaining", member_or_null(*result, "quota_remaining")}};
  // The quantity is echoed only when it changes which price break applies beyond the default
  // single piece.
  if (quantity > 1) out["quantity"] = quantity;
  if (!notes.empty()) out["notes"] = notes;
  return Out::json(std::move(out));
}

// Only each part object requires both fields; the top-level arguments are all optional.
// `read_only` true means `run` never queues this tool behind modifying calls.
void register_(std::vector<Tool>& tools) {
  Json part = obj({{"mpn", s("Manufacturer part number")}, {"manufacturer", s("Manufacturer name")}},
                  {"mpn", "manufacturer"});
  tools.push_back(Tool{
      "parts_info",
      "Get live information about manufacturer parts (MPN + manufacturer): lifecycle status (active, nrnd, obsolete, "
      "preview), stock availability, unit price (USD) and datasheet URL. Use it to make sure the parts of a project "
      "are actually orderable. Query the parts of a project by 'designators' (default: all parts with MPN and "
      "manufacturer) or arbitrary 'parts' (e.g. the parts of a device from library_get, before adding it). Cached "
      "parts are free, but fetching uncached parts from the internet is rate limited: max. 10 per call and a few "
      "dozens per day ('quota_remaining'). So query in batches (e.g. once the devices of a group of parts are "
      "chosen, not after every single part) and do not fetch many speculative alternatives. If the quota is "
      "exhausted, tell the user instead of working around it.",
      obj({{"project", sel(kProjectArg)},
           {"designators", a(s(""), "Parts of the project to query, e.g. ['U1', 'R3']")},
           {"parts", a(std::move(part), "Other parts to query (not from a project)")},
           {"quantity", int_("Order quantity for the unit price, default 1")},
           {"fetch", b("Fetch uncached parts from the internet. Default: only if automatic fetching is enabled in the "
                       "workspace settings. If it is disabled, pass true only when the user explicitly asked for "
                       "live parts information; false: cached parts only")}},
          {}),
      parts_info,
      true,
  });
}

}  // namespace tools::partinfo
