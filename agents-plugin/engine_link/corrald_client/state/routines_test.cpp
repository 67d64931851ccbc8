// The client's walks over /ready children, its own agents, its peers and the
// tool calls of Claude Code records.
#include "agents-plugin/engine_link/corrald_client/state/routines.hpp"

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/corrald_client/state/client_test_support.hpp"

namespace state_routines_test {
namespace {

using corrald_client::AwaitedToolUse;
using corrald_client::ClientPtr;
using corrald_client::CorraldClient;
using corrald_client::Endpoint;
using corrald_client::test_support::parse_json;

// Flattens a blocker to "agent:work", or "-" for none, so that expected results can be written as
// plain text.
std::string blocker_text(const std::optional<corrald_update::CorraldUpdateBlocker>& b) {
  if (!b) return "-";
  return b->agent_id + ":" + std::string(corrald_update::spelling(b->work));
}

// What keeps a /ready child busy, and the children that are skipped.
TEST(ReadyBusyAgent, KindsByPriority) {
  struct Case {
    const char* child;
    const char* want;
  };
  // The first five rows take the kinds away one after the other, down to the subagent fallback.
  // Then come values of unexpected types: 1.5 and "2" are no counts, so the fallback applies
  // again, while -1 open tasks are passed over and 3 shells decide. An "alive" of "no" is not the
  // boolean false, so that child counts; a "busy" of 1 is not the boolean true, so that one does
  // not.
  const Case cases[] = {
      {R"({"agentId":"a","busy":true,"turnOpen":true,"workflow":true,"openTasks":1})", "a:turn"},
      {R"({"agentId":"a","busy":true,"turnOpen":false,"workflow":true,"openTasks":1})", "a:workflow"},
      {R"({"agentId":"a","busy":true,"workflow":false,"openTasks":2,"backgroundShells":1})", "a:subagent"},
      {R"({"agentId":"a","busy":true,"turnOpen":false,"workflow":false,"openTasks":0,"backgroundShells":2})",
       "a:shell"},
      {R"({"agentId":"a","busy":true,"turnOpen":false,"workflow":false,"openTasks":0})", "a:subagent"},
      {R"({"agentId":"a","busy":true,"openTasks":1.5,"backgroundShells":"2"})", "a:subagent"},
      {R"({"agentId":"a","busy":true,"openTasks":-1,"backgroundShells":3})", "a:shell"},
      {R"({"agentId":"a","busy":true,"turnOpen":"yes"})", "a:subagent"},
      {R"({"agentId":"a","busy":true,"alive":true})", "a:subagent"},
      {R"({"agentId":"a","busy":true,"alive":"no"})", "a:subagent"},
      {R"({"agentId":"a","busy":true,"alive":false,"turnOpen":true})", "-"},
      {R"({"agentId":"a","busy":false,"turnOpen":true})", "-"},
      {R"({"agentId":"a","busy":1,"turnOpen":true})", "-"},
      {R"({"agentId":"a","turnOpen":true})", "-"},
      {R"({"agentId":7,"busy":true})", "-"},
      {R"({"busy":true})", "-"},
      {R"(["a",true])", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(blocker_text(corrald_client::ready_busy_agent(parse_json(c.child))), c.want) << c.child;
}

// The client's own agents, walked in the caller's order: each call gives the
// next busy one with its first kind, and the walk ends with none.
TEST(OwnBusyAgent, WalksTheIdsInOrder) {
  ClientPtr c = CorraldClient::create(Endpoint::local(3044));
  c->turns.with([](corrald_client::IdSet& s) { s.insert("turn"); });
  // The agent turn also gets a workflow, and the expected "turn:turn" shows that the open turn
  // wins. The agent empty has an entry without runs, which must not count as busy.
  c->workflows.with([](auto& m) {
    m["wf"] = {"run-1"};
    m["turn"] = {"run-2"};
    m["empty"] = {};
  });
  c->tasks.with([](auto& m) { m["task"]["t1"] = corrald_client::TaskMark{true, false}; });
  // The agent task gets a shell besides its task and is still expected as "task:subagent", because
  // tasks are asked about before shells.
  c->shells.with([](auto& m) {
    m["shell"] = {"s1"};
    m["task"] = {"s2"};
  });
  // The busy agents stand in neither alphabetical nor priority order, with quiet ones before,
  // between and after them, so the result can match only if the walk keeps the caller's order.
  const std::vector<std::string> ids = {"idle", "shell", "empty", "task", "turn", "wf", "idle2"};
  // rest is the walk's cursor, a view of ids that each call shortens, so ids must outlive it.
  std::span<const std::string> rest(ids);
  std::vector<std::string> got;
  while (auto b = corrald_client::own_busy_agent(rest, *c)) got.push_back(blocker_text(b));
  EXPECT_EQ(got, (std::vector<std::string>{"shell:shell", "task:subagent", "turn:turn", "wf:workflow"}));
  // The last call passes over idle2, finds nobody busy and returns none, which leaves the span
  // empty.
  EXPECT_TRUE(rest.empty());

  // Without a busy agent a single call uses up the whole list and gives none.
  const std::vector<std::string> quiet = {"idle", "empty"};
  std::span<const std::string> none(quiet);
  EXPECT_EQ(corrald_client::own_busy_agent(none, *c), std::nullopt);
  // The turns, workflows, tasks and shells set above are still in place, so those records alone do
  // not make a blocker here.
  EXPECT_EQ(c->blockers_of().size(), 0u) << "no live children: nothing blocks";
}

TEST(FirstPeerWithPort, TheFirstPeerThatListens) {
  ClientPtr a = CorraldClient::create(Endpoint::local(3044), corrald_client::ClientRole::Peer);
  ClientPtr b = CorraldClient::create(Endpoint::local(3045), corrald_client::ClientRole::Peer);
  ClientPtr d = CorraldClient::create(Endpoint::local(3046), corrald_client::ClientRole::Peer);
  // Setting each port explicitly keeps the result independent of what create leaves there.
  a->port.set(std::nullopt);
  b->port.set(std::uint16_t{3045});
  d->port.set(std::uint16_t{3046});
  // The walk must pass over the null pointer and the peer without a port, then stop at b: 3045 is
  // expected, although d has a port too.
  const auto first = corrald_client::first_peer_with_port({nullptr, a, b, d});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, b);
  EXPECT_EQ(first->second, 3045);
  // A list whose only peer has no port ends like an empty one, without a result.
  EXPECT_EQ(corrald_client::first_peer_with_port({a}), std::nullopt);
  EXPECT_EQ(corrald_client::first_peer_with_port({}), std::nullopt);
}

// The tool calls of a Claude Code record that start or watch background
// tasks: Monitor always, Bash only in the background and naming a task's
// output file.
TEST(BackgroundTaskRefs, BashAndMonitorCalls) {
  struct Case {
    const char* what;
    const char* item;
    std::optional<AwaitedToolUse> want;
  };
  // The row with id m2 has "-" and "_" inside its task id. Row b1 names two, one and two again,
  // which leaves {"two", "one"} in order of first appearance. Rows b2 to b6 each break one
  // condition that b1 meets: the ".output" ending, an id without a dot, an id that is not empty,
  // the background flag, and that flag being a boolean. The Read row would pass as Bash and fails
  // on its name alone.
  const Case cases[] = {
      {"a monitor call, no command", R"({"type":"tool_use","id":"m1","name":"Monitor","input":{}})",
       AwaitedToolUse{"m1", {}}},
      {"a monitor call without input", R"({"type":"tool_use","id":"m1","name":"Monitor"})", AwaitedToolUse{"m1", {}}},
      {"a monitor naming tasks",
       R"({"type":"tool_use","id":"m2","name":"Monitor","input":{"command":"tail -f /tmp/x/tasks/b7-_Z.output"}})",
       AwaitedToolUse{"m2", {"b7-_Z"}}},
      {"background bash, ids once in order",
       R"({"type":"tool_use","id":"b1","name":"Bash","input":{"run_in_background":true,)"
       R"("command":"cat /t/tasks/two.output /t/tasks/one.output; cat /t/tasks/two.output"}})",
       AwaitedToolUse{"b1", {"two", "one"}}},
      {"a task path without .output",
       R"({"type":"tool_use","id":"b2","name":"Bash","input":{"run_in_background":true,"command":"cat /t/tasks/abc"}})",
       std::nullopt},
      {"an id with a dot",
       R"({"type":"tool_use","id":"b3","name":"Bash","input":{"run_in_background":true,"command":"cat /t/tasks/a.b.output"}})",
       std::nullopt},
      {"an empty id",
       R"({"type":"tool_use","id":"b4","name":"Bash","input":{"run_in_background":true,"command":"cat /t/tasks/.output"}})",
       std::nullopt},
      {"bash in the foreground",
       R"({"type":"tool_use","id":"b5","name":"Bash","input":{"command":"cat /t/tasks/x.output"}})", std::nullopt},
      {"run_in_background not a bool",
       R"({"type":"tool_use","id":"b6","name":"Bash","input":{"run_in_background":"true","command":"cat /t/tasks/x.output"}})",
       std::nullopt},
      {"another tool",
       R"({"type":"tool_use","id":"r1","name":"Read","input":{"run_in_background":true,"command":"/t/tasks/x.output"}})",
       std::nullopt},
      {"not a tool use", R"({"type":"text","id":"m1","name":"Monitor"})", std::nullopt},
      {"an id that is no text", R"({"type":"tool_use","id":1,"name":"Monitor"})", std::nullopt},
      {"not an object", R"("Monitor")", std::nullopt},
  };
  // The row's description is printed on a mismatch, since the loop shares one expectation among
  // all cases.
  for (const Case& c : cases) EXPECT_EQ(corrald_client::background_task_refs(parse_json(c.item)), c.want) << c.what;
}

}  // namespace
}  // namespace state_routines_test
