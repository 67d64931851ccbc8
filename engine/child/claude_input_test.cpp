/*
 * Pins the exact text of the lines written to the child and the rewriting of its argument list.
 * Lines are compared as strings rather than as parsed JSON, so member order, left-out members and
 * escaping all count. A change to any of them fails here even when the JSON would still mean the
 * same.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "engine/child/claude.hpp"

namespace {

json::Value parse(std::string_view text) { return boost::json::parse(text); }

TEST(ClaudeInput, UserLineKeepsContentAsSent) {
  // Plain text stays a JSON string; it is not wrapped in an array of text blocks.
  EXPECT_EQ(wire::claude::user_line(json::Value("hi"), "u-1"),
            R"({"type":"user","uuid":"u-1","message":{"role":"user","content":"hi"}})");
  // The \n in the raw literal is a JSON escape: parsing makes it a real newline, and writing must
  // turn it back into the escape. The number must come back as 1.5.
  EXPECT_EQ(
      wire::claude::user_line(parse(R"([{"type":"text","text":"a\nb"},{"type":"image","source":{"n":1.5}}])"), "u-2"),
      R"({"type":"user","uuid":"u-2","message":{"role":"user","content":[{"type":"text","text":"a\nb"},{"type":"image","source":{"n":1.5}}]}})");
}

TEST(ClaudeInput, ControlRequestLines) {
  using namespace wire::claude;
  struct Case {
    std::string line;
    const char* want;
  };
  // The two false cases differ: an interrupt leaves "cancel_queued" out, while remote control
  // writes "enabled":false. Quotes and newlines in a title are escaped, and an empty model is
  // still written as an empty string.
  const Case cases[] = {
      {initialize_request("vantory-init-4242"),
       R"({"type":"control_request","request_id":"vantory-init-4242","request":{"subtype":"initialize"}})"},
      {interrupt_request("vantory-4242-0", true),
       R"({"type":"control_request","request_id":"vantory-4242-0","request":{"subtype":"interrupt","cancel_queued":true}})"},
      {interrupt_request("vantory-4242-1", false),
       R"({"type":"control_request","request_id":"vantory-4242-1","request":{"subtype":"interrupt"}})"},
      {set_model_request("i", "claude-opus-4"),
       R"({"type":"control_request","request_id":"i","request":{"subtype":"set_model","model":"claude-opus-4"}})"},
      {apply_flag_settings_request("i", "high"),
       R"({"type":"control_request","request_id":"i","request":{"subtype":"apply_flag_settings","settings":{"effortLevel":"high"}}})"},
      {set_permission_mode_request("i", "plan"),
       R"({"type":"control_request","request_id":"i","request":{"subtype":"set_permission_mode","mode":"plan"}})"},
      {remote_control_request("vantory-rc-4242", true),
       R"({"type":"control_request","request_id":"vantory-rc-4242","request":{"subtype":"remote_control","enabled":true}})"},
      {remote_control_request("i", false),
       R"({"type":"control_request","request_id":"i","request":{"subtype":"remote_control","enabled":false}})"},
      {rename_session_request("i", "new \"title\"\n"),
       R"({"type":"control_request","request_id":"i","request":{"subtype":"rename_session","title":"new \"title\"\n"}})"},
      {set_model_request("i", ""),
       R"({"type":"control_request","request_id":"i","request":{"subtype":"set_model","model":""}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.want);
}

TEST(ClaudeInput, ReplayUserMessagesFlag) {
  using Argv = std::vector<std::string>;
  struct Case {
    Argv in;
    bool appended;
  };
  // The format flag and its value must be two neighbouring arguments in that order, so the "="
  // form and the swapped pair do not match. An existing replay flag prevents a second one on
  // either side of the pair.
  const Case cases[] = {
      {{"claude", "--input-format", "stream-json", "--output-format", "stream-json"}, true},
      {{"claude", "--output-format", "stream-json", "--input-format", "stream-json"}, true},
      {{"claude", "--input-format=stream-json"}, false},
      {{"claude", "--replay-user-messages", "--input-format", "stream-json"}, false},
      {{"claude", "--input-format", "stream-json", "--replay-user-messages"}, false},
      {{"claude", "stream-json", "--input-format"}, false},
      {{"claude", "--input-format", "text"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // The flag goes at the very end, and the other arguments keep their places.
    Argv want = c.in;
    if (c.appended) want.push_back("--replay-user-messages");
    EXPECT_EQ(child::with_replay_user_messages(c.in), want);
  }
}

}  // namespace
