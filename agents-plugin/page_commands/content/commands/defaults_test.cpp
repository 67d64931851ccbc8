// The defaults commands through the dispatcher over a real workspace file in
// a HOME of the test's own: what the checks refuse and let through, how a
// request merges into the stored record, the auto-resume choice read from
// Claude Code's settings files, a refused save, and the auto-resume push to
// engines (fake_engine) that run an agent's child.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/agents/creation/agent_creation/creation.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace defaults_test {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using agents_plugin::AppState;
using testing_support::EnvGuard;
using testing_support::LogCapture;
using workspace::AgentDefaults;

// The plug-in's state with a workspace file of its own; Claude Code's
// configuration folder is the HOME's.
struct DfWorld {
  // The environment guards stand before the application and the state, so HOME and the
  // configuration variable are in place when AppState::make runs, and members destroyed in reverse
  // order put them back after the state member is gone.
  store_testing::Home home;
  // Unset for the whole test, so a value from the developer's own shell cannot decide the
  // auto-resume answer. Cases that need the variable lay a second guard over this one.
  EnvGuard config_dir{EnvGuard::Unprefixed{}, "CLAUDE_CONFIG_DIR", std::nullopt};
  testing_support::RecordingApp app;
  // The initialiser uses app, so this member has to stay declared after it.
  std::shared_ptr<AppState> state = AppState::make(app);

  DfWorld() { app.manage(state); }

  // Writes the file and puts the same records in memory.
  void put(const workspace::Workspace& ws) {
    // Both places are needed: agent_defaults_get answers from the copy in memory without opening
    // the file, while the tests read the file back to see what a set has saved.
    store_testing::write_workspace(home, ws);
    *state->store().workspace.lock() = ws;
  }
  workspace::Workspace read() const { return store_testing::read_workspace(home); }
  // Serves as the sign of a save: a save puts a new file in place, so the number changes even when
  // the saved text is the same as before, which comparing contents would miss.
  ino_t inode() const { return store_testing::workspace_inode(home); }
  // Returns a copy, and the lock is a temporary that ends with the statement, so a test does not
  // hold the workspace while it calls a command that locks it.
  AgentDefaults held() { return state->store().workspace.lock()->settings; }

  // "ok <json>" or "err <text>"; both commands answer before dispatch returns.
  std::string call(const std::string& command, const std::string& args = "{}") {
    auto c = testing_support::make_call("plugin:agents|" + command, args);
    EXPECT_TRUE(gui::dispatch(app, c.invocation));
    // Reads the answers without waiting, which works because both rows are sync and deliver on the
    // invoking thread. The count then catches a command that answers twice as well as one that
    // stays silent.
    const auto answers = c.box->answers();
    EXPECT_EQ(answers.size(), 1u) << command;
    if (answers.empty()) return "<none>";
    const auto& a = answers.front();
    return (a.kind == testing_support::Answer::Kind::Error ? "err " : "ok ") + a.text;
  }
  std::string set(const std::string& defaults) {
    // The text is pasted in as it stands, not parsed and written again, so a case controls the
    // exact keys and spelling the command receives.
    return call("agent_defaults_set", R"({"defaults":)" + defaults + "}");
  }
};

// The same writer agent_defaults_get uses, so records compared through it must agree in key order
// and in which fields are left out, not just in their values.
std::string df_json(const AgentDefaults& d) {
  std::string out;
  d.to_json(out);
  return out;
}

// The stored record every case starts from, changed by the case.
AgentDefaults df_base(const std::function<void(AgentDefaults&)>& change = {}) {
  // Leaves model "opus", effort "default", harness "claude" and no auto-resume choice. The one
  // default model is for codex, so with no "claude" entry the merge takes the model from the
  // request unless a case adds one.
  AgentDefaults d;
  d.default_models = {{"codex", "sol"}};
  // An empty std::function would throw when called, so cases without a change of their own are let
  // through here.
  if (change) change(d);
  return d;
}

// Agents matter only to the auto-resume push, which collects its ids from the projects' agents;
// the checks and the merge look at the settings alone.
workspace::Workspace df_with(AgentDefaults settings, std::vector<workspace::Agent> agents = {}) {
  workspace::Workspace ws;
  workspace::Project p;
  p.id = "p1";
  p.name = "p1";
  p.path = "/nonexistent/p1";
  p.agents = std::move(agents);
  ws.projects.push_back(std::move(p));
  ws.settings = std::move(settings);
  return ws;
}

// Without a host the agent belongs to this computer. With one, the push looks for the client
// registered under that host's id in host_clients.
workspace::Agent df_agent(std::string id, std::optional<std::string> host = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = a.id;
  a.host_id = std::move(host);
  return a;
}

// ---- the checks ------------------------------------------------------------------

TEST(AgentDefaultsSet, ChecksAgainstTheHarnessTables) {
  struct Case {
    const char* name;
    std::function<void(AgentDefaults&)> stored;
    const char* request;
    bool accepted;
  };
  // "gemini" is a name harness::for_name does not find. Once stored it passes as unchanged, and
  // the model and effort are then checked against Claude's tables as the fallback.
  const auto gemini = [](AgentDefaults& d) { d.harness = "gemini"; };
  // Whether a value is checked depends on its differing from the stored one. With "opus" stored,
  // codex plus "fable" is refused because the model changed and codex does not list it, while
  // codex plus "opus" passes because the model is unchanged. "luna" with "ultra" changes both and
  // passes since codex lists both. The two effort lists differ as well: "ultra" is refused as
  // museEffort but taken as a value in defaultEfforts.
  const Case cases[] = {
      {"equal to the stored record", {}, R"({"model":"opus","effort":"default","defaultModels":{"codex":"sol"}})", true},
      {"unknown harness", {}, R"({"model":"opus","effort":"default","harness":"gemini"})", false},
      {"the stored unknown harness", gemini, R"({"model":"sonnet","effort":"high","harness":"gemini"})", true},
      {"the stored unknown harness checks Claude's models", gemini,
       R"({"model":"sol","effort":"default","harness":"gemini"})", false},
      {"codex with a Claude-only model", {}, R"({"model":"fable","effort":"default","harness":"codex"})", false},
      {"codex with its own model", {}, R"({"model":"luna","effort":"ultra","harness":"codex"})", true},
      {"codex with the stored model unchanged", {}, R"({"model":"opus","effort":"default","harness":"codex"})", true},
      {"an effort the harness lacks", {}, R"({"model":"opus","effort":"ultra"})", false},
      {"effort default under codex", {}, R"({"model":"sol","effort":"default","harness":"codex"})", true},
      {"effort default under an unknown stored harness", gemini,
       R"({"model":"opus","effort":"default","harness":"gemini"})", true},
      {"the stored effort unchecked", [](AgentDefaults& d) { d.effort = "bogus"; },
       R"({"model":"opus","effort":"bogus"})", true},
      {"muse effort ultra", {}, R"({"model":"opus","effort":"default","museEffort":"ultra"})", false},
      {"muse effort minimal", {}, R"({"model":"opus","effort":"default","museEffort":"minimal"})", true},
      {"a model effort ultra", {}, R"({"model":"opus","effort":"default","defaultEfforts":{"opus":"ultra"}})", true},
      {"a model effort unknown", {}, R"({"model":"opus","effort":"default","defaultEfforts":{"opus":"huge"}})", false},
      {"a stored model effort unknown", [](AgentDefaults& d) { d.default_efforts = {{"opus", "huge"}}; },
       R"({"model":"opus","effort":"default","defaultEfforts":{"opus":"huge"}})", true},
      {"a default model of its harness", {},
       R"({"model":"opus","effort":"default","defaultModels":{"muse":"muse-wonder-1.0"}})", true},
      {"a default model of another harness", {}, R"({"model":"opus","effort":"default","defaultModels":{"codex":"fable"}})",
       false},
      {"a default model of an unknown harness", {}, R"({"model":"opus","effort":"default","defaultModels":{"zz":"opus"}})",
       false},
      {"a stored default model of an unknown harness", [](AgentDefaults& d) { d.default_models["zz"] = "opus"; },
       R"({"model":"opus","effort":"default","defaultModels":{"zz":"opus"}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, as an accepted request becomes the stored record and would change
    // what the next case is compared with.
    DfWorld world;
    world.put(df_with(df_base(c.stored)));
    const std::string before = df_json(world.read().settings);
    // Taken after put, which writes the file itself, so a different number later can only come
    // from the command.
    const ino_t file = world.inode();
    LogCapture log;
    const std::string answer = world.set(c.request);
    if (c.accepted) {
      EXPECT_EQ(answer, "ok null");
      // Holds for the first case too, whose request equals the stored record: an accepted request
      // is saved without looking for a difference.
      EXPECT_NE(world.inode(), file);
      EXPECT_TRUE(log.matching("agent_defaults_set.refused").empty());
    } else {
      EXPECT_EQ(answer, "err harnessInvalidValue");
      EXPECT_EQ(world.inode(), file) << "a refusal saves nothing";
      EXPECT_EQ(df_json(world.read().settings), before);
      // The file and the held copy are compared separately, since a refusal that had already
      // altered the record in memory would leave the file looking right.
      EXPECT_EQ(df_json(world.held()), before);
      EXPECT_EQ(log.matching("agent_defaults_set.refused").size(), 1u);
    }
  }
}

TEST(AgentDefaultsSet, RefusalLineNamesTheRequestAndAnEqualRequestStillSaves) {
  DfWorld world;
  world.put(df_with(df_base()));
  LogCapture log;
  // "fable" differs from the stored "opus" and is not a codex model, so the model check refuses.
  // The log line carries the request's values, not the stored ones.
  EXPECT_EQ(world.set(R"({"model":"fable","effort":"high","harness":"codex"})"), "err harnessInvalidValue");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[vantory] WARN agent_defaults_set.refused harness=codex "
                                                  "model=fable effort=high reason=harnessInvalidValue"});

  // Texts of the request cannot forge a line or a field.
  log.take();
  EXPECT_EQ(world.set(R"({"model":"x\n[vantory] INFO forged","effort":"high"})"), "err harnessInvalidValue");
  EXPECT_EQ(log.take(), std::vector<std::string>{"[vantory] WARN agent_defaults_set.refused harness=claude "
                                                 "model=x\\n[vantory]\\u{20}INFO\\u{20}forged effort=high "
                                                 "reason=harnessInvalidValue"});

  const ino_t file = world.inode();
  // Sends the stored record back unchanged. Each comparison in df_valid finds equal values, so no
  // table is consulted, and the save still happens.
  EXPECT_EQ(world.set(df_json(world.read().settings)), "ok null");
  EXPECT_NE(world.inode(), file) << "saved although nothing changed";
  EXPECT_EQ(log.take(), std::vector<std::string>{"[vantory] INFO agent_defaults_set harness=claude model=opus "
                                                 "effort=default"})
      << "no push when the auto-resume choice stays";
}

TEST(AgentDefaultsSet, ArgumentErrorsChangeNothing) {
  const std::string prefix = "err invalid args `defaults` for command `agent_defaults_set`: ";
  struct Case {
    const char* args;
    std::string answer;
  };
  // The errors come from three steps in turn. A missing "defaults" key is found before anything is
  // read. The repeated "model" is found by walking the raw members, before the object is turned
  // into a value where a key stands once. The missing fields and wrong types come from
  // AgentDefaults::from_value, as does the plain string "opus", which skips the duplicate check
  // because it is no object.
  const Case cases[] = {
      {"{}", prefix + "command agent_defaults_set missing required key defaults"},
      {R"({"defaults":{"effort":"default"}})", prefix + "missing field `model`"},
      {R"({"defaults":{"model":"opus"}})", prefix + "missing field `effort`"},
      {R"({"defaults":{"model":"opus","effort":"default","model":"sonnet"}})", prefix + "duplicate field `model`"},
      {R"({"defaults":{"model":"opus","effort":2}})", prefix + "invalid type: integer `2`, expected a string"},
      {R"({"defaults":{"model":"opus","effort":"low","autoResumeAtUsageLimit":"yes"}})",
       prefix + "invalid type: string \"yes\", expected a boolean"},
      {R"({"defaults":{"model":"opus","effort":"low","defaultModels":["sol"]}})",
       prefix + "invalid type: sequence, expected a map"},
      {R"({"defaults":"opus"})", prefix + "invalid type: string \"opus\", expected struct AgentDefaults"},
  };
  // One world serves all the cases because none of them may save; the inode compared after the
  // loop would show it if one had.
  DfWorld world;
  world.put(df_with(df_base()));
  const ino_t file = world.inode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Goes through call rather than set, since set would wrap the text in a "defaults" key and the
    // first case needs that key absent.
    EXPECT_EQ(world.call("agent_defaults_set", c.args), c.answer);
  }
  EXPECT_EQ(world.inode(), file);
}

// ---- the merge -------------------------------------------------------------------

TEST(AgentDefaultsSet, MergesIntoTheStoredRecord) {
  struct Case {
    const char* name;
    std::function<void(AgentDefaults&)> stored;
    const char* request;
    const char* saved;  // the file's settings afterwards
  };
  // Fields left out of a request do not all act alike. No uiMode reads as gui and no harness as
  // claude, so both replace what is stored, while an unknown uiMode and a null auto-resume choice
  // leave the stored value. Defaults are also left out when written, which is why "harness" is
  // missing from the expected text once it is claude again.
  const Case cases[] = {
      {"a new default model joins the stored ones", {},
       R"({"model":"opus","effort":"default","defaultModels":{"muse":"muse-wonder-1.0"}})",
       R"({"model":"opus","effort":"default","uiMode":"gui","defaultModels":{"codex":"sol","muse":"muse-wonder-1.0"}})"},
      {"a new value replaces a stored key", {},
       R"({"model":"opus","effort":"default","defaultModels":{"codex":"luna"}})",
       R"({"model":"opus","effort":"default","uiMode":"gui","defaultModels":{"codex":"luna"}})"},
      {"the stored Claude default model wins over the request's",
       [](AgentDefaults& d) { d.default_models = {{"claude", "sonnet"}}; }, R"({"model":"opus","effort":"default"})",
       R"({"model":"sonnet","effort":"default","uiMode":"gui","defaultModels":{"claude":"sonnet"}})"},
      {"the effort follows the chosen model's entry",
       [](AgentDefaults& d) {
         // The request's "fable" and "high" pass the checks but are not what is saved. The merged
         // map names "sonnet" for claude, so that is the model, and the entry for "sonnet" then
         // gives effort "low".
         d.default_models = {{"claude", "sonnet"}};
         d.default_efforts = {{"sonnet", "low"}};
       },
       R"({"model":"fable","effort":"high"})",
       R"({"model":"sonnet","effort":"low","uiMode":"gui","defaultModels":{"claude":"sonnet"},"defaultEfforts":{"sonnet":"low"}})"},
      {"Muse's default model keys the Muse effort", {},
       R"({"model":"opus","effort":"default","museEffort":"low","defaultEfforts":{"muse-spark-1.3":"high"}})",
       R"({"model":"opus","effort":"default","uiMode":"gui","museEffort":"high","defaultModels":{"codex":"sol"},"defaultEfforts":{"muse-spark-1.3":"high"}})"},
      {"a Muse default model keys it instead",
       [](AgentDefaults& d) {
         // With a "muse" entry the effort is looked up under "muse-wonder-1.0" and gives "max".
         // The request's "medium" and the "low" stored for the built-in default model are both
         // passed over.
         d.default_models = {{"muse", "muse-wonder-1.0"}};
         d.default_efforts = {{"muse-spark-1.3", "low"}, {"muse-wonder-1.0", "max"}};
       },
       R"({"model":"opus","effort":"default","museEffort":"medium"})",
       R"({"model":"opus","effort":"default","uiMode":"gui","museEffort":"max","defaultModels":{"muse":"muse-wonder-1.0"},"defaultEfforts":{"muse-spark-1.3":"low","muse-wonder-1.0":"max"}})"},
      {"no UI mode means gui", [](AgentDefaults& d) { d.ui_mode = workspace::UiMode::terminal; },
       R"({"model":"opus","effort":"default"})",
       R"({"model":"opus","effort":"default","uiMode":"gui","defaultModels":{"codex":"sol"}})"},
      {"an unknown UI mode keeps the stored one", [](AgentDefaults& d) { d.ui_mode = workspace::UiMode::terminal; },
       R"({"model":"opus","effort":"default","uiMode":"split"})",
       R"({"model":"opus","effort":"default","uiMode":"terminal","defaultModels":{"codex":"sol"}})"},
      {"a known UI mode is taken", {}, R"({"model":"opus","effort":"default","uiMode":"terminal"})",
       R"({"model":"opus","effort":"default","uiMode":"terminal","defaultModels":{"codex":"sol"}})"},
      {"the harness is the request's", [](AgentDefaults& d) { d.harness = "muse"; },
       R"({"model":"opus","effort":"default"})",
       R"({"model":"opus","effort":"default","uiMode":"gui","defaultModels":{"codex":"sol"}})"},
      {"no auto-resume keeps the stored one", [](AgentDefaults& d) { d.auto_resume_at_usage_limit = false; },
       R"({"model":"opus","effort":"default","autoResumeAtUsageLimit":null})",
       R"({"model":"opus","effort":"default","uiMode":"gui","defaultModels":{"codex":"sol"},"autoResumeAtUsageLimit":false})"},
      {"a given auto-resume replaces it", [](AgentDefaults& d) { d.auto_resume_at_usage_limit = false; },
       R"({"model":"opus","effort":"default","autoResumeAtUsageLimit":true})",
       R"({"model":"opus","effort":"default","uiMode":"gui","defaultModels":{"codex":"sol"},"autoResumeAtUsageLimit":true})"},
      {"unknown keys join the stored ones, a requested _preserved does not",
       [](AgentDefaults& d) {
         // "old" is not in the request and stays, "shared" is in both and takes the request's
         // value, and "zz" is added. The requested "_preserved" is skipped by the merge, so a page
         // cannot plant a kept spelling.
         d.extra.emplace("old", json::Value(1));
         d.extra.emplace("shared", json::Value("stored"));
       },
       R"({"model":"opus","effort":"default","shared":"new","zz":[1],"_preserved":{"uiMode":"x"}})",
       R"({"model":"opus","effort":"default","old":1,"shared":"new","zz":[1],"uiMode":"gui","defaultModels":{"codex":"sol"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DfWorld world;
    world.put(df_with(df_base(c.stored)));
    ASSERT_EQ(world.set(c.request), "ok null");
    EXPECT_EQ(df_json(world.read().settings), c.saved);
    // Compared as well as the file because later commands work from this copy.
    EXPECT_EQ(df_json(world.held()), c.saved) << "the held copy is the saved one";
  }
}

// A UI mode this build does not know survives in the file while requests
// leave it unknown, and goes once one names a mode.
TEST(AgentDefaultsSet, KeepsAStoredUnknownUiModeOnlyWhileItStaysUnknown) {
  // The kept object holds two keys on purpose: the merge rebuilds it with "uiMode" alone, so
  // "harness" has to be gone afterwards.
  const auto stored = [](AgentDefaults& d) {
    d.ui_mode = workspace::UiMode::unknown;
    json::Object kept;
    kept.emplace("uiMode", "split");
    kept.emplace("harness", "other");
    d.extra.emplace("_preserved", json::Value(std::move(kept)));
  };
  {
    DfWorld world;
    world.put(df_with(df_base(stored)));
    // "columns" is as unknown as the stored "split", so the mode stays unknown and the stored
    // spelling is carried over. The request's own word is not recorded.
    ASSERT_EQ(world.set(R"({"model":"opus","effort":"default","uiMode":"columns"})"), "ok null");
    const AgentDefaults held = world.held();
    EXPECT_EQ(held.ui_mode, workspace::UiMode::unknown);
    ASSERT_EQ(held.extra.count("_preserved"), 1u);
    EXPECT_EQ(boost::json::serialize(held.extra.at("_preserved")), R"({"uiMode":"split"})");
    // Looks at the file's raw text, because a reader that does not know the mode would show just
    // "unknown". The file puts a space after the colon, unlike the compact text of to_json.
    const auto text = store_testing::slurp(world.home.primary()).value_or("");
    EXPECT_NE(text.find(R"("uiMode": "split")"), std::string::npos) << text;
    EXPECT_EQ(text.find("columns"), std::string::npos);
  }
  {
    DfWorld world;
    world.put(df_with(df_base(stored)));
    ASSERT_EQ(world.set(R"({"model":"opus","effort":"default","uiMode":"terminal"})"), "ok null");
    // Naming a known mode ends the need for the kept spelling, so the whole "_preserved" entry is
    // erased rather than left empty.
    EXPECT_EQ(world.held().extra.count("_preserved"), 0u);
    const auto text = store_testing::slurp(world.home.primary()).value_or("");
    EXPECT_EQ(text.find("split"), std::string::npos) << text;
    EXPECT_EQ(world.read().settings.ui_mode, workspace::UiMode::terminal);
  }
}

// What the settings screen saves, it reads back, and the next agent starts with it.
TEST(AgentDefaultsSet, RoundTripsAndTheNextAgentTakesIt) {
  DfWorld world;
  world.put(df_with(AgentDefaults{}));
  // The keys stand in the order to_json writes them, so the answer of agent_defaults_get can be
  // compared as text. The auto-resume choice is given, so that answer does not depend on Claude's
  // settings files.
  const std::string record =
      R"({"model":"luna","effort":"max","uiMode":"terminal","harness":"codex","museEffort":"low",)"
      R"("defaultModels":{"codex":"luna"},"defaultEfforts":{"luna":"max"},"autoResumeAtUsageLimit":false})";
  ASSERT_EQ(world.set(record), "ok null");
  EXPECT_EQ(world.call("agent_defaults_get"), "ok " + record);

  // Taken from the file rather than from memory, so the new agent is built from what would be
  // there after a restart.
  const AgentDefaults saved = world.read().settings;
  const harness::Harness* h = harness::for_name(saved.harness);
  ASSERT_NE(h, nullptr);
  const auto project = world.home.path() / "project";
  fs::create_directories(project);
  const workspace::Agent codex =
      agent_creation::new_agent_record(project, {}, saved, h->kind(), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(codex.kind, workspace::AgentKind::codex);
  EXPECT_EQ(codex.model, "luna");
  EXPECT_EQ(codex.effort, "max");
}

// ---- agent_defaults_get ---------------------------------------------------------

TEST(AgentDefaultsGet, FillsAMissingAutoResumeFromClaudeSettingsOnly) {
  struct Case {
    const char* name;
    std::optional<bool> stored;
    std::optional<std::string> home_settings;    // HOME/.claude/settings.json
    std::optional<std::string> config_settings;  // CLAUDE_CONFIG_DIR/settings.json, the variable set
    bool answered;
  };
  // The choice is looked for in this order: the stored value, then Claude's settings files, then
  // yes. A stored true therefore beats a home file that says false, and the text "no" is no
  // boolean, so it counts as not set and the answer is true.
  const Case cases[] = {
      {"no settings files", std::nullopt, std::nullopt, std::nullopt, true},
      {"the home settings say no", std::nullopt, R"({"autoContinueAtUsageLimit":false})", std::nullopt, false},
      {"a setting that is no boolean", std::nullopt, R"({"autoContinueAtUsageLimit":"no"})", std::nullopt, true},
      {"the configuration folder says no", std::nullopt, std::nullopt, R"({"autoContinueAtUsageLimit":false})", false},
      {"the stored choice wins", true, R"({"autoContinueAtUsageLimit":false})", std::nullopt, true},
      {"a stored no", false, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DfWorld world;
    AgentDefaults d;
    d.auto_resume_at_usage_limit = c.stored;
    world.put(df_with(d));
    if (c.home_settings) store_testing::put(world.home.path() / ".claude" / "settings.json", *c.home_settings);
    // Declared after the world, so it is undone first: the variable goes back to unset before the
    // world's own guard restores what the process started with.
    std::optional<EnvGuard> config;
    if (c.config_settings) {
      const auto dir = world.home.path() / "claude-config";
      store_testing::put(dir / "settings.json", *c.config_settings);
      config.emplace(EnvGuard::Unprefixed{}, "CLAUDE_CONFIG_DIR", dir.string());
    }
    // Built from the stored record with the one field changed, so the comparison also shows that
    // the command fills in nothing else.
    AgentDefaults expected = d;
    expected.auto_resume_at_usage_limit = c.answered;
    EXPECT_EQ(world.call("agent_defaults_get"), "ok " + df_json(expected));
    // The command fills a copy. Were the value stored, a later change in Claude's settings files
    // would no longer show in the answer.
    EXPECT_EQ(world.held().auto_resume_at_usage_limit, c.stored) << "the workspace keeps its own choice";
  }
}

// Fault mended: without HOME the home folder was the empty path, so the
// "home" settings files were read relative to the application's working
// directory (a project's .claude folder could decide the answer).
TEST(AgentDefaultsGet, WithoutAHomeReadsNoFilesBesideTheWorkingDirectory) {
  struct Case {
    const char* name;
    bool config_dir_says_no;
    bool answered;
  };
  const Case cases[] = {
      {"only the working directory says no", false, true},
      {"the configuration folder still counts", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DfWorld world;
    world.put(df_with(AgentDefaults{}));
    // A folder below the test's HOME, not HOME itself, so its .claude files can be reached only by
    // a path relative to the working directory.
    const auto cwd = world.home.path() / "somewhere";
    store_testing::put(cwd / ".claude" / "settings.json", R"({"autoContinueAtUsageLimit":false})");
    store_testing::put(cwd / ".claude" / "settings.local.json", R"({"autoContinueAtUsageLimit":false})");
    std::optional<EnvGuard> config;
    if (c.config_dir_says_no) {
      const auto dir = world.home.path() / "claude-config";
      store_testing::put(dir / "settings.json", R"({"autoContinueAtUsageLimit":false})");
      config.emplace(EnvGuard::Unprefixed{}, "CLAUDE_CONFIG_DIR", dir.string());
    }
    // The working directory belongs to the whole process, so it is kept here and put back before
    // the checks; other tests would otherwise run inside this one's folder.
    const fs::path was = fs::current_path();
    fs::current_path(cwd);
    std::string answer;
    {
      // HOME is missing for this one call. df_claude_auto_resume then reads the managed settings
      // and, when the variable is set, the configuration folder's settings.json. In the second
      // case that file says false, which is the answer.
      EnvGuard no_home(EnvGuard::Unprefixed{}, "HOME", std::nullopt);
      answer = world.call("agent_defaults_get");
    }
    fs::current_path(was);
    AgentDefaults expected;
    expected.auto_resume_at_usage_limit = c.answered;
    EXPECT_EQ(answer, "ok " + df_json(expected));
  }
}

// ---- a refused save ------------------------------------------------------------

TEST(AgentDefaultsSet, ARefusedSaveAnswersTheStoresTextAndChangesNothing) {
  // The agent is there so that a push would have an id to go to, which gives meaning to the check
  // below that no auto_resume_set line appears.
  DfWorld world;
  world.put(df_with(df_base(), {df_agent("a1")}));
  // A backup of a newer schema makes every save fail.
  store_testing::put(world.home.backup(), store_testing::with_version(store_testing::sample(1), 3));
  const std::string before = df_json(world.read().settings);
  const ino_t file = world.inode();

  LogCapture log;
  // Every value here passes the checks and the auto-resume choice changes, so the error has to
  // come from the save and not from a refusal.
  const std::string answer =
      world.set(R"({"model":"sonnet","effort":"high","autoResumeAtUsageLimit":true})");
  ASSERT_EQ(answer.rfind("err ", 0), 0u) << answer;
  // The text is the store's own: the same save refused outside the command.
  {
    // Taken after the command has returned and dropped at the end of the block, before held()
    // locks the workspace again.
    auto guard = store::lock_for_write(world.state->store(), *world.state);
    ASSERT_TRUE(guard);
    auto saved = store::save(*guard);
    ASSERT_FALSE(saved);
    EXPECT_EQ(answer, "err " + saved.error().text());
  }
  EXPECT_EQ(world.inode(), file);
  EXPECT_EQ(df_json(world.read().settings), before);
  // The merged record is already in the held workspace when the save is tried, so this checks that
  // df_set puts the earlier record back on failure.
  EXPECT_EQ(df_json(world.held()), before) << "the held copy is not the refused one";
  EXPECT_TRUE(log.matching("INFO agent_defaults_set").empty());
  EXPECT_TRUE(log.matching("auto_resume_set").empty());
}

// ---- the auto-resume push ---------------------------------------------------------

// A client supervised against fake_engine, registered as host `host`'s engine.
struct DfEngine {
  std::unique_ptr<link_test::FakeEngine> fake;
  std::shared_ptr<sv_test::TestServices> services = std::make_shared<sv_test::TestServices>("tok");
  cc::ClientPtr client;
  // Optional because it needs the client, which exists only once the fake engine has started. If
  // that start fails both stay empty, and the destructor has nothing to stop.
  std::optional<cc::Supervision> supervision;

  // Reports trouble with ADD_FAILURE, since the fatal assertions of GoogleTest return from the
  // function and cannot be used in a constructor. The caller has to test client itself.
  DfEngine(AppState& state, const std::string& host, bool announces) {
    // Both kinds announce "history", so the two engines differ in the auto-resume feature alone.
    const std::string features = announces ? R"(["history","autoResume"])" : R"(["history"])";
    fake = link_test::FakeEngine::start(
        "session\nsend {\"v\":2,\"msg\":{\"type\":\"welcome\",\"protocolVersion\":2,\"daemonVersion\":\"0.0.0-fake\","
        "\"buildId\":\"fake-build\",\"engineId\":\"fake-" +
        host + "\",\"features\":" + features + "}}\n");
    if (!fake) {
      ADD_FAILURE() << "fake_engine did not start";
      return;
    }
    client = cc::CorraldClient::create(cc::Endpoint::local(fake->port));
    supervision.emplace(client, services);
    // The client is registered only after this wait, so a command that finds it under the host's
    // id has a connected engine to send to.
    if (!testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait))
      ADD_FAILURE() << "the client never became ready";
    std::lock_guard lock(state.host_clients_mutex);
    state.host_clients[host] = client;
  }
  ~DfEngine() {
    // Stops the supervision while the client and the fake engine still exist; the members are
    // destroyed after this body, the engine last.
    if (supervision) supervision->stop();
  }
  std::size_t frames(std::string_view needle) const {
    // Counts places in the text, not lines, on one copy of the log so that frames arriving
    // meanwhile do not disturb the search.
    std::size_t n = 0;
    const std::string text = fake->log_text();
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST(AgentDefaultsSet, PushesAChangedAutoResumeToLiveAgentsOfEnginesThatKnowIt) {
  DfWorld world;
  // a0: its host's engine is not connected (the push fails); a1: live on an
  // engine with the feature; a2: not live there; a3: live on an engine
  // without it; a4: this computer's agent, nothing live; a5: a host with no engine.
  world.put(df_with(df_base(), {df_agent("a0", "h0"), df_agent("a1", "h1"), df_agent("a2", "h1"),
                                df_agent("a3", "h2"), df_agent("a4"), df_agent("a5", "h9")}));
  DfEngine knows(*world.state, "h1", true);
  DfEngine lacks(*world.state, "h2", false);
  ASSERT_TRUE(knows.client && lacks.client);
  // Marks the child as live on the client directly, without starting one. a2 is left unmarked on
  // the same engine, so it tests the live check by itself.
  knows.client->note_child_live("a1");
  lacks.client->note_child_live("a3");
  // This client is not supervised, so it does not connect. Its feature and live child are set by
  // hand to get a0 past the three skips in df_push_auto_resume and make the send itself fail.
  const cc::ClientPtr gone = cc::CorraldClient::create(cc::Endpoint::local(1));
  gone->features.set({"autoResume"});
  gone->note_child_live("a0");
  {
    std::lock_guard lock(world.state->host_clients_mutex);
    world.state->host_clients["h0"] = gone;
  }
  const std::string on = R"("agentId":"a1","msg":{"type":"setAutoResume","enabled":true})";
  const std::string off = R"("agentId":"a1","msg":{"type":"setAutoResume","enabled":false})";

  LogCapture log;
  ASSERT_EQ(world.set(R"({"model":"opus","effort":"default","autoResumeAtUsageLimit":true})"), "ok null");
  // The command can answer before the engine has logged the frame, so the count is awaited rather
  // than read once.
  ASSERT_TRUE(testing_support::eventually([&] { return knows.frames(on) == 1; }, e2e::kWait)) << knows.fake->log_text();
  const auto failed = log.matching("corrald.auto_resume_push_failed");
  ASSERT_EQ(failed.size(), 1u);
  // a0 comes first in agent order, so the frame that reached a1 also shows that a failed send does
  // not end the loop. A search is used because the line carries a time stamp.
  EXPECT_NE(failed.front().find("WARN corrald.auto_resume_push_failed agent=a0 err=corrald not connected"),
            std::string::npos)
      << failed.front();
  EXPECT_EQ(failed.front().rfind("[vantory] 20", 0), 0u) << "stamped: " << failed.front();
  // The number counts successful sends: a0 failed, a2 is not live, a3's engine lacks the feature,
  // a4 and a5 have no client, which leaves a1.
  EXPECT_EQ(log.matching("INFO auto_resume_set enabled=true live_agents=1").size(), 1u);

  // The same choice again: saved, nothing pushed.
  log.take();
  // The stored choice is already true, so no ids are collected and the push is not entered at all;
  // it would otherwise log a line even with zero agents.
  ASSERT_EQ(world.set(R"({"model":"opus","effort":"default","autoResumeAtUsageLimit":true})"), "ok null");
  EXPECT_TRUE(log.matching("auto_resume_set").empty());
  ASSERT_EQ(world.set(R"({"model":"opus","effort":"default","autoResumeAtUsageLimit":false})"), "ok null");
  ASSERT_TRUE(testing_support::eventually([&] { return knows.frames(off) == 1; }, e2e::kWait));
  EXPECT_EQ(log.matching("INFO auto_resume_set enabled=false live_agents=1").size(), 1u);

  // One frame for true and one for false make two. A push to a2 would have gone to this same
  // engine and raised the count.
  EXPECT_EQ(knows.frames("setAutoResume"), 2u) << "only a1 on the engine that knows it";
  EXPECT_EQ(lacks.frames("setAutoResume"), 0u) << lacks.fake->log_text();
  // The world outlives the engines declared after it, so the map lets go of the clients here,
  // before those engines are torn down. The lock, declared last, is released first.
  std::lock_guard lock(world.state->host_clients_mutex);
  world.state->host_clients.clear();
}

TEST(AgentDefaultsSet, CountsZeroWhenNoAgentIsLive) {
  DfWorld world;
  world.put(df_with(df_base(), {df_agent("a1")}));
  LogCapture log;
  // The stored choice is unset, and unset differs from false, so this counts as a change. a1 has
  // no client and is skipped, and the summary line is still written with zero.
  ASSERT_EQ(world.set(R"({"model":"opus","effort":"default","autoResumeAtUsageLimit":false})"), "ok null");
  EXPECT_EQ(log.matching("INFO auto_resume_set enabled=false live_agents=0").size(), 1u);
}

}  // namespace defaults_test
