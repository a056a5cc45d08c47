#include "tools/lint.hpp"

#include <map>

namespace tools::lint {

using util::Json;
using util::Result;

namespace {

std::string lib_component_of(const sexpr::S& component) { return component.val("lib_component").value_or(""); }

bool forces_a_net(const sexpr::S& lib_component) {
  for (const sexpr::S& signal : lib_component.all("signal")) {
    auto forced = signal.val("forced_net");
    if (forced && !forced->empty()) return true;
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

NetSet supply_nets(ctx::Ctx& c, const model::Project& p, const sexpr::S& root) {
  ComponentSet forced = forced_components(c, p, root);
  NetSet out;
  for (const sexpr::S& component : root.all("component")) {
    if (!forced.contains(lib_component_of(component))) continue;
    for (const sexpr::S& signal : component.all("signal")) {
      auto net = signal.val("net");
      if (net && *net != "none") out.insert(std::move(*net));
    }
  }
  return out;
}

Result<NetSet> supply_nets(ctx::Ctx& c, const model::Project& p) {
  auto root = circuit_root(c, p);
  if (!root) return root.error();
  return supply_nets(c, p, *root);
}

Result<NetSet> shown_nets(ctx::Ctx& c, const model::Project& p, const sexpr::S& root) {
  NetSet out = supply_nets(c, p, root);
  for (const Json& sheet : p.sheets()) {
    auto doc = content_of(c, "SchematicEditor/get", model::member_or_null(sheet, "obj"));
    if (!doc) return doc.error();
    for (const sexpr::S& segment : doc->all("netsegment")) {
      if (!segment.child("label")) continue;
      if (auto net = segment.val("net")) out.insert(std::move(*net));
    }
  }
  return out;
}

Result<NetSet> shown_nets(ctx::Ctx& c, const model::Project& p) {
  auto root = circuit_root(c, p);
  if (!root) return root.error();
  return shown_nets(c, p, *root);
}

Result<bool> net_shown(ctx::Ctx& c, const model::Project& p, const sexpr::S& root, std::string_view net_uuid) {
  auto shown = shown_nets(c, p, root);
  if (!shown) return shown.error();
  return shown->contains(std::string(net_uuid));
}

Result<bool> net_shown(ctx::Ctx& c, const model::Project& p, std::string_view net_uuid) {
  auto root = circuit_root(c, p);
  if (!root) return root.error();
  return net_shown(c, p, *root, net_uuid);
}

// ---- guideline warnings ------------------------------------------------------

// No conventions are checked yet: the lists stay empty until the schematic tools bring theirs.
Result<std::vector<std::string>> schematic(ctx::Ctx&, const model::Project&) { return std::vector<std::string>(); }

Result<std::vector<std::string>> library(ctx::Ctx&, const Json&) { return std::vector<std::string>(); }

}  // namespace tools::lint
