#include "tools/library.hpp"

#include "model.hpp"

namespace tools::library {

using util::Json;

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
  auto text = [](const Json& row, const char* key) {
    auto it = row.is_object() ? row.find(key) : row.end();
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const Json& row : *rows) out[text(row, "uuid")] = text(row, "name");
  return out;
}

}  // namespace tools::library
