/*
 * Checks how ctx turns RPC failures into texts for the user and how it reads a progress partial.
 * rpc_error starts with the method, slashes turned into dots, then the server's message, then a
 * hint chosen first by the message text and only otherwise by the error code. Lost and protocol
 * errors give their own display text plus a shared reconnect hint, while the too-large error
 * stands alone. progress_message rounds a numeric progress to a whole percent and adds the trimmed
 * message.
 */
#include "ctx.hpp"

#include <gtest/gtest.h>

#include "rpc.hpp"

namespace {

// Text hints win over codes: with code 100 or 40 the last two messages still get their own hints
// instead of none or the arguments hint. Codes 20 and 100 with unknown texts add nothing, and an
// empty message leaves the prefix ending in a colon.
TEST(CtxRpcError, HintsByContentThenCode) {
  struct Case {
    const char* method;
    int64_t code;
    const char* message;
    std::string want;
  } cases[] = {
      {"WorkspaceDb/wait", 31, "Method not found",
       "Kestrune error in WorkspaceDb.wait: Method not found This Kestrune version does not support this operation "
       "(too old?)."},
      {"A/b", 33, "Access denied",
       "Kestrune error in A.b: Access denied This client lacks the permission (or the user denied it). Do not retry; "
       "if needed, ask the user to change the permissions of this client in Kestrune (status bar, RPC clients)."},
      {"A/b", 39, "Oops", "Kestrune error in A.b: Oops This is a bug in Kestrune."},
      {"A/b", 40, "Bad", "Kestrune error in A.b: Bad Check the arguments (and the S-expression syntax/units: mm, degrees)."},
      {"BoardEditor/edit", 41, "Invalid object handle",
       "Kestrune error in BoardEditor.edit: Invalid object handle The object no longer exists (closed or removed in "
       "the meantime). Re-check with 'status'."},
      {"A/b", 50, "Busy",
       "Kestrune error in A.b: Busy Kestrune is not in a state to do this. If the user is currently using a tool in "
       "the affected editor (e.g. drawing), ask them to finish or abort it (Esc) first."},
      {"A/b", 99, "Request cancelled", "Kestrune error in A.b: Request cancelled The operation was cancelled."},
      {"UndoStack/undo", 100, "", "Kestrune error in UndoStack.undo:"},
      {"A/b/c", 20, "Invalid request", "Kestrune error in A.b.c: Invalid request"},
      {"A/b", 100, "cannot join traces from multiple net segments",
       "Kestrune error in A.b: cannot join traces from multiple net segments All traces at a pad must be in one net "
       "segment: 'update' the existing segment with the new traces, or use board_route (merges automatically)."},
      {"A/b", 40, "x already contains a Kestrune project",
       "Kestrune error in A.b: x already contains a Kestrune project Open it with project_open, or choose another "
       "name or path."},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx::rpc_error(c.method, rpc::Error::rpc(c.message, c.code)), c.want);
}

// Both lost and protocol errors end in this same tail after their own display text.
TEST(CtxRpcError, LostAndProtocolCarryTheDisplayText) {
  const std::string tail =
      ". Kestrune was probably closed (or the RPC server disabled). If the call modified something, it may or may "
      "not have been applied: check the state with 'status' after reconnecting.";
  EXPECT_EQ(ctx::rpc_error("A/b", rpc::Error::lost("closed by server")), "Connection lost: closed by server" + tail);
  EXPECT_EQ(ctx::rpc_error("A/b", rpc::Error::protocol("no nonce received")), "Protocol error: no nonce received" + tail);
  // Not a lost connection: the text stands alone.
  EXPECT_EQ(ctx::rpc_error("ProjectEditor/list", rpc::Error::too_large()),
            "Kestrune's answer to ProjectEditor.list is too large.");
}

// 42.7 rounds to 43, while 2.5 and 12.5f round half to even, giving 2 and 12. A non-numeric
// progress is dropped but the message kept; the first "message" member wins; a message that is all
// Unicode white space leaves no trailing space; a payload that is not a map gives "".
TEST(CtxProgress, MessageTextFromAPartial) {
  using rpc::Value;
  using rpc::codec::map_of;
  struct Case {
    const char* name;
    Value payload;
    std::string want;
  } cases[] = {
      {"rounded, then the message", map_of({{"progress", Value(42.7)}, {"message", Value::str("M")}}), "43% M"},
      {"integer without message", map_of({{"progress", Value(uint64_t{50})}}), "50%"},
      {"half to even", map_of({{"progress", Value(2.5)}}), "2%"},
      {"32-bit float", map_of({{"progress", Value(12.5f)}, {"message", Value::str("M")}}), "12% M"},
      {"negative integer", map_of({{"progress", Value::integer(-3)}}), "-3%"},
      {"Unicode white space trimmed", map_of({{"progress", Value(1.0)}, {"message", Value::str("\u3000")}}), "1%"},
      {"progress not a number", map_of({{"progress", Value::str("50")}, {"message", Value::str("M")}}), "M"},
      {"first member counts", map_of({{"message", Value::str("a")}, {"message", Value::str("b")}}), "a"},
      {"message not a string", map_of({{"message", Value(uint64_t{1})}}), ""},
      {"not a map", Value::str("50%"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx::progress_message(c.payload), c.want) << c.name;
}

}  // namespace
