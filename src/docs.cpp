/*
 * Serves help texts: named topics whose texts are embedded, plus an index and per-class sections
 * taken at call time from the embedded RPC reference in Markdown. help trims the topic, sends
 * "rpc" to index(), sends "rpc:<Class>" to a heading search in the reference, and otherwise looks
 * the name up in topics(). Unknown names give a ToolError that names the valid topics. index()
 * scans the reference line by line, keeping class headings and the method name after the slash of
 * each method heading.
 */
#include "docs.hpp"

namespace docs {

// Defined in the file generated from src/docs/*.md at build time.
namespace text {
extern const std::string_view workflow_project, strategy, workflow_library, sexpr, library_conventions, layers,
    conventions, rpc_reference;
}

namespace {

// Opening paragraph of the generated index; the class and method lines are appended after it.
constexpr std::string_view index_header =
    "# RPC API index (for rpc_call)\n"
    "\n"
    "Call a method as \"Class.method\" with named parameters. Lengths are in nanometres (1 mm = 1000000), "
    "angles in micro-degrees, points are [x, y]. Editors are passed as opaque \"obj\" handles obtained from "
    "the list and get methods. Values inside S-expressions are nested arrays [name, child...] whose strings "
    "are in millimetres and degrees. help('rpc:<Class>') gives the details of a class, help('rpc:Types') "
    "the data types.\n"
    "\n";

// Builds the index from the reference's headings only. For example, "## Class Board {" becomes a
// new line "Board:", and "### Board/add {" appends " add" to it. A "### " heading without a slash
// adds nothing, and every other line is ignored.
std::string index() {
  std::string out(index_header);
  std::string_view ref = reference();
  std::size_t pos = 0;
  // The condition admits pos == size so that a last line without a line feed is still read;
  // setting pos past the end when no '\n' is found ends the loop. An empty reference yields only
  // the header and a line feed.
  while (pos <= ref.size()) {
    std::size_t nl = ref.find('\n', pos);
    std::string_view line = ref.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? ref.size() + 1 : nl + 1;
    // Tolerates CRLF line ends in the embedded text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines shorter than "### " cannot be either kind of heading.
    if (line.size() < 4) continue;
    if (line.size() >= 9 && line.starts_with("## Class ")) {
      std::string_view rest = line.substr(9);
      out += '\n';
      // When there is no " {", find gives npos and the whole rest of the heading is kept.
      out += rest.substr(0, rest.find(" {"));
      out += ':';
    } else if (line.starts_with("### ")) {
      std::string_view rest = line.substr(4);
      rest = rest.substr(0, rest.find(" {"));
      auto slash = rest.find('/');
      if (slash != std::string_view::npos) {
        out += ' ';
        out += rest.substr(slash + 1);
      }
    }
  }
  out += '\n';
  return out;
}

// ASCII-only, case-insensitive comparison with "types": adding 32 turns 'A'..'Z' into 'a'..'z', so
// "Types" and "TYPES" match and any other length fails at once.
bool types_word(std::string_view c) {
  constexpr std::string_view w = "types";
  if (c.size() != w.size()) return false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    char ch = c[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    if (ch != w[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view reference() { return text::rpc_reference; }

// Built once, on first use, as a function-local static. The "rpc" entry has no text of its own:
// help answers "rpc" with the generated index before it looks at this list.
const std::vector<Topic>& topics() {
  static const std::vector<Topic> list = {
      {"workflow-project", "Workflow: complete PCB project", text::workflow_project},
      {"strategy", "Design guidelines: schematic and board layout, when to run checks", text::strategy},
      {"workflow-library", "Workflow: library elements", text::workflow_library},
      {"sexpr", "S-expression item templates for 'edit'", text::sexpr},
      {"library-conventions", "Library conventions: naming, symbol pins/texts, package layers",
       text::library_conventions},
      {"layers", "Layer names", text::layers},
      {"conventions", "Conventions and pitfalls", text::conventions},
      {"rpc", "Low-level RPC API index (for rpc_call)", {}},
  };
  return list;
}

util::Result<std::string> help(std::string_view topic) {
  // Unicode white space: a no-break space pasted around a topic name is no part of it.
  std::string_view t = rpc::codec::trim_white_space(topic);
  if (t == "rpc") return index();
  // "rpc:" alone passes the size test with an empty class name, which then only matches if the
  // reference has such a heading.
  if (t.size() > 3 && t.starts_with("rpc:")) {
    std::string_view c = t.substr(4);
    // Only a five-letter suffix such as "rpc:Types" selects the data types section. Otherwise the
    // heading keeps a trailing space, so "rpc:Board" finds "## Class Board {" but not "## Class
    // BoardItem {".
    std::string heading = t.size() == 9 && types_word(c) ? std::string("# Data Types")
                                                         : "## Class " + std::string(c) + " ";
    std::string_view ref = reference();
    auto at = ref.find(heading);
    if (at == std::string_view::npos)
      return util::ToolError(util::format("Unknown RPC class '{}', see help('rpc').", c));
    std::string_view rest = ref.substr(at + heading.size());
    // The section ends before the next class heading or the next top-level heading, whichever
    // comes first; if neither follows, min gives npos and the section runs to the end of the
    // reference.
    std::size_t end = std::min(rest.find("\n## Class "), rest.find("\n# "));
    return heading + std::string(rest.substr(0, end));
  }
  for (const auto& topic_entry : topics())
    if (topic_entry.name == t && t != "rpc") return std::string(topic_entry.text);
  // The error lists the names in the order of topics(), separated by commas.
  std::string names;
  for (const auto& topic_entry : topics()) {
    if (!names.empty()) names += ", ";
    names += topic_entry.name;
  }
  return util::ToolError(util::format("Unknown help topic '{}'. Topics: {}, rpc:<Class>", t, names));
}

}  // namespace docs
