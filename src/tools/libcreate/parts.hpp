// What the parts of the library element creation tools share and no other
// module needs: S-expression builders, named children, the editor class of a kind, a device's
// part item, and the tool declarations that libcreate.cpp lists in order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sexpr.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::libcreate {

inline sexpr::S atom(std::string text) { return sexpr::S::atom(std::move(text)); }
inline sexpr::S num(double x) { return sexpr::S::atom(util::fmt(x)); }
inline sexpr::S list(std::string name, std::vector<sexpr::S> children) {
  return sexpr::S::list(std::move(name), std::move(children));
}
inline sexpr::S word(bool b) { return atom(b ? "true" : "false"); }

// (vertex (position x y) (angle a)) per vertex, as util::vertices_sexpr writes them.
inline void push_vertices(sexpr::S& item, const util::Path& path) {
  for (const util::Vertex& v : path)
    item.push(list("vertex", {list("position", {num(v.x), num(v.y)}), list("angle", {num(v.angle)})}));
}

// A child of a library element by UUID and first name.
struct Named {
  std::string uuid;
  std::string name;
  bool operator==(const Named&) const = default;
};

// "SymbolEditor", "PackageEditor", "ComponentEditor", anything else "DeviceEditor".
const char* editor_class(std::string_view kind);
// (part "<mpn>" (manufacturer "...")) of one {mpn, manufacturer} item, as the application takes it.
util::Result<util::Json> part_item(const util::Json& item);

// The tool declarations (name, description, schema, handler), each beside its handler.
Tool symbol_create_tool();
Tool package_create_tool();
Tool component_create_tool();
Tool device_create_tool();
Tool save_tool();

}  // namespace tools::libcreate
