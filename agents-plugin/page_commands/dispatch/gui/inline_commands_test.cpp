// The inline commands on a real workspace file in a HOME of the test's own:
// the order values `agent_reorder` sets, the default browser profile and the
// agents that keep the profile they had, what each refusal leaves untouched,
// and the hand-offs of agent_add, task_start and gui_mcp to test owners.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/session_services/services.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/flock_holder.hpp"
#include "testing/recording_app.hpp"

namespace inline_commands_test {

namespace fs = std::filesystem;
using agents_plugin::AppState;
using testing_support::RecordingApp;
using workspace::UiMode;

// An application with the plug-in's state and a workspace file of its own.
struct InlineWorld {
  // Members are built in the order written and destroyed in reverse, so the home exists before the
  // application and the state are made, and outlives both.
  store_testing::Home home;
  RecordingApp app;
  // Made from `app`, so it has to stay declared after it. The tests keep this pointer to set
  // `services` on the very state the commands read.
  std::shared_ptr<AppState> state = AppState::make(app);

  // Dispatch is handed only the application, so the state has to be registered with it for a
  // command to find it.
  InlineWorld() { app.manage(state); }

  // Tests write the file before they take the baseline inode; writing after it could make the
  // inode comparison speak of the test's own write instead of the command's save.
  void write(const workspace::Workspace& ws) const { store_testing::write_workspace(home, ws); }
  workspace::Workspace read() const { return store_testing::read_workspace(home); }
  // The file's inode: a save replaces the file, so a new inode is a save.
  ino_t inode() const { return store_testing::workspace_inode(home); }

  // Invokes `command` and gives its answer: the JSON text, or "error: <text>".
  std::string call(const std::string& command, const std::string& args) {
    // The prefix is added here so that the tables below name only the bare command.
    auto c = testing_support::make_call("plugin:agents|" + command, args);
    // An EXPECT and not an ASSERT, because gtest's fatal assertions return without a value and
    // this function returns a string.
    EXPECT_TRUE(gui::dispatch(app, c.invocation));
    const auto answers = c.box->answers();  // inline: answered before dispatch returned
    // A command has to resolve its invocation exactly once: a second answer fails here as much as
    // a missing one.
    EXPECT_EQ(answers.size(), 1u) << command;
    // The expectation above does not stop the function, so the empty case returns before `front()`
    // would read an empty vector.
    if (answers.empty()) return "<none>";
    const auto& a = answers.front();
    // The prefix lets one string column of a table hold both outcomes: `null` is a JSON answer,
    // `error: project not found` a refusal.
    return a.kind == testing_support::Answer::Kind::Error ? "error: " + a.text : a.text;
  }
};

// Leaves `order` unset, which the reorder tests count on for agents that were never given a
// position. Without a `profile` the agent follows its project's default browser profile.
workspace::Agent ic_agent(std::string id, UiMode mode = UiMode::gui, std::optional<std::string> profile = {}) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = a.id;
  a.ui_mode = mode;
  a.browser_profile_id = std::move(profile);
  return a;
}

// The default browser profile stays unset, which reads as "default"; a test that needs another one
// sets it on the result.
workspace::Project ic_project(std::string id, std::vector<workspace::Agent> agents) {
  workspace::Project p;
  p.id = std::move(id);
  p.name = p.id;
  p.path = "/nonexistent/" + p.id;
  p.agents = std::move(agents);
  return p;
}

// The pointer goes into the workspace passed in, so that workspace must be a named object that
// outlives its use. Null when no project has the id.
workspace::Project* ic_project_in(workspace::Workspace& ws, std::string_view id) {
  for (auto& p : ws.projects)
    if (p.id == id) return &p;
  return nullptr;
}

// Uses the same conversion as the command's answer, so the two texts can be compared whole. A
// failed conversion comes back in angle brackets, which no JSON object text can equal.
std::string ic_project_json(const workspace::Project& p) {
  auto text = gui::project_record_to_json(p);
  return text ? *text : "<" + text.error() + ">";
}

// ---- agent_reorder ---------------------------------------------------------------

TEST(AgentReorder, OrderValuesCountDownFromTheListsLength) {
  // `a`, `b` and `c` are the orders expected after the call; `nullopt` means the agent still has
  // none. An agent that is not listed keeps what it had.
  struct Case {
    const char* ordered;  // the orderedIds JSON
    std::optional<std::int64_t> a, b, c;
  };
  // a and b start at 10 and 20, c without an order.
  const Case cases[] = {
      {R"(["a","b","c"])", 3, 2, 1},
      {R"(["c"])", 10, 20, 1},
      {R"(["b","zz","a"])", 1, 3, std::nullopt},  // an unknown id still takes its position
      {R"(["a","c","a"])", 1, 20, 2},              // a listed twice ends with its later position
      {R"([])", 10, 20, std::nullopt},
  };
  // The value is the list's length minus the index. For `["b","zz","a"]` the length is 3: b gets 3
  // - 0 = 3, zz matches no agent, and a gets 3 - 2 = 1. For `["a","c","a"]` a first gets 3, c gets
  // 2, then a is overwritten with 1. A fresh world per case keeps one case's orders out of the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ordered);
    InlineWorld world;
    workspace::Workspace ws;
    auto p = ic_project("p", {ic_agent("a"), ic_agent("b"), ic_agent("c")});
    p.agents[0].order = 10;
    p.agents[1].order = 20;
    // The other project comes first and also has an agent `a`, so a reorder that took the first
    // project, or matched agents across projects, would show.
    ws.projects = {ic_project("other", {ic_agent("a")}), p};
    world.write(ws);
    const ino_t before = world.inode();
    EXPECT_EQ(world.call("agent_reorder", std::string(R"({"projectId":"p","orderedIds":)") + c.ordered + "}"),
              "null");
    // With `[]` the loop over the ids does nothing, yet the save still runs and replaces the file.
    EXPECT_NE(world.inode(), before) << "saved even when nothing changed";
    // Kept in a variable because `agents` below refers into it.
    auto got = world.read();
    const auto& agents = ic_project_in(got, "p")->agents;
    EXPECT_EQ(agents[0].order, c.a);
    EXPECT_EQ(agents[1].order, c.b);
    EXPECT_EQ(agents[2].order, c.c);
    EXPECT_EQ(ic_project_in(got, "other")->agents[0].order, std::nullopt) << "another project's agent of that id";
  }
}

TEST(AgentReorder, RefusalsLeaveTheFileAlone) {
  InlineWorld world;
  workspace::Workspace ws;
  ws.projects = {ic_project("p", {ic_agent("a")})};
  world.write(ws);
  // One baseline serves the whole test, since none of the calls below may save.
  const ino_t before = world.inode();
  // The project is looked up under the write guard, but the refusal returns before any order is
  // set and before the save.
  EXPECT_EQ(world.call("agent_reorder", R"({"projectId":"nope","orderedIds":["a"]})"), "error: project not found");
  // The valid `a` in front does not count: the arguments are read whole before the workspace is
  // locked, so one bad element refuses the command.
  EXPECT_EQ(world.call("agent_reorder", R"({"projectId":"p","orderedIds":["a",1]})"),
            "error: invalid args `orderedIds` for command `agent_reorder`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(world.call("agent_reorder", R"({"orderedIds":["a"]})"),
            "error: invalid args `projectId` for command `agent_reorder`: command agent_reorder missing required key "
            "projectId");
  // Another process holds the workspace's lock past the wait: its text, nothing written.
  testing_support::EnvGuard wait("LOCK_WAIT_MS", "100");
  // The lock is a file beside the workspace file. `+=` appends to the file name itself, where `/=`
  // would add a path component.
  fs::path lock = world.home.primary();
  lock += ".lock";
  testing_support::FlockHolder holder(lock);
  // Fatal, because without the lock the next call would simply succeed and the checks after it
  // would say nothing about waiting.
  ASSERT_TRUE(holder.held());
  // These arguments are valid and the project exists, so the held lock is the only reason left for
  // a refusal.
  const std::string locked = world.call("agent_reorder", R"({"projectId":"p","orderedIds":["a"]})");
  EXPECT_TRUE(locked.starts_with("error: acquire workspace lock: ")) << locked;
  EXPECT_EQ(world.inode(), before);
  // A reorder that got through would have left 1 here: one id in the list, index 0, so 1 - 0.
  EXPECT_EQ(world.read().projects[0].agents[0].order, std::nullopt);
}

// ---- project_set_default_browser_profile ------------------------------------------------

TEST(ProjectDefaultBrowserProfile, AgentsThatFollowedTheDefaultKeepTheProfileTheyHad) {
  // One row is one change of the default, with what must be stored for the project and for four
  // kinds of agent.
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // the project's default before
    const char* args;                   // besides projectId
    // A request for "default" is stored as no value, the same as null, so `none` is expected for
    // both.
    std::optional<std::string> want_stored;
    // browserProfileId afterwards of: a GUI agent without one, one with Q, a
    // terminal agent without one, an agent of unknown mode without one
    std::optional<std::string> gui, own, terminal, unknown;
    // The log shows the profile as requested, not as stored: `default` and `-` stay apart here
    // although both store nothing.
    const char* logged;
  };
  const std::optional<std::string> none;
  // In "P to Q" the effective profile goes from P to Q, so the agents without their own get P
  // written in; the one with Q and the terminal agent are left alone. In "default to P" the agents
  // get the literal "default", since an unset value would now follow P. In "deleted to default"
  // both sides read as "default", so the agents stay unset while the stale id is still cleared
  // from the project.
  const Case cases[] = {
      {"P to default", "P", R"("profileId":"default")", none, "P", "Q", none, "P", "profile=default"},
      {"P to absent", "P", R"("profileId":null)", none, "P", "Q", none, "P", "profile=-"},
      {"P to Q", "P", R"("profileId":"Q")", "Q", "P", "Q", none, "P", "profile=Q"},
      {"default to P", none, R"("profileId":"P")", "P", "default", "Q", none, "default", "profile=P"},
      // A deleted profile's id reads as the default profile: nothing changes for the agents.
      {"deleted to default", "gone", R"("profileId":"default")", none, none, "Q", none, none, "profile=default"},
      {"the same again", "P", R"("profileId":"P")", "P", none, "Q", none, none, "profile=P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InlineWorld world;
    workspace::Workspace ws;
    // Only P and Q exist, which is what makes the stored id `gone` read as the default profile.
    ws.browser_profiles = {{"P", "Personal", {}}, {"Q", "Work", {}}};
    // The order matters: the checks below find the four agents by index 0 to 3.
    auto p = ic_project("p", {ic_agent("gui"), ic_agent("own", UiMode::gui, "Q"), ic_agent("terminal", UiMode::terminal),
                              ic_agent("unknown", UiMode::unknown)});
    p.default_browser_profile_id = c.stored;
    ws.projects = {p};
    world.write(ws);
    const ino_t before = world.inode();
    // Made inside the loop, so the count of log lines below covers this case alone.
    testing_support::LogCapture logs;
    const std::string answer =
        world.call("project_set_default_browser_profile", std::string(R"({"projectId":"p",)") + c.args + "}");
    // Holds for "the same again" too: the save does not depend on whether anything changed.
    EXPECT_NE(world.inode(), before);
    auto got = world.read();
    const workspace::Project& stored = got.projects.at(0);
    // The command builds its answer from the changed record before it saves, so comparing it with
    // the file read back shows that both carry the same project.
    EXPECT_EQ(answer, ic_project_json(stored)) << "the answer is the project as saved";
    EXPECT_EQ(stored.default_browser_profile_id, c.want_stored);
    EXPECT_EQ(stored.agents[0].browser_profile_id, c.gui);
    EXPECT_EQ(stored.agents[1].browser_profile_id, c.own);
    EXPECT_EQ(stored.agents[2].browser_profile_id, c.terminal);
    EXPECT_EQ(stored.agents[3].browser_profile_id, c.unknown);
    EXPECT_EQ(logs.matching("INFO browser.project_profile_set project=p " + std::string(c.logged)).size(), 1u)
        << testing::PrintToString(logs.lines());
  }
}

// Covers an unknown profile, an unknown project and a badly typed argument, each of which has to
// return before the project is touched.
TEST(ProjectDefaultBrowserProfile, RefusalsComeBeforeAnyChange) {
  InlineWorld world;
  workspace::Workspace ws;
  ws.browser_profiles = {{"P", "Personal", {}}};
  auto p = ic_project("p", {ic_agent("gui")});
  // With P as the default, a change that slipped through would leave a trace: moving away from P
  // writes P into the agent, which the last check expects to be unset.
  p.default_browser_profile_id = "P";
  ws.projects = {p};
  world.write(ws);
  const ino_t before = world.inode();
  testing_support::LogCapture logs;
  struct Case {
    const char* args;
    const char* want;
  };
  // An absent `profileId` skips the profile check, so that row gets as far as the project lookup;
  // so does the known id P.
  const Case cases[] = {
      // The profile is checked first, even for an unknown project.
      {R"({"projectId":"nope","profileId":"Z"})", "error: profileUnknown"},
      {R"({"projectId":"p","profileId":"Z"})", "error: profileUnknown"},
      {R"({"projectId":"nope","profileId":"P"})", "error: project not found"},
      {R"({"projectId":"nope"})", "error: project not found"},
      {R"({"projectId":"p","profileId":7})",
       "error: invalid args `profileId` for command `project_set_default_browser_profile`: invalid type: integer `7`, "
       "expected a string"},
  };
  // The cases can share one world because a refusal leaves nothing behind for the next one to see.
  for (const Case& c : cases) EXPECT_EQ(world.call("project_set_default_browser_profile", c.args), c.want) << c.args;
  EXPECT_EQ(world.inode(), before);
  // The line is logged only after a successful save, so a refused command must not produce it.
  EXPECT_TRUE(logs.matching("browser.project_profile_set").empty());
  EXPECT_EQ(world.read().projects[0].agents[0].browser_profile_id, std::nullopt);
}

// ---- hand-offs ---------------------------------------------------------------------------

// Owners that record what they were handed and answer what the test set.
struct Handed {
  // Guards `calls`; both methods take it, so an owner may record from any thread.
  std::mutex mutex;
  // One text per call of an owner, with the arguments spelled out in it.
  std::vector<std::string> calls;
  void add(std::string call) {
    const std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Moves the list out and leaves an empty one, so a case sees only the calls made since the
  // previous take.
  std::vector<std::string> take() {
    const std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// A dash stands for an argument that was not given, which keeps it apart from an empty string.
std::string ic_opt(const std::optional<std::string>& v) { return v ? *v : "-"; }

// Stands in for the owner of agent creation. The project id `refuse` selects its refusal; other
// ids get a new agent without touching the workspace file.
class TestCreation final : public gui::AgentCreation {
 public:
  explicit TestCreation(std::shared_ptr<Handed> handed) : handed_(std::move(handed)) {}
  gui::Service<workspace::Agent> agent_add(api::App&, AppState&, std::string_view project_id,
                                           std::optional<std::string> label, std::optional<UiMode> ui_mode,
                                           std::optional<bool> bare, std::optional<workspace::AgentKind> kind) override {
    // Recorded before the refusal below, so the test can tell an owner that refused from one that
    // was never called.
    handed_->add(std::string(project_id) + " label=" + ic_opt(label) +
                 " uiMode=" + (ui_mode ? std::string(workspace::spelling(*ui_mode)) : "-") +
                 " bare=" + (bare ? (*bare ? "true" : "false") : "-") +
                 " kind=" + (kind ? std::string(workspace::spelling(*kind)) : "-"));
    if (project_id == "refuse") return std::unexpected(std::string("cleanupInProgress"));
    workspace::Agent a = ic_agent("new");
    // The fallback label shows in the answer as `Agent`, which is how the test sees that a null or
    // absent label arrived as not given.
    a.label = label.value_or("Agent");
    return a;
  }

 private:
  std::shared_ptr<Handed> handed_;
};

// Stands in for the owner of tasks, with the task id `missing` as its refusal.
class TestTasks final : public gui::TaskServices {
 public:
  explicit TestTasks(std::shared_ptr<Handed> handed) : handed_(std::move(handed)) {}
  gui::Service<workspace::Task> task_start(api::App&, AppState&, std::string_view project_id, std::string_view task_id,
                                           std::string_view agent_id) override {
    handed_->add(std::string(project_id) + " " + std::string(task_id) + " " + std::string(agent_id));
    if (task_id == "missing") return std::unexpected(std::string("task not found"));
    // The fields not set here keep their defaults, and the expected JSON shows them: empty
    // details, a creation time of 0, a null order and no attachments.
    workspace::Task t;
    t.id = std::string(task_id);
    t.title = "Fix it";
    t.status = workspace::TaskStatus::inprogress;
    t.agent_id = std::string(agent_id);
    return t;
  }

 private:
  std::shared_ptr<Handed> handed_;
};

// Stands in for the owner of MCP servers, with the agent id `remote` as its refusal. The operation
// arrives as JSON text and is recorded unparsed.
class TestMcp final : public gui::McpServices {
 public:
  explicit TestMcp(std::shared_ptr<Handed> handed) : handed_(std::move(handed)) {}
  gui::Service<> gui_mcp(AppState&, std::string_view agent_id, std::string_view request_id, std::string op) override {
    handed_->add(std::string(agent_id) + " " + std::string(request_id) + " " + op);
    if (agent_id == "remote") return std::unexpected(std::string("corrald not connected"));
    // Success carries no value; the command itself turns it into the answer `null`.
    return {};
  }

 private:
  std::shared_ptr<Handed> handed_;
};

TEST(InlineHandOffs, EachOwnerGetsTheArgumentsAsRead) {
  InlineWorld world;
  // One recorder is shared by the three owners, so a command handed to the wrong one shows up in
  // the same list.
  auto handed = std::make_shared<Handed>();
  // The commands read `services` when they are invoked, so setting the owners after the state was
  // made is enough, as long as it comes before the first call.
  world.state->services.creation = std::make_shared<TestCreation>(handed);
  world.state->services.tasks = std::make_shared<TestTasks>(handed);
  world.state->services.mcp = std::make_shared<TestMcp>(handed);
  struct Case {
    const char* command;
    const char* args;
    // Read in three ways: `name=X` asks for a new agent labelled X, an error or `null` must match
    // exactly, and other text must begin the answer.
    const char* answer;
    const char* handed;  // "" when the owner must not be called
  };
  // For `uiMode`, `{"gui":null}` has one key with null content and selects gui; `{"gui":1}` fails
  // on the content, and two keys fail before the contents are looked at. Reading order is that of
  // the command's argument table, not of the JSON: `kind` is written before `label` in one row,
  // yet `label` is reported. The `toggle` row has an extra space inside its operation to show that
  // the text is not written anew.
  const Case cases[] = {
      // agent_add: uiMode as a string, as a one-key map, as an unknown spelling.
      {"agent_add", R"({"projectId":"p"})", "name=Agent", "p label=- uiMode=- bare=- kind=-"},
      {"agent_add", R"({"projectId":"p","label":"Scout","uiMode":"terminal","bare":true,"kind":"codex"})", "name=Scout",
       "p label=Scout uiMode=terminal bare=true kind=codex"},
      {"agent_add", R"({"projectId":"p","uiMode":{"gui":null},"kind":{"muse":null},"label":null,"bare":null})",
       "name=Agent", "p label=- uiMode=gui bare=- kind=muse"},
      {"agent_add", R"({"projectId":"p","uiMode":"desktop","kind":"gemini"})", "name=Agent",
       "p label=- uiMode=unknown bare=- kind=unknown"},
      {"agent_add", R"({"projectId":"refuse"})", "error: cleanupInProgress", "refuse label=- uiMode=- bare=- kind=-"},
      {"agent_add", R"({"projectId":"p","uiMode":5})",
       "error: invalid args `uiMode` for command `agent_add`: invalid type: integer `5`, expected string or map", ""},
      {"agent_add", R"({"projectId":"p","uiMode":{"gui":null,"terminal":null}})",
       "error: invalid args `uiMode` for command `agent_add`: invalid value: map, expected map with a single key", ""},
      {"agent_add", R"({"projectId":"p","uiMode":{"gui":1}})",
       "error: invalid args `uiMode` for command `agent_add`: invalid type: integer `1`, expected unit", ""},
      // The first bad argument in reading order is the one reported.
      {"agent_add", R"({"projectId":"p","kind":7,"label":5})",
       "error: invalid args `label` for command `agent_add`: invalid type: integer `5`, expected a string", ""},
      {"agent_add", R"({"projectId":"p","kind":7})",
       "error: invalid args `kind` for command `agent_add`: invalid type: integer `7`, expected string or map", ""},
      // task_start
      {"task_start", R"({"projectId":"p","taskId":"t1","agentId":"a1"})",
       R"({"id":"t1","title":"Fix it","details":"","createdAt":0,"status":"inprogress","agentId":"a1","order":null,)"
       R"("attachments":[]})",
       "p t1 a1"},
      {"task_start", R"({"projectId":"p","taskId":"missing","agentId":"a1"})", "error: task not found", "p missing a1"},
      {"task_start", R"({"projectId":"p","agentId":"a1"})",
       "error: invalid args `taskId` for command `task_start`: command task_start missing required key taskId", ""},
      // gui_mcp: the operation's exact text is handed on.
      {"gui_mcp", R"({"agentId":"a1","requestId":"r1","op":{"kind":"status"}})", "null", R"(a1 r1 {"kind":"status"})"},
      {"gui_mcp", R"({"agentId":"a1","requestId":"r2","op":{"enabled":true, "kind":"toggle","serverName":"fs"}})", "null",
       R"(a1 r2 {"enabled":true, "kind":"toggle","serverName":"fs"})"},
      {"gui_mcp", R"({"agentId":"remote","requestId":"r3","op":{"kind":"status"}})", "error: corrald not connected",
       R"(remote r3 {"kind":"status"})"},
      {"gui_mcp", R"({"agentId":"a1","requestId":"r4","op":{"kind":"authenticate"}})",
       "error: invalid args `op` for command `gui_mcp`: missing field `serverName`", ""},
      {"gui_mcp", R"({"agentId":"a1","requestId":"r5","op":{"kind":"forget"}})",
       "error: invalid args `op` for command `gui_mcp`: unknown variant `forget`, expected one of `status`, "
       "`authenticate`, `submitCallback`, `reconnect`, `toggle`, `clearAuth`",
       ""},
      {"gui_mcp", R"({"agentId":"a1","requestId":"r6"})",
       "error: invalid args `op` for command `gui_mcp`: command gui_mcp missing required key op", ""},
      {"gui_mcp", R"({"agentId":"a1","op":{"kind":"status"}})",
       "error: invalid args `requestId` for command `gui_mcp`: command gui_mcp missing required key requestId", ""},
  };
  // One world serves all the rows: the test owners store nothing but their calls, and those are
  // taken after each row.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const std::string answer = world.call(c.command, c.args);
    const std::string want = c.answer;
    if (want.starts_with("name=")) {
      // `substr(5)` drops `name=`, so `name=Scout` looks for `"label":"Scout"` in the answer.
      EXPECT_NE(answer.find("\"label\":\"" + want.substr(5) + "\""), std::string::npos) << answer;
      EXPECT_TRUE(answer.starts_with(R"({"id":"new")")) << answer;
    } else if (want.starts_with("error: ") || want == "null") {
      EXPECT_EQ(answer, want);
    } else {
      EXPECT_TRUE(answer.starts_with(want)) << answer;
    }
    // Taken for refusals as well; a call left in the list would be counted against the next row.
    const auto calls = handed->take();
    // Made a string first, because `handed` is a character pointer and the text is what has to be
    // tested. An argument that cannot be read must stop the command before its owner is reached.
    if (std::string(c.handed).empty()) {
      EXPECT_TRUE(calls.empty()) << testing::PrintToString(calls);
    } else {
      // Compares the whole list, so a second call with the same arguments fails too.
      EXPECT_EQ(calls, std::vector<std::string>{c.handed});
    }
  }
}

// No owner is set in this world, so a command whose arguments are good ends at its check for a
// null service.
TEST(InlineHandOffs, AnOwnerNotBuiltAnswersNotBuiltAfterTheArguments) {
  InlineWorld world;
  struct Case {
    const char* command;
    const char* args;
    const char* want;
  };
  // The last row gives `op` as a plain string. The arguments are read before the owner is looked
  // up, so the argument error is answered and not `notBuilt`.
  const Case cases[] = {
      {"agent_add", R"({"projectId":"p"})", "error: notBuilt"},
      {"task_start", R"({"projectId":"p","taskId":"t","agentId":"a"})", "error: notBuilt"},
      {"gui_mcp", R"({"agentId":"a","requestId":"r","op":{"kind":"status"}})", "error: notBuilt"},
      {"gui_mcp", R"({"agentId":"a","requestId":"r","op":"status"})",
       "error: invalid args `op` for command `gui_mcp`: invalid type: string \"status\", expected internally tagged enum "
       "McpOp"},
  };
  for (const Case& c : cases) EXPECT_EQ(world.call(c.command, c.args), c.want) << c.command << " " << c.args;
}

}  // namespace inline_commands_test
