/*
 * Checks the rules that turn stored agent defaults into usable values. Both tests fill an
 * AgentDefaults from a table row, call the function under test and compare the result with the
 * row's expected values. The first covers the values a new agent starts with. The second covers
 * the model and effort chosen for a harness id, including ids that match no harness and entries in
 * the override maps.
 */
#include "agents-plugin/workspace_store/workspace/defaults.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace workspace_defaults_test {

namespace {

using workspace::AgentDefaults;
using workspace::UiMode;

// Each text is judged by itself: "claude-3" with "low" gives "opus" but keeps "low". Matching is
// case-sensitive, so "Sonnet" and "High" fall back to "opus" and "default", and an unknown mode
// becomes gui.
TEST(AgentDefaultsRules, NewAgentValuesNormaliseTheStoredTexts) {
  struct Case {
    std::string model, effort;
    UiMode mode;
    workspace::NewAgentValues want;
  };
  const std::vector<Case> cases = {
      {"opus", "default", UiMode::gui, {"opus", "default", UiMode::gui}},
      {"sonnet", "xhigh", UiMode::terminal, {"sonnet", "xhigh", UiMode::terminal}},
      {"fable", "max", UiMode::unknown, {"fable", "max", UiMode::gui}},
      {"Sonnet", "High", UiMode::gui, {"opus", "default", UiMode::gui}},
      {"", "", UiMode::gui, {"opus", "default", UiMode::gui}},
      {"claude-3", "low", UiMode::gui, {"opus", "low", UiMode::gui}},
  };
  for (const Case& c : cases) {
    AgentDefaults d;
    d.model = c.model;
    d.effort = c.effort;
    d.ui_mode = c.mode;
    EXPECT_EQ(workspace::new_agent_values(d), c.want) << c.model << "/" << c.effort;
  }
  EXPECT_EQ(workspace::new_agent_values(AgentDefaults::defaults()),
            (workspace::NewAgentValues{"opus", "default", UiMode::gui}));
}

TEST(AgentDefaultsRules, DefaultModelAndEffortPerHarness) {
  // The member defaults mirror the built-in settings, so a row names only what differs. Designated
  // initialisers must follow declaration order, which fixes where a new field can go.
  struct Case {
    const char* name;
    std::string model = "opus", effort = "default", muse_effort = "default";
    std::map<std::string, std::string, std::less<>> models = {}, efforts = {};
    std::string harness = {}, asked_model = {};
    std::string want_model = {}, want_effort = {};
  };
  std::vector<Case> cases;
  auto add = [&](Case c) { cases.push_back(std::move(c)); };
  add({.name = "built-in claude", .harness = "claude", .asked_model = "opus", .want_model = "opus",
       .want_effort = "default"});
  // With nothing stored, codex effort depends on the asked model: "sol" gives "high", "luna" gives
  // "max", another model gives "default".
  add({.name = "built-in codex sol", .harness = "codex", .asked_model = "sol", .want_model = "sol",
       .want_effort = "high"});
  add({.name = "codex luna", .harness = "codex", .asked_model = "luna", .want_model = "sol", .want_effort = "max"});
  add({.name = "codex other model ignores stored effort", .effort = "max", .harness = "codex",
       .asked_model = "opus", .want_model = "sol", .want_effort = "default"});
  add({.name = "built-in muse", .muse_effort = "high", .harness = "muse", .asked_model = "muse-spark-1.3",
       .want_model = "muse-spark-1.3", .want_effort = "high"});
  add({.name = "stored model kept as stored for claude", .model = "Sonnet", .effort = "low",
       .harness = "claude", .asked_model = "Sonnet", .want_model = "Sonnet", .want_effort = "low"});
  // The stored "fable" is not used for an id other than "claude", so the model is the built-in
  // "opus". The stored effort "max" still applies, because the asked model equals that default.
  add({.name = "misspelt harness is claude", .model = "fable", .effort = "max", .harness = "cluade",
       .asked_model = "opus", .want_model = "opus", .want_effort = "max"});
  add({.name = "misspelt harness with its own entry", .models = {{"cluade", "sonnet"}}, .harness = "cluade",
       .asked_model = "sonnet", .want_model = "sonnet", .want_effort = "default"});
  // An entry under the model name beats the built-in codex effort: "low" instead of "high" for
  // "sol".
  add({.name = "effort map keyed by model, codex", .efforts = {{"sol", "low"}}, .harness = "codex",
       .asked_model = "sol", .want_model = "sol", .want_effort = "low"});
  add({.name = "effort map keyed by model, claude", .efforts = {{"sol", "low"}}, .harness = "claude",
       .asked_model = "sol", .want_model = "opus", .want_effort = "low"});
  add({.name = "stored effort with the default model", .effort = "max", .harness = "claude",
       .asked_model = "opus", .want_model = "opus", .want_effort = "max"});
  // The stored effort belongs to the harness's default model, here "opus", so asking for "sonnet"
  // gives "default" and not "max".
  add({.name = "stored effort not for another model", .effort = "max", .harness = "claude",
       .asked_model = "sonnet", .want_model = "opus", .want_effort = "default"});
  add({.name = "muse override model takes muse effort", .muse_effort = "low",
       .models = {{"muse", "muse-wonder-1.0"}}, .harness = "muse", .asked_model = "muse-wonder-1.0",
       .want_model = "muse-wonder-1.0", .want_effort = "low"});
  // Once "muse-wonder-1.0" is the default, the stored muse effort follows it and the built-in
  // model gets "default".
  add({.name = "muse built-in model after override", .muse_effort = "low", .models = {{"muse", "muse-wonder-1.0"}},
       .harness = "muse", .asked_model = "muse-spark-1.3", .want_model = "muse-wonder-1.0",
       .want_effort = "default"});
  add({.name = "claude override decides the stored effort", .effort = "high", .models = {{"claude", "fable"}},
       .harness = "claude", .asked_model = "fable", .want_model = "fable", .want_effort = "high"});
  add({.name = "empty harness id", .harness = "", .asked_model = "opus", .want_model = "opus",
       .want_effort = "default"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDefaults d;
    d.model = c.model;
    d.effort = c.effort;
    d.muse_effort = c.muse_effort;
    d.default_models = c.models;
    d.default_efforts = c.efforts;
    // The asked model goes to the effort lookup alone, which is why want_model can differ from
    // asked_model.
    EXPECT_EQ(workspace::default_model_for(d, c.harness), c.want_model);
    EXPECT_EQ(workspace::default_effort_for(d, c.harness, c.asked_model), c.want_effort);
  }
}

}  // namespace

}  // namespace workspace_defaults_test
