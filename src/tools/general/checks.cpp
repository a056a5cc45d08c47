/*
 * Runs rule checks through the "RuleCheck/run" call and shapes their messages into tool output.
 * check_summary turns the check of an editor into a plain list of message texts, adding a hint
 * when a message reports missing categories. run_checks reduces the check word to erc, drc or
 * library, resolves the target handle, runs the check, counts messages per severity with a
 * location box each, then adds guideline warnings from the lint helpers. run_checks_tool registers
 * run_checks with its argument schema.
 */
#include "tools/general/checks.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "model.hpp"
#include "tools/board/board.hpp"
#include "tools/general/general.hpp"
#include "tools/general/parts.hpp"
#include "tools/lint.hpp"

namespace tools::general {

using model::list_member;
using model::member_or_null;
using util::Json;
using util::Result;
using util::ToolError;

// ---- checks ----------------------------------------------------------------

Result<Json> check_summary(ctx::Ctx& c, const Json& editor) {
  auto result = c.rpc("RuleCheck/run", Json{{"obj", editor}});
  if (!result) return result.error();
  Json texts = Json::array();
  bool categories_missing = false;
  for (const model::CheckMessage& m : model::check_messages(*result)) {
    std::string text = m.text();
    if (text.find("No categories set") != std::string::npos) categories_missing = true;
    texts.push_back(std::move(text));
  }
  // An empty result returns "no issues" before the hint is considered, so the hint only ever
  // follows real messages.
  if (texts.empty()) return Json("no issues");
  if (categories_missing)
    texts.push_back(
        "hint: set categories with the 'categories' argument of the *_create tools, or with edit target "
        "'library_element' ('type', 'element') and set {\"categories\": [...]} plus library_element_save; find "
        "categories with library_search type 'component_category' / 'package_category'");
  return texts;
}

namespace {

// The box around every point of every location of a check message.
std::optional<Json> location_box(const Json& message) {
  // The zeros are placeholders that the first point overwrites through 'any', so a box away from
  // the origin is not stretched to include it. For points (2,3) and (4,7) the result is center
  // (3,5) and size (2,4).
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  bool any = false;
  for (const Json& location : model::list_member(message, "locations")) {
    // Non-array locations are skipped; when no point is found at all the caller leaves out
    // "location".
    if (!location.is_array()) continue;
    for (const Json& point : location) {
      // The point goes through util::pt before use, and the tool reports the box in mm.
      Json mm = util::pt(point);
      double x = mm[0].get<double>(), y = mm[1].get<double>();
      if (!any) {
        min_x = max_x = x;
        min_y = max_y = y;
        any = true;
        continue;
      }
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
  }
  if (!any) return std::nullopt;
  return Json{{"center", {util::round3((min_x + max_x) / 2), util::round3((min_y + max_y) / 2)}},
              {"size", {util::round3(max_x - min_x), util::round3(max_y - min_y)}}};
}

Result<std::vector<std::string>> guideline_warnings(ctx::Ctx& c, const Json& args, const std::string& check,
                                                    const Json& handle) {
  // The erc check lints the project's schematic, drc lints the selected board, and anything else
  // (only "library" once run_checks has reduced the word) lints the element behind the handle.
  if (check == "erc") {
    auto p = model::project(c, args);
    if (!p) return p.error();
    return lint::schematic(c, *p);
  }
  if (check == "drc") {
    auto p = model::project(c, args);
    if (!p) return p.error();
    auto board = p->board(args);
    if (!board) return board.error();
    return board::lint(c, *p, *board);
  }
  return lint::library(c, handle);
}

}  // namespace

Result<Out> run_checks(ctx::Ctx& c, const Json& args) {
  auto check = util::req_str(args, "check");
  if (!check) return check.error();
  // Any other word checks a library element, even the name of another document.
  if (*check != "erc" && *check != "drc") *check = "library";
  auto handle = target_handle(c, args, *check);
  if (!handle) return handle.error();
  // Reducing the word first means target_handle, the drc branch and guideline_warnings each see
  // only one of three values.
  Json params{{"obj", *handle}};
  if (*check == "drc") {
    auto quick = util::opt_bool(args, "quick");
    if (!quick) return quick.error();
    // 'quick' is read only for drc, and sent only when true, so an unset or false value keeps the
    // full check.
    if (quick->value_or(false)) params["quick"] = true;
  }
  auto result = c.rpc("RuleCheck/run", params);
  if (!result) return result.error();
  // These options are parsed after the check has run, so a wrongly typed option still fails the
  // tool.
  auto include_approved = util::opt_bool(args, "include_approved");
  if (!include_approved) return include_approved.error();
  auto details = util::opt_bool(args, "details");
  if (!details) return details.error();
  bool with_approved = include_approved->value_or(false);

  Json counts = Json::object();
  Json messages = Json::array();
  uint64_t approved = 0;
  for (const model::CheckMessage& m : model::check_messages(*result, true)) {
    // Approved messages always add to 'approved', but only appear in the list and counts when
    // include_approved is set.
    if (m.approved) {
      ++approved;
      if (!with_approved) continue;
    }
    std::string severity = m.severity ? *m.severity : "?";
    // The first use of a severity creates a null entry, which becomes 1; later ones increment it.
    // Messages without a severity are counted under "?".
    Json& count = counts[severity];
    count = count.is_null() ? 1 : count.get<uint64_t>() + 1;
    Json out{{"severity", severity}, {"message", member_or_null(*m.json, "message")}};
    if (auto box = location_box(*m.json)) out["location"] = std::move(*box);
    if (m.approved) out["approved"] = true;
    if (details->value_or(false)) {
      Json description = member_or_null(*m.json, "description");
      if (!description.is_null()) out["description"] = std::move(description);
    }
    messages.push_back(std::move(out));
  }
  // 'approved_hidden' is 0 when approved messages are shown, otherwise the number skipped.
  Json out{{"counts", std::move(counts)},
           {"approved_hidden", with_approved ? 0 : approved},
           {"messages", std::move(messages)}};
  // A failing lint fails the whole call even though the check itself succeeded; an empty warning
  // list adds no field.
  auto warnings = guideline_warnings(c, args, *check, *handle);
  if (!warnings) return warnings.error();
  if (!warnings->empty()) out["guideline_warnings"] = *warnings;
  return Out::json(std::move(out));
}

Tool run_checks_tool() {
  // Only 'check' is required; the other arguments pick the target or tune the output.
  return Tool{
      "run_checks",
      "Run the electrical rule check of a project ('erc'), the design rule check of a board ('drc', rebuilds planes "
      "first; 'quick' for only the most important checks) or the check of a library element editor ('library'). "
      "Returns the messages with severity and location (center and size in mm). Approved messages are hidden unless "
      "'include_approved'. Messages can not be approved through this tool: fix them, or explain intended ones to the "
      "user. Also returns 'guideline_warnings' (design conventions not covered by Kestrune, e.g. net labels, grid, "
      "trace angles, silkscreen visibility): fix them too before finishing.",
      obj({{"check", e({"erc", "drc", "library"}, "Which check")},
           {"project", sel(kProjectArg)},
           {"board", sel(kBoardArg)},
           {"element", s(kElementArg)},
           {"type", e(element_types(), kTypeArg)},
           {"quick", b("DRC only: run only the most important checks (faster), default false")},
           {"include_approved", b("Include approved messages, default false")},
           {"details", b("Include the detailed description of each message, default false")}},
          {"check"}),
      run_checks,
      false,
  };
}

}  // namespace tools::general
