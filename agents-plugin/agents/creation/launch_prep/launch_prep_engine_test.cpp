// A prepared launch run by the real engine: the corrald of this build, with
// its owner claims, starts the fake Claude Code program for the agent in the
// working folder the preparation made (a fresh clone), and the agent's owner
// file appears under the engine's runtime/owners.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/launch_prep/launch_prep.hpp"
#include "agents-plugin/agents/creation/launch_prep/recording_services.hpp"
#include "agents-plugin/agents/creation/launch_prep/testing_meta.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "testing/files.hpp"
#include "testing/recording_app.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/agent_session.hpp"
#include "tests/e2e/harness.hpp"

namespace launch_prep_engine_test {

namespace fs = std::filesystem;
using testing_support::git_in;
using testing_support::sh_ok;
using testing_support::sh_quote;

// Runs in two halves: the preparation builds a clone from a bare origin and a workspace file, then
// a started engine spawns the fake program in that clone. What passes from the first half to the
// second is `prepared->working_dir`.
TEST(LaunchPrepEngine, TheEngineRunsTheAgentInThePreparedClone) {
  store_testing::Home home;
  testing_support::TempDir dir{"vantory-launch-e2e"};
  testing_support::RecordingApp app;
  auto state = agents_plugin::AppState::make(app);
  app.manage(state);
  // Agent a1 holds no `portSlot`, so without a reserver the preparation would stop with "notBuilt"
  // before making a clone.
  state->life_cycle.slots = std::make_shared<launch_prep_testing::RecordingSlotReserver>();

  const fs::path origin = dir.path() / "origin.git";
  const fs::path project = dir.path() / "proj";
  ASSERT_TRUE(sh_ok(std::string(testing_support::kGit) + " init -q --bare -b main " + sh_quote(origin)));
  ASSERT_TRUE(sh_ok(std::string(testing_support::kGit) + " init -q -b main " + sh_quote(project)));
  testing_support::spill(project / "README", "hello\n");
  // The push matters: the clone follows origin's branch, so an origin left empty would give it no
  // main to check out.
  ASSERT_TRUE(sh_ok(git_in(project) + "add README && " + git_in(project) + "commit -qm one && " + git_in(project) +
                    "remote add origin " + sh_quote(origin) + " && " + git_in(project) + "push -q origin main"));

  workspace::Workspace ws;
  workspace::Project p;
  p.id = "p1";
  p.name = "proj";
  p.path = project.string();
  workspace::Agent a;
  a.id = "a1";
  a.label = "one";
  p.agents = {a};
  ws.projects = {p};
  auto text = workspace_codec::encode(ws);
  ASSERT_TRUE(text) << text.error();
  store_testing::put(home.primary(), *text);

  const auto meta = launch_prep_testing::attach_meta_for(ws, "a1");
  ASSERT_TRUE(meta);
  const auto prepared = launch_prep::prepare_clone_and_port(*state, "a1", *meta);
  ASSERT_TRUE(prepared) << prepared.error();
  // Asks for a directory, since a linked worktree would have a plain file named .git here.
  ASSERT_TRUE(fs::is_directory(prepared->working_dir / ".git"));

  e2e::ScratchDir base;
  e2e::EngineConfig config;
  // The engine directory sits two levels below the scratch folder (engines/channels), and the
  // owner file is looked for in runtime/owners beside engines, not inside the engine directory.
  config.args = {"--engine-dir", (base.path() / "engines" / "channels").string(), "--owner-claims"};
  START_ENGINE(engine, config);
  e2e::Leftovers left;
  e2e::App engine_app(engine, "launch-prep");
  const boost::json::object extra{{"cwd", prepared->working_dir.string()}};
  // The command line is written out here instead of taken from `prepared->argv`: this test covers
  // the folder of the launch, and the terminal line has its own tests.
  engine_app.send(e2e::spawn_msg(engine,
                                 {std::string(VANTORY_FAKE_CLAUDE), "-p", "--verbose", "--input-format", "stream-json",
                                  "--output-format", "stream-json"},
                                 boost::json::object{{"kind", "claudeStreamJson"}},
                                 {{"FAKE_CLAUDE_SESSION_ID", "0f3c2a1b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}}, extra),
                  "a1");
  const std::string spawned = engine_app.until(e2e::is("spawned"), "spawned a1");
  ASSERT_FALSE(spawned.empty());
  const auto pid = e2e::pid_of(spawned);
  left.add(pid);

  std::error_code ec;
  // The kernel's link gives the process's real current folder, whatever the engine reported. If
  // the process is gone, `read_symlink` sets `ec` and returns an empty path, so the comparison
  // fails with the reason printed.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec), prepared->working_dir) << ec.message();
  // The engine holds the agent's owner file: a second lock on it is refused.
  const fs::path owner = base.path() / "runtime" / "owners" / "a1.lock";
  ASSERT_TRUE(fs::exists(owner));
  // A flock belongs to the open file description, so this separate open competes with the engine's
  // lock. Reading rights are enough to ask for an exclusive one.
  const int fd = ::open(owner.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes a held lock fail at once instead of hanging the test; errno is checked next,
  // before another call can change it, to tell "held" from other errors.
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);
}

}  // namespace launch_prep_engine_test
