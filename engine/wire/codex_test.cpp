/*
 * Pins the exact text of the lines the engine writes to Codex and the verdicts of the readers on
 * what comes back. Most tests are tables whose rows hold an input and the expected outcome, walked
 * by a loop that names the failing row. Builders are compared as whole strings, so member order,
 * spacing and escaping are covered along with the values. Readers get parsed JSON, including
 * messages of the wrong shape, which must give none, false or an empty list.
 */
#include "engine/wire/codex.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <string>

namespace codex_test {
namespace {

namespace codex = wire::codex;

// Boost.JSON's parse throws on malformed text, so a typo in a row ends the test instead of passing
// as some other value.
json::Value parse(std::string_view text) { return boost::json::parse(text); }
// Serializing gives compact text with members in the order they were inserted, so comparing texts
// checks that order too.
std::string text(const json::Value& v) { return boost::json::serialize(v); }

// The version is the one value here that comes from a constant, so raising kClientVersion means
// changing the expected line as well.
TEST(CodexWire, HandshakeLines) {
  EXPECT_EQ(codex::initialize("vantory-0", codex::kClientVersion),
            R"({"id":"vantory-0","method":"initialize","params":{"clientInfo":{"name":"vantory","title":"Vantory","version":"0.1.0"}}})");
  EXPECT_EQ(codex::initialized(), R"({"method":"initialized"})");
}

TEST(CodexWire, ThreadStartAndResumeMembers) {
  // ThreadSettings keeps a pointer to its config, so these values are named and declared before
  // the table to outlive its rows.
  const json::Value no_config = json::Object{};
  const json::Value one = parse(R"({"model_reasoning_summary":"auto"})");
  const json::Value not_object = parse(R"(["x"])");
  // One params fragment serves two expectations, which is how the test holds resume to the very
  // members of start.
  struct Case {
    const char* name;
    codex::ThreadSettings settings;
    const char* params;  // the params after "threadId" of a resume
  };
  // The first three rows expect the same text: an empty object, a null pointer and an array are
  // three ways of having no config. The row "everything" fixes the place of each optional member
  // and has quotes and a line end in the instructions to show the escaping.
  const Case cases[] = {
      {"bare", {"/w", "never", "read-only", "", &no_config, std::nullopt},
       R"("cwd":"/w","approvalPolicy":"never","sandbox":"read-only")"},
      {"null config", {"/w", "never", "read-only", "", nullptr, std::nullopt},
       R"("cwd":"/w","approvalPolicy":"never","sandbox":"read-only")"},
      {"array config", {"/w", "never", "read-only", "", &not_object, std::nullopt},
       R"("cwd":"/w","approvalPolicy":"never","sandbox":"read-only")"},
      {"config", {"/w", "never", "read-only", "", &one, std::nullopt},
       R"("cwd":"/w","approvalPolicy":"never","sandbox":"read-only","config":{"model_reasoning_summary":"auto"})"},
      {"everything", {"/w", "on-request", "workspace-write", "Be \"brief\".\n", &one, "gpt-5-codex"},
       R"("cwd":"/w","approvalPolicy":"on-request","sandbox":"workspace-write","developerInstructions":"Be \"brief\".\n",)"
       R"("config":{"model_reasoning_summary":"auto"},"model":"gpt-5-codex")"},
      // The app-server refuses "model":"" ("No models are available…"): an
      // empty model name means its default, so the member is left out.
      {"empty model", {"/w", "never", "read-only", "", &no_config, ""},
       R"("cwd":"/w","approvalPolicy":"never","sandbox":"read-only")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codex::thread_start("vantory-1", c.settings),
              std::string(R"({"id":"vantory-1","method":"thread/start","params":{)") + c.params + "}}")
        << c.name;
    // The fragment follows directly after "threadId", so a resume that put the id elsewhere would
    // fail.
    EXPECT_EQ(codex::thread_resume("vantory-2", "t", c.settings),
              std::string(R"({"id":"vantory-2","method":"thread/resume","params":{"threadId":"t",)") + c.params +
                  "}}")
        << c.name;
  }
}

// Goes through thread_start rather than looking at the ThreadSettings fields, so the mapping from
// the spawn and the writing are checked together. The house rules must come out as
// "developerInstructions", and the effort must not come out at all.
TEST(CodexWire, ThreadSettingsOfASpawn) {
  protocol::CodexWireSpawn spawn;
  spawn.approval_policy = "untrusted";
  spawn.sandbox = "workspace-write";
  spawn.house_rules = "Keep the tests green.";
  spawn.cwd = "/repo";
  spawn.config = parse(R"({"features":{"x":true}})");
  spawn.effort = "high";  // a turn setting, not a thread one
  EXPECT_EQ(codex::thread_start("vantory-1", codex::thread_settings(spawn)),
            R"({"id":"vantory-1","method":"thread/start","params":{"cwd":"/repo","approvalPolicy":"untrusted",)"
            R"("sandbox":"workspace-write","developerInstructions":"Keep the tests green.","config":{"features":{"x":true}}}})");
  // Set but empty: thread_settings passes it on, and the line must still lack the member.
  spawn.model = "";
  spawn.config = nullptr;
  // Searches the whole line, so no other value of this spawn may contain the word "model".
  EXPECT_EQ(codex::thread_start("vantory-1", codex::thread_settings(spawn)).find("model"), std::string::npos);
  spawn.model = "o3";
  // Checks the end of the line only, which also fixes "model" as the last member.
  EXPECT_TRUE(codex::thread_start("vantory-1", codex::thread_settings(spawn)).ends_with(R"(,"model":"o3"}})"));
}

// The lines are built while the table is filled, and the loop at the end only compares them. The
// two rows for unsupported_reply differ just in the kind of the id, which must survive.
TEST(CodexWire, RequestLines) {
  const json::Value input = parse(R"([{"type":"text","text":"hi"}])");
  // With all five overrides set, the row for vantory-7 fixes their order; `effort_only` shows that
  // one set override is written without its neighbours, and the {} row that none is required.
  codex::TurnSettings all;
  all.model = "gpt-5";
  all.effort = "low";
  // A JSON string inside a JSON value, so it has to come out quoted once, as "never".
  all.approval_policy = parse(R"("never")");
  all.sandbox_policy = parse(R"({"type":"workspaceWrite","networkAccess":false})");
  all.approvals_reviewer = parse(R"({"kind":"user"})");
  codex::TurnSettings effort_only;
  effort_only.effort = "high";
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {codex::thread_read("vantory-3", "t1"),
       R"({"id":"vantory-3","method":"thread/read","params":{"threadId":"t1","includeTurns":true}})"},
      {codex::thread_name_set("vantory-4", "t1", "Fix \"it\""),
       R"({"id":"vantory-4","method":"thread/name/set","params":{"threadId":"t1","name":"Fix \"it\""}})"},
      {codex::turn_start("vantory-5", "t1", input, {}),
       R"({"id":"vantory-5","method":"turn/start","params":{"threadId":"t1","input":[{"type":"text","text":"hi"}]}})"},
      {codex::turn_start("vantory-6", "t1", input, effort_only),
       R"({"id":"vantory-6","method":"turn/start","params":{"threadId":"t1","input":[{"type":"text","text":"hi"}],"effort":"high"}})"},
      {codex::turn_start("vantory-7", "t1", input, all),
       R"({"id":"vantory-7","method":"turn/start","params":{"threadId":"t1","input":[{"type":"text","text":"hi"}],)"
       R"("model":"gpt-5","effort":"low","approvalPolicy":"never","sandboxPolicy":{"type":"workspaceWrite","networkAccess":false},)"
       R"("approvalsReviewer":{"kind":"user"}}})"},
      {codex::turn_steer("vantory-8", "t1", "turn-2", input),
       R"({"id":"vantory-8","method":"turn/steer","params":{"threadId":"t1","expectedTurnId":"turn-2","input":[{"type":"text","text":"hi"}]}})"},
      {codex::turn_interrupt("vantory-9", "t1", "turn-2"),
       R"({"id":"vantory-9","method":"turn/interrupt","params":{"threadId":"t1","turnId":"turn-2"}})"},
      {codex::config_value_write("app-1", "features.web_search", false),
       R"({"id":"app-1","method":"config/value/write","params":{"keyPath":"features.web_search","value":false,"mergeStrategy":"replace"}})"},
      {codex::config_value_write("app-2", "k", true),
       R"({"id":"app-2","method":"config/value/write","params":{"keyPath":"k","value":true,"mergeStrategy":"replace"}})"},
      {codex::experimental_feature_list("app-3", std::nullopt),
       R"({"id":"app-3","method":"experimentalFeature/list","params":{}})"},
      {codex::experimental_feature_list("app-4", ""),
       R"({"id":"app-4","method":"experimentalFeature/list","params":{}})"},
      {codex::experimental_feature_list("app-5", "t1"),
       R"({"id":"app-5","method":"experimentalFeature/list","params":{"threadId":"t1"}})"},
      {codex::request("app-6", "mcpServerStatus/list", json::Object{}),
       R"({"id":"app-6","method":"mcpServerStatus/list","params":{}})"},
      {codex::unsupported_reply(parse("5")),
       R"({"id":5,"error":{"code":-32601,"message":"not supported by Vantory"}})"},
      {codex::unsupported_reply(parse(R"("5")")),
       R"({"id":"5","error":{"code":-32601,"message":"not supported by Vantory"}})"},
  };
  // No row name is printed, but each line carries an id of its own, which tells the rows apart in
  // a failure.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Covers the objects built for the application: an answer in its two forms, and the rate limits
// repackaged as a notification.
TEST(CodexWire, ControlResponseAndRateLimits) {
  EXPECT_EQ(text(codex::control_response("app-1", "codex_config_set", parse(R"({"status":"ok"})"))),
            R"({"type":"control_response","response":{"subtype":"codex_config_set","request_id":"app-1","response":{"status":"ok"}}})");
  // A null value is still a success, so "response" must be present and null rather than left out.
  EXPECT_EQ(text(codex::control_response("app-1", "codex_config_list", json::Value(nullptr))),
            R"({"type":"control_response","response":{"subtype":"codex_config_list","request_id":"app-1","response":null}})");
  // "mcp_status" is asked for, but on failure "error" takes its place as the subtype, and the
  // message stands where the response would.
  EXPECT_EQ(text(codex::control_response("app-2", "mcp_status", std::unexpected(std::string("boom")))),
            R"({"type":"control_response","response":{"subtype":"error","request_id":"app-2","error":"boom"}})");

  // The extra "x" in the input must not reach the notification.
  EXPECT_EQ(text(*codex::rate_limits_notification(parse(R"({"rateLimits":{"primary":{"usedPercent":5}},"x":1})"))),
            R"({"method":"account/rateLimits/updated","params":{"rateLimits":{"primary":{"usedPercent":5}}}})");
  // An object without the member and a value that is no object both give none.
  EXPECT_FALSE(codex::rate_limits_notification(parse(R"({"limits":{}})")));
  EXPECT_FALSE(codex::rate_limits_notification(parse("null")));
}

// Each row passes one server through the whole of mcp_status_result, so the choice of status, the
// tool count and the copied error are checked together.
TEST(CodexWire, McpServerStatus) {
  struct Case {
    const char* server;
    const char* want;  // the entry, or "" when it is left out
  };
  // Several rows pit two signs against each other to fix which one wins: "authenticationRequired"
  // with the error "401" is "needs-auth" and not "failed", and "notLoggedIn" beats both "disabled"
  // and an error. The row with 7, 3 and [1] shows that members of the wrong kind count as absent,
  // leaving a plain "connected".
  const Case cases[] = {
      {R"({"name":"a"})", R"({"name":"a","status":"connected"})"},
      {R"({"name":"a","runtimeStatus":"ready","tools":{"x":{},"y":{}}})",
       R"({"name":"a","status":"connected","toolCount":2})"},
      {R"({"name":"a","runtimeStatus":"starting","toolsError":""})", R"({"name":"a","status":"pending","error":""})"},
      {R"({"name":"a","runtimeStatus":"notStarted"})", R"({"name":"a","status":"pending"})"},
      {R"({"name":"a","runtimeStatus":"ready","toolsError":"spawn failed"})",
       R"({"name":"a","status":"failed","error":"spawn failed"})"},
      {R"({"name":"a","runtimeStatus":"authenticationRequired","toolsError":"401"})",
       R"({"name":"a","status":"needs-auth","error":"401"})"},
      {R"({"name":"a","runtimeStatus":"authenticationRequired"})", R"({"name":"a","status":"needs-auth"})"},
      {R"({"name":"a","runtimeStatus":"failed"})", R"({"name":"a","status":"failed"})"},
      {R"({"name":"a","runtimeStatus":"disabled"})", R"({"name":"a","status":"disabled"})"},
      {R"({"name":"a","runtimeStatus":"cancelled"})", R"({"name":"a","status":"disabled"})"},
      {R"({"name":"a","runtimeStatus":"weird"})", R"({"name":"a","status":"connected"})"},
      {R"({"name":"a","runtimeStatus":7,"toolsError":3,"tools":[1]})", R"({"name":"a","status":"connected"})"},
      {R"({"name":"a","authStatus":"notLoggedIn","runtimeStatus":"disabled","toolsError":"x","tools":{}})",
       R"({"name":"a","status":"needs-auth","toolCount":0,"error":"x"})"},
      {R"({"runtimeStatus":"ready"})", ""},
      {R"({"name":""})", ""},
      {R"({"name":5})", ""},
      {R"("a")", ""},
  };
  for (const Case& c : cases) {
    // The server text is pasted in as the single element of "data". For a row whose `want` is
    // empty, the same pasting below gives "mcpServers":[], so a dropped server needs no branch of
    // its own.
    const json::Value got = codex::mcp_status_result(parse(std::string(R"({"data":[)") + c.server + "]}"));
    const std::string want = std::string(R"({"mcpServers":[)") + c.want + "]}";
    EXPECT_EQ(text(got), want) << c.server;
  }
  // The nameless object in the middle is dropped while its neighbours stay, in their order.
  EXPECT_EQ(text(codex::mcp_status_result(parse(R"({"data":[{"name":"a"},{"x":1},{"name":"b","tools":{"t":1}}]})"))),
            R"({"mcpServers":[{"name":"a","status":"connected"},{"name":"b","status":"connected","toolCount":1}]})");
  // "data" of the wrong kind and a result that is null still give the object with an empty list.
  EXPECT_EQ(text(codex::mcp_status_result(parse(R"({"data":{}})"))), R"({"mcpServers":[]})");
  EXPECT_EQ(text(codex::mcp_status_result(parse("null"))), R"({"mcpServers":[]})");
}

// All three readers see every message, so a row states what must stay none as well as what is
// found. A resolved notification, for example, must not pass for a forwarded request.
TEST(CodexWire, ServerRequestKeys) {
  // An {} in the last two columns is an empty optional, meaning that no key is expected.
  struct Case {
    const char* message;
    bool forwarded;
    std::optional<std::string> request_key, resolved_key;
  };
  // The ids 5 and "5" lead to the same key here, and so do the requestIds "5" and 5 further down,
  // which is what lets a request and its resolution meet. The id 0 must count as present, and
  // "Item/Tool/RequestUserInput" shows that letter case matters in a method.
  const Case cases[] = {
      {R"({"id":5,"method":"item/tool/requestUserInput","params":{}})", true, "request/5", {}},
      {R"({"id":"5","method":"item/commandExecution/requestApproval"})", true, "request/5", {}},
      {R"({"id":0,"method":"item/fileChange/requestApproval"})", true, "request/0", {}},
      {R"({"id":1,"method":"item/permissions/requestApproval"})", true, "request/1", {}},
      {R"({"id":2,"method":"mcpServer/elicitation/request"})", true, "request/2", {}},
      {R"({"id":null,"method":"item/tool/requestUserInput"})", false, {}, {}},
      {R"({"method":"item/tool/requestUserInput"})", false, {}, {}},
      {R"({"id":5,"method":"item/tool/call"})", false, {}, {}},
      {R"({"id":5,"method":"Item/Tool/RequestUserInput"})", false, {}, {}},
      // forwarded, but an id that gives no key
      {R"({"id":true,"method":"item/tool/requestUserInput"})", true, {}, {}},
      {R"({"id":[1],"method":"item/tool/requestUserInput"})", true, {}, {}},
      {R"({"method":"serverRequest/resolved","params":{"threadId":"t","requestId":"5"}})", false, {}, "request/5"},
      {R"({"method":"serverRequest/resolved","params":{"requestId":5}})", false, {}, "request/5"},
      {R"({"method":"serverRequest/resolved","id":null,"params":{"requestId":0}})", false, {}, "request/0"},
      {R"({"method":"serverRequest/resolved","id":3,"params":{"requestId":5}})", false, {}, {}},
      {R"({"method":"serverRequest/resolved","params":{"requestId":null}})", false, {}, {}},
      {R"({"method":"serverRequest/resolved","params":{}})", false, {}, {}},
      {R"({"method":"serverRequest/resolved","params":[5]})", false, {}, {}},
      {R"({"method":"serverRequest/resolvedX","params":{"requestId":5}})", false, {}, {}},
      {R"([1])", false, {}, {}},
  };
  // The keys come back as strings of their own, while the forwarded flag is compared apart from
  // them, since a forwarded request may have no key.
  for (const Case& c : cases) {
    const json::Value m = parse(c.message);
    EXPECT_EQ(codex::is_forwarded_request(m), c.forwarded) << c.message;
    EXPECT_EQ(codex::server_request_key(m), c.request_key) << c.message;
    EXPECT_EQ(codex::resolved_request_key(m), c.resolved_key) << c.message;
  }
}

// Each message goes to all four readers of errors, so a row also proves that a reader does not
// claim an error meant for another.
TEST(CodexWire, ErrorReaders) {
  // The flags follow the order of the checks in the loop; `refusal` is the message text expected
  // back unchanged, or none.
  struct Case {
    const char* message;
    bool no_rollout, list_turns, no_active_turn;
    std::optional<std::string_view> refusal;
  };
  // Neighbouring rows differ in one thing to show what each reader depends on. The missing rollout
  // is recognised with -32600 but not with -32603, nor with a capital "N". The "no active turn"
  // rows pass in mixed case and even without a code. An error whose message is missing or is a
  // number is no refusal.
  const Case cases[] = {
      {R"({"id":"v","error":{"code":-32600,"message":"no rollout found for thread id 019a"}})", true, false, false,
       "no rollout found for thread id 019a"},
      {R"({"id":"v","error":{"code":-32603,"message":"no rollout found for thread id 019a"}})", false, false, false,
       "no rollout found for thread id 019a"},
      {R"({"id":"v","error":{"code":-32600,"message":"No rollout found for thread id 019a"}})", false, false, false,
       "No rollout found for thread id 019a"},
      {R"({"id":"v","error":{"code":-32601,"message":"list_turns is not supported yet"}})", false, true, false,
       "list_turns is not supported yet"},
      {R"({"id":"v","error":{"code":-32600,"message":"list_turns is not supported yet"}})", false, false, false,
       "list_turns is not supported yet"},
      {R"({"id":"v","error":{"code":-32600,"message":"No Active Turn to steer"}})", false, false, true,
       "No Active Turn to steer"},
      {R"({"id":"v","error":{"message":"there is no active turn"}})", false, false, true, "there is no active turn"},
      {R"({"id":"v","error":{"code":-32600}})", false, false, false, {}},
      {R"({"id":"v","error":{"code":-32600,"message":7}})", false, false, false, {}},
      {R"({"id":"v","error":"no active turn"})", false, false, false, {}},
      {R"({"id":"v","result":{}})", false, false, false, {}},
  };
  for (const Case& c : cases) {
    const json::Value m = parse(c.message);
    EXPECT_EQ(codex::is_no_rollout(m), c.no_rollout) << c.message;
    EXPECT_EQ(codex::is_list_turns_unsupported(m), c.list_turns) << c.message;
    EXPECT_EQ(codex::is_no_active_turn(m), c.no_active_turn) << c.message;
    EXPECT_EQ(codex::refusal_message(m), c.refusal) << c.message;
  }
}

// Each reader is given one message it accepts, and messages that go wrong at different depths of
// the path.
TEST(CodexWire, ReplyReaders) {
  // The raw string needs its own delimiter "j", because the user agent ends in a parenthesis
  // followed by a quote, which would close a plain R"(…)".
  const json::Value init = parse(R"j({"id":"vantory-0","result":{"userAgent":"codex_cli_rs/0.169.0 (Linux; x86_64)"}})j");
  EXPECT_EQ(codex::user_agent(init), "codex_cli_rs/0.169.0 (Linux; x86_64)");
  EXPECT_FALSE(codex::user_agent(parse(R"({"id":"vantory-0","result":{"userAgent":1}})")));
  // An error reply has no "result" at all, so the search ends at its first step.
  EXPECT_FALSE(codex::user_agent(parse(R"({"id":"vantory-0","error":{"code":1}})")));

  // The parsed message is a temporary that lives until the comparison is done, so the borrowed
  // view still holds here; stored for a later line, it would dangle.
  EXPECT_EQ(codex::reply_thread_id(parse(R"({"id":"v","result":{"thread":{"id":"t-1"},"model":"m"}})")), "t-1");
  // An id of the wrong kind, an id under another name directly in the result, and a null result
  // each break the path at a different place.
  EXPECT_FALSE(codex::reply_thread_id(parse(R"({"id":"v","result":{"thread":{"id":5}}})")));
  EXPECT_FALSE(codex::reply_thread_id(parse(R"({"id":"v","result":{"threadId":"t-1"}})")));
  EXPECT_FALSE(codex::reply_thread_id(parse(R"({"id":"v","result":null})")));

  EXPECT_EQ(codex::started_turn_id(parse(R"({"method":"turn/started","params":{"turn":{"id":"turn-1"}}})")), "turn-1");
  EXPECT_FALSE(codex::started_turn_id(parse(R"({"method":"turn/started","params":{"turn":{}}})")));

  // The stray 2 has to come through, since thread_turns copies the array without judging its
  // elements.
  EXPECT_EQ(text(codex::thread_turns(parse(R"({"id":"v","result":{"thread":{"id":"t","turns":[{"id":"a"},2]}}})"))),
            R"([{"id":"a"},2])");
  // In turn: no turns, turns that are an object, turns outside the thread, a result that is an
  // array, and no result. Each must give an empty list rather than fail.
  for (const char* m : {R"({"id":"v","result":{"thread":{"id":"t"}}})", R"({"id":"v","result":{"thread":{"turns":{}}}})",
                        R"({"id":"v","result":{"turns":[1]}})", R"({"id":"v","result":[1]})", R"({"id":"v"})"}) {
    EXPECT_TRUE(codex::thread_turns(parse(m)).empty()) << m;
  }
}

// Joins three pieces: the version is parsed out of the user agent, turned into text and measured
// against kMinVersion.
TEST(CodexWire, UserAgentVersionAndTheGate) {
  // `supported` is the outcome of the comparison in the loop, not something the parser reports.
  struct Case {
    const char* user_agent;
    const char* text;  // version_text of the parse
    bool supported;
  };
  // 0.160.0 and 0.160.1 sit on either side of the limit. "a/  0.160.3\tb" shows that blanks before
  // the word are skipped and a tab ends it, and "0.160.4/linux" that a second slash ends it too.
  // The largest 64-bit number parses, and the next one does not.
  const Case cases[] = {
      {"codex_cli_rs/0.161.2 (Debian 12; x86_64) xterm (vantory; 0.1.0)", "0.161.2", true},
      {"codex_cli_rs/0.160.0 (Linux; x86_64)", "0.160.0", false},
      {"codex_cli_rs/0.159.9", "0.159.9", false},
      {"codex_cli_rs/0.160.1", "0.160.1", true},
      {"codex_cli_rs/1.0.0", "1.0.0", true},
      {"codex_cli_rs/0.169.0.7 extra", "0.169.0", true},
      {"codex_cli_rs/+0.+160.+2", "0.160.2", true},
      {"a/  0.160.3\tb", "0.160.3", true},
      {"a/0.160.4/linux", "0.160.4", true},
      {"codex_cli_rs/18446744073709551615.0.0", "18446744073709551615.0.0", true},
      // unparsable: accepted, with the version text "unparsed"
      {"codex_cli_rs/18446744073709551616.0.0", "unparsed", true},
      {"codex_cli_rs/1.2", "unparsed", true},
      {"codex_cli_rs/0.160.0-alpha.1", "unparsed", true},
      {"codex_cli_rs/0.160.", "unparsed", true},
      {"codex_cli_rs/0..1", "unparsed", true},
      {"codex_cli_rs/-0.160.0", "unparsed", true},
      {"codex_cli_rs/ ", "unparsed", true},
      {"codex_cli_rs//0.150.0", "unparsed", true},
      {"codex_cli_rs 0.150.0", "unparsed", true},
      {"", "unparsed", true},
  };
  for (const Case& c : cases) {
    const auto version = codex::user_agent_version(c.user_agent);
    // Comparing the text rather than the fields covers version_text as well and lets one column
    // express both a version and none.
    EXPECT_EQ(codex::version_text(version), c.text) << c.user_agent;
    // The left side spells out the rule: no version passes, and a parsed one is compared by major,
    // then minor, then patch. Against 0.160.1, 0.160.0 fails on its patch, 0.159.9 already on its
    // minor, and 1.0.0 passes on its major alone.
    EXPECT_EQ(!version || *version >= codex::kMinVersion, c.supported) << c.user_agent;
  }
}

}  // namespace
}  // namespace codex_test
