// board_setup: the outline, inner layers, thickness, design rules and DRC
// settings of a board.
#include "tools/board/parts.hpp"

#include <algorithm>
#include <limits>

namespace tools::board {

using util::Json;
using util::Point;
using util::Result;
using util::ToolError;
using sexpr::S;

using model::member_or_null;

// Writes each member of the JSON object onto the child of node with the same name, recursing into
// nested objects with the dotted path for messages; e.g. {"stopmask_clearance": {"min": 0.05}}
// under path design_rules reaches child min of child stopmask_clearance. A key with no matching
// child stops the call while changes for earlier keys stay on node, so callers pass a copy.
Result<void> apply_rules(sexpr::S& node, const Json& value, const std::string& path) {
  if (!value.is_object()) return ToolError(util::format("'{}' must be an object.", path));
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    sexpr::S* target = node.child(key);
    if (!target) {
      std::vector<std::string> keys;
      // The error lists the keys that can be set, leaving out the approved lists.
      for (const sexpr::S& ch : node.children())
        if (ch.is_list() && !ch.named("approved")) keys.push_back(ch.text());
      return ToolError(util::format("Unknown key '{}' in '{}'. Keys: {}", key, path, model::join(keys, ", ")));
    }
    const Json& v = *it;
    switch (v.type()) {
      case Json::value_t::null:
        return ToolError(util::format("'{}.{}' must not be null.", path, key));
      case Json::value_t::boolean:
        // Booleans become the atoms true or false; every number goes through double, so an integer
        // beyond double precision can lose digits.
        node.set(key, {sexpr::S::atom(v.get<bool>() ? "true" : "false")});
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        node.set(key, {sexpr::S::atom(util::fmt(v.get<double>()))});
        break;
      case Json::value_t::string:
        node.set(key, {sexpr::S::atom(v.get<std::string>())});
        break;
      // An array sets the child to one atom per element, strings as they are and numbers formatted
      // like single numbers.
      case Json::value_t::array: {
        std::vector<sexpr::S> atoms;
        for (const Json& e : v) {
          if (e.is_string())
            atoms.push_back(sexpr::S::atom(e.get<std::string>()));
          else if (e.is_number())
            atoms.push_back(sexpr::S::atom(util::fmt(e.get<double>())));
          else
            atoms.push_back(sexpr::S::atom(""));
        }
        node.set(key, std::move(atoms));
        break;
      }
      case Json::value_t::object: {
        // Nested objects are merged into the existing child rather than replacing it, so keys they
        // don't name keep their values.
        auto r = apply_rules(*target, v, util::format("{}.{}", path, key));
        if (!r) return r;
        break;
      }
      default:
        return ToolError(util::format("'{}.{}' must not be null.", path, key));
    }
  }
  return {};
}

namespace {

// Ties a tool argument to the board child it edits and to the settings parameter under which the
// edited node is sent.
struct RuleNode {
  const char* arg;
  const char* node;
  const char* param;
};
constexpr RuleNode kRuleNodes[] = {
    {"design_rules", "design_rules", "design_rules"},
    {"drc", "design_rule_check", "drc_settings"},
};

// A rule node on one line, without its message approvals.
std::string rules_text(const sexpr::S& board, const char* name) {
  // A board without the node yields an empty string.
  const sexpr::S* node = board.child(name);
  if (!node) return "";
  sexpr::S shown = sexpr::S::list(node->text());
  for (const sexpr::S& ch : node->children())
    if (!(ch.is_list() && ch.named("approved"))) shown.push(ch);
  std::string out;
  sexpr::write_inline(shown, out);
  return out;
}

// An absent box becomes JSON null, otherwise [[min x, min y], [max x, max y]].
Json box_json(const std::optional<Box>& b) {
  if (!b) return Json();
  return Json::array({Json::array({b->min.x, b->min.y}), Json::array({b->max.x, b->max.y})});
}

// Builds the reply from content, which setup_impl reads again after any change, so the values
// shown are the board's current ones; a missing thickness is null.
Json setup_result(const Json& board, const sexpr::S& content, const std::vector<std::string>& done) {
  auto thickness = content.num("thickness");
  return Json{{"board", member_or_null(board, "name")},
              {"design_rules", rules_text(content, "design_rules")},
              {"done", done},
              {"drc", rules_text(content, "design_rule_check")},
              {"inner_layers", inner_layers(content)},
              {"outline_bbox", box_json(outline_bbox(content))},
              {"thickness", thickness ? Json(*thickness) : Json()}};
}

}  // namespace

namespace {

Result<Out> setup_impl(ctx::Ctx& c, const model::Project& project, const Json& args) {
  auto board = select_board(project, args);
  if (!board) return board.error();
  auto content = board_content(c, *board);
  if (!content) return content.error();

  // Every argument is read and checked before the first change, so that a
  // refused call leaves the board as it was.
  std::optional<util::Path> path;
  auto size = util::opt_point(args, "outline_size");
  if (!size) return size.error();
  if (*size) {
    // Min and max make a negative size work: width -10 and height 5 give x from -10 to 0 and y
    // from 0 to 5, traced as five vertices starting and ending at (x0, y1).
    double w = (*size)->x, h = (*size)->y;
    double x0 = std::min(0.0, w), x1 = std::max(0.0, w), y0 = std::min(0.0, h), y1 = std::max(0.0, h);
    path = util::Path{{x0, y1, 0}, {x1, y1, 0}, {x1, y0, 0}, {x0, y0, 0}, {x0, y1, 0}};
  } else if (auto it = args.find("outline"); it != args.end() && !it->is_null()) {
    auto p = util::closed_path(*it, "outline");
    if (!p) return p.error();
    path = std::move(*p);
  }
  std::optional<sexpr::S> polygon;
  std::vector<std::string> old_outline;
  if (path) {
    // Every polygon now on brd_outlines is queued for removal, so the new polygon becomes the only
    // outline.
    for (const sexpr::S& poly : content->all("polygon"))
      if (on_layer(poly, "brd_outlines")) old_outline.push_back(poly.uuid());
    // The new polygon gets a fresh uuid and is built as text, then parsed, so an unparsable vertex
    // list is refused before any edit.
    auto parsed = sexpr::parse_one(util::format(
        "(polygon {} (layer brd_outlines) (width 0.0) (fill false) (grab_area false) (lock false) {})",
        util::new_uuid(), util::vertices_sexpr(*path)));
    if (!parsed) return parsed.error();
    polygon = std::move(*parsed);
  }

  Json settings = Json::object();
  // Only integer values count: a float such as 2.0 or a string is dropped without an error.
  if (auto it = args.find("inner_layers"); it != args.end()) {
    // The integer test holds for unsigned values too: those are tested first,
    // so that one above the signed range is ignored rather than wrapped.
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        settings["inner_layers"] = int64_t(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
      settings["inner_layers"] = it->get<int64_t>();
    }
  }
  auto thickness = util::opt_f64(args, "thickness");
  if (!thickness) return thickness.error();
  if (*thickness) settings["thickness"] = util::micro(**thickness);
  // Each rule node given is merged into a copy of the board's node, so a refused key leaves
  // content untouched, and the whole merged node is sent as one settings parameter.
  for (const RuleNode& row : kRuleNodes) {
    auto it = args.find(row.arg);
    if (it == args.end() || it->is_null()) continue;
    const sexpr::S* node = content->child(row.node);
    if (!node) return ToolError(util::format("The board has no {}.", row.node));
    sexpr::S copy = *node;
    auto merged = apply_rules(copy, *it, row.arg);
    if (!merged) return merged.error();
    settings[row.param] = util::to_json(copy.to_mp());
  }

  std::vector<std::string> done;
  if (polygon) {
    // The outline edit adds the new polygon and removes the uuids gathered above in one call.
    auto edited = board_edit(c, *board, {*polygon}, old_outline);
    if (!edited) return edited.error();
    done.push_back("outline replaced");
  }
  if (!settings.empty()) {
    // All settings go out in one call, naming the board by its obj member.
    settings["obj"] = member_or_null(*board, "obj");
    auto set = c.rpc("BoardEditor/set", settings);
    if (!set) return set.error();
    done.push_back("settings changed");
  }
  // Content is read again only after a change, so an unchanged call reports what was read at the
  // start.
  if (!done.empty()) {
    content = board_content(c, *board);
    if (!content) return content.error();
  }
  return Out::json(setup_result(*board, *content, done));
}

}  // namespace

// The outline edit and the settings are two steps: a refused second one
// takes back the first.
Result<Out> setup(ctx::Ctx& c, const Json& args) {
  // 'outline' counts only without 'outline_size'.
  const Json* size_arg = model::member(args, "outline_size");
  // Only the argument that setup_impl will use is checked: outline_size when present and not null,
  // otherwise the points of outline.
  auto outline = size_arg && !size_arg->is_null() ? util::check_micro(args, {"outline_size"})
                                                  : util::check_micro(args, {"outline[]"});
  if (!outline) return outline.error();
  if (auto ok = util::check_micro(args, {"thickness", "design_rules.*", "drc.*"}); !ok) return ok.error();
  auto project = model::project(c, args);
  if (!project) return project.error();
  return model::with_rollback(c, project->obj, [&] { return setup_impl(c, *project, args); });
}

// The design_rules and drc schemas declare no properties, so any key passes the schema and
// apply_rules checks it against the board.
Tool setup_tool() {
  Json rules = {{"type", "object"},
                {"description",
                 "Design rule values to change (mm or ratio), keys as returned, e.g. {\"default_trace_width\": 0.25, "
                 "\"default_via_drill_diameter\": 0.3}. Nested values as object, e.g. {\"stopmask_clearance\": "
                 "{\"min\": 0.05}}"}};
  Json drc = {{"type", "object"},
              {"description",
               "DRC settings to change (mm), keys as returned, e.g. {\"min_copper_copper_clearance\": 0.15, "
               "\"min_copper_width\": 0.15}"}};
  Json schema = obj({{"project", sel(kProjectArg)},
                     {"board", sel(kBoardArg)},
                     {"outline_size", pt("Replace the outline by a rectangle from (0, 0) to [width, height]")},
                     {"outline", path("Replace the outline by a polygon (closed automatically)")},
                     {"inner_layers", int_("Number of inner copper layers (0 = 2-layer board, 2 = 4-layer board)")},
                     {"thickness", n("PCB thickness in mm")},
                     {"design_rules", std::move(rules)},
                     {"drc", std::move(drc)}},
                    {});
  return Tool{
      "board_setup",
      "Get and change the board setup: outline (rectangle from (0, 0) to [width, height], or a polygon), number of "
      "inner copper layers, PCB thickness, design rules (defaults for new traces/vias, stop mask, solder paste, "
      "annular rings) and DRC settings (minimum clearances, widths, drills - set them to the capabilities of the "
      "PCB manufacturer). Without changes, returns the current setup.",
      std::move(schema), setup, false};
}

}  // namespace tools::board
