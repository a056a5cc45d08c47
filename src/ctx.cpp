#include "ctx.hpp"

namespace ctx {

util::Result<util::Json> Ctx::rpc(std::string_view method, const util::Json& params) {
  auto r = rpc_mp(method, util::to_mp(params));
  if (!r) return r.error();
  return util::to_json(*r);
}

util::Result<util::Mp> Ctx::rpc_mp(std::string_view method, util::Mp params) { return rpc_raw(method, params); }

util::Result<util::Mp> Ctx::rpc_raw(std::string_view, const util::Mp&) {
  return util::ToolError("Not connected to Kestrune.");
}

}  // namespace ctx
