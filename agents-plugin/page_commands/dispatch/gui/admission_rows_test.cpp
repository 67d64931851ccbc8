// `gui_take_thread`, `gui_local_commands` and `gui_upload` through the
// dispatcher with the plug-in's own session services (no engine linked):
// each answers for real, none "notBuilt".
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agents/sessions/session_hydrate/hydrate.hpp"
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"
#include "agents-plugin/agents/sessions/spawn_wiring/admission_sessions.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"

namespace admission_rows_test {

namespace fs = std::filesystem;

TEST(AdmissionRows, TakeCommandsAndUploadAnswerThroughThePluginsSessions) {
  session_test::Rig rig;
  rig.state->services.sessions =
      std::make_shared<gui::PluginSessions>(std::make_shared<gui::AdmissionSessions>(gui::SpawnSeams{}));
  const fs::path work = rig.home.path() / "work";
  fs::create_directories(work / ".claude" / "commands");
  std::ofstream(work / ".claude" / "commands" / "deploy.md") << "---\ndescription: \"Ship it\"\n---\n";
  workspace::Agent a1 = session_test::test_agent("a1");
  a1.in_place = true;
  rig.put_workspace(
      session_test::test_workspace({a1, session_test::test_agent("far", workspace::AgentKind::claude, "h1")},
                                   work.string()));

  // No other engine holds a1's session, and the rig's engine takes owner
  // claims, as the application starts its engine: the engine is shared, so
  // there is nothing to take.
  EXPECT_EQ(rig.call("gui_take_thread", R"({"agentId":"a1"})"),
            R"(ok {"outcome":"sharedEngine","peerTitle":"Vantory Nightly"})");
  EXPECT_EQ(rig.call("gui_local_commands", R"({"projectId":"p1","agentId":"a1"})"),
            R"(ok [{"name":"deploy","description":"Ship it","scope":"project"}])");
  EXPECT_EQ(rig.call("gui_local_commands", R"({"projectId":"p1","agentId":"far"})"), "ok []");
  // The host has no engine client: no connection is made for an upload.
  EXPECT_EQ(rig.raw_call("gui_upload", api::RawBody{{'x'}, {{"x-vantory-agent-id", "far"},
                                                            {"x-vantory-filename", "x.txt"}}}),
            "err corrald not connected");
  // The local client has no link.
  EXPECT_EQ(rig.raw_call("gui_upload", api::RawBody{{'x'}, {{"x-vantory-agent-id", "a1"},
                                                            {"x-vantory-filename", "x.txt"}}}),
            "err corrald not connected");
}

}  // namespace admission_rows_test
