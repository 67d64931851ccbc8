// User messages and control responses routed to an agent's child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/server/requests/routing.hpp"
#include "engine/server/test_support.hpp"

namespace {

using server::ChildPtr;
using server::ControlAlreadyAnswered;
using server::ControlFailed;
using server::ControlOutcome;
using server::ControlWritten;
using server::Refusal;
using server_test::make_shared_state;
using server_test::put;
using testing::ElementsAre;
using testing::IsEmpty;

// A child with every slot made, no process behind it, and a queue of
// `line_budget` lines.
ChildPtr queued_child(std::string agent_id, std::uint32_t pid, std::uint64_t line_budget = 1'024) {
  child::ChildConfig config;
  config.stdin_line_budget = line_budget;
  auto child = std::make_shared<child::ChildHandle>();
  // Assigning through the base reference replaces just the ChildState part of the handle. The id,
  // the pid and the alive flag are set after it, so this assignment cannot overwrite them.
  static_cast<child::ChildState&>(*child) = child::ChildState::make(config);
  child->agent_id = std::move(agent_id);
  child->pid = pid;
  // route_user_message refuses a child whose alive flag is down, so each test starts from one that
  // can be written to and lowers the flag itself where it needs to.
  child->alive->store(true);
  return child;
}

// Looks for the key alone: an entry holding a null child would count as listed too, though
// route_user_message treats it as no child.
bool in_table(server::Shared& shared, const std::string& agent) {
  return shared.agents.with([&](const auto& agents) { return agents.contains(agent); });
}

// Empties the channel without waiting and stops at the first try_recv that yields nothing. The
// lines are gone afterwards, so a second call shows just what was queued in between.
std::vector<std::string> drain(const ChildPtr& child) {
  std::vector<std::string> out;
  while (auto line = child->stdin_queue.channel->try_recv()) out.push_back(std::move(*line));
  return out;
}

// The doubled braces are fmt escapes for single ones. For "r1" the id lands in the outer
// "response" object, which is where answered_id looks for it; the nested "response" is not
// searched.
json::Value answer(std::string_view request_id) {
  return boost::json::parse(fmt::format(
      R"({{"type":"control_response","response":{{"subtype":"success","request_id":"{}","response":{{"behavior":"allow"}}}}}})",
      request_id));
}

// The same text as answer(), left unparsed. Drained lines are compared with it character for
// character, so key order and the lack of spaces have to match what the child's queue receives.
std::string answer_line(std::string_view request_id) {
  return fmt::format(
      R"({{"type":"control_response","response":{{"subtype":"success","request_id":"{}","response":{{"behavior":"allow"}}}}}})",
      request_id);
}

// Turns the outcome into a word, so that a failed expectation prints something readable.
// ControlFailed is the one alternative left after the two tests; its error is not shown.
const char* name(const ControlOutcome& outcome) {
  if (std::holds_alternative<ControlWritten>(outcome)) return "written";
  if (std::holds_alternative<ControlAlreadyAnswered>(outcome)) return "alreadyAnswered";
  return "failed";
}

// ---- User messages ------------------------------------------------------------------

TEST(RouteUserMessage, DeliversToALiveChildAndSaysWhetherItWentIntoTheOpenTurn) {
  auto shared = make_shared_state();
  const ChildPtr child = queued_child("a1", 100);
  put(*shared, child);
  // The expected object equals a bare SendRoute only when it holds that value, so a refusal fails
  // this comparison as well.
  EXPECT_EQ(server::route_user_message(*shared, "a1", json::Value("hello"), "run-1", std::string("m1")),
            child::SendRoute::new_turn);
  const std::vector<std::string> lines = drain(child);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("content":"hello")"), std::string::npos) << lines[0];
  // the first opened the turn: the next is read during it, until its result
  EXPECT_EQ(server::route_user_message(*shared, "a1", json::Value("more"), "run-1", std::string("m2")),
            child::SendRoute::into_turn);
  // No process is there to finish the turn, so the slot is emptied by hand; m3 then opens a new
  // turn where m2 had joined the open one.
  child->turn->set(std::nullopt);
  EXPECT_EQ(server::route_user_message(*shared, "a1", json::Value("next"), "run-1", std::string("m3")),
            child::SendRoute::new_turn);
}

// The cases follow the order of the checks in route_user_message: entry, releasing, alive, then
// the push. Because releasing is tested first, a child that is both releasing and dead gets the
// releasing words and stays in the table; only the plain dead ones are unregistered.
TEST(RouteUserMessage, RefusalsCarryTheirCodesAndTexts) {
  enum class Setup { none, dead, dead_codex, releasing_alive, releasing_muse, releasing_dead, queue_full, stdin_closed };
  struct Case {
    const char* name;
    Setup setup;
    Refusal refusal;
    bool still_listed;
  };
  // The words name the provider of the child the engine has, and none
  // without one: the agent may have been switched to another since.
  const Case cases[] = {
      {"no entry", Setup::none, {"noChild", "no live child for this agent"}, false},
      {"dead child", Setup::dead, {"noChild", "no live claude child for this agent"}, false},
      {"dead codex child", Setup::dead_codex, {"noChild", "no live codex child for this agent"}, false},
      {"releasing, still alive", Setup::releasing_alive, {"noChild", "claude child for this agent is being released"}, true},
      {"releasing muse child", Setup::releasing_muse, {"noChild", "muse child for this agent is being released"}, true},
      {"releasing, dead", Setup::releasing_dead, {"noChild", "claude child for this agent is being released"}, true},
      {"input queue full", Setup::queue_full,
       {"childBusy", "claude child is not reading its input; message not delivered"}, true},
      {"stdin closed", Setup::stdin_closed, {"noChild", "child stdin is closed"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = make_shared_state();
    // With a budget of one line, the single line pushed by the queue_full case is enough to have
    // the message refused.
    const ChildPtr child = queued_child("a1", 100, 1);
    switch (c.setup) {
      case Setup::none:
        break;
      case Setup::dead:
        child->alive->store(false);
        break;
      case Setup::dead_codex:
        child->driver = child::Codex{};
        child->alive->store(false);
        break;
      case Setup::releasing_alive:
        child->releasing->store(true);
        break;
      case Setup::releasing_muse:
        child->driver = child::Muse{};
        child->releasing->store(true);
        break;
      case Setup::releasing_dead:
        child->releasing->store(true);
        child->alive->store(false);
        break;
      case Setup::queue_full:
        ASSERT_TRUE(child::push_stdin_line(child->stdin_queue, "{}"));
        break;
      case Setup::stdin_closed:
        // The alive flag stays up here, so the refusal comes from child::user_message. Any error
        // that is not the busy one becomes "noChild", and the entry is kept.
        child::close_queue(child->stdin_queue);
        break;
    }
    if (c.setup != Setup::none) put(*shared, child);
    EXPECT_EQ(server::route_user_message(*shared, "a1", json::Value("hi"), "run-1", std::nullopt),
              std::unexpected(c.refusal));
    // A dead child found on the way is taken out of the table at once.
    EXPECT_EQ(in_table(*shared, "a1"), c.still_listed);
  }
}

// ---- Control responses --------------------------------------------------------------

TEST(RouteControlResponse, SameAnswerTwiceReachesTheChildOnce) {
  auto shared = make_shared_state();
  const ChildPtr child = queued_child("a1", 100);
  // Two requests wait, so the test can tell removing the answered one from clearing the whole
  // slot. The router does not touch this slot itself; write_control_response does that.
  child->pending_requests->set({child::PendingRequest{"r1", nullptr}, child::PendingRequest{"r2", nullptr}});

  EXPECT_STREQ(name(server::route_control_response(*shared, "a1", child, answer("r1"))), "written");
  // r1 is already among the remembered ids, so the call returns before anything is written.
  EXPECT_STREQ(name(server::route_control_response(*shared, "a1", child, answer("r1"))), "alreadyAnswered");
  EXPECT_THAT(drain(child), ElementsAre(answer_line("r1")));
  // The answered permission prompt is no longer waiting; the other one is.
  const std::vector<child::PendingRequest> pending = child->pending_requests->copy();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].request_id, "r2");
}

// Both children belong to a1 and so share one entry. The change of pid from 100 to 200 clears its
// ids, which lets r1 through again.
TEST(RouteControlResponse, ARespawnedChildStartsAfresh) {
  auto shared = make_shared_state();
  const ChildPtr old_child = queued_child("a1", 100);
  ASSERT_STREQ(name(server::route_control_response(*shared, "a1", old_child, answer("r1"))), "written");

  const ChildPtr new_child = queued_child("a1", 200);
  EXPECT_STREQ(name(server::route_control_response(*shared, "a1", new_child, answer("r1"))), "written");
  EXPECT_THAT(drain(new_child), ElementsAre(answer_line("r1")));
  // The lambda returns by value, so the entry is a copy that can be read after the lock is let go.
  const server::AnsweredRequests entry = shared->answered_requests.with([](auto& m) { return m.at("a1"); });
  EXPECT_EQ(entry.pid, 200u);
  EXPECT_THAT(entry.ids, ElementsAre("r1"));
}

TEST(RouteControlResponse, KeepsTheLast64IdsPerAgent) {
  auto shared = make_shared_state();
  const ChildPtr child = queued_child("a1", 100);
  // The ids pile up as r1 to r65; at 65 entries the limit of 64 drops r1 from the front and leaves
  // r2 to r65.
  for (int i = 1; i <= 65; ++i) {
    ASSERT_STREQ(name(server::route_control_response(*shared, "a1", child, answer(fmt::format("r{}", i)))),
                 "written");
  }
  EXPECT_EQ(drain(child).size(), 65u);
  // The 65th pushed the first out: it is written again; the second is still known.
  EXPECT_STREQ(name(server::route_control_response(*shared, "a1", child, answer("r1"))), "written");
  // Asks for r3 and not r2, because writing r1 again pushed r2 out: the list now runs from r3 to
  // r65 and ends with r1.
  EXPECT_STREQ(name(server::route_control_response(*shared, "a1", child, answer("r3"))), "alreadyAnswered");
  EXPECT_THAT(drain(child), ElementsAre(answer_line("r1")));
  // Another agent's answers have a list of their own.
  const ChildPtr other = queued_child("a2", 300);
  // r3 is still remembered for a1, yet a2 gets it written, since the entries are keyed by agent
  // id.
  EXPECT_STREQ(name(server::route_control_response(*shared, "a2", other, answer("r3"))), "written");
}

TEST(RouteControlResponse, AFailedWriteIsNotRememberedSoARetryGoesOut) {
  auto shared = make_shared_state();
  const ChildPtr child = queued_child("a1", 100, 1);
  // Uses up the one-line budget, so that the answer below meets a full queue.
  ASSERT_TRUE(child::push_stdin_line(child->stdin_queue, "{}"));

  const ControlOutcome failed = server::route_control_response(*shared, "a1", child, answer("r1"));
  ASSERT_TRUE(std::holds_alternative<ControlFailed>(failed));
  EXPECT_TRUE(child::is_child_busy(std::get<ControlFailed>(failed).error));

  drain(child);
  // The test plays the reader: it takes the filler line off the channel and then reports it as
  // written, before the retry.
  child::note_written(child->stdin_queue, 2);
  // The id is stored only after a successful write; had the failed attempt stored it, this would
  // say "alreadyAnswered" and the child would never get its answer.
  EXPECT_STREQ(name(server::route_control_response(*shared, "a1", child, answer("r1"))), "written");
  EXPECT_THAT(drain(child), ElementsAre(answer_line("r1")));
}

TEST(RouteControlResponse, AnswersWithoutARequestIdAreWrittenEveryTime) {
  auto shared = make_shared_state();
  const ChildPtr child = queued_child("a1", 100);
  const json::Value payload = boost::json::parse(R"({"type":"control_response","response":{"subtype":"success"}})");
  EXPECT_STREQ(name(server::route_control_response(*shared, "a1", child, payload)), "written");
  EXPECT_STREQ(name(server::route_control_response(*shared, "a1", child, payload)), "written");
  EXPECT_EQ(drain(child).size(), 2u);
  // Without an id the router returns before it reaches answered_requests, so not even an empty
  // entry for a1 is made.
  EXPECT_THAT(shared->answered_requests.copy(), IsEmpty());
}

}  // namespace
