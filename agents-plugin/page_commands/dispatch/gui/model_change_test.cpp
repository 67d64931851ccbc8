// The model and effort switch against fake_engine, which logs every frame it
// is sent, over the plug-in's state and agents.json; the Codex catalog is the
// live one over fake_codex (which knows no models of a host).
#include "agents-plugin/page_commands/dispatch/gui/model_change.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "agents-plugin/page_commands/dispatch/gui/switch_test_support.hpp"
#include "agents-plugin/providers/codex/codex_models/probe.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"
#include "tests/e2e/harness.hpp"

namespace model_change_test {

namespace cc = corrald_client;
using testing_support::LogCapture;

// fake_engine holding the children of every agent of the test, and agents.json.
struct McWorld : session_test::Rig {
  std::unique_ptr<link_test::FakeEngine> fake;
  cc::ClientPtr client;
  std::optional<cc::Supervision> supervision;
  codex_models::Catalog cache;
  // Built over `cache`, so `cache` has to be declared first: members are constructed in order and
  // destroyed in reverse.
  codex_models::LiveCodexCatalog catalog{cache, VANTORY_FAKE_CODEX};

  // The same workspace goes to agents.json and into the loaded state, so the switch and the disk
  // checks start from equal records. A constructor cannot use the ASSERT macros, which return, so
  // a fake that fails to start leaves `client` null and each test asserts on it before going on.
  explicit McWorld(std::vector<workspace::Agent> agents, const std::string& script = "session\nwelcome\n")
      : fake(link_test::FakeEngine::start(script)) {
    workspace::Workspace ws = session_test::test_workspace(std::move(agents), home.path().string());
    EXPECT_TRUE(session_test::write_workspace_file(*state, ws));
    put_workspace(std::move(ws));
    if (!fake) {
      ADD_FAILURE() << "fake_engine did not start";
      return;
    }
    client = cc::CorraldClient::create(cc::Endpoint::local(fake->port));
    supervision.emplace(client, std::make_shared<sv_test::TestServices>("tok"));
    if (!testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait))
      ADD_FAILURE() << "the client never became ready";
  }
  // Supervision is stopped before the members go, while the client and the fake it talks to still
  // exist. It is empty if the fake did not start.
  ~McWorld() {
    if (supervision) supervision->stop();
  }
  // Runs the switch as project "p1". `live` is handed on as `child_live` and alone decides whether
  // sending is considered. A store that does not open gives an error starting with "store: ",
  // which cannot be mistaken for one of the switch's own refusals.
  std::expected<workspace::Agent, std::string> set(std::string_view agent, std::optional<std::string> model,
                                                   std::optional<std::string> effort, bool live) {
    auto st = store::Store::for_app(*state, state->store());
    if (!st) return std::unexpected("store: " + st.error().text());
    return gui::set_model_in(*client, *st, "p1", agent, model, effort, live, catalog);
  }
  // The frames of a type fake_engine was sent, once the last ping came back.
  std::size_t frames(std::string_view type) {
    // Counts the text in the log as it stands at this moment. Frames arrive asynchronously, so a
    // test that expects one polls this with `eventually`.
    const std::string needle = fmt::format(R"("type":"{}")", type);
    return switch_test::count_of(fake->log_text(), needle);
  }
  workspace::Agent on_disk(std::string_view id) const { return session_test::agent_on_disk(*state, id); }
};

// A test agent with model and effort set directly, past the checks of the switch.
workspace::Agent mc_agent(std::string id, workspace::AgentKind kind, std::string model, std::string effort) {
  workspace::Agent a = session_test::test_agent(std::move(id), kind);
  a.model = std::move(model);
  a.effort = std::move(effort);
  return a;
}

// Each case is run as live, so the absence of frames comes from the refusal and not from a missing
// child. The first case pairs a listed model with "unknown" to show that one bad half refuses the
// whole change; "opus" is a Claude model that Codex does not list.
TEST(ModelChange, RefusalsStoreNothing) {
  McWorld w({mc_agent("c1", workspace::AgentKind::codex, "sol", "high")});
  ASSERT_TRUE(w.client);
  struct Case {
    std::optional<std::string> model, effort;
    std::string_view error;
  };
  const Case cases[] = {
      {"luna", "unknown", "unknownValue"},
      {"unknown", std::nullopt, "unknownValue"},
      {"opus", std::nullopt, "harnessInvalidValue"},
      {"luna", "nonsense", "harnessInvalidValue"},
  };
  for (const Case& c : cases) {
    auto set = w.set("c1", c.model, c.effort, true);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), c.error) << c.model.value_or("-") << " " << c.effort.value_or("-");
  }
  EXPECT_EQ(w.on_disk("c1").model, "sol");
  EXPECT_EQ(w.on_disk("c1").effort, "high");
  EXPECT_EQ(w.frames("setModel") + w.frames("setEffort"), 0u);
}

// Three steps on two Codex agents. c1 is changed while not live, so it is stored and logged with
// no frame. c2 belongs to a host, whose models the catalog does not know, so its effort goes out
// but its model does not. c1 is then changed live and its slug is sent.
TEST(ModelChange, CodexStoresWithoutSendingWhenNotLiveOrUnresolvedAndSendsAResolvedSlug) {
  workspace::Agent remote = mc_agent("c2", workspace::AgentKind::codex, "sol", "high");
  remote.host_id = "h1";
  McWorld w({mc_agent("c1", workspace::AgentKind::codex, "sol", "high"), remote});
  ASSERT_TRUE(w.client);
  LogCapture log;
  auto stored = w.set("c1", "luna", std::nullopt, false);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->model, "luna");
  EXPECT_EQ(stored->effort, "max") << "the defaults' effort for luna";
  EXPECT_EQ(w.on_disk("c1").effort, "max");
  EXPECT_EQ(log.matching("INFO gui.set_model agent=c1 harness=codex model=luna effort=max live=false").size(), 1u);

  auto unresolved = w.set("c2", "astra", "low", true);
  ASSERT_TRUE(unresolved) << unresolved.error();
  EXPECT_EQ(w.on_disk("c2").model, "astra");
  EXPECT_EQ(log.matching("WARN gui.model_unresolved agent=c2 model=astra").size(), 1u);
  EXPECT_EQ(log.matching("INFO gui.effort_live agent=c2 effort=low").size(), 1u);
  // The switch sends setModel ahead of setEffort, so waiting for the effort frame first gives the
  // zero count below its meaning.
  ASSERT_TRUE(testing_support::eventually([&] { return w.frames("setEffort") == 1; }, e2e::kWait));
  EXPECT_EQ(w.frames("setModel"), 0u);

  // This computer's Codex knows the model: the slug it names is sent.
  auto resolved = w.set("c1", "terra", std::nullopt, true);
  ASSERT_TRUE(resolved) << resolved.error();
  // The first step left c1 on "luna", so "terra" is a real change; this is the first setModel
  // frame of the test.
  ASSERT_TRUE(testing_support::eventually([&] { return w.frames("setModel") == 1; }, e2e::kWait));
  EXPECT_TRUE(w.fake->log_has(R"("model":"gpt-6.1-terra")"));
}

// The second call reads the record the first one wrote, finds the model equal to the old one and
// skips the message. The effort is "default" throughout, so that half has nothing to send either.
TEST(ModelChange, MuseWithALiveChildGetsOneSetModelAndTheSameModelAgainSendsNothing) {
  McWorld w({mc_agent("m1", workspace::AgentKind::muse, "muse-spark-1.3", "default")});
  ASSERT_TRUE(w.client);
  w.client->note_child_live("m1");
  ASSERT_TRUE(w.set("m1", "muse-wonder-1.0", "default", true));
  ASSERT_TRUE(w.set("m1", "muse-wonder-1.0", "default", true));
  ASSERT_TRUE(testing_support::eventually([&] { return w.frames("setModel") >= 1; }, e2e::kWait));
  EXPECT_TRUE(w.fake->log_has(R"("model":"muse-wonder-1.0")"));
  // A ping after the second change: once it is logged, nothing else can follow.
  ASSERT_TRUE(cc::send(w.client, std::nullopt, protocol::ClientMsg{protocol::Ping{}}));
  ASSERT_TRUE(testing_support::eventually([&] { return w.frames("ping") >= 1; }, e2e::kWait));
  EXPECT_EQ(w.frames("setModel"), 1u);
  EXPECT_EQ(w.on_disk("m1").model, "muse-wonder-1.0");
}

// The script waits for the release frame and then answers it with "released", which is what turns
// up as release=released in the log. With no model given, the effort is the sole change, and the
// relaunch branch is taken in place of a setEffort message.
TEST(ModelChange, AClaudeEffortThatNeedsARelaunchReleasesTheChildAfterStoring) {
  McWorld w({mc_agent("a1", workspace::AgentKind::claude, "opus", "default")},
            "session\nwelcome\nwait \"type\":\"release\"\n"
            "send {\"v\":2,\"agentId\":\"a1\",\"msg\":{\"type\":\"released\",\"hadChild\":true}}\n");
  ASSERT_TRUE(w.client);
  w.client->note_child_live("a1");
  LogCapture log;
  auto set = w.set("a1", std::nullopt, "high", true);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(w.on_disk("a1").effort, "high");
  EXPECT_EQ(log.matching("INFO gui.effort_relaunch agent=a1 effort=high release=released").size(), 1u);
  EXPECT_EQ(w.frames("setEffort"), 0u);
}

// The first call has a model and an unlisted effort, so it yields one setModel and nothing more.
// The second has no model and a listed effort, so it yields one setEffort. Together they leave
// exactly one frame of each type.
TEST(ModelChange, TheLiveEffortHelperSendsOnlyWhatTheHarnessLists) {
  McWorld w({mc_agent("a1", workspace::AgentKind::claude, "opus", "default")});
  ASSERT_TRUE(w.client);
  w.client->note_child_live("a1");
  gui::send_effort_live(harness::claude::instance(), w.client, "a1", std::string("sonnet"), "nonsense");
  gui::send_effort_live(harness::claude::instance(), w.client, "a1", std::nullopt, "high");
  ASSERT_TRUE(testing_support::eventually([&] { return w.frames("setEffort") == 1; }, e2e::kWait));
  EXPECT_EQ(w.frames("setModel"), 1u);
  // On the wire the effort travels in a field called "level".
  EXPECT_TRUE(w.fake->log_has(R"("level":"high")"));
}

}  // namespace model_change_test
