#include "engine/protocol/claude_records.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

json::Value parse(std::string_view text) { return boost::json::parse(text); }

std::optional<std::string> own(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

TEST(ClaudeProbes, TaskNotificationIdPrefersTaskIdWithoutFallback) {
  struct Case {
    const char* record;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"type":"system","subtype":"task_notification","task_id":"t1","tool_use_id":"u1"})", "t1"},
      {R"({"type":"system","subtype":"task_notification","tool_use_id":"u1"})", "u1"},
      {R"({"type":"system","subtype":"task_notification","task_id":null,"tool_use_id":"u1"})", std::nullopt},
      {R"({"type":"system","subtype":"task_notification","task_id":5})", std::nullopt},
      {R"({"type":"System","subtype":"task_notification","task_id":"t1"})", std::nullopt},
      {R"({"type":"system","subtype":"Task_notification","task_id":"t1"})", std::nullopt},
      {R"({"type":"assistant","subtype":"task_notification","task_id":"t1"})", std::nullopt},
      {R"(["system"])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(own(protocol::task_notification_id(parse(c.record))), c.want) << c.record;
  }
}

TEST(ClaudeProbes, WorkflowStartAndProgress) {
  EXPECT_EQ(own(protocol::workflow_task_started_id(
                parse(R"({"type":"system","subtype":"task_started","task_type":"local_workflow","task_id":"w1"})"))),
            "w1");
  EXPECT_EQ(protocol::workflow_task_started_id(
                parse(R"({"type":"system","subtype":"task_started","task_type":"local_bash","task_id":"w1"})")),
            std::nullopt);
  EXPECT_EQ(protocol::workflow_task_started_id(parse(R"({"type":"system","subtype":"task_started","task_id":"w1"})")),
            std::nullopt);

  EXPECT_EQ(protocol::workflow_progress_id(
                parse(R"({"type":"system","subtype":"task_progress","task_id":"w1","workflow_progress":[]})")),
            std::nullopt);
  EXPECT_EQ(own(protocol::workflow_progress_id(
                parse(R"({"type":"system","subtype":"task_progress","task_id":"w1","workflow_progress":[{}]})"))),
            "w1");
  EXPECT_EQ(protocol::workflow_progress_id(parse(R"({"type":"system","subtype":"task_progress","task_id":"w1"})")),
            std::nullopt);
}

TEST(ClaudeProbes, BackgroundTasksSkipsHiddenAndMalformedEntries) {
  const json::Value listed = parse(R"({"type":"system","subtype":"background_tasks_changed","tasks":[
      {"task_id":"a"},{"task_id":"b","ambient":true},{"task_id":"c","skip_transcript":true},
      {"task_id":5},"x",{"task_id":"d","ambient":false},{"task_id":"e","ambient":"true"},{"task_id":"a"}]})");
  const auto ids = protocol::background_tasks(listed);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::string_view>{"a", "d", "e", "a"}));

  const json::Value none_listed = parse(R"({"type":"system","subtype":"background_tasks_changed","tasks":[]})");
  const auto empty = protocol::background_tasks(none_listed);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(protocol::background_tasks(parse(R"({"type":"system","subtype":"background_tasks_changed"})")));
  EXPECT_FALSE(
      protocol::background_tasks(parse(R"({"type":"system","subtype":"background_tasks_changed","tasks":{}})")));
}

TEST(ClaudeMcpControlRequest, EveryOperationInMemberOrder) {
  using namespace protocol::mcp;
  struct Case {
    protocol::McpOp op;
    const char* want;
  };
  const Case cases[] = {
      {Status{}, R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_status"}})"},
      {Authenticate{"s"},
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_authenticate","serverName":"s"}})"},
      {SubmitCallback{"s", "http://cb"},
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_oauth_callback_url","serverName":"s","callbackUrl":"http://cb"}})"},
      {Reconnect{"s"},
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_reconnect","serverName":"s"}})"},
      {Toggle{"s", false},
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_toggle","serverName":"s","enabled":false}})"},
      {ClearAuth{"s"},
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"mcp_clear_auth","serverName":"s"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(protocol::mcp_control_request("r1", c.op), c.want);
}

TEST(ClaudeMcpControlRequest, ServerNameIsEscapedOntoOneLine) {
  const std::string line = protocol::mcp_control_request("r1", protocol::mcp::Reconnect{"a\"b\nc"});
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find(R"("serverName":"a\"b\nc")"), std::string::npos) << line;
}

std::string summarize(std::string_view record) {
  return boost::json::serialize(protocol::mcp_status_record(parse(record)));
}

TEST(ClaudeMcpStatus, ServersAreReducedAndCredentialsNeverReachTheSummary) {
  EXPECT_EQ(
      summarize(R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{
        "mcpServers":[
          {"name":"web","status":"connected","scope":"user","extra":1,
           "config":{"type":"http","url":"https://user:secret@example.com:8443/path?q=1#f","headers":{"k":"v"}},
           "tools":[{"name":"a"},{"name":"b"}]},
          {"name":"local","config":{"type":"stdio","url":"example.com/x"},"tools":[]},
          {"name":"bad","config":{"url":"://host/x"}},
          {"name":"empty","config":{"url":"http:///x"}},
          "str"
        ]}}})"),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"mcpServers":[)"
      R"({"name":"web","status":"connected","scope":"user","transport":"http","host":"https://example.com:8443","toolCount":2},)"
      R"({"name":"local","transport":"stdio","toolCount":0},{"name":"bad"},{"name":"empty"},{}]}}})");
}

TEST(ClaudeMcpStatus, ErrorsAndMissingParts) {
  EXPECT_EQ(
      summarize(R"({"response":{"subtype":"error","request_id":"r1","error":"boom","response":{"mcpServers":[{}]}}})"),
      R"({"type":"control_response","response":{"subtype":"error","request_id":"r1","error":"boom"}})");
  EXPECT_EQ(
      summarize(R"({"response":{"subtype":"error","request_id":"r1","error":{"m":1}}})"),
      R"({"type":"control_response","response":{"subtype":"error","request_id":"r1","response":{"mcpServers":[]}}})");
  EXPECT_EQ(
      summarize(R"({"response":{"subtype":"success","request_id":"r1","response":{}}})"),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"mcpServers":[]}}})");
  EXPECT_EQ(
      summarize(R"("nothing")"),
      R"({"type":"control_response","response":{"subtype":null,"request_id":null,"response":{"mcpServers":[]}}})");
}

}  // namespace
