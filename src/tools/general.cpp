/*
 * Implements the general tools of the tool server: session status and help, running checks,
 * rendering images, generating production data, reading raw document content, generic S-expression
 * edits, undo and redo, showing documents, and raw RPC calls, followed by the registration of
 * these tools. Every handler takes the context and the JSON arguments, resolves a target to an
 * opaque "obj" handle through the model helpers, sends one or more RPC calls through c.rpc or
 * c.rpc_mp, and returns an Out (JSON, text or images) or the first ToolError it meets.
 * target_handle and lib_child_uuid are shared: render and run_checks use the first, render and
 * edit the second, and edit also calls check_summary after changing a library element.
 * register_first and register_last append Tool descriptors whose argument schemas match what the
 * handlers read.
 */
#include "tools/general.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "base64.hpp"
#include "docs.hpp"
#include "mcp/output.hpp"
#include "model.hpp"
#include "refs.hpp"
#include "rpc/codec.hpp"
#include "session.hpp"
#include "tools/board.hpp"
#include "tools/libcreate.hpp"
#include "tools/library.hpp"
#include "tools/lint.hpp"

namespace tools::general {

using model::list_member;
using model::member_or_null;
using util::Json;
using util::Result;
using util::ToolError;

// ---- session and help ------------------------------------------------------

namespace {

// Sheet or board names as status shows them: the current one marked.
Json display_names(const Json& info, std::string_view key) {
  // Builds a JSON array with one entry per item of info[key], in the same order. The entry flagged
  // "current" becomes a string with " (current)" appended, and every other entry keeps its "name"
  // value as it is. For example, [{name: "Main", current: true}, {name: "Power"}] gives ["Main
  // (current)", "Power"].
  Json out = Json::array();
  for (const Json& e : list_member(info, key)) {
    if (model::is_true(e, "current"))
      out.push_back(model::str_or_empty(e, "name") + " (current)");
    else
      out.push_back(member_or_null(e, "name"));
  }
  return out;
}

}  // namespace

// Builds the overview that the status tool returns. The inner block exists only to ask for a
// client and drop that handle again before the remaining calls run through c.rpc.
Result<Out> status(ctx::Ctx& c, const Json&) {
  {
    // Asking for a client is what wakes the connector after a loss or a denial.
    auto client = c.session->client();
    // When no client is available, the answer holds only the connection state and the error text,
    // and no RPC call is attempted.
    if (!client) {
      return Out::json(Json{{"connection", c.session->status().first}, {"error", client.error().message}});
    }
  }
  // Read only after a client was obtained, so the state and version describe the connection just
  // made.
  auto [state, version] = c.session->status();

  // Each project costs two or three RPC calls: one list call, then ProjectEditor/get for every
  // project, and UndoStack/get for every project.
  auto listed = c.rpc("ProjectEditor/list", Json::object());
  if (!listed) return listed.error();
  Json projects = Json::array();
  for (const Json& summary : list_member(*listed, "projects")) {
    Json obj{{"obj", member_or_null(summary, "obj")}};
    auto info = c.rpc("ProjectEditor/get", obj);
    // A failing ProjectEditor/get for any single project aborts the whole status answer with that
    // error.
    if (!info) return info.error();
    // A project without an undo stack still gets its entry.
    auto stack = c.rpc("UndoStack/get", obj);
    // A failed undo-stack read turns into an empty Json, so member_or_null below yields the "undo"
    // and "redo" values from nothing instead of failing the entry.
    Json undo_state = stack ? *stack : Json();
    projects.push_back(Json{{"name", member_or_null(*info, "name")},
                            {"path", member_or_null(*info, "path")},
                            {"version", member_or_null(*info, "version")},
                            {"current", member_or_null(summary, "current")},
                            {"unsaved_changes", member_or_null(*info, "dirty")},
                            {"sheets", display_names(*info, "sheets")},
                            {"boards", display_names(*info, "boards")},
                            {"undo", member_or_null(undo_state, "prev")},
                            {"redo", member_or_null(undo_state, "next")}});
  }

  // Open library element editors are listed after the projects, and an error here also aborts the
  // whole status answer.
  auto editors = model::editors(c);
  if (!editors) return editors.error();
  Json library_editors = Json::array();
  for (const Json& e : *editors)
    library_editors.push_back(Json{{"type", member_or_null(e, "type")},
                                   {"name", member_or_null(e, "name")},
                                   {"uuid", member_or_null(e, "uuid")},
                                   {"library", member_or_null(e, "library")},
                                   {"current", member_or_null(e, "current")},
                                   {"unsaved_changes", member_or_null(e, "dirty")},
                                   {"never_saved", member_or_null(e, "new")},
                                   {"writable", member_or_null(e, "writable")}});

  // The follow flag is read last, so it reflects any change made before this call and is reported
  // next to the connection state.
  bool follow = c.session->follow();
  // An absent version becomes JSON null instead of being left out, so the reply always has the
  // same five keys.
  return Out::json(Json{{"connection", state},
                        {"kestrune_version", version ? Json(*version) : Json()},
                        {"projects", std::move(projects)},
                        {"library_editors", std::move(library_editors)},
                        {"follow", follow}});
}

Result<Out> help(ctx::Ctx&, const Json& args) {
  // "topic" is required, and an unknown topic comes back as the error from docs::help unchanged.
  auto topic = util::req_str(args, "topic");
  if (!topic) return topic.error();
  auto text = docs::help(*topic);
  if (!text) return text.error();
  return Out::text(std::move(*text));
}

// ---- document targets ------------------------------------------------------

Result<Json> target_handle(ctx::Ctx& c, const Json& args, std::string_view kind) {
  // Maps a check or document kind to the handle that the RPC calls expect. "erc" uses the project
  // handle itself, "drc" and "board" use the selected board, "schematic" uses the selected sheet,
  // and every other kind (for example "library" or "library_element") falls through to the open
  // library editor's handle.
  if (kind == "erc") {
    auto p = model::project(c, args);
    if (!p) return p.error();
    return p->obj;
  }
  if (kind == "drc" || kind == "board" || kind == "schematic") {
    auto p = model::project(c, args);
    if (!p) return p.error();
    // The sheet or board is chosen from the same args, so a "sheet" or "board" argument selects
    // among the project's documents.
    auto entry = kind == "schematic" ? p->sheet(args) : p->board(args);
    if (!entry) return entry.error();
    return member_or_null(*entry, "obj");
  }
  auto e = model::editor(c, args);
  if (!e) return e.error();
  return member_or_null(*e, "obj");
}

// Returns the UUID of the first child of the given kind (for example "footprint" or "variant")
// whose UUID equals name exactly or whose name equals it case-insensitively. Each item is tested
// in document order for its UUID first and its name second, so an earlier item named "X" wins over
// a later item whose UUID is "X".
Result<std::string> lib_child_uuid(const sexpr::S& element, std::string_view kind, std::string_view name) {
  for (const sexpr::S& item : element.all(kind)) {
    // Atoms of the same name carry no UUID or name child, so they are skipped.
    if (!item.is_list()) continue;
    std::string uuid = item.uuid();
    if (uuid == name) return uuid;
    // Only the first name child counts, and only its first atom.
    auto item_name = item.val("name");
    if (item_name && util::eq_ci(*item_name, name)) return uuid;
  }
  // The error quotes both the kind and the name searched for, for example "No footprint 'Top'
  // found.".
  return ToolError(util::format("No {} '{}' found.", kind, name));
}

// ---- checks ----------------------------------------------------------------

Result<Json> check_summary(ctx::Ctx& c, const Json& editor) {
  // Runs the rule check of an editor handle and returns either the string "no issues" or an array
  // of message texts, so callers receive one of two JSON types.
  auto result = c.rpc("RuleCheck/run", Json{{"obj", editor}});
  if (!result) return result.error();
  Json texts = Json::array();
  bool categories_missing = false;
  for (const model::CheckMessage& m : model::check_messages(*result)) {
    std::string text = m.text();
    // The hint about categories is decided by a plain substring search in any message text, and it
    // is appended at most once, at the end of the list.
    if (text.find("No categories set") != std::string::npos) categories_missing = true;
    texts.push_back(std::move(text));
  }
  // A check without messages yields a string rather than an empty array, which is also why the
  // hint can never appear on its own.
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
  // Computes the axis-aligned box around every point of every location of a message. The first
  // point seeds all four bounds, and each later point widens them. Points are converted by
  // util::pt, the same conversion render applies to its mm corners. For example, points (1, 2) and
  // (5, 4) give center [3, 3] and size [4, 2]; a single point gives size [0, 0].
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  bool any = false;
  for (const Json& location : model::list_member(message, "locations")) {
    // A location that is not an array is ignored rather than treated as an error.
    if (!location.is_array()) continue;
    for (const Json& point : location) {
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
  // Without any point, no box is produced, and run_checks then leaves the "location" key out of
  // that message.
  if (!any) return std::nullopt;
  return Json{{"center", {util::round3((min_x + max_x) / 2), util::round3((min_y + max_y) / 2)}},
              {"size", {util::round3(max_x - min_x), util::round3(max_y - min_y)}}};
}

// Produces the extra convention checks that run_checks appends. "erc" lints the project's
// schematics, "drc" lints the selected board, and anything else lints the library element behind
// the handle. The project and board are resolved again from args, not taken from the handle.
Result<std::vector<std::string>> guideline_warnings(ctx::Ctx& c, const Json& args, const std::string& check,
                                                    const Json& handle) {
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

// Runs the application's rule check for one target, groups the messages by severity, and hides
// approved messages unless they are asked for. It then adds the local guideline warnings.
Result<Out> run_checks(ctx::Ctx& c, const Json& args) {
  auto check = util::req_str(args, "check");
  if (!check) return check.error();
  // Any other word checks a library element, even the name of another document.
  if (*check != "erc" && *check != "drc") *check = "library";
  auto handle = target_handle(c, args, *check);
  if (!handle) return handle.error();
  Json params{{"obj", *handle}};
  // "quick" is read and validated only for the DRC; for the other checks the argument is ignored,
  // even when it holds a wrong type.
  if (*check == "drc") {
    auto quick = util::opt_bool(args, "quick");
    if (!quick) return quick.error();
    if (quick->value_or(false)) params["quick"] = true;
  }
  auto result = c.rpc("RuleCheck/run", params);
  if (!result) return result.error();
  auto include_approved = util::opt_bool(args, "include_approved");
  if (!include_approved) return include_approved.error();
  auto details = util::opt_bool(args, "details");
  if (!details) return details.error();
  bool with_approved = include_approved->value_or(false);

  Json counts = Json::object();
  Json messages = Json::array();
  // Counts every approved message, whether or not it is shown; it is reported only when the
  // approved messages are hidden.
  uint64_t approved = 0;
  for (const model::CheckMessage& m : model::check_messages(*result, true)) {
    if (m.approved) {
      ++approved;
      if (!with_approved) continue;
    }
    // A message without a severity is grouped and shown under "?".
    std::string severity = m.severity ? *m.severity : "?";
    // The first use of a severity creates a null member, which becomes 1; later uses increment it.
    // For example, two errors and one warning give {"error": 2, "warning": 1}. Hidden approved
    // messages never reach this point, so they are not counted.
    Json& count = counts[severity];
    count = count.is_null() ? 1 : count.get<uint64_t>() + 1;
    Json out{{"severity", severity}, {"message", member_or_null(*m.json, "message")}};
    // The location key is present only when the message has at least one point.
    if (auto box = location_box(*m.json)) out["location"] = std::move(*box);
    if (m.approved) out["approved"] = true;
    if (details->value_or(false)) {
      Json description = member_or_null(*m.json, "description");
      if (!description.is_null()) out["description"] = std::move(description);
    }
    messages.push_back(std::move(out));
  }
  // With include_approved, approved_hidden is 0, because the approved messages are counted in
  // "counts" instead.
  Json out{{"counts", std::move(counts)},
           {"approved_hidden", with_approved ? 0 : approved},
           {"messages", std::move(messages)}};
  // Guideline warnings are computed after the rule check, and the key is added only when at least
  // one warning exists.
  auto warnings = guideline_warnings(c, args, *check, *handle);
  if (!warnings) return warnings.error();
  if (!warnings->empty()) out["guideline_warnings"] = *warnings;
  return Out::json(std::move(out));
}

// ---- rendering -------------------------------------------------------------

namespace {

// A tuning number: a non-negative integer clamped to its range, anything else the default.
uint64_t tuning(const Json& args, std::string_view key, uint64_t low, uint64_t high, uint64_t fallback) {
  // For example, with range 10..2400 and default 300: a dpi of 5000 gives 2400, a dpi of 3 gives
  // 10, and an absent dpi gives 300.
  auto v = util::opt_count(args, key);
  return v ? std::clamp<uint64_t>(*v, low, high) : fallback;
}

// The length of the answer line, known before any Base64 is made. The request id
// is not known here: it counts as "null", a pending note not at all.
std::size_t answer_size(const std::vector<Image>& images, const Json& value) {
  // Builds the exact reply line with empty "data" strings and adds the Base64 length of each image
  // separately, so the size limit can be checked without encoding megabytes. For example, one
  // image of 3000 bytes adds 4000 Base64 characters to the length of the line.
  Json content = Json::array();
  std::size_t data = 0;
  for (const Image& image : images) {
    content.push_back({{"data", ""}, {"mimeType", image.mime}, {"type", "image"}});
    data += base64::encoded_size(image.bytes.size());
  }
  content.push_back({{"text", util::dump(value)}, {"type", "text"}});
  // The line mirrors the shape of the real answer line: "id" is null here, and "isError" is false.
  Json line{{"id", nullptr}, {"jsonrpc", "2.0"}, {"result", {{"content", std::move(content)}, {"isError", false}}}};
  return util::dump(line).size() + data;
}

}  // namespace

Result<Out> render(ctx::Ctx& c, const Json& args) {
  if (auto ok = util::check_micro(args, {"region[]"}); !ok) return ok.error();
  auto target = util::req_str(args, "target");
  if (!target) return target.error();
  auto handle = target_handle(c, args, *target);
  if (!handle) return handle.error();
  auto realistic = util::opt_bool(args, "realistic");
  if (!realistic) return realistic.error();
  auto list_layers = util::opt_bool(args, "list_layers");
  if (!list_layers) return list_layers.error();
  // "realistic" is read before the list_layers branch because the layer list also depends on it.
  bool is_realistic = realistic->value_or(false);

  // Listing layers returns at once: dpi, region, layers and footprint are neither read nor checked
  // on this path.
  if (list_layers->value_or(false)) {
    auto listed = c.rpc("GraphicsExport/get_layers", Json{{"obj", *handle}, {"realistic", is_realistic}});
    if (!listed) return listed.error();
    Json layers = Json::array();
    for (const Json& layer : model::list_member(*listed, "layers")) layers.push_back(member_or_null(layer, "name"));
    return Out::json(Json{{"layers", std::move(layers)}});
  }

  // The defaults and ranges here match the ones stated in the render tool's schema descriptions.
  uint64_t dpi = tuning(args, "dpi", 10, 2400, 300);
  uint64_t max_size = tuning(args, "max_size", 100, 4000, 1500);
  bool board = *target == "board";
  Json params{{"obj", *handle},
              {"format", "png"},
              {"dpi", dpi},
              {"max_size", max_size},
              {"background", board && !is_realistic ? "#000000" : "#ffffff"}};
  // "bottom" is read only for boards, and flip and realistic are sent only for boards, so these
  // arguments are ignored for other targets.
  if (board) {
    auto bottom = util::opt_bool(args, "bottom");
    if (!bottom) return bottom.error();
    params["flip"] = bottom->value_or(false);
    params["realistic"] = is_realistic;
  }
  // A region that is absent or not an array is ignored. An array must hold exactly two corners,
  // each passed through util::point and then util::micro before it is sent.
  if (const Json* region = model::member(args, "region"); region && region->is_array()) {
    if (region->size() != 2) return ToolError("'region' must be two corners [[x1, y1], [x2, y2]].");
    Json corners = Json::array();
    for (const Json& corner : *region) {
      auto p = util::point(corner, "region");
      if (!p) return p.error();
      corners.push_back(Json::array({util::micro(p->x), util::micro(p->y)}));
    }
    params["region"] = std::move(corners);
  }
  // Each layer name is wrapped as {"name": ...}, in the order given; an empty list sends no
  // "layers" parameter, which renders everything.
  auto layers = util::arr(args, "layers");
  if (!layers) return layers.error();
  if (!layers->empty()) {
    Json named = Json::array();
    for (Json& layer : *layers) named.push_back(Json{{"name", std::move(layer)}});
    params["layers"] = std::move(named);
  }
  // A footprint name is resolved through the open library editor's current content, whatever the
  // target is, and replaced by its UUID with the same name-or-UUID rules as edit.
  auto footprint = util::opt_str(args, "footprint");
  if (!footprint) return footprint.error();
  if (*footprint) {
    auto editor = model::editor(c, args);
    if (!editor) return editor.error();
    auto got = c.rpc("LibraryElementEditor/get", Json{{"obj", member_or_null(*editor, "obj")}});
    if (!got) return got.error();
    auto element = model::content(*got);
    if (!element) return element.error();
    auto uuid = lib_child_uuid(*element, "footprint", **footprint);
    if (!uuid) return uuid.error();
    params["footprint"] = *uuid;
  }

  // Sent through the binary codec so the PNG data arrives as raw bytes. Only the first "files"
  // entry of the answer map is read, and only its binary items become images.
  auto result = c.rpc_mp("GraphicsExport/run", util::to_mp(params));
  if (!result) return result.error();
  std::vector<Image> images;
  if (rpc::codec::Map* map = result->map()) {
    for (auto& [key, value] : *map) {
      if (key.text() != "files") continue;
      if (rpc::codec::Array* files = value.array())
        for (util::Mp& file : *files)
          // Moved, not copied: an image may be megabytes.
          if (auto* bin = std::get_if<rpc::codec::Bin>(&file.v)) images.push_back(Image{std::move(bin->bytes), "image/png"});
      break;
    }
  }
  // An answer without any binary file is treated as a failure, even if it reported regions or
  // errors.
  if (images.empty()) return ToolError("Kestrune returned no image.");

  // The JSON conversion runs after the image bytes were moved out of the result; from it only
  // "regions", "dpi" and "errors" are used.
  Json answer = util::to_json(*result);
  Json regions = Json::array();
  for (const Json& r : model::list_member(answer, "regions"))
    regions.push_back(Json{{"top_left_mm", util::pt(member_or_null(r, "top_left"))},
                           {"bottom_right_mm", util::pt(member_or_null(r, "bottom_right"))}});
  // The dpi the application reports wins only when it is an unsigned number; otherwise the
  // requested value is echoed back.
  uint64_t used = dpi;
  if (const Json* d = model::member(answer, "dpi"); d && d->is_number_unsigned()) used = d->get<uint64_t>();
  Json value{{"regions", std::move(regions)}, {"dpi", used}};
  // For example, dpi 600 with max_size 1500 that comes back as 300 adds a note naming 600, 300 and
  // 1500.
  if (used < dpi)
    value["note"] = util::format(
        "Resolution reduced from {} to {} dpi to respect max_size ({} px); render a smaller 'region' for details.", dpi,
        used, max_size);
  if (const Json* errors = model::member(answer, "errors"); errors && errors->is_array() && !errors->empty())
    value["errors"] = *errors;

  // The error reports the total raw image bytes, while the comparison uses the full encoded answer
  // length.
  if (answer_size(images, value) > mcp::max_answer_bytes) {
    std::size_t bytes = 0;
    for (const Image& image : images) bytes += image.bytes.size();
    return ToolError(util::format(
        "The rendered image is too large to return ({} bytes). Render a smaller 'region', or lower 'max_size' or "
        "'dpi'.",
        bytes));
  }
  return Out{Out::Images{std::move(images), std::move(value)}};
}

// ---- output jobs -----------------------------------------------------------

std::string relative_path(std::string_view path, std::string_view directory) {
  // Makes a path relative to a directory, but only at a whole component. For example,
  // "/p/out/x.gbr" against "/p/out" or "/p/out/" gives "x.gbr", and "/p/output/x.gbr" against
  // "/p/out" keeps its prefix. Leading '/' or '\' are stripped in every case, so that last example
  // yields "p/output/x.gbr".
  auto separator = [](char ch) { return ch == '/' || ch == '\\'; };
  if (path.starts_with(directory)) {
    // "/p/out" is no prefix of "/p/output/x.gbr": only whole path components count.
    bool boundary = path.size() == directory.size() || separator(path[directory.size()]) ||
                    (!directory.empty() && separator(directory.back()));
    if (boundary) path.remove_prefix(directory.size());
  }
  while (!path.empty() && separator(path.front())) path.remove_prefix(1);
  return std::string(path);
}

// Runs the project's output jobs, all of them or a named subset, after rebuilding the planes of
// every board. It returns the output directory, the produced files relative to it, and the names
// of all jobs.
Result<Out> output_jobs_run(ctx::Ctx& c, const Json& args) {
  auto p = model::project(c, args);
  if (!p) return p.error();
  Json obj{{"obj", p->obj}};
  auto listed = c.rpc("OutputJobs/list", obj);
  if (!listed) return listed.error();
  Json jobs = member_or_null(*listed, "jobs");
  std::vector<std::string> notes;
  // A missing, non-array or empty job list is replaced by the default jobs; the note tells the
  // caller these exist only until the project is saved.
  if (!jobs.is_array() || jobs.empty()) {
    auto added = c.rpc("OutputJobs/add_defaults", obj);
    if (!added) return added.error();
    jobs = member_or_null(*added, "jobs");
    notes.push_back("The default output jobs were added; save the project to keep them.");
  }
  auto requested = util::arr(args, "jobs");
  if (!requested) return requested.error();
  Json selection = Json::array();
  // Each requested entry is matched with library::uuid_or_name, and a non-string entry becomes an
  // empty key. The first unknown entry fails the whole call and lists the available job names.
  for (const Json& r : *requested) {
    std::string key = r.is_string() ? r.get<std::string>() : std::string();
    const Json* found = nullptr;
    if (jobs.is_array())
      for (const Json& job : jobs)
        if (library::uuid_or_name(job, key)) {
          found = &job;
          break;
        }
    if (!found) {
      std::vector<std::string> names;
      if (jobs.is_array())
        for (const Json& job : jobs)
          if (const std::string* name = model::str(job, "name")) names.push_back(*name);
      return ToolError(util::format("No output job '{}'. Available: {}", key, model::join(names, ", ")));
    }
    // The job's UUID is sent rather than the requested key, so names and UUIDs may be mixed in one
    // request.
    selection.push_back(member_or_null(*found, "uuid"));
  }
  // Planes of every board are rebuilt, whichever jobs run, and a failing rebuild stops the call
  // before any output is produced.
  for (const Json& board : p->boards()) {
    auto rebuilt = c.rpc("BoardEditor/rebuild_planes", Json{{"obj", member_or_null(board, "obj")}});
    if (!rebuilt) return rebuilt.error();
  }
  Json params = obj;
  // Without a selection, the "jobs" parameter is left out, which runs every job.
  if (!selection.empty()) params["jobs"] = std::move(selection);
  auto run = c.rpc("OutputJobs/run", params);
  if (!run) return run.error();

  // A missing directory becomes an empty string, so relative_path then only strips leading
  // separators.
  const std::string* dir = model::str(*run, "directory");
  std::string directory = dir ? *dir : std::string();
  Json files = Json::array();
  uint64_t file_count = 0;
  for (const Json& path : model::list_member(*run, "paths")) {
    if (!path.is_string()) continue;
    // Every string path is counted, but at most 100 are listed. For example, 250 produced files
    // give file_count 250 and 100 entries in "files".
    if (++file_count <= 100) files.push_back(relative_path(path.get_ref<const std::string&>(), directory));
  }
  Json names = Json::array();
  // "jobs" lists the names of all jobs known to the project, not only the ones that ran.
  if (jobs.is_array())
    for (const Json& job : jobs) names.push_back(member_or_null(job, "name"));
  return Out::json(Json{{"directory", directory},
                        {"file_count", file_count},
                        {"files", std::move(files)},
                        {"warnings", member_or_null(*run, "warnings")},
                        {"notes", notes},
                        {"jobs", std::move(names)}});
}

// ---- document content -------------------------------------------------------

namespace {

// The default output limit of get_content, in bytes of the written text.
constexpr std::size_t kDefaultMaxChars = 30000;

// Only a JSON integer of at least 0 counts; anything else is the default.
std::size_t max_chars(const Json& args) {
  return static_cast<std::size_t>(util::opt_count(args, "max_chars").value_or(kDefaultMaxChars));
}

// Non-string entries are dropped silently rather than rejected; only a malformed array itself is
// an error.
Result<std::vector<std::string>> strings(const Json& args, std::string_view key) {
  auto values = util::arr(args, key);
  if (!values) return values.error();
  std::vector<std::string> out;
  for (const Json& v : *values)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

// Selects the nodes that get_content prints. UUIDs take precedence over types, and types over the
// whole document. Each UUID is searched recursively, and any UUID not found fails the call. A UUID
// given twice yields its item twice. Types match only the direct list children of the root, by
// name.
Result<std::vector<sexpr::S>> filter(const sexpr::S& root, const Json& args) {
  auto types = strings(args, "types");
  if (!types) return types.error();
  auto uuids = strings(args, "uuids");
  if (!uuids) return uuids.error();
  std::vector<sexpr::S> items;
  if (!uuids->empty()) {
    for (const std::string& uuid : *uuids) {
      const sexpr::S* found = root.find_uuid(uuid);
      if (!found) return ToolError(util::format("No item with UUID {} found.", uuid));
      items.push_back(*found);
    }
    return items;
  }
  if (!types->empty()) {
    for (const sexpr::S& child : root.children())
      if (child.is_list() && std::find(types->begin(), types->end(), child.name()) != types->end())
        items.push_back(child);
    return items;
  }
  // With neither filter, the document root itself is the single item.
  items.push_back(root);
  return items;
}

Result<Out> get_content(ctx::Ctx& c, const Json& args) {
  auto what = util::req_str(args, "what");
  if (!what) return what.error();

  // Starts as an error, so a "what" matching none of the branches below is reported when the
  // result is checked.
  Result<Json> result = ToolError("Invalid 'what'.");
  if (*what == "schematic" || *what == "board" || *what == "circuit" || *what == "project_library_element") {
    auto p = model::project(c, args);
    if (!p) return p.error();
    if (*what == "circuit") {
      result = c.rpc("ProjectEditor/get_circuit", Json{{"obj", p->obj}});
    } else if (*what == "project_library_element") {
      auto type = util::req_str(args, "type");
      if (!type) return type.error();
      auto element = util::req_str(args, "element");
      if (!element) return element.error();
      result = c.rpc("ProjectEditor/get_library_element",
                     Json{{"obj", p->obj}, {"type", *type}, {"uuid", *element}});
    } else {
      bool sheet = *what == "schematic";
      auto entry = sheet ? p->sheet(args) : p->board(args);
      if (!entry) return entry.error();
      result = c.rpc(sheet ? "SchematicEditor/get" : "BoardEditor/get",
                     Json{{"obj", member_or_null(*entry, "obj")}});
    }
  } else if (*what == "library_element") {
    auto e = model::editor(c, args);
    if (!e) return e.error();
    result = c.rpc("LibraryElementEditor/get", Json{{"obj", member_or_null(*e, "obj")}});
  }
  if (!result) return result.error();
  auto root = model::content(*result);
  if (!root) return root.error();

  auto items = filter(*root, args);
  if (!items) return items.error();
  if (items->empty()) {
    std::set<std::string> present;
    for (const sexpr::S& child : root->children())
      if (child.is_list()) present.insert(child.text());
    return Out::text(util::format("No items of the requested types exist. Item types present: {}.",
                                  model::join(std::vector<std::string>(present.begin(), present.end()), ", ")));
  }
  std::string text;
  for (std::size_t i = 0; i < items->size(); ++i) {
    // Items are separated by a single newline, and no newline follows the last one.
    if (i) text += '\n';
    sexpr::write_node((*items)[i], 0, text);
  }
  std::size_t limit = max_chars(args);
  // The limit counts bytes of the UTF-8 text. For example, with a limit of 10 and a three-byte
  // character starting at byte 9, text[10] is a continuation byte, so the cut moves back to 9.
  // text[cut] is always in range here because limit < size. A limit of 0 leaves only the
  // truncation note.
  if (text.size() > limit) {
    std::size_t cut = limit;
    // Never inside a UTF-8 sequence: back to the byte that starts it.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += util::format("\n... [truncated at {} characters; use 'types' or 'uuids' to get specific items]", limit);
  }
  return Out::text(std::move(text));
}

// ---- generic edits ------------------------------------------------------------

Result<std::vector<sexpr::S>> sexpr_arg(const Json& args, std::string_view key) {
  // Reads "add" or "update" as S-expression text. An absent or null value gives no items. A string
  // may hold several items, and an array's strings are parsed in order and concatenated. Any other
  // value, or any non-string inside an array, is an error.
  const Json* v = model::member(args, key);
  std::vector<sexpr::S> items;
  if (!v || v->is_null()) return items;
  auto read = [&](const Json& text) -> Result<void> {
    auto parsed = sexpr::parse(text.get_ref<const std::string&>());
    if (!parsed) return ToolError(util::format("Invalid '{}': {}", key, parsed.error().message));
    for (sexpr::S& item : *parsed) items.push_back(std::move(item));
    return {};
  };
  auto not_text = [&] { return ToolError(util::format("'{}' must be S-expression text.", key)); };
  if (v->is_string()) {
    if (auto r = read(*v); !r) return r.error();
  } else if (v->is_array()) {
    for (const Json& text : *v) {
      if (!text.is_string()) return not_text();
      if (auto r = read(text); !r) return r.error();
    }
  } else {
    return not_text();
  }
  return items;
}

Result<void> check_grid(const sexpr::S& node, const std::vector<std::string_view>& kinds) {
  if (node.is_atom()) return {};
  if (std::find(kinds.begin(), kinds.end(), node.name()) != kinds.end()) {
    if (auto at = node.point("position")) {
      auto on_grid = [](double v) { return std::fabs(v - std::round(v / 2.54) * 2.54) < 1e-6; };
      if (!on_grid(at->x) || !on_grid(at->y)) {
        util::Point nearest = util::snap(*at, "").first;
        return ToolError(util::format(
            "The position [{}, {}] of {} {} is not on the 2.54 mm grid (nearest: [{}, {}]). Schematic wires, "
            "labels and symbol pins must be on the grid.",
            util::fmt(at->x), util::fmt(at->y), node.name(), node.uuid(), util::fmt(nearest.x),
            util::fmt(nearest.y)));
      }
    }
  }
  // Parsed items nest at most as deep as the parser allows.
  for (const sexpr::S& child : node.children())
    if (auto r = check_grid(child, kinds); !r) return r;
  return {};
}

namespace {

// Converts parsed items into a codec array, preserving order; edit sends one such array each for
// add, update and remove.
util::Mp items_mp(const std::vector<sexpr::S>& items) {
  rpc::codec::Array out;
  out.reserve(items.size());
  for (const sexpr::S& item : items) out.push_back(item.to_mp());
  return util::Mp(std::move(out));
}

}  // namespace

// Applies one generic edit to a schematic, board or library element. It resolves the target,
// method and extra parameters, validates the grid, substitutes placeholders, optionally sets
// library properties, sends the items in one RPC call, and for library elements finally runs their
// check.
Result<Out> edit(ctx::Ctx& c, const Json& args) {
  if (auto ok = util::check_micro(args, {"set.min_copper_clearance"}); !ok) return ok.error();
  auto target = util::req_str(args, "target");
  if (!target) return target.error();
  Json result = Json::object();

  Json handle;
  std::string method;  // empty: the document takes no items (devices)
  Json extras = Json::object();
  std::vector<std::string_view> grid;
  std::optional<refs::Scope> scope;
  Json editor;
  std::string kind;
  const bool library = *target == "library_element";

  // Schematics and boards are resolved within the selected project; the Refs scope records the
  // project and document handle for placeholder lookup.
  if (*target == "schematic" || *target == "board") {
    auto p = model::project(c, args);
    if (!p) return p.error();
    if (*target == "schematic") {
      auto sheet = p->sheet(args);
      if (!sheet) return sheet.error();
      handle = member_or_null(*sheet, "obj");
      method = "SchematicEditor/edit";
      extras["simplify"] = true;
      // Junctions and labels are grid-checked, and since check_grid recurses, any nested node with
      // one of these names is checked too.
      grid = {"junction", "label"};
      scope = refs::Scope{refs::Scope::Schematic{p->obj, handle}};
    } else {
      auto board = p->board(args);
      if (!board) return board.error();
      handle = member_or_null(*board, "obj");
      auto device = util::opt_str(args, "device");
      if (!device) return device.error();
      if (*device) {
        // A device designator is resolved through the project's circuit, and its component UUID is
        // sent as "device". Only edits without a device ask for "simplify".
        auto circuit = model::Circuit::load(c, p->obj);
        if (!circuit) return circuit.error();
        auto comp = circuit->comp(**device);
        if (!comp) return comp.error();
        extras["device"] = (*comp)->uuid;
      } else {
        extras["simplify"] = true;
      }
      method = "BoardEditor/edit";
      scope = refs::Scope{refs::Scope::Board{p->obj, handle}};
    }
  } else if (library) {
    // The editor's current content is read once; it serves both for looking up footprint or
    // variant names and as the placeholder scope.
    auto e = model::editor(c, args);
    if (!e) return e.error();
    editor = std::move(*e);
    handle = member_or_null(editor, "obj");
    auto read = c.rpc("LibraryElementEditor/get", Json{{"obj", handle}});
    if (!read) return read.error();
    auto content = model::content(*read);
    if (!content) return content.error();
    kind = model::str_or_empty(editor, "type");
    // Only symbols get grid-checked pins. Packages and components choose their editor method, and
    // devices, like any other type, leave method empty, so they can only take 'set'.
    if (kind == "symbol") {
      method = "SymbolEditor/edit";
      grid = {"pin"};
    } else if (kind == "package" || kind == "component") {
      // Packages edit inside a footprint and components inside a variant, both chosen by the
      // argument of the same name.
      const char* child = kind == "package" ? "footprint" : "variant";
      auto name = util::opt_str(args, child);
      if (!name) return name.error();
      method = kind == "package" ? "PackageEditor/edit" : "ComponentEditor/edit";
      if (*name) {
        auto uuid = lib_child_uuid(*content, child, **name);
        if (!uuid) return uuid.error();
        extras[child] = std::move(*uuid);
      }
    }
    // The content is moved into the scope here, so the lookup by lib_child_uuid above must stay
    // before this line.
    scope = refs::Scope{refs::Scope::Library{std::move(*content)}};
  } else {
    return ToolError("Invalid 'target'.");
  }

  auto add = sexpr_arg(args, "add");
  if (!add) return add.error();
  auto update = sexpr_arg(args, "update");
  if (!update) return update.error();
  // Grid checks run on both add and update before any change is sent; boards and packages have an
  // empty kind list and skip them.
  for (const auto* items : {&*add, &*update})
    for (const sexpr::S& item : *items)
      if (auto r = check_grid(item, grid); !r) return r.error();
  auto remove_args = util::arr(args, "remove");
  if (!remove_args) return remove_args.error();
  std::vector<sexpr::S> remove;
  // Removals become atoms so that placeholders such as '$part:R1' are substituted like the items
  // of add and update.
  for (const Json& r : *remove_args) {
    if (!r.is_string()) return ToolError("'remove' must contain strings.");
    remove.push_back(sexpr::S::atom(r.get<std::string>()));
  }

  // "set" is honoured only for library elements; for schematics and boards it is ignored even when
  // present.
  const Json* set = library ? model::member(args, "set") : nullptr;
  if (set && set->is_null()) set = nullptr;
  const bool items = !add->empty() || !update->empty() || !remove.empty();
  // At least one of add, update, remove or set must be given.
  if (!items && !set) return ToolError("Nothing to do: pass 'add', 'update', 'remove' (or 'set' for library elements).");
  // A device target with items is refused before any placeholder creates nets.
  if (items && method.empty()) return ToolError("Devices have no items, use 'set' (pinout, parts) instead.");

  // Everything is resolved and checked before the first change, so that a
  // refused edit leaves the element's properties as they were. The nets that
  // placeholders create go again on every way out but success.
  refs::Refs refs(std::move(*scope), c);
  // Placeholders in all three lists are substituted before properties are set or items are sent.
  if (items) {
    for (auto* list : {&*add, &*update, &remove})
      for (sexpr::S& node : *list)
        if (auto r = refs.substitute_node(node); !r) return r.error();
  }
  // Properties are set between placeholder substitution and the item call, and only after every
  // item has passed its checks.
  if (set) {
    auto done = libcreate::set_properties(c, editor, kind, *set);
    if (!done) return done.error();
    result["properties_set"] = true;
  }
  if (items) {
    // The parameters are built in the codec directly: obj, add, update and remove come first, then
    // every extra such as simplify, device, footprint or variant, under its own key.
    rpc::codec::Map params;
    params.emplace_back(util::Mp::str("obj"), util::to_mp(handle));
    params.emplace_back(util::Mp::str("add"), items_mp(*add));
    params.emplace_back(util::Mp::str("update"), items_mp(*update));
    params.emplace_back(util::Mp::str("remove"), items_mp(remove));
    for (auto it = extras.begin(); it != extras.end(); ++it)
      params.emplace_back(util::Mp::str(it.key()), util::to_mp(it.value()));
    auto done = c.rpc_mp(method, util::Mp(std::move(params)));
    if (!done) return done.error();
    result["ok"] = true;
    result["counts"] = Json{{"added", add->size()}, {"updated", update->size()}, {"removed", remove.size()}};
    // The report and keep follow only a successful item call, so placeholder nets survive only
    // when the edit went through.
    refs.report(result);
    refs.keep();
  }
  // The library check runs after any library edit, including one that only set properties.
  if (library) {
    auto check = check_summary(c, handle);
    if (!check) return check.error();
    result["check"] = std::move(*check);
  }
  return Out::json(std::move(result));
}

// ---- undo, show and raw calls -----------------------------------------------

Result<Out> undo(ctx::Ctx& c, const Json& args) {
  // A non-null "element" selects a library editor; otherwise the undo stack of the selected
  // project is used.
  Json handle;
  const Json* element = model::member(args, "element");
  if (element && !element->is_null()) {
    auto e = model::editor(c, args);
    if (!e) return e.error();
    handle = member_or_null(*e, "obj");
  } else {
    auto p = model::project(c, args);
    if (!p) return p.error();
    handle = p->obj;
  }
  auto redo = util::opt_bool(args, "redo");
  if (!redo) return redo.error();
  bool forward = redo->value_or(false);

  // Lenient: a wrong value means one step; more than 100 is never sent.
  constexpr uint64_t kMaxSteps = 100;
  uint64_t limit = 1;
  // For example, steps 0, a negative value or an absent value give 1, and steps 250 gives 100.
  if (auto steps = util::opt_count(args, "steps"); steps && *steps > 0) limit = std::min(*steps, kMaxSteps);

  const char* side = forward ? "next" : "prev";
  Json obj{{"obj", handle}};
  Json done = Json::array();
  // Stops early when the stack runs out, so asking for 5 steps with only 2 available undoes 2 and
  // reports their two labels.
  for (uint64_t i = 0; i < limit; ++i) {
    // Read before every step, so the last one sent is never refused for an empty stack.
    auto stack = c.rpc("UndoStack/get", obj);
    if (!stack) return stack.error();
    Json label = member_or_null(*stack, side);
    if (label.is_null()) break;
    auto stepped = c.rpc(forward ? "UndoStack/redo" : "UndoStack/undo", obj);
    if (!stepped) return stepped.error();
    done.push_back(std::move(label));
  }
  // Only a call that did not take a single step is an error; a shortened run still succeeds.
  if (done.empty()) return ToolError(util::format("Nothing to {}.", forward ? "redo" : "undo"));
  // The stack is read once more so that the reply shows what the next undo and redo would do.
  auto stack = c.rpc("UndoStack/get", obj);
  if (!stack) return stack.error();
  return Out::json(Json{{forward ? "redone" : "undone", std::move(done)},
                        {"next_undo", member_or_null(*stack, "prev")},
                        {"next_redo", member_or_null(*stack, "next")}});
}

// Shows a sheet, a board or a board's 3D view, and sets follow mode. Either argument alone is
// enough.
Result<Out> show(ctx::Ctx& c, const Json& args) {
  auto follow = util::opt_bool(args, "follow");
  if (!follow) return follow.error();
  // Set first: it holds even when showing fails below.
  if (*follow) c.session->set_follow(**follow);
  auto target = util::opt_str(args, "target");
  if (!target) return target.error();

  // Without a target, the call is accepted only when "follow" is present in args.
  if (!*target) {
    if (!args.is_object() || !args.contains("follow")) return ToolError("Pass 'target' and/or 'follow'.");
  } else {
    auto p = model::project(c, args);
    if (!p) return p.error();
    const std::string& t = **target;
    // Starts as an error, so a target other than the three known kinds is reported after the
    // project has been resolved.
    Result<Json> entry = ToolError(util::format("Unknown target '{}'.", t));
    if (t == "board" || t == "board_3d")
      entry = p->board(args);
    else if (t == "schematic")
      entry = p->sheet(args);
    if (!entry) return entry.error();
    Json handle = member_or_null(*entry, "obj");
    Json params{{"obj", handle}};
    if (t == "board_3d") params["view_3d"] = true;
    // "board_3d" uses the board method with view_3d set; the session then records the shown
    // document's handle.
    auto shown = c.rpc(t == "schematic" ? "SchematicEditor/show" : "BoardEditor/show", params);
    if (!shown) return shown.error();
    (void)c.session->set_shown(util::to_mp(handle));
  }
  // Reads follow mode back from the session, so the reply shows the mode actually in effect,
  // whether or not it was changed here.
  bool now = c.session->follow();
  return Out::json(Json{{"shown", *target ? Json(**target) : Json()}, {"follow", now}});
}

Result<Out> rpc_call(ctx::Ctx& c, const Json& args) {
  auto method = util::req_str(args, "method");
  if (!method) return method.error();
  // Every dot becomes a slash, so "ProjectEditor.list" is sent as "ProjectEditor/list".
  std::replace(method->begin(), method->end(), '.', '/');
  // Passed as given, null and arrays included: the application judges them.
  const Json* params = model::member(args, "params");
  // Only an absent "params" is replaced by an empty object.
  auto result = c.rpc(*method, params ? *params : Json::object());
  if (!result) return result.error();
  return Out::json(std::move(*result));
}

// ---- registration ----------------------------------------------------------

void register_first(std::vector<Tool>& tools) {
  // Each Tool holds a name, a description, an argument schema, a handler and a flag; the flag is
  // true only for status, help, get_content and render. The second list given to obj names the
  // arguments the handler reads with req_str.
  tools.push_back(Tool{
      "status",
      "Get the connection state and an overview of the running Kestrune: version, workspace, open projects (with "
      "their schematic sheets, boards, unsaved changes and undo/redo state) and open library element editors. Call "
      "this first, and whenever you are unsure what is open or which project/editor is current.",
      obj({}, {}),
      status,
      true,
  });
  // The topic list in this description is the set of topics callers are told that docs::help
  // accepts.
  tools.push_back(Tool{
      "help",
      "Get reference documentation. Topics: 'strategy' (design guidelines: schematic/board layout, when to run "
      "which check), 'workflow-project' (complete PCB project, step by step), 'workflow-library' (creating/editing "
      "symbols, packages, components, devices), 'library-conventions' (naming, symbol and package design rules), "
      "'sexpr' (S-expression item templates for 'edit', with placeholders), 'layers', 'conventions', 'rpc' (the "
      "low-level RPC API index for rpc_call) and 'rpc:<Class>' (e.g. 'rpc:BoardEditor').",
      obj({{"topic", s("The topic, e.g. 'sexpr'")}}, {"topic"}),
      help,
      true,
  });
}

// Appends in the order of tools/list: get_content, edit, undo, run_checks,
// render, show, output_jobs_run, rpc_call.
void register_last(std::vector<Tool>& tools) {
  // Shared by every tool that can address a library element editor, so these descriptions stay
  // identical across tools.
  constexpr const char* element_arg =
      "Name or UUID of the library element (open editor); default: the editor currently shown";
  constexpr const char* type_arg = "Type of the library element, to open it if it is not open yet";
  const std::vector<std::string> element_types = {"symbol", "package", "component", "device"};
  // The max_chars default stated here matches kDefaultMaxChars, and "uuids" is searched
  // recursively, as filter does with find_uuid.
  tools.push_back(Tool{
      "get_content",
      "Get the raw content of a document as S-expression text (Kestrune file format, mm and degrees, with all "
      "UUIDs), e.g. to inspect items before 'edit'. 'what': 'schematic', 'board', 'circuit' (component instances "
      "and nets), 'library_element' (an open editor, including unsaved changes; opens the element if 'type' is "
      "given and it is not open yet) or 'project_library_element' (the project's copy of a library element, needs "
      "'type' and 'element' as UUID). Filter with 'types' (e.g. ['netsegment']) or 'uuids' to keep the output "
      "small.",
      obj({{"what", e({"schematic", "board", "circuit", "library_element", "project_library_element"}, "What to get")},
           {"project", sel(kProjectArg)},
           {"sheet", sel(kSheetArg)},
           {"board", sel(kBoardArg)},
           {"element", s(element_arg)},
           {"type", e(element_types, type_arg)},
           {"types", a(s(""), "Only top-level items of these types, e.g. ['pin', 'polygon']")},
           {"uuids", a(s(""), "Only the items with these UUIDs (searched recursively)")},
           {"max_chars", int_("Maximum output length, default 30000")}},
          {"what"}),
      get_content,
      true,
  });
  // The order described here (remove before add on boards, clean-up afterwards) is the
  // application's side; this handler only validates, substitutes and sends everything in one call.
  tools.push_back(Tool{
      "edit",
      "Generic editing of a schematic, board or open library element editor with S-expressions in the Kestrune file "
      "format (mm, degrees), as one undo step: 'add' new items, 'update' existing items (replaced in place by UUID), "
      "'remove' items by UUID (all or nothing; on boards 'remove' is applied first, so a net segment can be replaced "
      "in one call). Wires/traces are cleaned up afterwards like in the GUI (redundant junctions merged, segments at "
      "shared pads joined), so re-read new net segments before referencing their junctions. Schematic and symbol "
      "positions must be on the 2.54 mm grid. Use it for everything without a dedicated tool: e.g. planes, keep-out "
      "zones, board/schematic texts, polygons, holes, cutouts, device name/value texts (with 'device'), custom wires, "
      "and any symbol/package/component item. Placeholders avoid UUID handling: '$new' or '$new:<name>' (new UUID), "
      "'$net:GND', '$part:U1', '$symbol:U1A', '$pin:U1.VCC', '$pad:U1.3' (board) or '$pad:3' (package), "
      "'$signal:VCC', '$footprint:default', '$variant:default'. See help('sexpr') for templates of all item types. "
      "For library elements, 'set' changes properties/metadata (and for devices the pinout and parts), and the "
      "library element check runs afterwards.",
      obj({{"target", e({"schematic", "board", "library_element"}, "What to edit")},
           {"project", sel(kProjectArg)},
           {"sheet", sel(kSheetArg)},
           {"board", sel(kBoardArg)},
           {"element", s(element_arg)},
           {"type", e(element_types, type_arg)},
           {"footprint", s("Package editors: name or UUID of the footprint whose items are edited (pads, polygons, "
                           "circles, stroke_texts, zones, holes); omit for package-level items ('pad', 'footprint')")},
           {"variant", s("Component editors: name or UUID of the symbol variant whose gates are edited; omit for "
                         "'signal' and 'variant' items")},
           {"device", s("Boards: designator of the device whose stroke texts are edited")},
           // Arrays of texts are accepted too; the schema keeps to the common form.
           {"add", s("New items as S-expression text, e.g. '(text $new (layer sch_documentation) ...)'")},
           {"update", s("Modified items as S-expression text (complete items with their existing UUIDs)")},
           {"remove", a(s(""), "UUIDs (or placeholders like '$part:R1' for a board device) of items to remove")},
           {"set",
            Json{{"type", "object"},
                 {"description",
                  "Library elements only: properties to set, e.g. {\"name\": ..., \"description\": ..., \"keywords\": "
                  "..., \"author\": ..., \"version\": ..., \"deprecated\": ..., \"categories\": [names or UUIDs]}; "
                  "packages: assembly_type ('smt', 'tht', 'mixed', 'none', 'other'), min_copper_clearance (mm); "
                  "components: prefix, default_value, schematic_only, attributes [{name, type, value, unit}]; "
                  "devices: component, package (names or UUIDs), pinout {\"<pad name>\": \"<signal name>\" or null}, "
                  "parts [{mpn, manufacturer}]"}}}},
          {"target"}),
      edit,
      false,
  });
  // The cap of 100 steps applied by undo is not stated in this description.
  tools.push_back(Tool{
      "undo",
      "Undo (or redo) the last change(s) of a project (including all its schematics and boards) or of a library "
      "element editor. Every tool call that modifies something is one (sometimes a few) undo steps.",
      obj({{"project", sel(kProjectArg)},
           {"element", s("Name or UUID of a library element editor (instead of a project)")},
           {"redo", b("Redo instead of undo, default false")},
           {"steps", int_("Number of steps, default 1")}},
          {}),
      undo,
      false,
  });
  // "quick" applies only to the DRC, matching run_checks, which reads it only for that check.
  tools.push_back(Tool{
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
           {"element", s(element_arg)},
           {"type", e(element_types, type_arg)},
           {"quick", b("DRC only: run only the most important checks (faster), default false")},
           {"include_approved", b("Include approved messages, default false")},
           {"details", b("Include the detailed description of each message, default false")}},
          {"check"}),
      run_checks,
      false,
  });
  // The dpi and max_size defaults stated here are those of tuning; the ranges 10–2400 and 100–4000
  // are enforced by clamping, not by the schema.
  tools.push_back(Tool{
      "render",
      "Render a schematic sheet, a board (top or bottom side, optionally realistic) or an open symbol/package editor "
      "as PNG image, to review the design visually. Optionally only a 'region' (e.g. at a higher 'dpi' to read "
      "details). The result contains the mm coordinates of the image corners (y axis up in Kestrune coordinates, down "
      "in the image). Use 'layers' to render only some layers (names from 'list_layers').",
      obj({{"target", e({"schematic", "board", "library_element"}, "What to render")},
           {"project", sel(kProjectArg)},
           {"sheet", sel(kSheetArg)},
           {"board", sel(kBoardArg)},
           {"element", s(element_arg)},
           {"type", e(element_types, type_arg)},
           {"footprint", s("Packages: footprint name or UUID; default: the one shown in the editor")},
           {"region", a(pt(""), "Two opposite corners [[x1, y1], [x2, y2]] in mm; default: everything")},
           {"bottom", b("Boards: show the bottom side (mirrored, as seen from below), default false")},
           {"realistic", b("Boards: realistic rendering (solder resist, silkscreen, copper finish), default false")},
           {"dpi", int_("Maximum resolution, default 300 (reduced automatically to respect 'max_size')")},
           {"max_size", int_("Maximum size of the longest image side in pixels, default 1500 (max. 4000). Render a "
                             "'region' to see details at a higher resolution")},
           {"layers", a(s(""), "Layer (color role) names to render, top-most first; default: all")},
           {"list_layers", b("Only list the available layer names instead of rendering")}},
          {"target"}),
      render,
      true,
  });
  // The follow-mode behaviour described here is carried out by the session; this handler only sets
  // the flag and shows documents.
  tools.push_back(Tool{
      "show",
      "Show a schematic sheet or board (2D or 3D) to the user in Kestrune (opens or switches to its tab), and/or "
      "set the follow mode. Follow mode (enabled by default): before a tool modifies a schematic or board, Kestrune "
      "switches to it if it is another one than the last modified one, so the user can watch live. Disable it "
      "('follow': false) if the user does not want Kestrune to switch tabs.",
      obj({{"target", e({"schematic", "board", "board_3d"}, "What to show now")},
           {"project", sel(kProjectArg)},
           {"sheet", sel(kSheetArg)},
           {"board", sel(kBoardArg)},
           {"follow", b("Enable or disable the follow mode")}},
          {}),
      show,
      false,
  });
  // The reply lists at most 100 files, while file_count covers all of them.
  tools.push_back(Tool{
      "output_jobs_run",
      "Generate the production data of a project (Gerber/Excellon, assembly and schematic PDFs, pick&place, BOM, "
      "archives, ...) into its output directory. Adds the default output jobs if the project has none yet (save the "
      "project to keep them) and rebuilds the planes of all boards first. Run the ERC and DRC before. This blocks "
      "Kestrune while running.",
      obj({{"project", sel(kProjectArg)}, {"jobs", a(s(""), "Names or UUIDs of the jobs to run; default: all")}}, {}),
      output_jobs_run,
      false,
  });
  // Dotted method names from the help text work because rpc_call turns every dot into a slash
  // before sending.
  tools.push_back(Tool{
      "rpc_call",
      "Last resort: call a low-level Kestrune RPC method directly, for functionality no other tool provides. Units "
      "are nanometers and microdegrees (not mm/degrees!), editors are addressed by opaque 'obj' handles (from e.g. "
      "'ProjectEditor.list'). See help('rpc') and help('rpc:<Class>').",
      obj({{"method", s("Method, e.g. 'ProjectEditor.list'")},
           {"params", Json{{"type", "object"}, {"description", "Named parameters"}}}},
          {"method"}),
      rpc_call,
      false,
  });
}

}  // namespace tools::general
