/*
 * Sends tool calls to Kestrune over RPC and turns failures into messages for the agent. Ctx::rpc
 * and rpc_mp end in rpc_raw, which checks for cancellation, gets the session's client, sends the
 * request and waits in slices of at most 200 ms while forwarding progress notifications. For the
 * methods listed in follow_action, rpc_mp asks the session whether to follow the edited object,
 * then either adds a "show" member or first sends a separate show call. rpc_error and the hint
 * functions append advice chosen by message text or error code.
 */
#include "ctx.hpp"

#include <cmath>
#include <cstdio>

#include "output.hpp"
#include "rpc.hpp"
#include "session.hpp"

namespace ctx {

namespace {

using util::Mp;

enum class Follow { None, Create, ShowBoard, ShowSchematic };

// A linear search over ten fixed names; any other method gets None and is sent unchanged.
Follow follow_action(std::string_view method) {
  static constexpr std::pair<std::string_view, Follow> table[] = {
      {"BoardEditor/create", Follow::Create},          {"SchematicEditor/create", Follow::Create},
      {"BoardEditor/set", Follow::ShowBoard},          {"BoardEditor/edit", Follow::ShowBoard},
      {"DeviceInstance/add", Follow::ShowBoard},       {"DeviceInstance/set", Follow::ShowBoard},
      {"SchematicEditor/edit", Follow::ShowSchematic}, {"SymbolInstance/add", Follow::ShowSchematic},
      {"SymbolInstance/set", Follow::ShowSchematic},   {"SymbolInstance/add_gate", Follow::ShowSchematic},
  };
  for (const auto& [name, action] : table) {
    if (name == method) return action;
  }
  return Follow::None;
}

// A whole number without decimals; exact halves go to the even neighbour.
std::string whole(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[400];
  // nearbyint follows the current rounding mode, which by default sends 2.5 to "2" and 3.5 to "4".
  // 400 bytes hold the widest double printed with %.0f (309 digits).
  std::snprintf(buf, sizeof buf, "%.0f", std::nearbyint(x));
  return buf;
}

// A code without an entry gives an empty hint, which the trimming in rpc_error removes.
std::string_view code_hint(int64_t code) {
  switch (code) {
    case 31:
      return "This Kestrune version does not support this operation (too old?).";
    case 33:
      return "This client lacks the permission (or the user denied it). Do not retry; if needed, ask the user to "
             "change the permissions of this client in Kestrune (status bar, RPC clients).";
    case 39:
      return "This is a bug in Kestrune.";
    case 40:
      return "Check the arguments (and the S-expression syntax/units: mm, degrees).";
    case 41:
      return "The object no longer exists (closed or removed in the meantime). Re-check with 'status'.";
    case 50:
      return "Kestrune is not in a state to do this. If the user is currently using a tool in the affected editor "
             "(e.g. drawing), ask them to finish or abort it (Esc) first.";
    case 99:
      return "The operation was cancelled.";
    default:
      return "";
  }
}

// The message texts are checked before the code, so their advice replaces the code's hint.
std::string_view hint(const std::string& message, int64_t code) {
  if (message.find("traces from multiple net segments") != std::string::npos) {
    return "All traces at a pad must be in one net segment: 'update' the existing segment with the new traces, or "
           "use board_route (merges automatically).";
  }
  if (message.find("already contains a Kestrune project") != std::string::npos) {
    return "Open it with project_open, or choose another name or path.";
  }
  return code_hint(code);
}

}  // namespace

std::string rpc_error(std::string_view method, const rpc::Error& error) {
  std::string name(method);
  // For example, "BoardEditor/set" becomes "BoardEditor.set" in the message.
  for (char& c : name) {
    if (c == '/') c = '.';
  }
  // Not a lost connection: the connection stays, only this answer was dropped.
  if (error.too_large_answer()) return "Kestrune's answer to " + name + " is too large.";
  // An error that Kestrune itself reported: its message plus a hint, trimmed so that an empty hint
  // leaves no trailing space.
  if (auto r = error.as_rpc()) {
    std::string text = "Kestrune error in " + name + ": " + r->message + " " + std::string(hint(r->message, r->code));
    return std::string(rpc::codec::trim_white_space(text));
  }
  // Every other error is reported as a lost connection.
  return error.display() +
         ". Kestrune was probably closed (or the RPC server disabled). If the call modified something, it may or may "
         "not have been applied: check the state with 'status' after reconnecting.";
}

std::string progress_message(const util::Mp& payload) {
  std::string message;
  if (const Mp* m = rpc::get(payload, "message")) {
    if (auto t = m->text()) message = std::string(*t);
  }
  if (const Mp* p = rpc::get(payload, "progress")) {
    // For example, message "Routing" with progress 42.5 gives "42% Routing"; with no message, the
    // trim leaves "42%".
    if (auto x = p->as_f64()) message = std::string(rpc::codec::trim_white_space(whole(*x) + "% " + message));
  }
  return message;
}

Ctx Ctx::for_undo() const {
  // An undo copy ignores cancellation and, without a token, sends no progress notifications.
  Ctx undo = *this;
  undo.undoing = true;
  undo.progress_token.reset();
  return undo;
}

util::Result<util::Json> Ctx::rpc(std::string_view method, const util::Json& params) {
  auto r = rpc_mp(method, util::to_mp(params));
  if (!r) return r.error();
  return util::to_json(*r);
}

util::Result<Mp> Ctx::rpc_mp(std::string_view method, Mp params) {
  Follow action = follow_action(method);
  if (action == Follow::None || !session) return rpc_raw(method, std::move(params));
  bool follow = session->follow();
  if (action == Follow::Create) {
    // The flag is added only when the params are a map without a "show" member, and it carries the
    // follow setting.
    if (auto* m = params.map(); m && !rpc::get(params, "show")) m->emplace_back(Mp::str("show"), Mp(follow));
    auto r = rpc_raw(method, std::move(params));
    if (r && follow) {
      if (const Mp* obj = rpc::get(*r, "obj")) (void)session->set_shown(*obj);
    }
    return r;
  }
  // The show call is sent only when following is on and set_shown returns true for the object.
  if (const Mp* obj = rpc::get(params, "obj"); obj && follow && session->set_shown(*obj)) {
    std::string_view show = action == Follow::ShowBoard ? "BoardEditor/show" : "SchematicEditor/show";
    // Showing is a courtesy to the user: its failure must not stop the change.
    (void)rpc_raw(show, rpc::codec::map_of({{"obj", *obj}}));
  }
  return rpc_raw(method, std::move(params));
}

util::Result<Mp> Ctx::rpc_wire(std::string_view method, Mp params) { return rpc_raw(method, std::move(params), true); }

util::Result<Mp> Ctx::rpc_raw(std::string_view method, Mp params, bool wire) {
  auto is_cancelled = [&] { return cancelled && cancelled->load(); };
  if (!undoing && is_cancelled()) return util::ToolError("Cancelled.");
  if (!session) return util::ToolError("Not connected to Kestrune.");
  auto client = session->client();
  if (!client) return client.error();
  // The connection may have taken long to come: a call cancelled meanwhile
  // must not make the change the agent has given up on.
  if (!undoing && is_cancelled()) return util::ToolError("Cancelled.");
  auto requested = client->request(method, std::move(params), wire);
  // A request that cannot be sent becomes a tool error at once, without waiting.
  if (auto e = std::get_if<rpc::Error>(&requested)) return util::ToolError(rpc_error(method, *e));
  rpc::Call& call = std::get<rpc::Call>(requested);

  bool interactive = false;
  auto on_partial = [&](const Mp& payload) {
    // The last "interactive" flag seen is kept for the code 99 case at the end.
    if (const Mp* i = rpc::get(payload, "interactive"); i && i->boolean()) interactive = *i->boolean();
    // The agent has given up on a cancelled call: it hears nothing more of it.
    if (!progress_token || is_cancelled()) return;
    // The counter rises by one for each partial answer forwarded.
    ++progress;
    if (output) {
      output->send(util::Json{
          {"jsonrpc", "2.0"},
          {"method", "notifications/progress"},
          {"params", {{"message", progress_message(payload)}, {"progress", progress}, {"progressToken", *progress_token}}}});
    }
  };

  using Clock = std::chrono::steady_clock;
  const auto slice = std::chrono::milliseconds(200);
  std::optional<Clock::time_point> give_up;
  std::optional<rpc::Outcome<Mp>> outcome;
  while (!outcome) {
    // give_up is set on the first cancellation seen, so the call is cancelled once and its
    // deadline is fixed from then on.
    if (!give_up && is_cancelled()) {
      // Undo requests must run to their end; they are only not awaited forever.
      if (!undoing) call.cancel();
      give_up = Clock::now() + cancel_answer_wait;
    }
    auto wait = slice;
    if (give_up) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*give_up - Clock::now());
      // Dropping the call forgets its id: a late answer is then ignored.
      if (left.count() <= 0)
        return util::ToolError(undoing ? util::format("Kestrune did not answer {} in time.", method) : "Cancelled.");
      // The wait is shortened to wake at the deadline: with 80 ms left, the loop waits 80 ms
      // instead of 200.
      wait = std::min(wait, left);
    }
    outcome = call.wait_timeout(wait, on_partial);
  }
  if (auto v = std::get_if<Mp>(&*outcome)) return std::move(*v);
  const rpc::Error& e = std::get<rpc::Error>(*outcome);
  // Code 99 after an "interactive" partial answer means the call ended while Kestrune was waiting
  // for the user's permission.
  if (auto r = e.as_rpc(); r && r->code == 99 && interactive) {
    return util::ToolError("Cancelled while Kestrune was waiting for the user to allow " + std::string(method) +
                           ". The request is still shown in Kestrune: Ask the user to allow it there, then retry.");
  }
  return util::ToolError(rpc_error(method, e));
}

}  // namespace ctx
