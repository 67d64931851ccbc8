// The restart gate over the real sources: a tmux server of the test's own,
// the real corrald with fake_claude in the middle of a turn, and engines
// nobody answers on.
#include "agents-plugin/startup/restart_gate/restart_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/agent_state.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/state_test_world.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace restart_gate_test {

namespace {

using namespace std::chrono_literals;
namespace cc = corrald_client;
namespace rg = restart_gate;

const char* const kFake = VANTORY_FAKE_CLAUDE;

// Each test starts with both marks clear, as the application does.
class RestartGate : public ::testing::Test {
 protected:
  // The marks are process-wide: a pending left by one test would make the next system quit answer
  // Later without assessing. The null app resets them without answering a quit.
  void SetUp() override { rg::answer(nullptr, false); }
  void TearDown() override { rg::answer(nullptr, false); }

  // Collects over the whole test, so the counts below are totals up to that point and not per
  // call.
  testing_support::LogCapture log_;
};

std::size_t count(const testing_support::LogCapture& log, std::string_view needle) {
  return log.matching(needle).size();
}

std::string all(const testing_support::LogCapture& log) {
  std::string out;
  for (const std::string& line : log.lines()) out += line + "\n";
  return out;
}

// The dedicated server on this computer, with the engines the test names.
rg::Sources sources_with(std::vector<rg::Engine> engines, std::atomic<int>* tmux_reads = nullptr) {
  rg::Sources s;
  // The pointer is kept, so the counter must outlive the Sources. It goes up before the listing,
  // so a failed read counts too.
  s.tmux = [tmux_reads] {
    if (tmux_reads) ++*tmux_reads;
    return tmux::list_sessions_with_state(transport::Transport::local());
  };
  s.engines = [engines](api::App&) { return engines; };
  s.budget = 1500ms;
  return s;
}

TEST_F(RestartGate, ClassifiesTheQuitEventAndItsReason) {
  struct Case {
    rg::CurrentEvent event;
    bool restart;
    std::string line;
  };
  // The hex in each line is the packed code, most significant byte first: 'shut' is 73 68 75 74.
  // 'appq' is a readable reason outside the class, and 0x01020304 has no printable byte, so it
  // shows as four U+FFFD.
  const std::vector<Case> cases{
      {rg::NoEvent{}, false, "[vantory] INFO restart gate: classify — no current Apple Event (plain quit / window close)"},
      {rg::QuitEvent{rg::four_cc("logo")}, true,
       "[vantory] INFO restart gate: classify — quit reason='logo' (0x6c6f676f) restart_class=true"},
      {rg::QuitEvent{rg::four_cc("shut")}, true,
       "[vantory] INFO restart gate: classify — quit reason='shut' (0x73687574) restart_class=true"},
      {rg::QuitEvent{rg::four_cc("appq")}, false,
       "[vantory] INFO restart gate: classify — quit reason='appq' (0x61707071) restart_class=false"},
      {rg::QuitEvent{0x01020304u}, false,
       "[vantory] INFO restart gate: classify — quit reason='\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD' "
       "(0x01020304) restart_class=false"},
      {rg::QuitEvent{std::nullopt}, false,
       "[vantory] INFO restart gate: classify — quit event, NO reason param (Dock-menu / scripted quit)"},
      {rg::OtherEvent{rg::four_cc("aevt"), rg::four_cc("odoc")}, false,
       "[vantory] INFO restart gate: classify — Apple Event class='aevt' id='odoc' (not a quit)"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case lets the whole log be compared, which also proves that
    // classify writes exactly one line.
    testing_support::LogCapture log;
    EXPECT_EQ(rg::classify(c.event), c.restart) << c.line;
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
  // the shell's logout is the restart class, everything else a plain quit
  EXPECT_TRUE(rg::classify(rg::from_source(api::QuitSource::Logout)));
  EXPECT_FALSE(rg::classify(rg::from_source(api::QuitSource::Ordinary)));
}

// Walks one hold from start to end: an ordinary quit passes, a logout is held, a second logout is
// held silently, and after the answer a new logout is assessed again. The engine's child has to
// stay busy throughout, so that only the event and the pending mark change the reply.
TEST_F(RestartGate, AnAgentMidTurnDefersALogoutOnceAndAnOrdinaryQuitGoesAtOnce) {
  tmux_test::StateWorld world;  // a server of our own, no session busy
  sv_test::Linked l;
  ASSERT_TRUE(l.start());
  const std::string agent = "a1";
  l.client->attach_view(agent);
  cc::subscribe(l.client, agent);
  // The later steps need the turn still running; the 400-character reply and the stream setting
  // stretch it.
  const auto spawned = cc::send_spawn_frame(
      l.client, agent,
      sv_test::fake_claude_spawn(*l.engine, kFake,
                                 {{"FAKE_CLAUDE_REPLY", std::string(400, 'x')}, {"FAKE_CLAUDE_STREAM_MS", "200"}}),
      cc::kBypassFalse);
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_TRUE(testing_support::eventually([&] { return l.client->child_live_here(agent); }, e2e::kWait));
  ASSERT_TRUE(cc::send(l.client, agent, sv_test::user_text("go on", "m1")));
  // the engine reports the turn once it began
  ASSERT_TRUE(testing_support::eventually([&] {
    // Asks through the same call as the gate. If the logout were tried before busy is reported,
    // the gate would find no work and answer Now.
    const auto work = cc::local_restart_work(l.client, 1500ms, std::nullopt);
    return work && work->size() == 1 && (*work)[0].alive && (*work)[0].busy;
  }, e2e::kWait));

  testing_support::RecordingApp app;
  const auto main = app.add_window("main");
  std::atomic<int> tmux_reads{0};
  const rg::Sources sources = sources_with({{"primary", l.client}}, &tmux_reads);

  // a menu quit (no event) with a busy agent: allowed at once, nothing assessed
  EXPECT_EQ(rg::should_terminate(rg::NoEvent{}, sources, &app), rg::TerminateReply::Now);
  EXPECT_EQ(count(log_, "[vantory] INFO restart gate: allowing terminate (not system-initiated; power_off=false "
                        "reason_gate=false)"), 1u);
  // No tmux read shows that the gate returned before assess, not that assess found nothing.
  EXPECT_EQ(tmux_reads.load(), 0);
  EXPECT_TRUE(app.emitted().empty());

  // the logout waits for the user
  EXPECT_EQ(rg::should_terminate(rg::from_source(api::QuitSource::Logout), sources, &app), rg::TerminateReply::Later);
  EXPECT_EQ(count(log_, "[vantory] INFO restart gate: system-initiated terminate (power_off=false reason_gate=true)"),
            1u);
  EXPECT_EQ(count(log_, "[vantory] INFO restart_gate.assessed busy=0 background=0 source=tmux"), 1u) << all(log_);
  // One live child with busy set gives busy=1; its work flag is not set, so background stays 0.
  EXPECT_EQ(count(log_, "[vantory] INFO restart_gate.assessed busy=1 background=0 source=daemon"), 1u) << all(log_);
  EXPECT_EQ(count(log_, "[vantory] INFO restart gate: deferring restart for confirmation (busy_agent=true, "
                        "background_process=false)"), 1u);
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].event, "agents://restart-requested");
  EXPECT_EQ(app.emitted()[0].payload, std::optional<std::string>(R"({"busyAgent":true,"backgroundProcess":false})"));
  EXPECT_TRUE(main->visible());
  EXPECT_TRUE(main->focused());

  // while it waits: held again without a second look or a second question
  EXPECT_EQ(rg::should_terminate(rg::from_source(api::QuitSource::Logout), sources, &app), rg::TerminateReply::Later);
  // Still the one read of the first logout: the pending mark answers before assess.
  EXPECT_EQ(tmux_reads.load(), 1);
  EXPECT_EQ(app.emitted().size(), 1u);
  // an ordinary quit still goes at once
  EXPECT_EQ(rg::should_terminate(rg::NoEvent{}, sources, &app), rg::TerminateReply::Now);

  // the answer clears the hold and reaches the shell: the next logout is
  // assessed anew
  rg::answer(&app, false);
  EXPECT_EQ(app.quit_answers(), std::vector<bool>{false});
  EXPECT_EQ(rg::should_terminate(rg::from_source(api::QuitSource::Logout), sources, &app), rg::TerminateReply::Later);
  // The second read and the second event prove that pending was cleared, since a left-over mark
  // would give Later too.
  EXPECT_EQ(tmux_reads.load(), 2);
  EXPECT_EQ(app.emitted().size(), 2u);
}

// Both kinds of source fail here, and the reply is still Now: failures add warnings but no counts.
TEST_F(RestartGate, UnreadableSourcesCountAsIdleAfterThePowerOffMark) {
  // no tmux on the PATH, and two engines nobody listens for
  testing_support::TempDir empty{"vantory-no-tmux"};
  // With an empty directory as the whole PATH, tmux cannot be found and the listing returns an
  // error.
  testing_support::EnvGuard path{testing_support::EnvGuard::Unprefixed{}, "PATH", empty.path().string()};
  auto idle_app = std::make_shared<cc::recorders::RecordingApp>();
  // Both clients have the Primary role, yet the log says peer for the second: the name comes from
  // the Engine entry, not from the client.
  const cc::ClientPtr primary = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Primary, idle_app);
  const cc::ClientPtr peer = cc::CorraldClient::create(cc::Endpoint::local(2), cc::ClientRole::Primary, idle_app);
  testing_support::RecordingApp app;

  // Set by hand in place of the announcement. The quit has no reason, so the power_off mark alone
  // makes it the system's.
  rg::marks().power_off.store(true);
  // after the power-off announcement a quit without reason is the system's
  EXPECT_EQ(rg::should_terminate(rg::QuitEvent{std::nullopt}, sources_with({{"primary", primary}, {"peer", peer}}),
                                 &app),
            rg::TerminateReply::Now);
  EXPECT_EQ(count(log_, "[vantory] INFO restart gate: system-initiated terminate (power_off=true reason_gate=false)"),
            1u);
  // The expected text stops at the colon, so the detail that follows it is left open.
  EXPECT_EQ(count(log_, "[vantory] WARN restart gate: local tmux state read failed, allowing terminate: invoke tmux "
                        "list-windows: "), 1u) << all(log_);
  EXPECT_EQ(count(log_, "[vantory] WARN restart_gate.daemon_unreadable role=primary reason=unreadable allowing=true"),
            1u) << all(log_);
  EXPECT_EQ(count(log_, "[vantory] WARN restart_gate.daemon_unreadable role=peer reason=unreadable allowing=true"), 1u);
  // Two in all, so neither engine is reported twice and no third is asked.
  EXPECT_EQ(count(log_, "restart_gate.daemon_unreadable"), 2u);
  EXPECT_EQ(count(log_, "[vantory] INFO restart_gate.assessed busy=0 background=0 source=tmux"), 1u);
  EXPECT_EQ(count(log_, "[vantory] INFO restart_gate.assessed busy=0 background=0 source=daemon"), 1u);
  EXPECT_EQ(count(log_, "[vantory] INFO restart gate: allowing terminate (system-initiated but no local blocking "
                        "work)"), 1u);
  EXPECT_TRUE(app.emitted().empty());
}

// Shows that tmux alone can hold a quit: with no application handle the engines are not asked, and
// the reply is still Later.
TEST_F(RestartGate, ABusyTmuxSessionWithoutAnAppHandleIsHeldWithoutAQuestion) {
  tmux_test::StateWorld world;
  world.session("vantory-p1-a1");
  // a1 counts as busy through its state; a2 is done but has background work running, so each
  // session adds to one total, giving busy=1 background=1.
  world.option("vantory-p1-a1", "@vantory_claude_state", "busy");
  world.session("vantory-p1-a2");
  world.option("vantory-p1-a2", "@vantory_claude_state", "done");
  world.option("vantory-p1-a2", "@vantory_claude_bg_running", "1");

  // 'rest' is in the restart class, so no power_off mark is needed. This leaves pending set, which
  // TearDown clears.
  EXPECT_EQ(rg::should_terminate(rg::QuitEvent{rg::four_cc("rest")}, sources_with({}), nullptr),
            rg::TerminateReply::Later);
  EXPECT_EQ(count(log_, "[vantory] WARN restart_gate.daemon_unreadable role=primary reason=noAppHandle allowing=true"),
            1u) << all(log_);
  EXPECT_EQ(count(log_, "[vantory] INFO restart_gate.assessed busy=1 background=1 source=tmux"), 1u) << all(log_);
  EXPECT_EQ(count(log_, "[vantory] INFO restart gate: deferring restart for confirmation (busy_agent=true, "
                        "background_process=true)"), 1u);
  EXPECT_EQ(count(log_, "[vantory] WARN restart gate: no app handle to emit restart request"), 1u);
}

}  // namespace

}  // namespace restart_gate_test
