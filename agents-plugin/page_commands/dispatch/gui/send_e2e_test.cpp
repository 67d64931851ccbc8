// The send road end to end: `gui_send` handed to the dispatcher, the send
// road over the plug-in's own host, the engine client's link to the real
// corrald (in a network namespace of the test's own, on the local slot
// port), and fake_claude, which records every line it reads. Also the
// permission relaunch: a "default" agent whose child was started with
// "--dangerously-skip-permissions" is released and respawned, and the
// message reaches the new child only.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/agents/sessions/session_send/send_road.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/page_commands/dispatch/gui/respawn_test_support.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "tests/e2e/harness.hpp"

namespace send_e2e_test {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::LogCapture;

workspace::Agent send_agent(std::string id, std::string mode, bool locked) {
  workspace::Agent a = session_test::test_agent(std::move(id));
  a.label = a.id;
  a.permission_mode = std::move(mode);
  a.target_locked = locked;
  return a;
}

// An engine on the local slot port and the state's local client linked to it.
struct SendLinked : session_test::Rig {
  std::unique_ptr<e2e::Engine> engine;
  std::unique_ptr<cc::Supervision> supervision;
  e2e::Leftovers leftovers;
  cc::ClientPtr client = state->local_client();
  std::shared_ptr<session_test::RespawnSessions> send_sessions = std::make_shared<session_test::RespawnSessions>();

  ~SendLinked() {
    for (const auto& [agent, pid] : client->child_pids.copy()) leftovers.add(pid);
    if (supervision) supervision->stop();
  }
  bool start(std::vector<workspace::Agent> agents) {
    state->services.sessions = send_sessions;
    engine = session_test::launch_slot_engine();
    if (!engine) return false;
    const auto work = engine->dir() / "work";
    fs::create_directories(work);
    // The workspace in agents.json and in memory: the target lock is saved there.
    workspace::Workspace ws = session_test::test_workspace(std::move(agents), work.string());
    if (!session_test::write_workspace_file(*state, ws)) return false;
    put_workspace(std::move(ws));
    supervision = session_test::supervise_local(*state, *engine);
    return testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait);
  }
  // Starts fake_claude for the agent, recording what it reads in `record`.
  gui::Service<> spawn(std::string_view agent, const fs::path& record, std::uint8_t bypass) {
    auto request = sv_test::fake_claude_spawn(*engine, VANTORY_FAKE_CLAUDE,
                                              {{"FAKE_CLAUDE_RECORD", record.string()}, {"FAKE_CLAUDE_REPLY", "ok"}});
    if (bypass == cc::kBypassTrue) request.argv.emplace_back("--dangerously-skip-permissions");
    if (auto sent = cc::send_spawn_frame(client, agent, request, bypass); !sent) return sent;
    if (!testing_support::eventually([&] { return client->child_live_here(agent); }, e2e::kWait)) {
      return std::unexpected(std::string("child not live"));
    }
    return {};
  }
  workspace::Agent on_disk(std::string_view id) const { return session_test::agent_on_disk(*state, id); }
  bool events_hold(std::string_view event, std::string_view needle) const {
    return testing_support::eventually(
        [&] {
          for (const auto& e : app.emitted())
            if (e.event == event && e.payload && e.payload->find(needle) != std::string::npos) return true;
          return false;
        },
        e2e::kWait);
  }
};

bool send_file_holds(const fs::path& file, std::string_view needle) {
  return testing_support::eventually(
      [&] {
        std::error_code ec;
        return fs::exists(file, ec) && testing_support::slurp(file).find(needle) != std::string::npos;
      },
      e2e::kWait);
}

TEST(SendE2e, AFirstMessageReachesFakeClaudeAndLocksTheTarget) {
  SESSION_IN_NETNS({
    SendLinked l;
    ASSERT_TRUE(l.start({send_agent("a1", "auto", false)}));
    const fs::path record = l.engine->dir() / "a1.record";
    ASSERT_TRUE(l.spawn("a1", record, cc::kBypassFalse));
    LogCapture log;
    ASSERT_EQ(l.call("gui_send", R"({"agentId":"a1","content":"hello from the road","messageId":"m1"})"), "ok null");
    EXPECT_TRUE(send_file_holds(record, "hello from the road")) << l.engine->stderr_text();
    EXPECT_TRUE(l.events_hold("gui:send-outcome", R"({"agentId":"a1","messageId":"m1","outcome":"accepted")"));
    EXPECT_TRUE(l.events_hold("gui:status", R"({"agentId":"a1","status":"busy"})"));
    const workspace::Agent saved = l.on_disk("a1");
    EXPECT_TRUE(saved.target_locked);
    EXPECT_TRUE(saved.last_active_at);
    EXPECT_EQ(log.matching("INFO gui.target_bound agent=a1").size(), 1u);
    // The pong settled the message: the ledger forgot it.
    EXPECT_TRUE(testing_support::eventually(
        [&] {
          std::lock_guard lock(l.state->sends.pending_mutex);
          return !l.state->sends.pending.contains("a1");
        },
        e2e::kWait));

    // The application's own sends (thread requests, the engine client's
    // continue prompt) go the same road as a JSON string, without an id.
    ASSERT_TRUE(l.state->send_from_request("a1", R"(a "quoted" request)"));
    EXPECT_TRUE(send_file_holds(record, R"(a \"quoted\" request)"));
    ASSERT_TRUE(gui::send_from_request(*l.state, "a1", gui::JsonArg{R"("second request")"}));
    EXPECT_TRUE(send_file_holds(record, "second request"));
    std::lock_guard lock(l.state->sends.pending_mutex);
    EXPECT_FALSE(l.state->sends.pending.contains("a1")) << "a send without an id was recorded";
  });
}

TEST(SendE2e, ADefaultAgentWhoseChildBypassesPermissionsIsRespawnedBeforeTheMessage) {
  SESSION_IN_NETNS({
    SendLinked l;
    ASSERT_TRUE(l.start({send_agent("r1", "default", true)}));
    const fs::path old_record = l.engine->dir() / "old.record";
    const fs::path new_record = l.engine->dir() / "new.record";
    ASSERT_TRUE(l.spawn("r1", old_record, cc::kBypassTrue));
    ASSERT_TRUE(testing_support::eventually(
        [&] { return cc::launch_state(l.client, "r1") == cc::LaunchState::WithBypass; }, e2e::kWait));
    l.send_sessions->spawn = [&](std::string_view agent) { return l.spawn(agent, new_record, cc::kBypassFalse); };
    LogCapture log;
    ASSERT_EQ(l.run(testing_support::make_call("plugin:agents|gui_send",
                                             R"({"agentId":"r1","content":"after the relaunch","messageId":"m1"})"),
                    60s),
              "ok null");
    EXPECT_EQ(l.send_sessions->spawned, std::vector<std::string>{"r1"});
    EXPECT_TRUE(send_file_holds(new_record, "after the relaunch")) << l.engine->stderr_text();
    std::error_code ec;
    if (fs::exists(old_record, ec)) {
      EXPECT_EQ(testing_support::slurp(old_record).find("after the relaunch"), std::string::npos);
    }
    EXPECT_EQ(log.matching("INFO gui.permission_retire agent=r1 outcome=released").size(), 1u);
    EXPECT_EQ(log.matching("INFO gui.permission_relaunch agent=r1 mode=default launch=bypass release=released").size(),
              1u);
    EXPECT_EQ(log.matching("INFO gui.relaunch_respawn agent=r1 reason=permission outcome=spawned").size(), 1u);
    EXPECT_EQ(cc::launch_state(l.client, "r1"), cc::LaunchState::WithoutBypass);
  });
}

}  // namespace send_e2e_test
