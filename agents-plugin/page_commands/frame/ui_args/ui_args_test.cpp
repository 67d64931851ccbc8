// The arguments the web interface passes to gui_mcp ("op") and to agent_add
// and agent_defaults_set ("uiMode"), read by the readers the application
// shares with the engine protocol and the workspace file.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "engine/protocol/client_msg.hpp"
#include "engine/protocol/readers.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace ui_args_test {
namespace {

using namespace protocol;

// Turns an operation into one line of text that holds its name and arguments, so the table can
// compare successes and failures as plain strings.
std::string render(const McpOp& op) {
  struct Render {
    std::string operator()(const mcp::Status&) const { return "status"; }
    std::string operator()(const mcp::Authenticate& a) const { return "authenticate(" + a.server_name + ")"; }
    std::string operator()(const mcp::SubmitCallback& s) const {
      return "submitCallback(" + s.server_name + "," + s.callback_url + ")";
    }
    std::string operator()(const mcp::Reconnect& r) const { return "reconnect(" + r.server_name + ")"; }
    std::string operator()(const mcp::Toggle& t) const {
      return "toggle(" + t.server_name + "," + (t.enabled ? "true" : "false") + ")";
    }
    std::string operator()(const mcp::ClearAuth& c) const { return "clearAuth(" + c.server_name + ")"; }
  };
  // std::visit needs a call operator for every alternative of McpOp, so a new operation stops this
  // from compiling until Render covers it.
  return std::visit(Render{}, op);
}

// The read operation, or "error: " and the failure.
std::string read_op(std::string_view text) {
  // Declared before the document so that it outlives it. The value read may point into the arena,
  // and render builds a string of its own before both go away.
  json::Arena arena;
  auto v = json::read_document(text, arena);
  // Text that is not valid JSON gets the same "error: " prefix as a refused operation, so the
  // wording after it is what tells the two apart.
  if (!v) return "error: " + v.error().description;
  auto op = detail::read_mcp_op(*v);
  if (!op) return "error: " + op.error().description;
  return render(*op);
}

// Pins down the accepted shapes and the exact failure texts. The tag may follow other fields,
// unknown fields are skipped, and a repeated known field fails. The array form goes by position:
// ["toggle","x",true] gives the kind, then serverName, then enabled.
TEST(UiArguments, McpOperationTable) {
  struct Case {
    std::string_view text;
    std::string_view want;  // the operation, or the start of "error: <failure>"
  };
  const Case cases[] = {
      {R"({"kind":"status"})", "status"},
      {R"({"kind":"status","serverName":"x"})", "status"},
      {R"({"serverName":"x","kind":"reconnect"})", "reconnect(x)"},
      {R"({"kind":"authenticate","serverName":"x","unknown":{"deep":[1]}})", "authenticate(x)"},
      {R"({"callbackUrl":"http://127.0.0.1:5/cb?code=1","kind":"submitCallback","serverName":"x"})",
       "submitCallback(x,http://127.0.0.1:5/cb?code=1)"},
      {R"({"kind":"clearAuth","serverName":"x"})", "clearAuth(x)"},
      {R"(["toggle","x",true])", "toggle(x,true)"},
      {R"({"kind":"toggle","serverName":"x"})", "error: missing field `enabled`"},
      {R"({"kind":"toggle","serverName":"x","enabled":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},
      {R"({"kind":"submitCallback","serverName":"x"})", "error: missing field `callbackUrl`"},
      {R"({"kind":"reconnect","serverName":"x","serverName":"y"})", "error: duplicate field `serverName`"},
      {R"({"kind":"Status"})",
       "error: unknown variant `Status`, expected one of `status`, `authenticate`, `submitCallback`, `reconnect`, "
       "`toggle`, `clearAuth`"},
      {R"({"kind":"status","kind":"status"})", "error: duplicate field `kind`"},
      {R"({"serverName":"x"})", "error: missing field `kind`"},
      {R"([])", "error: missing field `kind`"},
      {R"({"kind":true})", "error: invalid type: boolean `true`, expected variant identifier"},
      {R"("status")", "error: invalid type: string \"status\", expected internally tagged enum McpOp"},
  };
  // Compares no more than the length of the expected text, so anything that follows it in the
  // result is ignored. A shorter result still fails, since substr from 0 returns what there is.
  // EXPECT lets the remaining rows run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(read_op(c.text).substr(0, c.want.size()), c.want) << c.text;
}

// Checks that a bare string and an object with one key and null content select the same mode. Null
// fails in this reader, whereas ic_ui_mode, which serves agent_add, takes null as not given before
// it looks at the kind.
TEST(UiArguments, InterfaceModeTable) {
  struct Case {
    std::string_view text;
    std::optional<workspace::UiMode> want;  // nullopt: the read fails
    // The whole failure text, left empty in rows that expect a mode.
    std::string_view failure;
  };
  const Case cases[] = {
      {R"("gui")", workspace::UiMode::gui, ""},
      {R"("terminal")", workspace::UiMode::terminal, ""},
      {R"({"gui":null})", workspace::UiMode::gui, ""},
      // An unknown spelling is the catch-all, not a failure.
      {R"("Terminal")", workspace::UiMode::unknown, ""},
      {R"({"pane":null})", workspace::UiMode::unknown, ""},
      {R"({"gui":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({"gui":null,"terminal":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"(5)", std::nullopt, "invalid type: integer `5`, expected string or map"},
      {R"(null)", std::nullopt, "invalid type: null, expected string or map"},
      {R"(["gui"])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    json::Arena arena;
    auto b = json::read_document(c.text, arena);
    // Each row is valid JSON, so a failure here is not the refusal under test. ASSERT leaves the
    // whole test, which also keeps the next line from dereferencing an empty result.
    ASSERT_TRUE(b.has_value()) << c.text;
    const auto value = json::to_value(*b);
    const auto got = workspace::ui_mode_from_value(*value);
    // An expected unknown mode still takes this branch, because want then holds a value. Rows with
    // nullopt alone expect a refusal.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      // Compared in full, unlike the operation table, so extra words after the reason fail the
      // row.
      EXPECT_EQ(got.error(), c.failure) << c.text;
    }
  }
}

}  // namespace
}  // namespace ui_args_test
