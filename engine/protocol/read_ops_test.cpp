// Reading the operations of mcp and codexConfig requests end to end through
// the envelope reader.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "engine/protocol/envelope.hpp"

namespace protocol::read_ops_test {
namespace {

// Joins the lambdas into one callable for std::visit. The visitor below has no generic fallback,
// so an alternative added to McpOp does not compile here until it gets a lambda.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Prints the kind with its fields in reading order, so a swapped server name and callback URL
// would show up as a different text.
std::string render(const McpOp& op) {
  // "status" is wrapped in std::string because the other lambdas return one, and std::visit
  // requires a single return type.
  return std::visit(Overloaded{
                        [](const mcp::Status&) { return std::string("status"); },
                        [](const mcp::Authenticate& a) { return "authenticate(" + a.server_name + ")"; },
                        [](const mcp::SubmitCallback& s) {
                          return "submitCallback(" + s.server_name + "," + s.callback_url + ")";
                        },
                        [](const mcp::Reconnect& r) { return "reconnect(" + r.server_name + ")"; },
                        [](const mcp::Toggle& t) {
                          // The conditional needs its parentheses, since + binds more tightly than
                          // ?: and would otherwise take in the text before it.
                          return "toggle(" + t.server_name + "," + (t.enabled ? "true" : "false") + ")";
                        },
                        [](const mcp::ClearAuth& c) { return "clearAuth(" + c.server_name + ")"; },
                    },
                    op);
}

std::string render(const CodexConfigOp& op) {
  // Once List is ruled out, Set is the remaining alternative. std::get would throw for anything
  // else, so a new kind cannot be rendered as a Set by mistake.
  if (std::holds_alternative<codex_config::List>(op)) return "list";
  const auto& s = std::get<codex_config::Set>(op);
  return "set(" + s.key + "," + (s.enabled ? "true" : "false") + ")";
}

// Wraps an operation in the request of its family and reads the envelope.
std::expected<Envelope, ReadFailure> decode_op(std::string_view type, std::string_view op) {
  // The operation is pasted in as text, so malformed JSON shapes reach the reader untouched. For
  // mcp and ["status"] the msg becomes {"type":"mcp","requestId":"r","op":["status"]}, and the
  // final two braces close the message and the envelope.
  return decode_client_envelope(R"({"v":2,"agentId":"a","msg":{"type":")" + std::string(type) +
                                R"(","requestId":"r","op":)" + std::string(op) + "}}");
}

// Folds the possible outcomes into one string: the rendered operation, the failure's description
// behind a prefix, or the tag of an unexpected message kind. Both tests can therefore compare text
// alone.
std::string read_op(std::string_view type, std::string_view op) {
  auto env = decode_op(type, op);
  if (!env) return "failed: " + env.error().description;
  if (const auto* m = std::get_if<Mcp>(&env->msg)) return render(m->op);
  if (const auto* c = std::get_if<CodexConfig>(&env->msg)) return render(c->op);
  // Reached when the envelope is readable but holds neither request family. The tag in the text
  // then tells which kind was read instead.
  return "read as " + std::string(tag_of(env->msg));
}

struct Row {
  std::string_view type;  // "mcp" or "codexConfig"
  std::string_view op;
  std::string_view want;  // the operation read, or a part of the failure's description
};

// Expects the whole rendered text to match, for operations written as objects and as arrays.
TEST(OpReading, ReadsEachKindInBothForms) {
  // The kind may stand anywhere in the object and may be given by number, so [5,"s"] is a
  // clearAuth. Members a kind does not use are not type-checked either, which is why a status with
  // `enabled` set to "junk" is read. An empty server name or key counts as present.
  const Row rows[] = {
      {"mcp", R"({"kind":"toggle","serverName":"tracker","enabled":false})", "toggle(tracker,false)"},
      {"mcp", R"({"enabled":true,"serverName":"tracker","kind":"toggle"})", "toggle(tracker,true)"},
      {"mcp", R"({"kind":4,"serverName":"s","enabled":true})", "toggle(s,true)"},
      {"mcp", R"({"kind":"status","serverName":"x","enabled":"junk"})", "status"},
      {"mcp", R"({"kind":"authenticate","serverName":""})", "authenticate()"},
      {"mcp", R"({"kind":"submitCallback","serverName":"s","callbackUrl":"http://127.0.0.1/cb?code=1"})",
       "submitCallback(s,http://127.0.0.1/cb?code=1)"},
      {"mcp", R"({"kind":"reconnect","serverName":"s"})", "reconnect(s)"},
      {"mcp", R"({"serverName":"s","other":[1],"kind":"clearAuth"})", "clearAuth(s)"},
      {"mcp", R"(["submitCallback","s","http://x"])", "submitCallback(s,http://x)"},
      {"mcp", R"(["status"])", "status"},
      {"mcp", R"([5,"s"])", "clearAuth(s)"},
      {"codexConfig", R"({"kind":"list","key":"k"})", "list"},
      {"codexConfig", R"(["list"])", "list"},
      {"codexConfig", R"({"kind":"set","key":"features.x","enabled":true,"value":false})", "set(features.x,true)"},
      {"codexConfig", R"({"kind":1,"enabled":false,"key":""})", "set(,false)"},
      {"codexConfig", R"(["set","k",true])", "set(k,true)"},
  };
  for (const Row& row : rows) {
    // Adds the operation's text to any failure reported in this pass of the loop, since the rows
    // share the same assertion lines.
    SCOPED_TRACE(row.op);
    EXPECT_EQ(read_op(row.type, row.op), row.want);
  }
}

// Compares just a part of each description, so surrounding wording may change without touching the
// rows.
TEST(OpReading, RefusesMalformedOperations) {
  // Kinds are matched by exact spelling, so `Status` and `clear_auth` are refused. Numeric kinds
  // run from 0 to 5 for mcp and from 0 to 1 for codexConfig. An empty array has no tag and is
  // reported as a missing `kind`, while a bare string is the wrong type for an operation.
  const Row rows[] = {
      {"mcp", R"({"kind":"toggle","serverName":"tracker"})", "missing field `enabled`"},
      {"mcp", R"({"kind":"toggle","enabled":true})", "missing field `serverName`"},
      {"mcp", R"({"kind":"toggle","serverName":"a","serverName":"b","enabled":true})", "duplicate field `serverName`"},
      {"mcp", R"({"kind":"submitCallback","serverName":"s"})", "missing field `callbackUrl`"},
      {"mcp", R"({"kind":"reconnect","serverName":null})", "a string"},
      {"mcp", R"({"kind":"toggle","serverName":"s","enabled":null})", "a boolean"},
      {"mcp", R"({"kind":6})", "variant index 0 <= i < 6"},
      {"mcp", R"({"kind":"Status"})", "clearAuth"},  // the failure lists the kinds
      {"mcp", R"({"kind":"clear_auth","serverName":"s"})", "clearAuth"},
      {"mcp", R"({"kind":"status","kind":"status"})", "duplicate field `kind`"},
      {"mcp", R"({"serverName":"s"})", "missing field `kind`"},
      {"mcp", R"([])", "missing field `kind`"},
      {"mcp", R"("status")", "internally tagged enum McpOp"},
      {"mcp", R"(["status","x"])", "McpOp::Status"},
      {"mcp", R"(["submitCallback","s"])", "struct variant McpOp::SubmitCallback with 2 elements"},
      {"mcp", R"(["authenticate"])", "struct variant McpOp::Authenticate with 1 element"},
      {"mcp", R"(["toggle","s",true,1])", "struct variant McpOp::Toggle with 2 elements"},
      {"codexConfig", R"({"kind":2})", "variant index 0 <= i < 2"},
      {"codexConfig", R"({"kind":"set","key":"k","enabled":"true"})", "a boolean"},
      {"codexConfig", R"({"kind":"set","enabled":true})", "missing field `key`"},
      {"codexConfig", R"(["list",1])", "CodexConfigOp::List"},
      {"codexConfig", R"(["set","k"])", "struct variant CodexConfigOp::Set with 2 elements"},
      {"codexConfig", R"(7)", "internally tagged enum CodexConfigOp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op);
    const std::string got = read_op(row.type, row.op);
    // The prefix must be checked before the search below means anything. If `clear_auth` were
    // accepted, the result clearAuth(s) would contain the wanted text "clearAuth" and the row
    // would pass.
    EXPECT_TRUE(got.starts_with("failed: ")) << got;
    EXPECT_NE(got.find(row.want), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace protocol::read_ops_test
