// `agent_add` through the page's dispatcher, on the agent creation tests'
// world: the page's unknown values are refused, and a made agent comes back
// as the page reads it and is stored as the creation built it.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agents/creation/agent_creation/creation_test_world.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "testing/recording_app.hpp"

namespace agent_creation_test {
namespace {

TEST(AgentAdd, ThePageCommandReachesTheCreation) {
  CreationWorld world;
  fs::remove_all(world.project / ".git");
  world.write_project();
  world.state->services.creation = std::make_shared<agent_creation::Creation>();
  const auto call = [&](const std::string& args) {
    auto c = testing_support::make_call("plugin:agents|agent_add", args);
    EXPECT_TRUE(gui::dispatch(world.app, c.invocation));
    const auto answers = c.box->answers();
    EXPECT_EQ(answers.size(), 1u);
    if (answers.empty()) return std::string("<none>");
    const auto& a = answers.front();
    return a.kind == testing_support::Answer::Kind::Error ? "error: " + a.text : a.text;
  };
  EXPECT_EQ(call(R"({"projectId":"p1","uiMode":"split"})"), "error: unknownValue");
  EXPECT_EQ(call(R"({"projectId":"p1","kind":"gemini"})"), "error: unknownValue");
  const std::string made = call(R"({"projectId":"p1","label":"  fix it ","uiMode":"terminal","kind":"muse"})");
  EXPECT_NE(made.find(R"("label":"fix it")"), std::string::npos) << made;
  EXPECT_NE(made.find(R"("kind":"muse")"), std::string::npos) << made;
  EXPECT_NE(made.find(R"("uiMode":"terminal")"), std::string::npos) << made;
  const auto stored = world.read().projects[0].agents;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].label, "fix it");
  EXPECT_EQ(stored[0].permission_mode, "unrestricted");
}


}  // namespace
}  // namespace agent_creation_test
