#include "tools/lint.hpp"

#include <map>

namespace tools::lint {

using util::Json;
using util::Result;

namespace {

// The first atom among a list's children; none for an atom or a list without one.
const sexpr::S* first_atom(const sexpr::S* list) {
  if (!list || !list->is_list()) return nullptr;
  for (const sexpr::S& c : list->children())
    if (c.is_atom()) return &c;
  return nullptr;
}

std::string lib_component_of(const sexpr::S& component) {
  const sexpr::S* a = first_atom(component.child("lib_component"));
  return a ? a->text() : std::string();
}

bool forces_a_net(const sexpr::S& lib_component) {
  for (const sexpr::S& signal : lib_component.all("signal")) {
    if (!signal.is_list() || signal.children().empty()) continue;
    const sexpr::S* forced = first_atom(signal.child("forced_net"));
    if (forced && !forced->text().empty()) return true;
  }
  return false;
}

Result<sexpr::S> content_of(ctx::Ctx& c, std::string_view method, const Json& handle) {
  auto got = c.rpc(method, Json{{"obj", handle}});
  if (!got) return got.error();
  return model::content(*got);
}

}  // namespace

Result<sexpr::S> circuit_root(ctx::Ctx& c, const model::Project& p) {
  return content_of(c, "ProjectEditor/get_circuit", p.obj);
}

ComponentSet forced_components(ctx::Ctx& c, const model::Project& p, const sexpr::S& root) {
  std::map<std::string, bool> answers;
  for (const sexpr::S& component : root.all("component")) {
    if (!component.is_list()) continue;
    std::string key = lib_component_of(component);
    if (answers.contains(key)) continue;
    auto element = model::prj_lib_get(c, p.obj, "component", key);
    answers[key] = element && forces_a_net(*element);
  }
  ComponentSet out;
  for (const auto& [key, forced] : answers)
    if (forced) out.insert(key);
  return out;
}

Result<NetSet> supply_nets(ctx::Ctx& c, const model::Project& p) {
  auto root = circuit_root(c, p);
  if (!root) return root.error();
  ComponentSet forced = forced_components(c, p, *root);
  NetSet out;
  for (const sexpr::S& component : root->all("component")) {
    if (!component.is_list() || !forced.contains(lib_component_of(component))) continue;
    for (const sexpr::S& signal : component.all("signal")) {
      if (!signal.is_list() || signal.children().empty()) continue;
      const sexpr::S* net = signal.child("net");
      if (!net || net->children().empty()) continue;
      const sexpr::S* atom = first_atom(net);
      if (!atom || atom->text() == "none") continue;
      out.insert(atom->text());
    }
  }
  return out;
}

Result<NetSet> shown_nets(ctx::Ctx& c, const model::Project& p) {
  auto out = supply_nets(c, p);
  if (!out) return out.error();
  for (const Json& sheet : p.sheets()) {
    Json handle = sheet.is_object() && sheet.contains("obj") ? sheet["obj"] : Json();
    auto doc = content_of(c, "SchematicEditor/get", handle);
    if (!doc) return doc.error();
    for (const sexpr::S& segment : doc->all("netsegment")) {
      if (!segment.is_list() || !segment.child("label")) continue;
      if (const sexpr::S* net = first_atom(segment.child("net"))) out->insert(net->text());
    }
  }
  return out;
}

Result<bool> net_shown(ctx::Ctx& c, const model::Project& p, std::string_view net_uuid) {
  auto shown = shown_nets(c, p);
  if (!shown) return shown.error();
  return shown->contains(std::string(net_uuid));
}

}  // namespace tools::lint
