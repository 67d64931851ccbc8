// workspace_load through the dispatcher, on the plug-in's state and a real
// agents.json in a HOME of the test's own: the answer's root keys and their
// order (kept keys last, ascending by bytes, values as read), the flags as the
// in-memory workspace holds them, the refresh from a file rewritten behind the
// plug-in's back, the refreshes that cannot run, loads beside saves, the path
// that cannot be written and the body that fails to join.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "json/parse_value.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace workspace_load_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The plug-in's state on the recording application, agents.json in its HOME.
struct WlWorld {
  store_testing::Home home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);

  WlWorld() { app.manage(state); }

  void put_file(std::string_view text) const { store_testing::put(home.primary(), text); }
  void put_memory(workspace::Workspace ws) const { *state->store().workspace.lock() = std::move(ws); }

  // "ok <json>" or "err <text>".
  std::string load() { return wl_load(app); }

  static std::string wl_load(testing_support::RecordingApp& on) {
    auto c = testing_support::make_call("plugin:agents|workspace_load", "{}");
    if (!gui::dispatch(on, c.invocation)) return "not dispatched";
    const auto answer = c.box->wait(20s);
    if (!answer) return "no answer";
    return (answer->kind == testing_support::Answer::Kind::Error ? "err " : "ok ") + answer->text;
  }
};

std::vector<std::string> wl_root_keys(std::string_view answer_json) {
  std::vector<std::string> keys;
  auto v = json::parse_value(answer_json);
  if (!v || !v->is_object()) return keys;
  for (const auto& m : v->get_object()) keys.emplace_back(m.key().data(), m.key().size());
  return keys;
}

workspace::Project wl_project(std::string id, std::string path, bool available) {
  workspace::Project p;
  p.id = std::move(id);
  p.name = p.id;
  p.path = std::move(path);
  p.available = available;
  return p;
}

constexpr std::string_view kWlDefaults = R"("settings":{"model":"opus","effort":"default","uiMode":"gui"})";

TEST(WorkspaceLoad, EmptyWorkspaceHasEveryNamedKey) {
  WlWorld w;
  w.put_file(R"({"schemaVersion":1,"projects":[]})");
  EXPECT_EQ(w.load(), std::string(R"(ok {"schemaVersion":1,"projects":[],"tasks":[],"hosts":[],)") +
                          std::string(kWlDefaults) + R"(,"browserProfiles":[]})");
  // The schema version is the one the record carries.
  w.put_file(R"({"schemaVersion":2,"projects":[]})");
  EXPECT_TRUE(w.load().starts_with(R"(ok {"schemaVersion":2,"projects":[],)"));
}

TEST(WorkspaceLoad, KeptRootKeysFollowInByteOrderWithTheirValuesAsRead) {
  WlWorld w;
  const fs::path folder = w.home.path() / "folder one";
  fs::create_directories(folder);
  // Unknown keys before, between and after the known ones; "B" sorts before "a".
  w.put_file(R"({
  "zeta": 18446744073709551615,
  "schemaVersion": 1,
  "alpha": {"k": "v", "a": [true, null, -3]},
  "projects": [{"id": "p1", "name": "one", "path": ")" + folder.string() + R"(", "createdAt": 7,
                "agents": [{"id": "a1", "kind": "claude", "label": "A", "createdAt": 5}]}],
  "Beta": [1, -2, 2.5, "t\u00e9"],
  "browserProfiles": [{"id": "b1", "name": "Work"}],
  "hosts": [],
  "_z": {}
})");
  const std::string answer = w.load();
  ASSERT_TRUE(answer.starts_with("ok {")) << answer;
  const std::string body = answer.substr(3);
  EXPECT_EQ(wl_root_keys(body), (std::vector<std::string>{"schemaVersion", "projects", "tasks", "hosts", "settings",
                                                          "browserProfiles", "Beta", "_z", "alpha", "zeta"}));
  EXPECT_TRUE(body.ends_with(
      R"("browserProfiles":[{"id":"b1","name":"Work"}],"Beta":[1,-2,2.5,"t)"
      "\xc3\xa9"
      R"("],"_z":{},"alpha":{"k":"v","a":[true,null,-3]},"zeta":18446744073709551615})"))
      << body;
  // The project as the project writer writes it, its agents inside.
  workspace::Workspace held = *w.state->store().workspace.lock();
  ASSERT_EQ(held.projects.size(), 1u);
  std::string project;
  ASSERT_TRUE(held.projects[0].to_json(project));
  EXPECT_NE(body.find(R"("projects":[)" + project + "]"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("id":"a1")"), std::string::npos);
}

TEST(WorkspaceLoad, AvailabilityIsAnsweredAsHeldWithoutLookingAtFolders) {
  WlWorld w;  // no agents.json: nothing to refresh from, the in-memory copy is answered
  const fs::path there = w.home.path() / "there";
  fs::create_directories(there);
  workspace::Workspace ws;
  ws.schema_version = 1;
  ws.projects.push_back(wl_project("missing-but-true", (w.home.path() / "gone").string(), true));
  ws.projects.push_back(wl_project("present-but-false", there.string(), false));
  w.put_memory(ws);
  const std::string answer = w.load();
  EXPECT_NE(answer.find(R"("id":"missing-but-true")"), std::string::npos) << answer;
  auto v = json::parse_value(answer.substr(3));
  ASSERT_TRUE(v);
  const auto& projects = v->as_object().at("projects").as_array();
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_TRUE(projects[0].as_object().at("available").as_bool());
  EXPECT_FALSE(projects[1].as_object().at("available").as_bool());
  // Loading changes nothing it holds.
  const workspace::Workspace after = *w.state->store().workspace.lock();
  EXPECT_TRUE(after.projects[0].available);
  EXPECT_FALSE(after.projects[1].available);
}

TEST(WorkspaceLoad, ReadsThroughTheFileRewrittenBehindItsBack) {
  WlWorld w;
  store_testing::write_workspace(w.home, store_testing::sample(1, "first"));
  std::string answer = w.load();
  EXPECT_NE(answer.find(R"("name":"first0")"), std::string::npos) << answer;
  // The file is replaced behind the plug-in's back: the next load answers
  // it, and the in-memory workspace follows.
  w.put_file(store_testing::text_of(store_testing::sample(3, "second")));
  answer = w.load();
  EXPECT_NE(answer.find(R"("name":"second2")"), std::string::npos) << answer;
  EXPECT_EQ(answer.find(R"("name":"first0")"), std::string::npos) << answer;
  EXPECT_EQ(w.state->store().workspace.lock()->projects.size(), 3u);
}

// A refresh that cannot run answers the in-memory copy unchanged, and the
// store says why.
TEST(WorkspaceLoad, RefreshThatCannotRunAnswersTheHeldCopy) {
  struct Case {
    const char* name;
    void (*spoil)(const WlWorld&);
    const char* logged;
  };
  const Case cases[] = {
      {"unparseable file", [](const WlWorld& w) { w.put_file("{\"schemaVersion\":1,\"projects\":[}"); },
       "WARN workspace.lock refresh_skipped reason=unparseable"},
      {"no directory for the file",
       [](const WlWorld& w) {
         // the configuration folder is a file: agents.json has no place
         fs::remove_all(w.home.path() / ".config");
         store_testing::put(w.home.path() / ".config", "x");
       },
       "WARN workspace.lock refresh_skipped reason=no-path err="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WlWorld w;
    store_testing::write_workspace(w.home, store_testing::sample(2, "held"));
    ASSERT_NE(w.load().find(R"("name":"held1")"), std::string::npos);
    c.spoil(w);
    testing_support::LogCapture log;
    const std::string answer = w.load();
    EXPECT_TRUE(answer.starts_with(R"(ok {"schemaVersion":1,"projects":[{"id":"p0")")) << answer;
    EXPECT_NE(answer.find(R"("name":"held1")"), std::string::npos) << answer;
    EXPECT_EQ(log.matching(c.logged).size(), 1u);
    EXPECT_TRUE(log.matching("workspace.load").empty());
  }
}

// Loads beside saves: every answer is one whole saved workspace, never a mix.
TEST(WorkspaceLoad, LoadsBesideSavesEachAnswerOneWholeWorkspace) {
  WlWorld w;
  store_testing::write_workspace(w.home, store_testing::sample(2, "even"));
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) {
      auto guard = store::lock_for_write(w.state->store(), *w.state);
      if (!guard) {
        ADD_FAILURE() << guard.error().message;
        break;
      }
      guard->workspace() = store_testing::sample(i % 2 == 0 ? 5 : 2, i % 2 == 0 ? "odd" : "even");
      if (auto saved = store::save(*guard); !saved) {
        ADD_FAILURE() << saved.error().message;
        break;
      }
    }
    writing = false;
  });
  std::vector<std::string> answers;
  std::mutex answers_mutex;
  std::vector<std::thread> loaders;
  for (int t = 0; t < 3; ++t) {
    loaders.emplace_back([&] {
      for (int i = 0; i < 8 || writing; ++i) {
        std::string a = w.load();
        std::lock_guard lock(answers_mutex);
        answers.push_back(std::move(a));
      }
    });
  }
  writer.join();
  for (auto& l : loaders) l.join();
  for (const std::string& a : answers) {
    ASSERT_TRUE(a.starts_with("ok ")) << a;
    auto v = json::parse_value(std::string_view(a).substr(3));
    ASSERT_TRUE(v);
    const auto& projects = v->as_object().at("projects").as_array();
    ASSERT_TRUE(projects.size() == 2 || projects.size() == 5) << a;
    const std::string tag = projects.size() == 5 ? "odd" : "even";
    for (const auto& p : projects) {
      const auto& name = p.as_object().at("name").as_string();
      EXPECT_TRUE(std::string_view(name.data(), name.size()).starts_with(tag)) << a;
    }
  }
}

TEST(WorkspaceLoad, PathThatIsNotUtf8FailsWithTheWritersText) {
  WlWorld w;
  workspace::Workspace ws;
  ws.projects.push_back(wl_project("p1", "/tmp/ok", true));
  ws.projects.push_back(wl_project("p2", "/tmp/bad\xff", true));
  w.put_memory(ws);
  EXPECT_EQ(w.load(), "err path contains invalid UTF-8 characters");
  // An agent's clone path is a path too; a label is text, written repaired.
  ws.projects.pop_back();
  workspace::Agent a;
  a.id = "a1";
  a.label = "l\xff";
  ws.projects[0].agents.push_back(a);
  w.put_memory(ws);
  const std::string repaired = w.load();
  EXPECT_NE(repaired.find("\"label\":\"l\xef\xbf\xbd\""), std::string::npos) << repaired;
  ws.projects[0].agents[0].clone_path = "/clones/\xc3";
  w.put_memory(ws);
  EXPECT_EQ(w.load(), "err path contains invalid UTF-8 characters");
}

TEST(WorkspaceLoad, BodyThatFailsToJoinIsLoggedAndAnswered) {
  testing_support::OwnHome home;
  testing_support::RecordingApp bare;  // no plug-in state: the body's lookup throws
  testing_support::LogCapture log;
  const std::string what = "state not managed for field `state` on command `workspace_load`";
  EXPECT_EQ(WlWorld::wl_load(bare), "err workspace_load task failed to join: " + what);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[vantory] WARN workspace.load task_failed err=" + what});
}

}  // namespace workspace_load_test
