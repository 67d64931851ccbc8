// The state commands in a HOME of the test's own: the interface state's load
// and patches (the patch's forms and refusals, patches merged one at a time
// in the order they asked, a failing patch that frees its turn), an agent's
// mod statuses, and the local engine's status commands on a fresh state.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/providers/shared/mod_status/files.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/flock_holder.hpp"
#include "testing/recording_app.hpp"

namespace state_commands_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agents_plugin::AppState;
using testing_support::RecordingApp;

// "error: <text>" for an error answer, the JSON text otherwise.
std::string sc_text(const std::optional<testing_support::Answer>& a) {
  if (!a) return "<no answer>";
  return a->kind == testing_support::Answer::Kind::Error ? "error: " + a->text : a->text;
}

testing_support::Call sc_dispatch(RecordingApp& app, const std::string& command, const std::string& args) {
  auto c = testing_support::make_call("plugin:agents|" + command, args);
  EXPECT_TRUE(gui::dispatch(app, c.invocation)) << command;
  return c;
}

std::string sc_call(RecordingApp& app, const std::string& command, const std::string& args = "{}") {
  auto c = sc_dispatch(app, command, args);
  return sc_text(c.box->wait());
}

// Waits until every task the runtime was given so far has run to its first wait.
void sc_runtime_drained(RecordingApp& app) {
  std::promise<void> ran;
  auto done = ran.get_future();
  boost::asio::post(app.runtime(), [&ran] { ran.set_value(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

struct StateWorld {
  store_testing::Home home;
  RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);

  StateWorld() { app.manage(state); }
  fs::path ui_file() const { return home.agents_dir() / "ui-state.json"; }
  fs::path ui_lock() const { return home.agents_dir() / "ui-state.json.lock"; }
};

constexpr const char* kEmptyState = R"({"schemaVersion":1,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{}})";

// ---- ui_state_load, ui_state_patch -------------------------------------------------

TEST(UiStateCommands, PatchFormsAndRefusalsInOrder) {
  StateWorld world;
  struct Step {
    const char* command;
    const char* args;
    std::string want;
  };
  const std::string invalid = "error: invalid args `patch` for command `ui_state_patch`: ";
  const std::string full =
      R"({"schemaVersion":1,"activeAgentId":"a1","composerDrafts":{"a1":"hello","a2":"draft"},)"
      R"("savedDrafts":{"a1":["one","two"]}})";
  const std::string cleared = R"({"schemaVersion":1,"activeAgentId":null,"composerDrafts":{"a2":"draft"},)"
                              R"("savedDrafts":{"a1":["one","two"]}})";
  const std::string positional = R"({"schemaVersion":1,"activeAgentId":"a2","composerDrafts":{"a2":"more"},)"
                                 R"("savedDrafts":{"a1":["one","two"]}})";
  const std::string last = R"({"schemaVersion":1,"activeAgentId":"a2","composerDrafts":{"a2":"more"},)"
                           R"("savedDrafts":{}})";
  const Step steps[] = {
      {"ui_state_load", "{}", kEmptyState},
      {"ui_state_patch", R"({"patch":{}})", kEmptyState},
      {"ui_state_patch",
       R"({"patch":{"activeAgentId":"a1","composerDrafts":{"a1":"hello","a2":"draft"},)"
       R"("savedDrafts":{"a1":["one","two"]},"other":1}})",
       full},
      {"ui_state_load", "{}", full},
      // null clears the active agent and removes a draft, an empty text removes one too,
      // a key the patch does not name keeps its draft.
      {"ui_state_patch", R"({"patch":{"activeAgentId":null,"composerDrafts":{"a1":null,"a3":""}}})", cleared},
      {"ui_state_patch", R"({"patch":{"composerDrafts":null,"savedDrafts":null}})", cleared},
      // The positional form, missing trailing elements absent.
      {"ui_state_patch", R"({"patch":["a2",{"a2":"more"}]})", positional},
      {"ui_state_patch", R"({"patch":[]})", positional},
      {"ui_state_patch", R"({"patch":["a2",null,{"a1":null}]})", last},
      // A draft tied to the message it goes as (only a draft there is), untied when set again.
      {"ui_state_patch", R"({"patch":{"composerDrafts":{"a2":"more"},"draftSends":{"a2":"m1","a7":"m2"}}})",
       R"({"schemaVersion":1,"activeAgentId":"a2","composerDrafts":{"a2":"more"},"savedDrafts":{},)"
       R"("draftSends":{"a2":"m1"}})"},
      {"ui_state_patch", R"({"patch":{"composerDrafts":{"a2":"more"}}})", last},
      // A draft's count of the person's messages of its text, dropped when set again without one.
      {"ui_state_patch", R"({"patch":{"composerDrafts":{"a2":"more"},"draftsSeen":{"a2":2,"a7":1}}})",
       R"({"schemaVersion":1,"activeAgentId":"a2","composerDrafts":{"a2":"more"},"savedDrafts":{},)"
       R"("draftsSeen":{"a2":2}})"},
      {"ui_state_patch", R"({"patch":{"composerDrafts":{"a2":"more"}}})", last},
      // Text typed while a draft is held, kept apart from it (its tie stays), gone once the draft is set.
      {"ui_state_patch", R"({"patch":{"composerDrafts":{"a2":"more"},"draftSends":{"a2":"m1"}}})",
       R"({"schemaVersion":1,"activeAgentId":"a2","composerDrafts":{"a2":"more"},"savedDrafts":{},)"
       R"("draftSends":{"a2":"m1"}})"},
      {"ui_state_patch", R"({"patch":{"typedDrafts":{"a2":"and then","a7":null}}})",
       R"({"schemaVersion":1,"activeAgentId":"a2","composerDrafts":{"a2":"more"},"savedDrafts":{},)"
       R"("draftSends":{"a2":"m1"},"typedDrafts":{"a2":"and then"}})"},
      {"ui_state_patch", R"({"patch":{"composerDrafts":{"a2":"more"}}})", last},
      // Refusals change nothing.
      {"ui_state_patch", R"({"patch":["a9",null,null,null]})",
       invalid + "invalid length 4, expected fewer elements in array"},
      {"ui_state_patch", R"({"patch":{"activeAgentId":5}})", invalid + "invalid type: integer `5`, expected a string"},
      {"ui_state_patch", R"({"patch":{"activeAgentId":"a9","activeAgentId":"a8"}})",
       invalid + "duplicate field `activeAgentId`"},
      {"ui_state_patch", R"({"patch":{"composerDrafts":{"a9":7}}})", invalid + "invalid type: integer `7`, expected a string"},
      {"ui_state_patch", R"({"patch":{"composerDrafts":["a9"]}})", invalid + "invalid type: sequence, expected a map"},
      {"ui_state_patch", R"({"patch":{"draftSends":{"a2":3}}})", invalid + "invalid type: integer `3`, expected a string"},
      {"ui_state_patch", R"({"patch":{"draftsSeen":{"a2":-1}}})", invalid + "invalid value: integer `-1`, expected u32"},
      {"ui_state_patch", R"({"patch":{"typedDrafts":["a2"]}})", invalid + "invalid type: sequence, expected a map"},
      {"ui_state_patch", R"({"patch":{"savedDrafts":{"a9":["x",1]}}})",
       invalid + "invalid type: integer `1`, expected a string"},
      {"ui_state_patch", R"({"patch":{"savedDrafts":{"a9":"x"}}})",
       invalid + "invalid type: string \"x\", expected a sequence"},
      {"ui_state_patch", R"({"patch":"a9"})", invalid + "invalid type: string \"a9\", expected struct UiStatePatch"},
      {"ui_state_patch", R"({"patch":null})", invalid + "invalid type: null, expected struct UiStatePatch"},
      {"ui_state_patch", R"({"state":{}})", invalid + "command ui_state_patch missing required key patch"},
      {"ui_state_load", "{}", last},
  };
  for (const Step& s : steps) EXPECT_EQ(sc_call(world.app, s.command, s.args), s.want) << s.command << " " << s.args;
}

TEST(UiStateCommands, AnUnreadableFileLoadsAsTheDefaultState) {
  StateWorld world;
  testing_support::LogCapture logs;
  store_testing::put(world.ui_file(), "{\"activeAgentId\": ");
  EXPECT_EQ(sc_call(world.app, "ui_state_load"), kEmptyState);
  EXPECT_EQ(logs.matching("WARN ui_state.").size(), 1u) << testing::PrintToString(logs.lines());
  EXPECT_EQ(store_testing::slurp(world.ui_file()), "{\"activeAgentId\": ") << "a load never sets the file aside";
}

// Patches that arrive while the first waits for the file are merged one after
// the other in arrival order: each answer holds its own change and every
// earlier one, and none of a later one.
TEST(UiStateCommands, ConcurrentPatchesAreMergedInArrivalOrder) {
  StateWorld world;
  ASSERT_EQ(sc_call(world.app, "ui_state_patch", R"({"patch":{}})"), kEmptyState);
  constexpr int kPatches = 6;
  std::vector<testing_support::Call> calls;
  {
    testing_support::FlockHolder holder(world.ui_lock(), 20s);
    ASSERT_TRUE(holder.held());
    for (int i = 0; i < kPatches; ++i) {
      const std::string n = std::to_string(i);
      calls.push_back(sc_dispatch(world.app, "ui_state_patch",
                                  R"({"patch":{"activeAgentId":"a)" + n + R"(","composerDrafts":{"k)" + n +
                                      R"(":"d"}}})"));
    }
    // Every patch has asked for its turn (or, the first, is waiting for the file).
    sc_runtime_drained(world.app);
    for (const auto& c : calls) EXPECT_TRUE(c.box->answers().empty());
  }
  for (int i = 0; i < kPatches; ++i) {
    SCOPED_TRACE(i);
    const std::string answer = sc_text(calls[static_cast<std::size_t>(i)].box->wait(20s));
    EXPECT_NE(answer.find(R"("activeAgentId":"a)" + std::to_string(i) + "\""), std::string::npos) << answer;
    for (int j = 0; j < kPatches; ++j) {
      const bool has = answer.find("\"k" + std::to_string(j) + "\":\"d\"") != std::string::npos;
      EXPECT_EQ(has, j <= i) << "k" << j << " in " << answer;
    }
  }
  EXPECT_NE(store_testing::slurp(world.ui_file()).value_or("").find("\"k5\""), std::string::npos);
}

// A patch that cannot take the file's lock answers the store's texts, leaves the
// file as it was, and gives its turn back: the patches after it go on.
TEST(UiStateCommands, AFailingPatchGivesItsTurnBack) {
  StateWorld world;
  const std::string first = sc_call(world.app, "ui_state_patch", R"({"patch":{"activeAgentId":"a0"}})");
  ASSERT_NE(first.find("\"a0\""), std::string::npos) << first;
  testing_support::EnvGuard wait("LOCK_WAIT_MS", "200");
  std::optional<testing_support::FlockHolder> holder;
  holder.emplace(world.ui_lock());
  ASSERT_TRUE(holder->held());
  auto a = sc_dispatch(world.app, "ui_state_patch", R"({"patch":{"activeAgentId":"a1"}})");
  auto b = sc_dispatch(world.app, "ui_state_patch", R"({"patch":{"activeAgentId":"a2"}})");
  for (auto* c : {&a, &b}) {
    const std::string failed = sc_text(c->box->wait(10s));
    EXPECT_TRUE(failed.starts_with("error: acquire ui-state lock: acquire workspace lock: ")) << failed;
    EXPECT_NE(failed.find("stayed locked by another process for 200 ms"), std::string::npos) << failed;
  }
  EXPECT_EQ(store_testing::slurp(world.ui_file()).value_or(""), first);
  holder.reset();
  const std::string next = sc_call(world.app, "ui_state_patch", R"({"patch":{"composerDrafts":{"k":"d"}}})");
  EXPECT_EQ(next, R"({"schemaVersion":1,"activeAgentId":"a0","composerDrafts":{"k":"d"},"savedDrafts":{}})");
}

// The turn is the process's, the waiters are their runtimes': an application
// that goes while one of its patches waits takes that patch with it, and the
// turn passes on to the next application's patches.
TEST(UiStateCommands, AWaiterWhoseRuntimeWentIsNotResumed) {
  store_testing::Home home;
  std::optional<RecordingApp> first;
  first.emplace();
  const auto first_state = AppState::make(*first);
  first->manage(first_state);
  RecordingApp second;
  const auto second_state = AppState::make(second);
  second.manage(second_state);
  ASSERT_EQ(sc_call(second, "ui_state_patch", R"({"patch":{}})"), kEmptyState);

  std::optional<testing_support::FlockHolder> holder;
  holder.emplace(home.agents_dir() / "ui-state.json.lock", 20s);
  ASSERT_TRUE(holder->held());
  auto holding = sc_dispatch(second, "ui_state_patch", R"({"patch":{"activeAgentId":"held"}})");
  sc_runtime_drained(second);
  auto waiting = sc_dispatch(*first, "ui_state_patch", R"({"patch":{"activeAgentId":"gone"}})");
  sc_runtime_drained(*first);
  first.reset();
  EXPECT_TRUE(waiting.box->answers().empty() || waiting.box->answers().front().kind ==
                                                    testing_support::Answer::Kind::Error);
  holder.reset();
  EXPECT_NE(sc_text(holding.box->wait(20s)).find(R"("activeAgentId":"held")"), std::string::npos);
  EXPECT_NE(sc_call(second, "ui_state_patch", R"({"patch":{"activeAgentId":"next"}})").find("\"next\""),
            std::string::npos);
  EXPECT_EQ(store_testing::slurp(home.agents_dir() / "ui-state.json").value_or("").find("gone"), std::string::npos);
}

// ---- gui_mod_statuses --------------------------------------------------------------

TEST(ModStatusesCommand, OnlyALocalAgentWithProjectModsHasStatuses) {
  StateWorld world;
  {
    auto ws = world.state->store().workspace.lock();
    workspace::Project p;
    p.id = "p";
    p.path = "/w/app";
    auto make = [](std::string id, workspace::AgentKind kind, std::optional<std::string> host) {
      workspace::Agent a;
      a.id = id;
      a.kind = kind;
      a.clone_path = "/w/clones/" + id;
      a.host_id = std::move(host);
      return a;
    };
    p.agents = {make("claude", workspace::AgentKind::claude, std::nullopt),
                make("remote", workspace::AgentKind::claude, "h1"),
                make("codex", workspace::AgentKind::codex, std::nullopt)};
    ws->projects.push_back(p);
  }
  auto dir = mod_status::status_dir(kit::AppHandle{});
  ASSERT_TRUE(dir);
  fs::create_directories(*dir);
  for (const char* agent : {"claude", "remote", "codex", "nobody"}) {
    std::ofstream(*dir / mod_status::status_file_name(agent, "lint"))
        << R"({"agentId":")" << agent << R"(","plugin":"lint","state":"ready","at":"2024-05-01T10:00:00Z"})";
  }
  const std::string ready =
      R"([{"agentId":"claude","plugin":"lint","state":"ready","event":null,"message":null,"sessionId":null,)"
      R"("at":"2024-05-01T10:00:00Z"}])";
  EXPECT_EQ(sc_call(world.app, "gui_mod_statuses", R"({"agentId":"claude"})"), ready);
  for (const char* agent : {"remote", "codex", "nobody"})
    EXPECT_EQ(sc_call(world.app, "gui_mod_statuses", std::string(R"({"agentId":")") + agent + "\"}"), "[]") << agent;
  EXPECT_EQ(sc_call(world.app, "gui_mod_statuses", R"({"agentId":null})"),
            "error: invalid args `agentId` for command `gui_mod_statuses`: invalid type: null, expected a string");
}

// ---- the engine's status -------------------------------------------------------------

TEST(EngineStatusRows, AFreshStateWithNoEngine) {
  StateWorld world;
  EXPECT_EQ(sc_call(world.app, "gui_corrald_status"), R"({"kind":"idle"})");
  EXPECT_EQ(sc_call(world.app, "gui_corrald_update"), R"({"kind":"unknown","reason":"connecting"})");
  const std::string status = sc_call(world.app, "gui_engine_status");
  // No port yet: the view without health facts, and no request made.
  EXPECT_TRUE(status.starts_with(R"({"state":")")) << status;
  EXPECT_EQ(status.find("\"build\""), std::string::npos) << status;
  EXPECT_EQ(sc_call(world.app, "gui_engine_keeper_stop"), "error: unsupportedPlatform");
  EXPECT_EQ(sc_call(world.app, "gui_corrald_update_now"), "error: notConnected");
}

}  // namespace state_commands_test
