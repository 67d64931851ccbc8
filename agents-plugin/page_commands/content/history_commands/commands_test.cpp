// history_query through the plug-in's dispatcher with a recording application
// as the page, in a HOME of the test's own: argument errors, and an engine
// that never links answered from the cache within the deadline.
#include "agents-plugin/page_commands/content/history_commands/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace history_commands_commands_test {

namespace {

using namespace std::chrono_literals;
using agents_plugin::AppState;
using testing_support::EnvGuard;

// Member order matters here. The home and the two environment guards come first, so they are in
// force when AppState::make runs, and since members are destroyed in reverse, the state and the
// application are gone before the environment is put back.
struct World {
  testing_support::OwnHome home;
  EnvGuard config{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  EnvGuard data{EnvGuard::Unprefixed{}, "XDG_DATA_HOME", std::nullopt};
  testing_support::RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);
  World() { app.manage(state); }
  // Runs one command to its end and folds the answer into a string, with errors marked by "error:
  // ", so that a test can compare either outcome directly. A refusal must still arrive as an
  // answer, which is why dispatch itself is expected to return true.
  std::string call(const std::string& command, const std::string& args) {
    auto c = testing_support::make_call("plugin:agents|" + command, args);
    EXPECT_TRUE(gui::dispatch(app, c.invocation)) << command;
    const auto answer = c.box->wait(60s);
    if (!answer) return "<no answer>";
    return answer->kind == testing_support::Answer::Kind::Error ? "error: " + answer->text : answer->text;
  }
  // The workspace's one project, "web" in HOME.
  void seed_project() {
    std::filesystem::create_directories(home.path() / "web");
    // The workspace stays locked until this function returns, so commands are only called
    // afterwards.
    auto ws = state->store().workspace.lock();
    workspace::Project p;
    p.id = "3f9a1c2b";
    p.name = "web";
    p.path = (home.path() / "web").string();
    // Assigning the list, not appending to it, keeps "web" the one project even if this runs
    // twice.
    ws->projects = {p};
  }
};

// The fixed last_at of 5 comes back as "lastAt":5 in the expected answer.
protocol::HistorySession cached(std::string id, std::string cwd, std::string title) {
  protocol::HistorySession s;
  s.session_id = std::move(id);
  s.cwd = std::move(cwd);
  s.title = std::move(title);
  s.last_at = 5;
  return s;
}

TEST(HistoryQueryCommand, WronglyTypedArgumentsAreRefusedByName) {
  World w;
  // The first row leaves the key out; the others give it a wrong type or, for the limit of -1, a
  // number outside the accepted range.
  for (const auto& [args, key] : std::vector<std::pair<std::string, std::string>>{
           {R"({})", "query"},
           {R"({"query":3})", "query"},
           {R"({"query":"x","limit":"9"})", "limit"},
           {R"({"query":"x","limit":-1})", "limit"},
           {R"({"query":"x","currentProjectId":1})", "currentProjectId"},
           {R"({"query":"x","refresh":"yes"})", "refresh"}}) {
    const std::string answer = w.call("history_query", args);
    EXPECT_TRUE(answer.starts_with("error: ")) << args << " -> " << answer;
    EXPECT_NE(answer.find("`" + key + "`"), std::string::npos) << args << " -> " << answer;
  }
}

TEST(HistoryQueryCommand, AnUnlinkedEngineIsOfflineAndItsCachedSessionsStandIn) {
  World w;
  w.seed_project();
  {
    // The inner block drops this lock before the command runs, since the command needs the same
    // cache from another thread.
    std::lock_guard lock(w.state->history_cache.mutex);
    // The std::nullopt key is this computer, shown as "hostId":null in the answer. The second
    // session's directory is not the project's own but a clone's, in a folder named after the
    // project's name and id.
    w.state->history_cache.by_host[std::nullopt] = {
        cached("s1", (w.home.path() / "web").string(), "Fix the login form"),
        cached("s2", (w.home.path() / ".vantory/projects/web-3f9a1c2b/ag1").string(), "Other work")};
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = w.call("history_query", R"({"query":"LOGIN","limit":null})");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound proves that the command waited for the engine before using the cache; the
  // upper one leaves 350 ms above those 3 s.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 3250ms + 100ms);
  // "LOGIN" finds "Fix the login form" whatever the case, while "Other work" drops out. A null
  // limit is accepted like an absent one.
  EXPECT_EQ(answer,
            R"({"rows":[{"sessionId":"s1","hostId":null,"hostName":null,"projectId":"3f9a1c2b","projectName":"web",)"
            R"("displayTitle":"Fix the login form","defaultLabel":null,"branch":null,"lastAt":5,"snippet":null,)"
            R"("matchedIn":"title","state":"hostOffline","openAgentId":null}],)"
            R"("hosts":[{"hostId":null,"state":"offline","indexedFiles":0,"totalFiles":0}]})");
  EXPECT_NE(w.call("history_query", R"({"query":""})").find(R"("sessionId":"s2")"), std::string::npos)
      << "an empty query keeps every cached session, clones included";
}

TEST(HistoryReopenCommand, RefusalsThroughTheDispatcher) {
  World w;
  w.seed_project();
  EXPECT_NE(w.call("history_reopen", R"({"projectId":"3f9a1c2b"})").find("`sessionId`"), std::string::npos);
  EXPECT_NE(w.call("history_reopen", R"({"sessionId":"s1","projectId":"3f9a1c2b","hostId":4})").find("`hostId`"),
            std::string::npos);
  EXPECT_EQ(w.call("history_reopen", R"({"sessionId":"s1","projectId":"gone"})"), "error: historyProjectRemoved");
  // No host "h9" was seeded, so an unknown host gets the same answer as an unlinked one.
  EXPECT_EQ(w.call("history_reopen", R"({"sessionId":"s1","projectId":"3f9a1c2b","hostId":"h9"})"),
            "error: historyHostOffline");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(w.call("history_reopen", R"({"sessionId":"s1","projectId":"3f9a1c2b"})"), "error: historyHostOffline")
      << "this computer's engine never linked";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  // A refused reopen must not leave a half-made agent in the project.
  auto ws = w.state->store().workspace.lock();
  EXPECT_TRUE(ws->projects[0].agents.empty());
}

}  // namespace

}  // namespace history_commands_commands_test
