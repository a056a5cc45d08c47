// The tool registry, the argument schema builders and the tool runner.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ctx.hpp"
#include "util.hpp"

namespace tools {

struct Image {
  std::string bytes;
  std::string mime;
};

// A handler's successful result.
struct Out {
  struct Json {
    util::Json value;
  };
  struct Text {
    std::string text;
  };
  struct Images {
    std::vector<Image> images;
    util::Json value;
  };
  std::variant<Json, Text, Images> v;

  static Out json(util::Json value) { return Out{Json{std::move(value)}}; }
  static Out text(std::string text) { return Out{Text{std::move(text)}}; }
};

using Handler = util::Result<Out> (*)(ctx::Ctx&, const util::Json&);

struct Tool {
  const char* name;
  const char* description;
  util::Json input_schema;
  Handler handler;
  bool read_only;
};

using Props = std::vector<std::pair<std::string, util::Json>>;

// Schema builders.
util::Json s(const char* description);
util::Json b(const char* description);
util::Json n(const char* description);
util::Json int_(const char* description);  // "int" itself is a keyword
util::Json e(const std::vector<std::string>& allowed, const char* description);
util::Json a(util::Json item, const char* description);
util::Json sel(const char* description);
util::Json pt(const char* description);
util::Json path(const char* description);
util::Json obj(Props properties, const std::vector<std::string>& required);

// The descriptions of the project, sheet and board selectors that many tools take.
inline constexpr const char* kProjectArg = "Project name, path or index; default: the current or only open project";
inline constexpr const char* kSheetArg = "Schematic sheet name or index; default: the current or first one";
inline constexpr const char* kBoardArg = "Board name or index; default: the current or first one";

// How long a modifying call waits for another one to finish before it gives up.
inline std::chrono::milliseconds modify_wait{30000};

// Checks the argument names, runs the handler and turns an internal fault into a tool error.
// Modifying tools run one at a time: a rollback undoes every step above its
// start mark, so it must never meet the steps of another call.
util::Result<Out> run(const Tool& tool, ctx::Ctx& context, const util::Json& arguments);

// How many modifying calls are waiting for their turn at this moment.
std::size_t modifying_calls_waiting();

}  // namespace tools
