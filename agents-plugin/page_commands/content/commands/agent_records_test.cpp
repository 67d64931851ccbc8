// The agent record commands through the dispatcher on a real agents.json:
// the remote agent's record, label and log line; the order an important
// agent takes (and its ceiling); the three compatibility answers, given while
// another thread holds the workspace; and what every refusal leaves alone,
// in the file and in memory.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/agents/state/thread_gate/listed.hpp"
#include "agents-plugin/page_commands/content/commands/record_test_world.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/flock_holder.hpp"

namespace agent_records_test {

namespace fs = std::filesystem;
using record_test::World;
using namespace std::chrono_literals;

// Each agent gets the label "agent 3", from which a generated label becomes "agent 4". The
// creation time matters too: an agent without an order is ranked by it when the top order is
// worked out.
workspace::Agent ar_agent(std::string id, std::optional<std::int64_t> order = std::nullopt,
                          std::int64_t created_at = 1'000) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = "agent 3";
  a.order = order;
  a.created_at = created_at;
  return a;
}

// The id doubles as the name. The path is one not expected to exist, so these tests depend on
// records alone and on no project folder.
workspace::Project ar_project(std::string id, std::vector<workspace::Agent> agents) {
  workspace::Project p;
  p.id = std::move(id);
  p.name = p.id;
  p.path = "/nonexistent/" + p.id;
  p.agents = std::move(agents);
  return p;
}

// Project p with one local agent "a1", project q, and host h1.
workspace::Workspace ar_remote_workspace() {
  workspace::Workspace ws;
  ws.projects = {ar_project("p", {ar_agent("a1")}), ar_project("q", {})};
  workspace::Host h;
  h.id = "h1";
  h.alias = "box";
  h.label = "box";
  ws.hosts = {h};
  return ws;
}

// A record that cannot be serialised becomes its error text in angle brackets, which no command's
// answer equals, so the comparison fails and shows the reason.
std::string ar_json(const workspace::Agent& a) {
  auto text = gui::agent_record_to_json(a);
  return text ? *text : "<" + text.error() + ">";
}

// ---- agent_add_remote -------------------------------------------------------------

TEST(AgentAddRemote, SavesTheRecordFirstInItsProjectAndLogsAfterTheSave) {
  struct Case {
    // Pasted into the arguments as it stands, so a string carries its own quotes. A null pointer
    // leaves the key out, while "null" sends an explicit JSON null; both must lead to a generated
    // label.
    const char* label;  // the label member's JSON, or none
    const char* want;
  };
  const Case cases[] = {
      {R"("  scout  ")", "scout"},
      {R"("\u3000fern\t")", "fern"},  // Unicode white space too
      {nullptr, "agent 4"},           // one past the project's "agent 3"
      {"null", "agent 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label ? c.label : "absent");
    // A new world for each case: the count of two agents and the label "agent 4" both rely on a1
    // being the project's sole agent beforehand.
    World world;
    world.write(ar_remote_workspace());
    testing_support::LogCapture logs;
    std::string args = R"({"projectId":"p","hostId":"h1")";
    if (c.label) args += std::string(R"(,"label":)") + c.label;
    const std::string answer = world.call("agent_add_remote", args + "}");

    auto saved = world.read();
    // This refers into `saved`, which therefore has to stay a named variable that lives as long as
    // the checks below.
    const auto& agents = record_test::project_in(saved, "p")->agents;
    // Fatal, because front() and back() are undefined on an empty list. The answer is printed
    // since it holds the error if the command refused.
    ASSERT_EQ(agents.size(), 2u) << answer;
    const workspace::Agent& added = agents.front();
    // The id is generated by the command, so the expected JSON is built from the saved record and
    // not written out in the table.
    EXPECT_EQ(answer, ar_json(added)) << "the answer is the record as saved";
    EXPECT_EQ(added.label, c.want);
    EXPECT_EQ(added.host_id, "h1");
    EXPECT_FALSE(added.id.empty());
    // With a1 last, the new agent was put in front of it and not appended.
    EXPECT_EQ(agents.back().id, "a1");
    EXPECT_TRUE(record_test::project_in(saved, "q")->agents.empty());
    auto memory = world.memory();
    EXPECT_EQ(record_test::project_in(memory, "p")->agents.size(), 2u) << "the saved record is in memory too";
    // The pattern stops right after "dur_ms=" because the duration differs from run to run.
    EXPECT_EQ(logs.matching("INFO agent_add_remote agent=" + added.id + " host_id=h1 dur_ms=").size(), 1u)
        << testing::PrintToString(logs.lines());
    // The add also leaves a spawn timeline under the new agent's id, marked remote and with its
    // start already set.
    auto timeline = spawn_timeline::take_spawn_timeline(*world.state, added.id);
    ASSERT_TRUE(timeline);
    EXPECT_TRUE(timeline->remote);
    EXPECT_TRUE(timeline->start);
  }
}

// Refuses every new thread of project p.
class ArRefusingCleanup final : public thread_gate::CleanupAdmission {
 public:
  // A returned string is the refusal and ends up after "error: " in the answer; nullopt admits the
  // thread. Project q stays open so that other refusals can be reached there.
  std::optional<std::string> admit_new_thread(const workspace::Workspace&, std::string_view project_id) override {
    if (project_id == "p") return std::string("cleanupInProgress");
    return std::nullopt;
  }
  std::optional<std::string> fence_thread_roots(const workspace::Workspace&, const workspace::Project&,
                                                const workspace::Agent&) override {
    return std::nullopt;
  }
};

TEST(AgentAddRemote, RefusalsLeaveTheWorkspaceAsItWas) {
  World world;
  world.write(ar_remote_workspace());
  // A successful save gives the file a new inode, as the marking test below checks at each step.
  // An unchanged inode at the end therefore shows that no call here saved.
  const ino_t before = world.inode();
  world.state->life_cycle.cleanup = std::make_shared<ArRefusingCleanup>();
  testing_support::LogCapture logs;
  struct Case {
    const char* args;
    const char* want;
  };
  // The project p row is valid apart from the cleanup, so the cleanup alone can refuse it. The bad
  // label and argument rows use q, where the cleanup admits threads and cannot hide the error
  // under test.
  const Case cases[] = {
      {R"({"projectId":"q","hostId":"nope"})", "error: host not found for remote agent"},
      {R"({"projectId":"nope","hostId":"nope"})", "error: host not found for remote agent"},  // the host first
      {R"({"projectId":"nope","hostId":"h1"})", "error: project not found"},
      {R"({"projectId":"p","hostId":"h1"})", "error: cleanupInProgress"},
      {R"({"projectId":"q","hostId":"h1","label":"0123456789012345678901234567890123456789012345678901234567890"})",
       "error: agent name is too long"},
      {R"({"projectId":"q"})",
       "error: invalid args `hostId` for command `agent_add_remote`: command agent_add_remote missing required key "
       "hostId"},
      {R"({"projectId":"q","hostId":"h1","label":5})",
       "error: invalid args `label` for command `agent_add_remote`: invalid type: integer `5`, expected a string"},
  };
  // The rows share one world because none of them may change it; the checks at the end cover them
  // all together.
  for (const Case& c : cases) EXPECT_EQ(world.call("agent_add_remote", c.args), c.want) << c.args;

  // An empty label is refused before the lock is asked for: another process
  // holding it past the wait does not change the answer.
  testing_support::EnvGuard wait("LOCK_WAIT_MS", "100");
  fs::path lock = world.home.primary();
  // += appends to the file name itself, giving a sibling that ends in ".lock"; the / operator
  // would name a child of the file.
  lock += ".lock";
  testing_support::FlockHolder holder(lock);
  ASSERT_TRUE(holder.held());
  for (const char* label : {R"("")", R"("   ")", R"("\n\t")"}) {
    EXPECT_EQ(world.call("agent_add_remote", std::string(R"({"projectId":"q","hostId":"h1","label":)") + label + "}"),
              "error: agent name cannot be empty")
        << label;
  }
  // The counterpart to the loop: without a label the same request does get as far as the lock and
  // fails there. This proves the lock was really held while the empty labels were answered.
  const std::string locked = world.call("agent_add_remote", R"({"projectId":"q","hostId":"h1"})");
  EXPECT_TRUE(locked.starts_with("error: acquire workspace lock: ")) << locked;

  EXPECT_EQ(world.inode(), before);
  auto saved = world.read();
  EXPECT_EQ(saved.projects[0].agents.size(), 1u);
  EXPECT_TRUE(saved.projects[1].agents.empty());
  EXPECT_EQ(world.memory().projects[1].agents.size(), 0u);
  EXPECT_TRUE(logs.matching("agent_add_remote").empty()) << testing::PrintToString(logs.lines());
  // A refused add must not leave a timeline behind for an agent that does not exist.
  EXPECT_TRUE(world.state->spawn_timelines.entries.empty());
}

// ---- agent_set_important ------------------------------------------------------------

TEST(AgentSetImportant, MarkingTakesTheTopOrderAndUnmarkingKeepsIt) {
  World world;
  workspace::Workspace ws;
  // The order in "other" is above everything in p, so a top order taken over the whole workspace
  // would show up as 2'000'000'001.
  ws.projects = {ar_project("other", {ar_agent("x", 2'000'000'000)}),
                 ar_project("p", {ar_agent("a", 5), ar_agent("b", 9), ar_agent("c", std::nullopt, 1'700'000'000)})};
  world.write(ws);
  struct Step {
    const char* agent;
    bool important;
    std::optional<std::int64_t> a, b, c;  // the orders afterwards
  };
  // c has no order and counts by its creation time, 1'700'000'000, which beats 5 and 9, so the
  // first mark gives a 1'700'000'001. By the fourth step a holds 1'700'000'002, and c takes the
  // number after it.
  const Step steps[] = {
      {"a", true, 1'700'000'001, 9, std::nullopt},
      {"a", true, 1'700'000'002, 9, std::nullopt},  // one past its own order now
      {"a", false, 1'700'000'002, 9, std::nullopt},
      {"c", true, 1'700'000'002, 9, 1'700'000'003},  // another project's larger order does not count
      {"b", false, 1'700'000'002, 9, 1'700'000'003},
  };
  // Every step works on the file the previous one left, so the expected orders build up and the
  // rows cannot be rearranged.
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.agent) + (s.important ? " true" : " false"));
    const ino_t before = world.inode();
    const std::string answer = world.call(
        "agent_set_important", std::string(R"({"projectId":"p","agentId":")") + s.agent +
                                   R"(","important":)" + (s.important ? "true" : "false") + "}");
    // Each call saves, even the last one, which unmarks b although it was never marked.
    EXPECT_NE(world.inode(), before);
    auto saved = world.read();
    const auto& agents = record_test::project_in(saved, "p")->agents;
    for (const auto& agent : agents) {
      if (agent.id == s.agent) {
        EXPECT_EQ(answer, ar_json(agent));
        EXPECT_EQ(agent.important, s.important);
      }
    }
    // Checked by position: marking changes an agent's order value but does not move its record
    // within the list.
    EXPECT_EQ(agents[0].order, s.a);
    EXPECT_EQ(agents[1].order, s.b);
    EXPECT_EQ(agents[2].order, s.c);
    EXPECT_EQ(record_test::project_in(saved, "other")->agents[0].order, 2'000'000'000);
    auto memory = world.memory();
    EXPECT_EQ(record_test::project_in(memory, "p")->agents[0].order, s.a);
  }
}

// Orders compare as signed numbers, and the top order stops at the largest
// one instead of wrapping around to the smallest.
TEST(AgentSetImportant, TopOrderIsSignedAndSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::vector<workspace::Agent> agents;  // "t" is marked
    std::int64_t want;
  };
  // An agent with an order is ranked by that alone. In the negative case t was created at 1'000,
  // yet the top is o's -5 and the result -4; counting creation times would have given 1'001. At
  // the ceiling adding one would overflow, so t ends up sharing the largest value with o.
  const Case cases[] = {
      {"another agent at the ceiling", {ar_agent("t", 1), ar_agent("o", kMax)}, kMax},
      {"the target at the ceiling", {ar_agent("t", kMax)}, kMax},
      {"negative orders", {ar_agent("t", -7), ar_agent("o", -5, -9)}, -4},
      {"the smallest order", {ar_agent("t", kMin)}, kMin + 1},
      {"one below the ceiling", {ar_agent("t", kMax - 1)}, kMax},
      {"creation time only", {ar_agent("t", std::nullopt, 42), ar_agent("o", std::nullopt, 41)}, 43},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    workspace::Workspace ws;
    ws.projects = {ar_project("p", c.agents)};
    world.write(ws);
    world.call("agent_set_important", R"({"projectId":"p","agentId":"t","important":true})");
    auto saved = world.read();
    const auto& t = saved.projects[0].agents[0];
    EXPECT_TRUE(t.important);
    EXPECT_EQ(t.order, c.want);
  }
}

TEST(AgentSetImportant, RefusalsLeaveTheWorkspaceAsItWas) {
  World world;
  workspace::Workspace ws;
  ws.projects = {ar_project("p", {ar_agent("a", 5)}), ar_project("q", {ar_agent("b", 7)})};
  world.write(ws);
  const ino_t before = world.inode();
  struct Case {
    const char* args;
    const char* want;
  };
  // The first two rows are well formed and fail when the project or agent is looked up, the agent
  // only within the named project. The last two fail on the arguments themselves.
  const Case cases[] = {
      {R"({"projectId":"nope","agentId":"a","important":true})", "error: project not found"},
      {R"({"projectId":"p","agentId":"b","important":true})", "error: agent not found"},  // b is q's
      {R"({"projectId":"p","agentId":"a"})",
       "error: invalid args `important` for command `agent_set_important`: command agent_set_important missing "
       "required key important"},
      {R"({"projectId":"p","agentId":"a","important":"yes"})",
       "error: invalid args `important` for command `agent_set_important`: invalid type: string \"yes\", expected a "
       "boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(world.call("agent_set_important", c.args), c.want) << c.args;
  EXPECT_EQ(world.inode(), before);
  auto saved = world.read();
  EXPECT_FALSE(saved.projects[0].agents[0].important);
  EXPECT_EQ(saved.projects[0].agents[0].order, 5);
}

// ---- a refused save ----------------------------------------------------------------

TEST(AgentRecordCommands, ARefusedSaveAnswersTheStoresTextAndChangesNothing) {
  struct Case {
    const char* command;
    const char* args;
  };
  const Case cases[] = {
      {"agent_add_remote", R"({"projectId":"p","hostId":"h1","label":"x"})"},
      {"agent_set_important", R"({"projectId":"p","agentId":"a1","important":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    World world;
    world.write(ar_remote_workspace());
    // The refusal hangs on the backup file: deleting that further down is enough to let saves
    // through again.
    world.refuse_saves();
    // The bytes are compared here, so a rewrite in place would be noticed as well.
    const auto file_before = store_testing::slurp(world.home.primary());
    testing_support::LogCapture logs;
    EXPECT_EQ(world.call(c.command, c.args), "error: workspaceNewerSchema");
    EXPECT_EQ(store_testing::slurp(world.home.primary()), file_before);
    // The in-memory workspace is the file's, without the refused change.
    const auto memory = world.memory();
    ASSERT_EQ(memory.projects.size(), 2u);
    ASSERT_EQ(memory.projects[0].agents.size(), 1u);
    EXPECT_FALSE(memory.projects[0].agents[0].important);
    // Had the refused mark stayed in memory, a1 would now have order 1'001, one past its creation
    // time of 1'000.
    EXPECT_EQ(memory.projects[0].agents[0].order, std::nullopt);
    EXPECT_TRUE(logs.matching("INFO agent_add_remote").empty());
    EXPECT_TRUE(world.state->spawn_timelines.entries.empty());
    // With the backup gone, the next save goes through and holds only its own change.
    fs::remove(world.home.backup());
    EXPECT_FALSE(world.call(c.command, c.args).starts_with("error")) << c.command;
    auto saved = world.read();
    // The add leaves a1 and one new agent; a refused add lingering in memory could make that
    // three. The string_view compares the command's text, where two plain char pointers would
    // compare addresses.
    EXPECT_EQ(saved.projects[0].agents.size(), std::string_view(c.command) == "agent_add_remote" ? 2u : 1u);
  }
}

// ---- workspace_compat ----------------------------------------------------------------

TEST(WorkspaceCompat, AnswersEachShapeWhileTheWorkspaceIsHeld) {
  struct Case {
    // Presence decides, not content: an empty reason still answers readOnly. A reason also wins
    // over a newer schema when both are set, and a `newer` of 0 with no reason answers ok.
    std::optional<std::string> reason;
    std::uint32_t newer;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, 0, R"({"state":"ok"})"},
      {std::nullopt, 3, R"({"state":"newerSchema","found":3,"readable":2})"},
      {"engine store is read-only", 3, R"({"state":"readOnly","reason":"engine store is read-only"})"},
      {"held", 0, R"({"state":"readOnly","reason":"held"})"},
      {"", 0, R"({"state":"readOnly","reason":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    World world;
    // Both values are set before any other thread starts, so the command's thread reads them
    // without a race.
    world.state->store().store.set_read_only_reason(c.reason);
    world.state->store().newer_schema = c.newer;
    // Another thread holds the in-memory workspace for the whole call.
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, done = false;
    // Takes the workspace first and only then reports `holding`. Waiting on the condition variable
    // releases m but not the workspace, which stays held until this function returns.
    std::thread holder([&] {
      auto held = world.state->store().workspace.lock();
      std::unique_lock lock(m);
      holding = true;
      cv.notify_all();
      // The 10 s limit is longer than the 5 s the answer is given, so the workspace is still held
      // for that whole wait, and the thread ends even if it is never told to.
      cv.wait_for(lock, 10s, [&] { return done; });
    });
    {
      std::unique_lock lock(m);
      // The predicate covers a notification sent before this wait begins. The block then releases
      // m, which the holder needs in order to wake and finish.
      cv.wait(lock, [&] { return holding; });
    }
    auto call = testing_support::make_call("plugin:agents|workspace_compat", "{}");
    // Dispatched on its own thread, so that a command that did block on the workspace would not
    // block the test, which can time out and release the holder.
    std::thread caller([&] { gui::dispatch(world.app, call.invocation); });
    const auto answer = call.box->wait(5s);
    {
      std::lock_guard lock(m);
      // Changed under m, so the change cannot fall between the holder's check of `done` and its
      // going to sleep, where the notification would be lost.
      done = true;
    }
    cv.notify_all();
    // Both threads are joined before the fatal check below: a failed ASSERT returns at once, and
    // destroying a thread that is still joinable ends the whole process.
    holder.join();
    caller.join();
    ASSERT_TRUE(answer) << "no answer while the workspace was held";
    EXPECT_EQ(answer->kind, testing_support::Answer::Kind::Json);
    EXPECT_EQ(answer->text, c.want);
  }
}

// Without the plug-in's state every command answers the frame's text.
TEST(AgentRecordCommands, WithoutThePluginsStateEachCommandSaysSo) {
  // No state is handed to this app, which is the condition under test.
  testing_support::RecordingApp app;
  for (const char* command : {"agent_add_remote", "agent_set_important", "workspace_compat",
                              "project_add_promote_ignore", "project_remove_promote_ignore"}) {
    // The arguments lack keys such as hostId that agent_add_remote requires, yet the answer speaks
    // of the state, so the state is looked up before those arguments are.
    auto c = testing_support::make_call("plugin:agents|" + std::string(command), R"({"projectId":"p"})");
    // The dispatch itself still succeeds: the command is recognised, and the failure arrives as
    // its answer.
    ASSERT_TRUE(gui::dispatch(app, c.invocation));
    const auto answer = c.box->wait(5s);
    ASSERT_TRUE(answer) << command;
    EXPECT_EQ(answer->text, "state not managed for field `state` on command `" + std::string(command) + "`");
  }
}

}  // namespace agent_records_test
