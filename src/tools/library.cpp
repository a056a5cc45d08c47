#include "tools/library.hpp"

#include "model.hpp"

namespace tools::library {

using util::Json;

void register_(std::vector<Tool>&) {}

util::Result<std::map<std::string, std::string>> names(ctx::Ctx& c, std::string_view type,
                                                       const std::vector<std::string>& uuids) {
  std::map<std::string, std::string> out;
  if (uuids.empty()) return out;
  auto table = model::lib_table(type);
  if (!table) return table.error();
  std::string in;
  for (const std::string& u : uuids) {
    if (!in.empty()) in += ", ";
    in += model::sql(u);
  }
  auto rows = model::query(
      c, util::format("SELECT e.uuid, t.name FROM {} e JOIN {}_tr t ON t.element_id = e.id AND t.locale = '' "
                      "WHERE e.uuid IN ({})",
                      *table, *table, in));
  if (!rows) return rows.error();
  for (const Json& row : *rows) out[model::str_or_empty(row, "uuid")] = model::str_or_empty(row, "name");
  return out;
}

// ---- matching by UUID or name ----------------------------------------------

bool uuid_or_name(const Json& item, std::string_view key) {
  if (const std::string* uuid = model::str(item, "uuid"); uuid && *uuid == key) return true;
  const std::string* name = model::str(item, "name");
  return name && util::eq_ci(*name, key);
}

}  // namespace tools::library
