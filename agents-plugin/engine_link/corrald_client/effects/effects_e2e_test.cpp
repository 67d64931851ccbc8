// The real corrald and fake_claude behind the supervised client with the real
// AppFrameEffects, a recording event sink and the file store in a HOME of the
// test's own; and restart work against the engine's real /ready.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "agents-plugin/engine_link/corrald_client/effects/effects_e2e_support.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/effects_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/restart_work.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace effects_e2e_test {

namespace {

using namespace std::chrono_literals;
namespace cc = corrald_client;

const char* const kFxFake = VANTORY_FAKE_CLAUDE;

using fx_test::FxServices;

struct FxLinked {
  std::unique_ptr<e2e::Engine> engine = sv_test::start_engine();
  std::shared_ptr<fx_test::TestEffectsApp> app = std::make_shared<fx_test::TestEffectsApp>();
  std::shared_ptr<FxServices> services = std::make_shared<FxServices>(engine ? engine->token() : std::string(), app);
  cc::ClientPtr client =
      cc::CorraldClient::create(cc::Endpoint::local(engine ? engine->endpoint().port : 1), cc::ClientRole::Primary, app);
  std::unique_ptr<cc::Supervision> supervision;
  e2e::Leftovers leftovers;

  FxLinked() { app->set_primary(client); }
  ~FxLinked() {
    for (const auto& [agent, pid] : client->child_pids.copy()) leftovers.add(pid);
    if (supervision) supervision->stop();
  }
  bool start() {
    if (!engine) return false;
    supervision = std::make_unique<cc::Supervision>(client, services);
    return testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait);
  }
  bool spawn(std::string_view agent, const std::map<std::string, std::string>& env) {
    client->attach_view(agent);
    cc::subscribe(client, agent);
    const auto sent =
        cc::send_spawn_frame(client, agent, sv_test::fake_claude_spawn(*engine, kFxFake, env), cc::kBypassFalse);
    EXPECT_TRUE(sent) << sent.error();
    return testing_support::eventually([&] { return client->child_live_here(agent); }, e2e::kWait);
  }
  // A user send as the send command makes it: the waiting barrier, the
  // message, then the ping whose pong settles it.
  bool user_send(std::string_view agent, std::string_view text, std::string_view id) {
    const std::uint64_t generation = client->link_generation.load();
    client->send_barriers->with([&](std::deque<cc::SendBarrier>& q) {
      q.push_back(cc::SendBarrier{std::string(agent), std::string(id), generation, false});
    });
    return cc::send(client, agent, sv_test::user_text(text, id)).has_value() &&
           cc::send(client, agent, protocol::ClientMsg{protocol::Ping{}}).has_value();
  }
};

TEST(EffectsE2e, SpawnSessionAndAcceptedSendsThroughTheRealEngine) {
  FxLinked l;
  l.app->put_workspace(fx_test::fx_workspace({{"a1", std::nullopt}}, (l.engine->dir() / "work").string()));
  ASSERT_TRUE(l.start());
  testing_support::LogCapture log;
  ASSERT_TRUE(l.spawn("a1", {{"FAKE_CLAUDE_SESSION_ID", "sess-1"}, {"FAKE_CLAUDE_REPLY", "hi"}}));

  // spawned reaches the interface without the environment.
  ASSERT_TRUE(testing_support::eventually([&] { return !l.app->emitted_with("gui:event:a1 {\"type\":\"spawned\"").empty(); }));
  for (const auto& e : l.app->emitted_with("gui:event:a1 {\"type\":\"spawned\"")) {
    EXPECT_EQ(e.find("\"env\""), std::string::npos) << e;
    EXPECT_EQ(e.find("FAKE_CLAUDE"), std::string::npos) << e;
  }

  // An accepted send clears the agent's pending record; a held permission
  // gate only delays that.
  {
    std::lock_guard lock(l.app->sends.pending_mutex);
    l.app->sends.pending["a1"] = cc::PendingSend{{"m1"}, std::string("idle"), false};
  }
  ASSERT_TRUE(l.user_send("a1", "hello", "m1"));
  ASSERT_TRUE(testing_support::eventually([&] {
    // the first message of the child opened its first turn
    return !l.app
                ->emitted_with(
                    R"(gui:send-outcome {"agentId":"a1","messageId":"m1","outcome":"accepted","sendRoute":"newTurn"})")
                .empty();
  }, e2e::kWait));
  EXPECT_TRUE(testing_support::eventually([&] {
    std::lock_guard lock(l.app->sends.pending_mutex);
    return !l.app->sends.pending.contains("a1");
  }));

  // The session id went to agents.json, with the history kept by the record.
  ASSERT_TRUE(testing_support::eventually([&] { return !log.matching("gui.session_recorded agent=a1").empty(); },
                                          e2e::kWait));
  const auto stored = store_testing::slurp(l.app->home.primary());
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("\"claudeSessionId\": \"sess-1\""), std::string::npos) << *stored;
  // the interface hears of it after the record is written
  EXPECT_TRUE(testing_support::eventually(
      [&] { return !l.app->emitted_with(R"(gui:session {"agentId":"a1","sessionId":"sess-1"})").empty(); }));

  const auto gate = l.app->sends.gate("a1");
  gate->lock();
  {
    std::lock_guard lock(l.app->sends.pending_mutex);
    l.app->sends.pending["a1"] = cc::PendingSend{{"m2"}, std::nullopt, false};
  }
  const auto written = std::filesystem::last_write_time(l.app->home.primary());
  ASSERT_TRUE(l.user_send("a1", "again", "m2"));
  ASSERT_TRUE(testing_support::eventually([&] {
    return !l.app->emitted_with(R"(gui:send-outcome {"agentId":"a1","messageId":"m2","outcome":"accepted",)").empty();
  }, e2e::kWait));
  // The outcome is emitted before the deferred job's thread is started.
  EXPECT_TRUE(testing_support::eventually([&] { return !l.app->calls_with("thread gui-send-accepted").empty(); }));
  {
    std::lock_guard lock(l.app->sends.pending_mutex);
    EXPECT_TRUE(l.app->sends.pending.contains("a1")) << "the gate is held";
  }
  gate->unlock();
  EXPECT_TRUE(testing_support::eventually([&] {
    std::lock_guard lock(l.app->sends.pending_mutex);
    return !l.app->sends.pending.contains("a1");
  }));
  // The second turn repeats the session id: nothing more is written.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.matching("gui.session_recorded agent=a1").size(), 1u);
  EXPECT_EQ(std::filesystem::last_write_time(l.app->home.primary()), written);

  // Restart work from the real /ready: one live child, idle after its turns.
  const auto work = cc::local_restart_work(l.client, 1500ms, std::nullopt);
  ASSERT_TRUE(work);
  ASSERT_EQ(work->size(), 1u);
  EXPECT_TRUE(work->front().alive);

  // /ready down while the client is ready: the client's own view stands in.
  l.client->port.set(static_cast<std::uint16_t>(1));
  testing_support::LogCapture fold_log;
  const auto folded = cc::local_restart_work(l.client, 300ms, std::nullopt);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->size(), 1u);
  EXPECT_EQ(fold_log.matching("[vantory] WARN restart_gate.ready_unreadable role=primary using=fold").size(), 1u);
  l.client->port.set(l.engine->endpoint().port);
}

// The take watch against a second real engine: the agent's child starts there
// while the watch runs; the watch follows it once.
TEST(EffectsE2e, TakeWatchFollowsAChildToARealPeerEngine) {
  sv_test::Linked peer_side;  // the other install's engine, with a client that spawns there
  ASSERT_TRUE(peer_side.start());
  auto app = std::make_shared<fx_test::TestEffectsApp>(false);
  const std::uint16_t port = peer_side.engine->endpoint().port;
  auto peer = cc::CorraldClient::create(cc::Endpoint::local(port), cc::ClientRole::Peer, app);
  testing_support::LogCapture log;
  std::thread watch([&] { cc::watch_for_take(*app, {{peer, port}}, "a1", cc::TakeWatchTimings{40, 250ms, 1500ms}); });
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(app->emitted().empty()) << "no child on the peer yet";
  peer_side.client->attach_view("a1");
  cc::subscribe(peer_side.client, "a1");
  ASSERT_TRUE(cc::send_spawn_frame(peer_side.client, "a1", sv_test::fake_claude_spawn(*peer_side.engine, kFxFake),
                                   cc::kBypassFalse));
  watch.join();
  EXPECT_EQ(log.matching("INFO corrald.take_follow agent=a1").size(), 1u);
  EXPECT_EQ(app->emitted(), std::vector<std::string>{
                                R"(gui:event:a1 {"type":"error","code":"noChild","message":"thread moved to the peer install"})"});
}

// A child that never reads its stdin: once its queue is full the engine
// refuses further messages with childBusy, and the refused send's record is
// restored while a permission switch holds the gate.
TEST(EffectsE2e, RefusedSendsRestoreTheRecordAfterTheGate) {
  FxLinked l;
  l.app->put_workspace(fx_test::fx_workspace({{"a1", std::nullopt}}, (l.engine->dir() / "work").string()));
  ASSERT_TRUE(l.start());
  ASSERT_TRUE(l.spawn("a1", {{"FAKE_CLAUDE_NO_READ", "1"}}));
  const std::string filler(1024, 'x');
  bool refused = false;
  for (int i = 0; i < 4000 && !refused; ++i) {
    ASSERT_TRUE(cc::send(l.client, "a1", sv_test::user_text(filler, "f" + std::to_string(i))));
    if (i % 50 == 49) {
      refused = testing_support::eventually(
          [&] { return !l.app->emitted_with(R"(gui:send-outcome {"agentId":"a1","messageId":"f)").empty() &&
                       l.app->emitted_with(R"(gui:send-outcome {"agentId":"a1","messageId":"f)").back().find("refused") !=
                           std::string::npos; },
          100ms);
    }
  }
  ASSERT_TRUE(refused) << "the engine never refused a message";
  // One more filler, refused too (the child still reads nothing): the engine
  // answers a connection's messages in order, so once its refusal is in, so
  // is every earlier filler's, and none can come late and restore the record
  // planted below.
  ASSERT_TRUE(cc::send(l.client, "a1", sv_test::user_text(filler, "fend")));
  ASSERT_TRUE(testing_support::eventually([&] {
    return !l.app->emitted_with(R"(gui:send-outcome {"agentId":"a1","messageId":"fend","outcome":"refused")").empty();
  }, e2e::kWait));

  // The user's send was refused: the agent was idle before it, so it leaves
  // the turn and becomes idle again, once the gate is free.
  {
    std::lock_guard lock(l.app->sends.pending_mutex);
    l.app->sends.pending["a1"] = cc::PendingSend{{"m1"}, std::nullopt, false};
  }
  l.client->turns.with([](cc::IdSet& t) { t.insert("a1"); });
  l.client->agent_status.with([](cc::IdMap<std::string_view>& m) { m["a1"] = "busy"; });
  testing_support::LogCapture log;
  const auto gate = l.app->sends.gate("a1");
  gate->lock();
  ASSERT_TRUE(l.user_send("a1", "hello", "m1"));
  ASSERT_TRUE(testing_support::eventually([&] {
    return !l.app->emitted_with(R"(gui:send-outcome {"agentId":"a1","messageId":"m1","outcome":"refused"})").empty();
  }, e2e::kWait));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(log.matching("gui.send_refused").empty()) << "the restore waits for the gate";
  gate->unlock();
  ASSERT_TRUE(testing_support::eventually([&] { return !log.matching("gui.send_refused agent=a1").empty(); }));
  EXPECT_EQ(log.matching("gui.send_refused")[0], "[vantory] INFO gui.send_refused agent=a1 reason=childBusy unbound=false");
  EXPECT_TRUE(testing_support::eventually([&] { return l.client->agent_status_word("a1") == std::optional<std::string_view>("idle"); }));
  EXPECT_FALSE(l.client->turns.with([](cc::IdSet& t) { return t.contains("a1"); }));
  // The word is recorded before its event goes out.
  EXPECT_TRUE(testing_support::eventually(
      [&] { return !l.app->emitted_with(R"(gui:status {"agentId":"a1","status":"idle"})").empty(); }));
  EXPECT_TRUE(l.app->emitted_with(R"(gui:send-outcome {"agentId":"a1","messageId":"m1","outcome":"accepted")").empty());
  std::lock_guard lock(l.app->sends.pending_mutex);
  EXPECT_FALSE(l.app->sends.pending.contains("a1"));
}

// A message to an agent the engine runs no child for (its provider never
// started) is refused "noChild": what its send set up is put back as for a
// busy child's refusal, its target binding included, and the interface is
// shown the engine's words, which name no provider.
TEST(EffectsE2e, AMessageToAnAgentWithoutAChildIsRefusedAndItsSendUndone) {
  FxLinked l;
  l.app->put_workspace(fx_test::fx_workspace({{"a1", std::nullopt}}, (l.engine->dir() / "work").string()));
  l.app->target = cc::SendTarget{(l.engine->dir() / "work").string(), true};
  ASSERT_TRUE(l.start());
  l.client->attach_view("a1");
  {
    std::lock_guard lock(l.app->sends.pending_mutex);
    l.app->sends.pending["a1"] = cc::PendingSend{{"m1"}, std::nullopt, true};
  }
  l.client->turns.with([](cc::IdSet& t) { t.insert("a1"); });
  l.client->agent_status.with([](cc::IdMap<std::string_view>& m) { m["a1"] = "busy"; });
  testing_support::LogCapture log;
  ASSERT_TRUE(l.user_send("a1", "hello", "m1"));
  ASSERT_TRUE(testing_support::eventually([&] { return !log.matching("gui.send_refused agent=a1").empty(); },
                                          e2e::kWait));
  EXPECT_EQ(log.matching("gui.send_refused")[0], "[vantory] INFO gui.send_refused agent=a1 reason=noChild unbound=true");
  EXPECT_EQ(l.app->calls_with("unbind"),
            std::vector<std::string>{"unbind a1 " + (l.engine->dir() / "work").string() + " noChild"});
  EXPECT_TRUE(testing_support::eventually(
      [&] { return !l.app->emitted_with(R"(gui:status {"agentId":"a1","status":"idle"})").empty(); }));
  EXPECT_FALSE(l.client->turns.with([](cc::IdSet& t) { return t.contains("a1"); }));
  EXPECT_EQ(l.app->emitted_with(R"(gui:send-outcome {"agentId":"a1","messageId":"m1")"),
            std::vector<std::string>{R"(gui:send-outcome {"agentId":"a1","messageId":"m1","outcome":"refused"})"});
  EXPECT_EQ(l.app->emitted_with(R"(gui:event:a1 {"type":"error")"),
            std::vector<std::string>{
                R"(gui:event:a1 {"type":"error","code":"noChild","message":"no live child for this agent","messageId":"m1"})"});
  std::lock_guard lock(l.app->sends.pending_mutex);
  EXPECT_FALSE(l.app->sends.pending.contains("a1"));
}

}  // namespace

}  // namespace effects_e2e_test
