// Ownership decisions against the owner claim of a real engine: the corrald
// of this build, started with its owner claims, runs the fake Claude Code
// program for an agent and so holds that agent's owner file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "agents-plugin/agents/state/agent_ownership/owners.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "tests/e2e/agent_session.hpp"
#include "tests/e2e/harness.hpp"

namespace engine_claim_test {

namespace fs = std::filesystem;
using agent_ownership::ClaimMode;
using agent_ownership::Claimed;
using agent_ownership::ClaimOutcome;

TEST(EngineClaim, TheLocalEnginesClaimIsDelegatedAndAnotherEnginesRefused) {
  e2e::ScratchDir base;
  e2e::EngineConfig config;
  config.args = {"--engine-dir", (base.path() / "engines" / "channels").string(), "--owner-claims"};
  START_ENGINE(engine, config);
  e2e::Leftovers left;
  e2e::App app(engine, "ownership");
  app.send(e2e::claude_spawn_msg(engine, VANTORY_FAKE_CLAUDE,
                                 {{"FAKE_CLAUDE_SESSION_ID", "5b0c3a4e-9f1d-4c2b-8a7e-1d2c3b4a5f60"}}),
           "a1");
  const std::string spawned = app.until(e2e::is("spawned"), "spawned a1");
  ASSERT_FALSE(spawned.empty());
  left.add(e2e::pid_of(spawned));
  const fs::path owners_dir = base.path() / "runtime" / "owners";

  testing_support::LogCapture log;
  {
    agent_ownership::Owners other_build;  // an instance whose engine is another one
    other_build.set_engine_label("Vantory engine (dev-4317)");
    EXPECT_EQ(agent_ownership::claim_outcome_error(other_build.decide_claim(owners_dir, "a1", ClaimMode::Own)),
              "agentOwnedElsewhere:Vantory engine (channels)");
  }
  agent_ownership::Owners owners;
  owners.set_engine_label("Vantory engine (channels)");
  for (const ClaimMode mode : {ClaimMode::Engine, ClaimMode::Own, ClaimMode::Keep}) {
    EXPECT_EQ(owners.decide_claim(owners_dir, "a1", mode), ClaimOutcome(Claimed{}));
  }
  EXPECT_TRUE(owners.holds("a1"));
  EXPECT_FALSE(owners.holds_file("a1"));
  EXPECT_EQ(log.matching("INFO agent.owner delegated agent=a1 to=engine").size(), 1u);
}

}  // namespace engine_claim_test
