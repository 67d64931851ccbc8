// Claude Code turns as the application's chat window sees them, through the
// real corrald and the fake Claude Code program: a reply streamed as text
// deltas at the program's pace, a turn stopped while it streams, the
// transcript the program leaves behind replayed by the engine's hydrate (and
// continued by a resumed session), and the permission prompt's answers.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/process.hpp"
#include "tests/e2e/agent_session.hpp"
#include "tests/e2e/harness.hpp"

namespace e2e_claude_turn_test {

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using e2e::App;
using e2e::Engine;
using e2e::EngineConfig;
using e2e::is;
using e2e::is_prompt;
using e2e::is_record;
using e2e::json_string;
using e2e::Leftovers;
using e2e::Millis;
using e2e::msg_of;
using e2e::payload_of;
using e2e::pid_of;
using e2e::text_at;
using e2e::type_of;
using e2e::user_msg;
using testing_support::slurp;
using Clock = std::chrono::steady_clock;

const std::string_view kFake{VANTORY_FAKE_CLAUDE};

// A spawn of the fake with the flags the application's chat window passes,
// partial messages included.
std::string spawn_msg(const Engine& e, const std::map<std::string, std::string>& env, const bj::object& extra = {}) {
  return e2e::spawn_msg(e,
                        {std::string(kFake), "-p", "--input-format", "stream-json", "--output-format", "stream-json",
                         "--verbose", "--include-partial-messages", "--permission-prompt-tool", "stdio",
                         "--replay-user-messages"},
                        bj::object{{"kind", "claudeStreamJson"}}, env, extra);
}

// Spawns the fake for a1 and subscribes to it, as the chat window does; the
// child's pid (0, and a test failure, when it did not start).
std::uint64_t open_agent(App& a, const Engine& e, const std::map<std::string, std::string>& env,
                         const bj::object& extra = {}) {
  a.send(spawn_msg(e, env, extra), "a1");
  const std::string spawned = a.until(is("spawned"), "spawned");
  if (spawned.empty()) return 0;
  a.send(R"({"type":"subscribe"})", "a1");
  a.until(is("turnIdle"), "the subscription's replay");
  return pid_of(spawned);
}

// The stream event's event type ("content_block_delta", ...); empty for any other message.
std::string stream_type(std::string_view text) {
  const bj::object p = payload_of(text);
  if (text_at(p, "type") != "stream_event") return {};
  const bj::value* ev = p.if_contains("event");
  return ev != nullptr && ev->is_object() ? text_at(ev->as_object(), "type") : std::string();
}

// The text of a text_delta stream event.
std::string delta_text(std::string_view text) {
  const bj::object p = payload_of(text);
  const bj::value* ev = p.if_contains("event");
  const bj::value* delta = ev != nullptr && ev->is_object() ? ev->as_object().if_contains("delta") : nullptr;
  return delta != nullptr && delta->is_object() ? text_at(delta->as_object(), "text") : std::string();
}

// What each message is, for comparing a turn's order: "delta", "stream:<event
// type>" or "<record type>[/<subtype>]"; the engine's own messages by type.
std::vector<std::string> shapes(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    const std::string stream = stream_type(t);
    if (stream == "content_block_delta") {
      if (out.empty() || out.back() != "delta") out.push_back("delta");  // a run of deltas is one step
      continue;
    }
    if (!stream.empty()) {
      out.push_back("stream:" + stream);
      continue;
    }
    const bj::object p = payload_of(t);
    if (p.empty()) {
      out.push_back(type_of(t));
      continue;
    }
    const std::string sub = text_at(p, "subtype");
    out.push_back(text_at(p, "type") + (sub.empty() || text_at(p, "type") == "control_request" ? "" : "/" + sub));
  }
  return out;
}

// The text blocks of a record's message joined, or its string content; for a
// tool result, its content.
std::string message_text(const bj::object& record) {
  const bj::value* m = record.if_contains("message");
  const bj::value* content = m != nullptr && m->is_object() ? m->as_object().if_contains("content") : nullptr;
  if (content == nullptr) return {};
  if (content->is_string()) return std::string(content->as_string());
  std::string out;
  if (!content->is_array()) return out;
  for (const bj::value& b : content->as_array()) {
    if (!b.is_object()) continue;
    const bj::object& block = b.as_object();
    const std::string type = text_at(block, "type");
    if (type == "text") out += text_at(block, "text");
    if (type == "tool_result") out += "result:" + text_at(block, "content");
    if (type == "tool_use") out += "tool:" + text_at(block, "name");
  }
  return out;
}

// A hydrate of the session's transcript in the spawn's working directory, and
// its records.
std::vector<bj::object> hydrate(App& a, const Engine& e, std::string_view session, std::string_view agent) {
  a.send(fmt::format(R"({{"type":"hydrate","sessionId":{},"cwd":{}}})", json_string(session),
                     json_string((e.dir() / "work").string())),
         agent);
  const std::string page = a.until(is("hydrated"), "the hydrated page");
  std::vector<bj::object> out;
  const bj::object m = msg_of(page);
  if (const bj::value* records = m.if_contains("records"); records != nullptr && records->is_array()) {
    for (const bj::value& r : records->as_array())
      if (r.is_object()) out.push_back(r.as_object());
  }
  return out;
}

// ---- the streamed reply -----------------------------------------------------------

TEST(ClaudeTurn, ReplyStreamsAsTextDeltasAtTheGivenPace) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  constexpr int kPaceMs = 100;
  const std::string reply = "one two three four five";  // six pieces of four characters
  App a(e, "chat");
  const std::uint64_t pid = open_agent(a, e, {{"FAKE_CLAUDE_REPLY", reply},
                                              {"FAKE_CLAUDE_STREAM_MS", std::to_string(kPaceMs)},
                                              {"FAKE_CLAUDE_STREAM_CHUNK", "4"}});
  ASSERT_NE(pid, 0u);
  left.add(pid);

  const Clock::time_point sent_at = Clock::now();
  a.send(user_msg("hi", "m1"), "a1");
  std::vector<std::string> seen;
  std::vector<Clock::time_point> delta_at;
  const std::string result = a.until(
      [&](std::string_view t) {
        if (stream_type(t) == "content_block_delta") delta_at.push_back(Clock::now());
        return is_record("result")(t);
      },
      "the result", &seen);
  ASSERT_FALSE(result.empty());
  seen.push_back(result);

  std::vector<std::string> turn = shapes(seen);
  std::erase_if(turn, [](const std::string& s) {
    return !s.starts_with("stream:") && s != "delta" && !s.starts_with("assistant") && !s.starts_with("result");
  });
  EXPECT_EQ(turn, (std::vector<std::string>{"stream:message_start", "stream:content_block_start", "delta",
                                            "stream:content_block_stop", "stream:message_delta",
                                            "stream:message_stop", "assistant", "result/success"}))
      << fmt::format("{}", fmt::join(shapes(seen), " "));
  std::string joined;
  for (const std::string& t : seen)
    if (stream_type(t) == "content_block_delta") joined += delta_text(t);
  EXPECT_EQ(joined, reply);
  EXPECT_EQ(text_at(payload_of(result), "result"), reply);

  // Each piece comes on its own: piece i is made i paces after the first, so
  // it cannot arrive before that (a late arrival only moves it later), and
  // most gaps are about the pace (one held-up frame shortens only the gap
  // after it; a relay that gathered the pieces would make every gap short).
  ASSERT_EQ(delta_at.size(), 6u);
  std::vector<Clock::duration> gaps;
  for (std::size_t i = 0; i < delta_at.size(); ++i) {
    EXPECT_GE(delta_at[i] - sent_at, Millis{static_cast<int>(i) * kPaceMs}) << "delta " << i;
    if (i > 0) gaps.push_back(delta_at[i] - delta_at[i - 1]);
  }
  std::ranges::sort(gaps);
  EXPECT_GE(gaps[gaps.size() / 2], Millis{kPaceMs / 2});
}

TEST(ClaudeTurn, InterruptWhileStreamingEndsTheTurnAndTheQueuedMessageRunsNext) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  const std::string reply = "a reply long enough to be stopped halfway through";  // 17 pieces
  App a(e, "chat");
  const std::uint64_t pid = open_agent(a, e, {{"FAKE_CLAUDE_REPLY", reply}, {"FAKE_CLAUDE_STREAM_MS", "100"}});
  ASSERT_NE(pid, 0u);
  left.add(pid);

  a.send(user_msg("first", "m1"), "a1");
  std::vector<std::string> seen;
  a.until([](std::string_view t) { return stream_type(t) == "content_block_delta"; }, "the first delta", &seen);
  a.send(user_msg("second", "m2"), "a1");  // sent while the turn streams: it waits for the turn to end
  a.until([](std::string_view t) { return stream_type(t) == "content_block_delta"; }, "another delta", &seen);
  a.send(R"({"type":"interrupt"})", "a1");
  const std::string stopped = a.until(is_record("result"), "the stopped turn's result", &seen);
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(text_at(payload_of(stopped), "subtype"), "error_during_execution") << stopped;
  EXPECT_TRUE(payload_of(stopped).at("is_error").as_bool()) << stopped;
  std::vector<std::string> stopped_turn = shapes(seen);
  EXPECT_NE(std::find(stopped_turn.begin(), stopped_turn.end(), "control_response"), stopped_turn.end())
      << fmt::format("{}", fmt::join(stopped_turn, " "));
  for (const std::string_view never : {"stream:message_stop", "assistant"}) {
    EXPECT_EQ(std::find(stopped_turn.begin(), stopped_turn.end(), never), stopped_turn.end())
        << never << " in " << fmt::format("{}", fmt::join(stopped_turn, " "));
  }

  // The queued message then gets its whole reply.
  seen.clear();
  const std::string next = a.until(is_record("result"), "the second turn's result", &seen, Millis{30000});
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(text_at(payload_of(next), "subtype"), "success") << next;
  EXPECT_EQ(text_at(payload_of(next), "result"), reply);
  EXPECT_NE(std::find_if(seen.begin(), seen.end(), is_record("assistant")), seen.end());

  // The conversation keeps the stop where it happened.
  std::vector<std::string> texts;
  for (const bj::object& r : hydrate(a, e, text_at(payload_of(next), "session_id"), "a1"))
    texts.push_back(text_at(r, "type") + ":" + message_text(r));
  EXPECT_EQ(texts, (std::vector<std::string>{"user:first", "user:[Request interrupted by user]", "user:second",
                                             "assistant:" + reply}));
}

// ---- where a message went ---------------------------------------------------------

// Sends `text` and the ping the application sends behind it; the route its
// pong names ("-" for none).
std::string sent_route(App& a, std::string_view text, std::string_view message_id) {
  a.send(user_msg(text, message_id), "a1");
  a.send(R"({"type":"ping"})", "a1");
  const std::string pong = a.until(is("pong"), "the pong");
  const bj::object m = msg_of(pong);
  return m.contains("sendRoute") ? text_at(m, "sendRoute") : std::string("-");
}

TEST(ClaudeTurn, TheAcceptanceOfAMessageSaysWhetherItWentIntoTheRunningTurn) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  const fs::path hold = e.dir() / "hold";
  App a(e, "chat");
  const std::uint64_t pid = open_agent(a, e, {{"FAKE_CLAUDE_REPLY", "one two three"},
                                              {"FAKE_CLAUDE_STREAM_MS", "5"},
                                              {"FAKE_CLAUDE_HOLD_AT", "2"},
                                              {"FAKE_CLAUDE_HOLD_FILE", hold.string()}});
  ASSERT_NE(pid, 0u);
  left.add(pid);

  EXPECT_EQ(sent_route(a, "first", "m1"), "newTurn");
  // the reply streams, and holds there
  std::error_code ec;
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(hold, ec); }, e2e::kWait));
  EXPECT_EQ(sent_route(a, "second", "m2"), "turn");
  fs::remove(hold, ec);
  ASSERT_FALSE(a.until(is_record("result"), "the first turn's result").empty());
  // the second message is the next turn, which holds in its turn
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(hold, ec); }, e2e::kWait));
  fs::remove(hold, ec);
  ASSERT_FALSE(a.until(is_record("result"), "the second turn's result").empty());
  // both turns over: the next message starts one
  EXPECT_EQ(sent_route(a, "third", "m3"), "newTurn");
  // a ping that follows no message names no route
  a.send(R"({"type":"ping"})", "a1");
  EXPECT_FALSE(msg_of(a.until(is("pong"), "the lone pong")).contains("sendRoute"));
}

// ---- the transcript --------------------------------------------------------------

TEST(ClaudeTurn, HydrateReplaysTheTranscriptAndAResumedSessionContinuesIt) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  constexpr std::string_view kSession = "0d6f6b0e-3c1a-4d2e-9b8f-7a6c5d4e3f21";
  App a(e, "chat");
  const auto run = [&](const std::map<std::string, std::string>& env, const bj::object& extra,
                       const std::vector<std::string>& messages) {
    const std::uint64_t pid = open_agent(a, e, env, extra);
    ASSERT_NE(pid, 0u);
    left.add(pid);
    for (const std::string& m : messages) {
      a.send(user_msg(m, "m-" + m), "a1");
      ASSERT_FALSE(a.until(is_record("result"), "the result of " + m).empty());
    }
    a.send(R"({"type":"release"})", "a1");
    ASSERT_FALSE(a.until(is("released"), "released", nullptr, Millis{30000}).empty());
  };
  run({{"FAKE_CLAUDE_SESSION_ID", std::string(kSession)}, {"FAKE_CLAUDE_REPLY", "noted"},
       {"FAKE_CLAUDE_STREAM_MS", "0"}},
      {}, {"one", "two"});

  // Where Claude Code keeps it: the working directory with every character
  // but a letter or digit made "-".
  std::string dir = fs::canonical(e.dir() / "work").string();
  for (char& c : dir)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  EXPECT_TRUE(fs::is_regular_file(e.dir() / "home" / ".claude" / "projects" / dir / fmt::format("{}.jsonl", kSession)))
      << dir;

  const std::vector<bj::object> first = hydrate(a, e, kSession, "a1");
  ASSERT_EQ(first.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want_first = {
      {"user", "one"}, {"assistant", "noted"}, {"user", "two"}, {"assistant", "noted"}};
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(bj::serialize(first[i]));
    EXPECT_EQ(text_at(first[i], "type"), want_first[i].first);
    EXPECT_EQ(message_text(first[i]), want_first[i].second);
    EXPECT_EQ(text_at(first[i], "sessionId"), kSession);
    EXPECT_EQ(text_at(first[i], "cwd"), fs::canonical(e.dir() / "work").string());
    EXPECT_FALSE(text_at(first[i], "timestamp").empty());
    if (i == 0) {
      EXPECT_TRUE(first[i].at("parentUuid").is_null());
    } else {
      EXPECT_EQ(text_at(first[i], "parentUuid"), text_at(first[i - 1], "uuid"));
    }
  }

  // The engine finds the transcript, so the spawn resumes the session: the
  // fake continues the same file.
  run({{"FAKE_CLAUDE_REPLY", "noted again"}}, bj::object{{"resumeSessionId", kSession}}, {"three"});
  const std::vector<bj::object> all = hydrate(a, e, kSession, "a1");
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(text_at(all[4], "type"), "user");
  EXPECT_EQ(message_text(all[4]), "three");
  EXPECT_EQ(text_at(all[4], "parentUuid"), text_at(all[3], "uuid"));
  EXPECT_EQ(message_text(all[5]), "noted again");
  EXPECT_EQ(text_at(all[5], "sessionId"), kSession);

  // Without a session named and no child, the engine reads the session it
  // remembers for the agent, unless only what is attributed to the agent is
  // asked for.
  const auto unnamed = [&](bool attributed_only) {
    a.send(fmt::format(R"({{"type":"hydrate","attributedOnly":{},"cwd":{}}})", attributed_only,
                       json_string((e.dir() / "work").string())),
           "a1");
    const bj::object m = msg_of(a.until(is("hydrated"), "the hydrated page"));
    const bj::value* records = m.if_contains("records");
    return records != nullptr && records->is_array() ? records->as_array().size() : std::size_t{0};
  };
  EXPECT_EQ(unnamed(false), 6u);
  EXPECT_EQ(unnamed(true), 0u);
}

// ---- the permission prompt ---------------------------------------------------------

TEST(ClaudeTurn, PromptAnswersGiveTheToolResultAndEachAnswerReachesTheProgramOnce) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  constexpr std::string_view kSession = "7e1d2c3b-4a5f-4b6c-8d7e-9f0a1b2c3d4e";
  const fs::path record = e.dir() / "fake-stdin";
  App a(e, "chat");
  const std::uint64_t pid = open_agent(a, e, {{"FAKE_CLAUDE_SESSION_ID", std::string(kSession)},
                                              {"FAKE_CLAUDE_PERMISSION_WORD", "files"},
                                              {"FAKE_CLAUDE_RECORD", record.string()},
                                              {"FAKE_CLAUDE_REPLY", "done"},
                                              {"FAKE_CLAUDE_STREAM_MS", "10"}});
  ASSERT_NE(pid, 0u);
  left.add(pid);

  struct Case {
    std::string name;
    std::string answer;  // the response object of the control_response, without the request id
    std::string tool_result;
    bool denied;
  };
  const std::vector<Case> cases = {
      {"allow", R"({"behavior":"allow","updatedInput":{"command":"ls","description":"List files"}})", "file.txt",
       false},
      {"deny with a message", R"({"behavior":"deny","message":"Not now, thanks"})", "Not now, thanks", true},
      {"deny without one", R"({"behavior":"deny"})", "The user doesn't want to proceed with this tool use.", true},
  };
  // A message without the word gets its reply without a prompt.
  a.send(user_msg("hi", "m-hi"), "a1");
  std::vector<std::string> before;
  ASSERT_FALSE(a.until(is_record("result"), "the reply to hi", &before).empty());
  EXPECT_EQ(std::find_if(before.begin(), before.end(), [](const std::string& t) { return is_prompt(t); }),
            before.end());

  std::vector<std::string> request_ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.send(user_msg("list the files", "m-" + std::to_string(request_ids.size())), "a1");
    std::vector<std::string> seen;
    const std::string prompt = a.until(is_prompt, "the prompt", &seen);
    ASSERT_FALSE(prompt.empty());
    const std::string id = text_at(payload_of(prompt), "request_id");
    request_ids.push_back(id);
    // The tool call the prompt is about is already in the conversation.
    ASSERT_NE(std::find_if(seen.begin(), seen.end(),
                           [](const std::string& t) { return message_text(payload_of(t)) == "tool:Bash"; }),
              seen.end());
    a.send(fmt::format(R"({{"type":"controlResponse","payload":{{"type":"control_response","response":)"
                       R"({{"subtype":"success","request_id":{},"response":{}}}}}}})",
                       json_string(id), c.answer),
           "a1");
    seen.clear();
    const std::string result = a.until(is_record("result"), "the result", &seen);
    ASSERT_FALSE(result.empty());
    const auto tool_result = std::find_if(seen.begin(), seen.end(), is_record("user"));
    ASSERT_NE(tool_result, seen.end());
    const bj::object user = payload_of(*tool_result);
    EXPECT_EQ(message_text(user), "result:" + c.tool_result) << bj::serialize(user);
    EXPECT_EQ(user.at("message").at("content").at(0).at("is_error").as_bool(), c.denied);
    EXPECT_EQ(text_at(payload_of(result), "result"), "done");
    EXPECT_EQ(payload_of(result).at("permission_denials").as_array().size(), c.denied ? 1u : 0u) << result;
  }

  // Each answer reached the program once.
  const std::string lines = slurp(record);
  for (const std::string& id : request_ids) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = lines.find(R"("request_id":")" + id + '"', at)) != std::string::npos; ++at)
      ++count;
    EXPECT_EQ(count, 1u) << id << " in\n" << lines;
  }
  // And the conversation, tool results included, is in the transcript.
  a.send(R"({"type":"release"})", "a1");
  ASSERT_FALSE(a.until(is("released"), "released", nullptr, Millis{30000}).empty());
  std::vector<std::string> texts;
  for (const bj::object& r : hydrate(a, e, kSession, "a1")) texts.push_back(message_text(r));
  EXPECT_EQ(texts, (std::vector<std::string>{"hi", "done", "list the files", "tool:Bash", "result:file.txt", "done",
                                             "list the files", "tool:Bash", "result:Not now, thanks", "done",
                                             "list the files", "tool:Bash",
                                             "result:The user doesn't want to proceed with this tool use.", "done"}));
}

}  // namespace

}  // namespace e2e_claude_turn_test
