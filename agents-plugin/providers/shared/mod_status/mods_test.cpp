/*
 * Checks which agents get a mods directory, using a workspace built in memory, and then that
 * statuses are returned only when such a directory is given. The second test redirects the
 * environment to a temporary folder, so the status directory it reads is its own.
 */
#include "agents-plugin/providers/shared/mod_status/mods.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace mod_status {
namespace {

namespace fs = std::filesystem;
using workspace::AgentKind;

// Builds an agent that qualifies if its kind does; the tests then change one field to make each
// exception. The clone path is built from a.id because id has already been moved from.
workspace::Agent agent(std::string id, AgentKind kind) {
  workspace::Agent a;
  a.id = std::move(id);
  a.kind = kind;
  a.clone_path = "/clones/" + a.id;
  return a;
}

TEST(ModStatusMods, OnlyLocalAgentsOfAHarnessWithProjectMods) {
  workspace::Workspace ws;
  workspace::Project p;
  p.id = "p1";
  p.path = "/projects/p1";
  p.agents.push_back(agent("local", AgentKind::claude));
  // This agent keeps its clone path "/clones/in-place", so the expected "/projects/p1" shows that
  // in_place takes precedence.
  workspace::Agent in_place = agent("in-place", AgentKind::claude);
  in_place.in_place = true;
  p.agents.push_back(in_place);
  workspace::Agent remote = agent("remote", AgentKind::claude);
  remote.host_id = "h1";
  p.agents.push_back(remote);
  p.agents.push_back(agent("codex", AgentKind::codex));
  p.agents.push_back(agent("unknown", AgentKind::unknown));
  workspace::Agent unprepared = agent("unprepared", AgentKind::claude);
  unprepared.clone_path.reset();
  p.agents.push_back(unprepared);
  ws.projects.push_back(p);
  const ProjectModsSupport claude_only = [](AgentKind k) { return k == AgentKind::claude; };

  struct Case {
    const char* agent;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"local", fs::path("/clones/local")}, {"in-place", fs::path("/projects/p1")}, {"remote", std::nullopt},
      {"codex", std::nullopt},              {"unknown", std::nullopt},              {"unprepared", std::nullopt},
      {"absent", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(agent_mod_dir(ws, c.agent, claude_only), c.want) << c.agent;
  // Any kind the matrix supports qualifies; none qualifies without the matrix.
  EXPECT_EQ(agent_mod_dir(ws, "codex", [](AgentKind) { return true; }), fs::path("/clones/codex"));
  // nullptr makes an empty std::function, which must give none rather than throw.
  EXPECT_EQ(agent_mod_dir(ws, "local", nullptr), std::nullopt);
}

TEST(ModStatusMods, StatusesOnlyForAnAgentWithAModsDirectory) {
  testing_support::TempDir tmp;
  // Both variables have to be set before the call, since the status directory is found through
  // them.
  testing_support::EnvGuard home(testing_support::EnvGuard::Unprefixed{}, "HOME", tmp.path().string());
  testing_support::EnvGuard config(testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME",
                                   (tmp.path() / "cfg").string());
  const fs::path dir = tmp.path() / "cfg" / "vantory" / "mod-status";
  fs::create_directories(dir);
  std::ofstream(dir / "a1.p.json") << R"({"agentId":"a1","plugin":"p","state":"ready","at":"t"})";
  const kit::AppHandle app;
  // The record for a1 already exists, so the empty array here comes from the absent mods directory
  // alone.
  EXPECT_EQ(gui_mod_statuses_blocking(app, "a1", std::nullopt), "[]");
  // "/clones/a1" is not created by the test: the path only has to be given. Fields missing from
  // the file come out as null.
  EXPECT_EQ(gui_mod_statuses_blocking(app, "a1", fs::path("/clones/a1")),
            R"([{"agentId":"a1","plugin":"p","state":"ready","event":null,"message":null,"sessionId":null,"at":"t"}])");
}

}  // namespace
}  // namespace mod_status
