/*
 * Serves the render and output_jobs_run tools. render resolves its document with target_handle and
 * then either lists layer names or builds GraphicsExport/run parameters. It collects the returned
 * PNG bytes and refuses any answer that answer_size reckons too large. output_jobs_run lists the
 * project's output jobs and adds defaults when there are none. It maps requested names or UUIDs to
 * job UUIDs, rebuilds every board's planes, runs the jobs and reports file paths made relative to
 * the output directory by relative_path.
 */
#include "tools/general/general.hpp"

#include <algorithm>
#include <cstdint>

#include "base64.hpp"
#include "output.hpp"
#include "model.hpp"
#include "rpc/codec.hpp"
#include "tools/general/parts.hpp"
#include "tools/library.hpp"

namespace tools::general {

using model::list_member;
using model::member_or_null;
using util::Json;
using util::Result;
using util::ToolError;

// ---- rendering -------------------------------------------------------------

namespace {

// A tuning number: a non-negative integer clamped to its range, anything else the default.
uint64_t tuning(const Json& args, std::string_view key, uint64_t low, uint64_t high, uint64_t fallback) {
  // Example with low 10, high 2400 and fallback 300: 5000 gives 2400, 5 gives 10, and a missing or
  // non-integer value gives 300.
  auto v = util::opt_count(args, key);
  return v ? std::clamp<uint64_t>(*v, low, high) : fallback;
}

// The length of the answer line, known before any Base64 is made. The request id
// is not known here: it counts as "null", a pending note not at all.
std::size_t answer_size(const std::vector<Image>& images, const Json& value) {
  // Builds the same shape as the real answer, with an empty "data" string for each image, and adds
  // each image's Base64 length separately, so nothing has to be encoded.
  Json content = Json::array();
  std::size_t data = 0;
  for (const Image& image : images) {
    content.push_back({{"data", ""}, {"mimeType", image.mime}, {"type", "image"}});
    data += base64::encoded_size(image.bytes.size());
  }
  content.push_back({{"text", util::dump(value)}, {"type", "text"}});
  Json line{{"id", nullptr}, {"jsonrpc", "2.0"}, {"result", {{"content", std::move(content)}, {"isError", false}}}};
  return util::dump(line).size() + data;
}

}  // namespace

Result<Out> render(ctx::Ctx& c, const Json& args) {
  // Runs before the target is resolved, so a failure here sends no RPC.
  if (auto ok = util::check_micro(args, {"region[]"}); !ok) return ok.error();
  auto target = util::req_str(args, "target");
  if (!target) return target.error();
  auto handle = target_handle(c, args, *target);
  if (!handle) return handle.error();
  auto realistic = util::opt_bool(args, "realistic");
  if (!realistic) return realistic.error();
  auto list_layers = util::opt_bool(args, "list_layers");
  if (!list_layers) return list_layers.error();
  bool is_realistic = realistic->value_or(false);

  // Listing returns only the layer names. Every rendering argument, region and layers included, is
  // ignored.
  if (list_layers->value_or(false)) {
    auto listed = c.rpc("GraphicsExport/get_layers", Json{{"obj", *handle}, {"realistic", is_realistic}});
    if (!listed) return listed.error();
    Json layers = Json::array();
    for (const Json& layer : model::list_member(*listed, "layers")) layers.push_back(member_or_null(layer, "name"));
    return Out::json(Json{{"layers", std::move(layers)}});
  }

  uint64_t dpi = tuning(args, "dpi", 10, 2400, 300);
  uint64_t max_size = tuning(args, "max_size", 100, 4000, 1500);
  // The background is black only for a board that is not rendered realistically. Realistic boards,
  // schematics and library elements get white.
  bool board = *target == "board";
  Json params{{"obj", *handle},
              {"format", "png"},
              {"dpi", dpi},
              {"max_size", max_size},
              {"background", board && !is_realistic ? "#000000" : "#ffffff"}};
  // "flip" and "realistic" are sent only for boards; for other targets "bottom" is never read.
  if (board) {
    auto bottom = util::opt_bool(args, "bottom");
    if (!bottom) return bottom.error();
    params["flip"] = bottom->value_or(false);
    params["realistic"] = is_realistic;
  }
  // A region that is missing or not an array is ignored. An array must hold exactly two corners,
  // and each corner is converted with util::micro before it is sent.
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
  auto layers = util::arr(args, "layers");
  if (!layers) return layers.error();
  // An empty or missing list sends no "layers" parameter.
  if (!layers->empty()) {
    Json named = Json::array();
    for (Json& layer : *layers) named.push_back(Json{{"name", std::move(layer)}});
    params["layers"] = std::move(named);
  }
  auto footprint = util::opt_str(args, "footprint");
  if (!footprint) return footprint.error();
  // The footprint name is resolved against the editor's current content, through the same editor
  // lookup arguments, and only its UUID is sent.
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

  auto result = c.rpc_mp("GraphicsExport/run", util::to_mp(params));
  if (!result) return result.error();
  std::vector<Image> images;
  // Only the first "files" entry of the answer map is read. Entries that are not binary are
  // skipped, and each image is labelled PNG because PNG was requested.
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
  if (images.empty()) return ToolError("Kestrune returned no image.");

  // The answer is converted only after the image bytes were moved out of it.
  Json answer = util::to_json(*result);
  Json regions = Json::array();
  for (const Json& r : model::list_member(answer, "regions"))
    regions.push_back(Json{{"top_left_mm", util::pt(member_or_null(r, "top_left"))},
                           {"bottom_right_mm", util::pt(member_or_null(r, "bottom_right"))}});
  uint64_t used = dpi;
  // The dpi that was actually used is taken from the answer only when it is an unsigned number.
  // Otherwise the requested dpi is assumed.
  if (const Json* d = model::member(answer, "dpi"); d && d->is_number_unsigned()) used = d->get<uint64_t>();
  Json value{{"regions", std::move(regions)}, {"dpi", used}};
  // The note appears only when the answer reports a lower dpi than the one requested.
  if (used < dpi)
    value["note"] = util::format(
        "Resolution reduced from {} to {} dpi to respect max_size ({} px); render a smaller 'region' for details.", dpi,
        used, max_size);
  if (const Json* errors = model::member(answer, "errors"); errors && errors->is_array() && !errors->empty())
    value["errors"] = *errors;

  // The limit is compared with the estimated answer line, Base64 included. The error message
  // reports the raw image bytes instead.
  if (answer_size(images, value) > output::max_answer_bytes) {
    std::size_t bytes = 0;
    for (const Image& image : images) bytes += image.bytes.size();
    return ToolError(util::format(
        "The rendered image is too large to return ({} bytes). Render a smaller 'region', or lower 'max_size' or "
        "'dpi'.",
        bytes));
  }
  return Out{Out::Images{std::move(images), std::move(value)}};
}

Tool render_tool() {
  return Tool{
      "render",
      "Render a schematic sheet, a board (top or bottom side, optionally realistic) or an open symbol/package editor "
      "as PNG image, to review the design visually. Optionally only a 'region' (e.g. at a higher 'dpi' to read "
      "details). The result contains the mm coordinates of the image corners (y axis up in Kestrune coordinates, down "
      "in the image). Use 'layers' to render only some layers (names from 'list_layers').",
      obj({{"target", e({"schematic", "board", "library_element"}, "What to render")},
           {"project", sel(kProjectArg)},
           {"sheet", sel(kSheetArg)},
           {"board", sel(kBoardArg)},
           {"element", s(kElementArg)},
           {"type", e(element_types(), kTypeArg)},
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
  };
}

// ---- output jobs -----------------------------------------------------------

std::string relative_path(std::string_view path, std::string_view directory) {
  // Example with directory "/p/out": "/p/out/gerber/x.gbr" gives "gerber/x.gbr". "/p/output/x.gbr"
  // keeps its prefix and gives "p/output/x.gbr" once its leading '/' is removed.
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

Result<Out> output_jobs_run(ctx::Ctx& c, const Json& args) {
  auto p = model::project(c, args);
  if (!p) return p.error();
  Json obj{{"obj", p->obj}};
  auto listed = c.rpc("OutputJobs/list", obj);
  if (!listed) return listed.error();
  Json jobs = member_or_null(*listed, "jobs");
  std::vector<std::string> notes;
  // A member that is missing, is not an array or is an empty list makes the defaults get added,
  // and a note in the answer tells the caller to save.
  if (!jobs.is_array() || jobs.empty()) {
    auto added = c.rpc("OutputJobs/add_defaults", obj);
    if (!added) return added.error();
    jobs = member_or_null(*added, "jobs");
    notes.push_back("The default output jobs were added; save the project to keep them.");
  }
  auto requested = util::arr(args, "jobs");
  if (!requested) return requested.error();
  Json selection = Json::array();
  for (const Json& r : *requested) {
    // A non-string entry is searched as an empty key.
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
      // The error lists the names of all known jobs, which helps a caller choose a valid one.
      return ToolError(util::format("No output job '{}'. Available: {}", key, model::join(names, ", ")));
    }
    // The selection holds job UUIDs in the requested order, and a job requested twice is kept
    // twice.
    selection.push_back(member_or_null(*found, "uuid"));
  }
  // Runs for every board before the jobs run, whichever jobs are selected, and the first failure
  // stops the tool.
  for (const Json& board : p->boards()) {
    auto rebuilt = c.rpc("BoardEditor/rebuild_planes", Json{{"obj", member_or_null(board, "obj")}});
    if (!rebuilt) return rebuilt.error();
  }
  Json params = obj;
  // An empty selection sends no "jobs" parameter, which the tool schema describes as running all
  // jobs.
  if (!selection.empty()) params["jobs"] = std::move(selection);
  auto run = c.rpc("OutputJobs/run", params);
  if (!run) return run.error();

  const std::string* dir = model::str(*run, "directory");
  std::string directory = dir ? *dir : std::string();
  Json files = Json::array();
  uint64_t file_count = 0;
  for (const Json& path : model::list_member(*run, "paths")) {
    if (!path.is_string()) continue;
    // file_count counts every string path, but only the first 100 are listed in "files".
    if (++file_count <= 100) files.push_back(relative_path(path.get_ref<const std::string&>(), directory));
  }
  Json names = Json::array();
  // Lists the names of all the project's jobs, not only the ones that were run.
  if (jobs.is_array())
    for (const Json& job : jobs) names.push_back(member_or_null(job, "name"));
  return Out::json(Json{{"directory", directory},
                        {"file_count", file_count},
                        {"files", std::move(files)},
                        {"warnings", member_or_null(*run, "warnings")},
                        {"notes", notes},
                        {"jobs", std::move(names)}});
}

Tool output_jobs_run_tool() {
  return Tool{
      "output_jobs_run",
      "Generate the production data of a project (Gerber/Excellon, assembly and schematic PDFs, pick&place, BOM, "
      "archives, ...) into its output directory. Adds the default output jobs if the project has none yet (save the "
      "project to keep them) and rebuilds the planes of all boards first. Run the ERC and DRC before. This blocks "
      "Kestrune while running.",
      obj({{"project", sel(kProjectArg)}, {"jobs", a(s(""), "Names or UUIDs of the jobs to run; default: all")}}, {}),
      output_jobs_run,
      false,
  };
}

}  // namespace tools::general
