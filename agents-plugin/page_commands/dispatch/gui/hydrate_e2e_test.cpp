// The hydrate on the real corrald: the plug-in's local engine client linked
// for real (in a network namespace of the test's own, so the engine takes the
// local slot port), the page's `gui_hydrate` handed to the dispatcher with the
// plug-in's session services, and the engine's replay of a fixture transcript
// reaching the page as the agent's event. The engine and the test share one
// HOME, so the transcript the plug-in picks is the one the engine reads.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/agents/sessions/session_hydrate/hydrate.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "tests/e2e/harness.hpp"

namespace hydrate_e2e_test {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;


struct HeLinked {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  std::unique_ptr<e2e::Engine> engine;
  std::unique_ptr<cc::Supervision> supervision;
  cc::ClientPtr client = state->local_client();
  fs::path cwd = home.path() / "work";

  HeLinked() {
    app.manage(state);
    state->services.sessions = std::make_shared<gui::PluginSessions>();
  }
  ~HeLinked() {
    if (supervision) supervision->stop();
  }
  bool start() {
    engine = session_test::launch_slot_engine({{"HOME", home.path().string()}});
    if (!engine) return false;
    supervision = session_test::supervise_local(*state, *engine);
    return testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait);
  }
  std::string call(std::string_view command, std::string json_args) {
    auto c = testing_support::make_call("plugin:agents|" + std::string(command), std::move(json_args));
    if (!gui::dispatch(app, c.invocation)) return "not dispatched";
    const auto answer = c.box->wait(20s);
    if (!answer) return "no answer";
    return (answer->kind == testing_support::Answer::Kind::Error ? "err " : "ok ") + answer->text;
  }
  std::vector<std::string> events(std::string_view event, std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& e : app.emitted())
      if (e.event == event && e.payload && e.payload->find(needle) != std::string::npos) out.push_back(*e.payload);
    return out;
  }
};

constexpr std::int64_t kHeCreated = 1'700'000'000;

// A transcript of the working directory, as Claude Code's CLI writes it.
void he_transcript(const HeLinked& l, std::string_view session, std::string_view text) {
  const fs::path dir = hydrate::projects_root(l.home.path()) / hydrate::cli_project_dir_name(l.cwd);
  fs::create_directories(dir);
  std::ofstream f(dir / fmt::format("{}.jsonl", session), std::ios::binary);
  f << fmt::format(R"({{"type":"user","cwd":"{}","sessionId":"{}","entrypoint":"cli","uuid":"u-1",)"
                   R"("message":{{"role":"user","content":"{}"}}}})",
                   l.cwd.string(), session, text)
    << '\n';
}

TEST(HydrateE2e, ATerminalAgentsPickedTranscriptIsReplayedToThePage) {
  const auto refused = testing_support::in_own_netns([&] {
    HeLinked l;
    fs::create_directories(l.cwd);
    workspace::Agent t;
    t.id = "t1";
    t.ui_mode = workspace::UiMode::terminal;
    t.created_at = kHeCreated;
    t.in_place = true;
    workspace::Agent other = t;
    other.id = "o1";
    other.claude_session_id = "1b2c3d4e-0000-4000-8000-00000000c1a1";
    workspace::Project p;
    p.id = "p1";
    p.path = l.cwd.string();
    p.agents = {t, other};
    l.state->store().workspace.lock()->projects = {p};
    // The claimed transcript is newer; the agent's own is the one replayed.
    he_transcript(l, "5e5e5e5e-0000-4000-8000-00000000beef", "the unclaimed turn");
    he_transcript(l, *other.claude_session_id, "the claimed turn");
    ASSERT_TRUE(l.start());

    // The page's view of the agent is open, so its events reach the page.
    ASSERT_EQ(l.call("gui_subscribe", R"({"agentId":"t1"})"), "ok null");
    ASSERT_EQ(l.call("gui_hydrate", R"({"projectId":"p1","agentId":"t1"})"), "ok null");
    ASSERT_TRUE(testing_support::eventually([&] { return !l.events("gui:event:t1", "hydrated").empty(); },
                                            e2e::kWait))
        << l.engine->stderr_text();
    const std::string replay = l.events("gui:event:t1", "hydrated").front();
    EXPECT_NE(replay.find("the unclaimed turn"), std::string::npos) << replay.substr(0, 400);
    EXPECT_EQ(replay.find("the claimed turn"), std::string::npos) << replay.substr(0, 400);
    EXPECT_NE(replay.find("5e5e5e5e-0000-4000-8000-00000000beef"), std::string::npos) << replay.substr(0, 400);
  });
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace hydrate_e2e_test
