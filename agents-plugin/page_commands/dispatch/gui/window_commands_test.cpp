// The state poll and window commands through the dispatcher: the poll's
// tailnet kick by its clock, its rows and its tarnhook pass over a scripted
// service, the default poll and the badge commands on a real tmux server of
// the test's own, the restart gate's reply, the caption rectangle's checks and
// the first-run log lines.
#include "agents-plugin/page_commands/dispatch/gui/window_commands.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/state_test_world.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace window_commands_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The fixture the tests share: a home of its own, a recording app and the plug-in state. The order
// of the members matters, since state is made from app, and members are destroyed in reverse.
// Managing the state is what lets command_state find it; a bare RecordingApp gets a refusal
// instead.
struct World {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  World() { app.manage(state); }
  ~World() {
    // The service and the hooks are process-wide, so each test must put them back. A null service
    // makes the next state_poll fall back to the local tmux server, and empty hooks make
    // restart_gate_reply skip the gate, so no callback into a test's dead locals stays installed.
    gui::set_state_poll_service(nullptr);
    gui::set_restart_gate_hooks({});
  }
  // Sends one command through the dispatcher and flattens its answer to text, with "error: "
  // before a failure, so one string comparison checks both kind and content. It does not pump the
  // main thread: work posted there waits until the test calls app.pump().
  std::string call(const std::string& command, const std::string& args = "{}") {
    auto c = testing_support::make_call("plugin:agents|" + command, args);
    EXPECT_TRUE(gui::dispatch(app, c.invocation)) << command;
    const auto answer = c.box->wait(30s);
    if (!answer) return "<no answer>";
    return answer->kind == testing_support::Answer::Kind::Error ? "error: " + answer->text : answer->text;
  }
  // Whether the tailnet refresh was woken since the last look (the look clears it).
  bool kicked() { return state->tailnet.kick.wait_until(Clock::now(), std::stop_token{}); }
};

// A poll whose clock and rows the test sets; it records each tarnhook pass.
class ScriptedPoll final : public gui::StatePollService {
 public:
  Clock::time_point at = Clock::now();
  std::expected<gui::StateRows, std::string> rows = gui::StateRows{};
  // Filled on the blocking pool before the poll's answer is delivered, so a test may read it once
  // call has returned.
  std::vector<std::pair<std::size_t, Clock::time_point>> ticks;  // (rows, now)

  std::expected<gui::StateRows, std::string> poll_states(api::App&, agents_plugin::AppState&) override {
    std::lock_guard lock(mutex_);
    return rows;
  }
  void tarnhook_tick(agents_plugin::AppState&, const gui::StateRows& r, Clock::time_point now) override {
    std::lock_guard lock(mutex_);
    ticks.emplace_back(r.size(), now);
  }
  // The command reads this once per poll, and that one instant goes both to the tailnet record and
  // to the tarnhook pass.
  Clock::time_point now() const override { return at; }

 private:
  std::mutex mutex_;
};

TEST(StatePoll, WakesTheTailnetRefreshAfterFifteenQuietSeconds) {
  World w;
  auto poll = std::make_shared<ScriptedPoll>();
  gui::set_state_poll_service(poll);
  // Kept apart because poll->at is overwritten in each round; the offsets below all count from
  // this start, not from the case before.
  const Clock::time_point t0 = poll->at;
  struct Case {
    Clock::duration at;
    bool kick;
    const char* why;
  };
  // The limit of 15 s is inclusive and counts from the last recorded poll. The fourth case is at
  // 32.9 s, 15 s after 17.9 s, and wakes the refresh. The fifth steps back to 27.9 s and does not,
  // yet replaces the record, so 42.9 s is again 15 s later; measured from 32.9 s it would be only
  // 10 s.
  const Case cases[] = {
      {0s, true, "the first poll since start-up"},
      {3s, false, "3 s after the last"},
      {3s + 14900ms, false, "14.9 s after the last"},
      {3s + 14900ms + 15s, true, "15 s after the last"},
      {3s + 14900ms + 10s, false, "a clock before the last poll"},
      {3s + 14900ms + 10s + 15s, true, "15 s after that earlier one: it was recorded"},
  };
  for (const Case& c : cases) {
    poll->at = t0 + c.at;
    EXPECT_EQ(w.call("state_poll"), "[]") << c.why;
    // The look also clears the wake, so it has to happen in every round or a wake from one case
    // would be counted in the next.
    EXPECT_EQ(w.kicked(), c.kick) << c.why;
    EXPECT_EQ(w.state->tailnet.polls.last(), t0 + c.at) << c.why;
  }
  // An assertion rather than an expectation, since back() below needs at least one entry.
  ASSERT_EQ(poll->ticks.size(), std::size(cases)) << "the tarnhook pass runs with no rows too";
  EXPECT_EQ(poll->ticks.back().second, t0 + cases[std::size(cases) - 1].at) << "the pass gets the poll's instant";
}

TEST(StatePoll, AnswersTheRowsInOrderAndAFailureWithoutThePass) {
  World w;
  auto poll = std::make_shared<ScriptedPoll>();
  gui::set_state_poll_service(poll);
  // The first row has every optional value set and the second has none, which covers both the
  // value and the null form in the JSON. The name ending in b comes first, so a sorted answer
  // would fail.
  tmux::SessionState busy{"vantory-b", "busy", true, 1700000000, true, true, "s-1"};
  tmux::SessionState idle{"vantory-a", "", false, std::nullopt, false, false, std::nullopt};
  poll->rows = gui::StateRows{busy, idle};
  EXPECT_EQ(w.call("state_poll"),
            R"([{"name":"vantory-b","state":"busy","bgRunning":true,"activityEpoch":1700000000,"attached":true,)"
            R"("monitor":true,"claudeSessionId":"s-1"},)"
            R"({"name":"vantory-a","state":"","bgRunning":false,"activityEpoch":null,"attached":false,)"
            R"("monitor":false,"claudeSessionId":null}])");
  ASSERT_EQ(poll->ticks.size(), 1u);
  EXPECT_EQ(poll->ticks[0].first, 2u);

  // With an error in place of rows the job returns before tarnhook_tick, while the poll's instant
  // was already noted before the job started.
  poll->rows = std::unexpected(std::string("workspace mutex poisoned"));
  // Moves the clock on so that the check of last() below can tell this poll's record from the
  // earlier one.
  poll->at += 20s;
  EXPECT_EQ(w.call("state_poll"), "error: workspace mutex poisoned");
  EXPECT_EQ(poll->ticks.size(), 1u) << "no tarnhook pass after a failed poll";
  EXPECT_EQ(w.state->tailnet.polls.last(), poll->at) << "the failed poll is still recorded";
}

// A poll that holds until the test lets it go, counting the times it ran.
class HeldPoll final : public gui::StatePollService {
 public:
  std::atomic<int> runs{0};

  std::expected<gui::StateRows, std::string> poll_states(api::App&, agents_plugin::AppState&) override {
    // Counted before the wait, so the test can see that a poll is in flight while it is still
    // held. The number also goes into the session id: "s-1" marks rows of the first run, "s-2" of
    // the second.
    const int run = ++runs;
    std::unique_lock lock(mutex_);
    // The predicate covers a release that comes before the wait, and lets later runs straight
    // through because released_ stays true. The 30 s limit keeps a failed test from holding a pool
    // thread for good.
    let_go_.wait_for(lock, 30s, [&] { return released_; });
    tmux::SessionState row{"vantory-a", "busy", false, std::nullopt, false, false, "s-" + std::to_string(run)};
    return gui::StateRows{row};
  }
  void tarnhook_tick(agents_plugin::AppState&, const gui::StateRows&, Clock::time_point) override {}
  void release() {
    {
      // The flag changes under the lock so that a waiter cannot check it, miss the change and then
      // sleep through the notification.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    let_go_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable let_go_;
  bool released_ = false;
};

TEST(StatePoll, APollAskedForWhileOneRunsAnswersThatPollsRowsWithoutASecondRun) {
  World w;
  testing_support::LogCapture log;
  auto poll = std::make_shared<HeldPoll>();
  gui::set_state_poll_service(poll);
  auto first = testing_support::make_call("plugin:agents|state_poll");
  ASSERT_TRUE(gui::dispatch(w.app, first.invocation));
  // The first poll must be running before the second is sent, or it would not be settled which of
  // them joins the other.
  ASSERT_TRUE(testing_support::eventually([&] { return poll->runs.load() == 1; }, 10s));
  // the next tick while the host has not answered waits for the poll in flight
  auto second = testing_support::make_call("plugin:agents|state_poll");
  ASSERT_TRUE(gui::dispatch(w.app, second.invocation));
  // Either outcome ends the wait: the log line of a join, or a second run, which is the failure
  // and then shows at once instead of after 10 s. The line is written after the waiter is queued,
  // so releasing the poll from here on cannot leave the second call out.
  const bool joined = testing_support::eventually(
      [&] { return !log.matching("state_poll.joined").empty() || poll->runs.load() > 1; }, 10s);
  EXPECT_TRUE(joined);
  EXPECT_EQ(poll->runs.load(), 1) << "a second poll ran beside the first";
  poll->release();
  const auto a = first.box->wait(10s);
  // Waiting for the joined answer also proves the flight is over, because finish erases its entry
  // before it sends. The first caller's answer alone would not: it is delivered before finish
  // runs, and a new poll could still join the old one.
  const auto b = second.box->wait(10s);
  ASSERT_TRUE(a && b);
  EXPECT_THAT(a->text, HasSubstr(R"("claudeSessionId":"s-1")"));
  EXPECT_EQ(b->text, a->text);
  EXPECT_EQ(poll->runs.load(), 1);
  EXPECT_EQ(log.matching("state_poll.joined").size(), 1u) << "one line for the poll that held the others";
  // the next tick runs a poll of its own
  EXPECT_THAT(w.call("state_poll"), HasSubstr(R"("claudeSessionId":"s-2")"));
}

TEST(StatePoll, RefusedWithoutThePluginsState) {
  // A bare app instead of World, whose constructor would register the state.
  testing_support::RecordingApp app;
  auto c = testing_support::make_call("plugin:agents|state_poll");
  ASSERT_TRUE(gui::dispatch(app, c.invocation));
  const auto answer = c.box->wait(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "state not managed for field `state` on command `state_poll`");
}

// The default poll and the badge commands on the dedicated server.
TEST(StateBadges, OnARealTmuxServer) {
  // No service is installed here, so state_poll creates its default, which lists the local tmux
  // server.
  World w;
  tmux_test::StateWorld tmux_world;
  tmux_world.session("vantory-busy");
  tmux_world.option("vantory-busy", "@vantory_claude_state", "busy");
  tmux_world.option("vantory-busy", "@vantory_claude_session_id", "abc");
  tmux_world.session("vantory-bg");
  tmux_world.option("vantory-bg", "@vantory_claude_state", "busy");
  tmux_world.option("vantory-bg", "@vantory_claude_bg", "1");
  tmux_world.session("vantory-done");
  tmux_world.option("vantory-done", "@vantory_claude_state", "done");
  // Without the "vantory-" prefix, to show that the listing leaves it out and that state_ack
  // refuses it.
  tmux_world.session("other");

  const std::string rows = w.call("state_poll");
  EXPECT_THAT(rows, HasSubstr(R"({"name":"vantory-busy","state":"busy","bgRunning":false,"activityEpoch":)"));
  EXPECT_THAT(rows, HasSubstr(R"("claudeSessionId":"abc"})"));
  EXPECT_THAT(rows, HasSubstr(R"({"name":"vantory-done","state":"done")"));
  EXPECT_THAT(rows, ::testing::Not(HasSubstr("\"other\""))) << "only the application's sessions";

  // An interrupt clears a badge only when the state is busy and no background work is marked, and
  // answers whether it did. Of the three sessions, just vantory-busy meets both conditions.
  EXPECT_EQ(w.call("state_interrupt", R"({"sessionName":"vantory-bg"})"), "false") << "background work holds it";
  EXPECT_EQ(w.call("state_interrupt", R"({"sessionName":"vantory-done"})"), "false");
  EXPECT_EQ(w.call("state_interrupt", R"({"sessionName":"vantory-busy"})"), "true");
  // Unlike the interrupt, which has just left this badge alone, an acknowledgement clears whatever
  // state is set and answers null.
  EXPECT_EQ(w.call("state_ack", R"({"sessionName":"vantory-done"})"), "null");
  const std::string after = w.call("state_poll");
  EXPECT_THAT(after, HasSubstr(R"({"name":"vantory-busy","state":"",)")) << "the interrupted turn's badge is cleared";
  EXPECT_THAT(after, HasSubstr(R"({"name":"vantory-done","state":"",)"));
  EXPECT_THAT(after, HasSubstr(R"({"name":"vantory-bg","state":"busy",)"));
  EXPECT_EQ(w.call("state_ack", R"({"sessionName":"vantory-gone"})"), "null") << "a missing session is no failure";

  // This session exists but has the wrong prefix, which is an error, whereas the missing one with
  // the right prefix above is not.
  EXPECT_EQ(w.call("state_ack", R"({"sessionName":"other"})"),
            "error: refusing to clear state on non-vantory session \"other\"");
  EXPECT_EQ(w.call("state_interrupt", R"({})"),
            "error: invalid args `sessionName` for command `state_interrupt`: command state_interrupt missing "
            "required key sessionName");
}

// Stands in for the restart gate's two marks. The hooks capture this object's address, so it must
// outlive every reply sent while they are installed. The marks are atomic because the command may
// take them on another thread than the test's.
struct Gate {
  std::atomic<bool> power_off{true};
  std::atomic<bool> pending{false};
  gui::RestartGateHooks hooks() {
    return {[this] {
              power_off.store(false);
              // The exchange reads and clears in one step, so of several replies to one held quit
              // only the first gets true.
              return pending.exchange(false);
            },
            [](api::App& app, bool allow) { app.answer_quit(allow); }};
  }
};

TEST(RestartGateReply, AnswersAHeldQuitOnceOnTheMainThread) {
  World w;
  Gate gate;
  gui::set_restart_gate_hooks(gate.hooks());

  EXPECT_EQ(w.call("restart_gate_reply", R"({"allow":false})"), "null") << "nothing held";
  // The power-off mark is cleared although no quit was held, since take_pending runs for every
  // well-formed reply.
  EXPECT_FALSE(gate.power_off);
  w.app.pump();
  EXPECT_THAT(w.app.quit_answers(), IsEmpty());

  gate.pending = true;
  EXPECT_EQ(w.call("restart_gate_reply", R"({"allow":false})"), "null");
  // The first reply has already taken the pending mark, so this one posts nothing and its true
  // never reaches the app; the pump below delivers only the earlier false.
  EXPECT_EQ(w.call("restart_gate_reply", R"({"allow":true})"), "null");
  EXPECT_THAT(w.app.quit_answers(), IsEmpty()) << "answered on the main thread only";
  w.app.pump();
  EXPECT_THAT(w.app.quit_answers(), ElementsAre(false)) << "two replies answer the held quit once";

  gate.pending = true;
  // The argument is parsed before take_pending is called, so the quit stays held for a proper
  // reply.
  EXPECT_THAT(w.call("restart_gate_reply", R"({"allow":"yes"})"), HasSubstr("invalid args `allow`"));
  EXPECT_TRUE(gate.pending) << "a mistyped reply changes nothing";
  // The quit is still held after the refused reply, so the next call gets as far as posting to the
  // main thread, and the failure to post becomes its answer.
  w.app.fail_run_on_main("event loop gone");
  EXPECT_EQ(w.call("restart_gate_reply", R"({"allow":true})"), "error: event loop gone");
  EXPECT_FALSE(gate.pending);
}

TEST(TitlebarCaptionRect, ValidatesAndKeepsNothing) {
  World w;
  const std::string prefix = "error: invalid args `rect` for command `titlebar_caption_rect`: ";
  struct Case {
    const char* args;
    std::string answer;
  };
  // The rectangle may be null, absent, an object or an array. An object may carry unknown keys but
  // must have each field exactly once; an array must have exactly four numbers. The scale is
  // required, and leaving it out reads as null in the error.
  const Case cases[] = {
      {R"({"rect":{"x":1,"y":2.5,"width":300,"height":28,"extra":true},"scale":2})", "null"},
      {R"({"rect":[1,2,3,4],"scale":1.25})", "null"},
      {R"({"rect":null,"scale":1})", "null"},
      {R"({"scale":1})", "null"},
      {R"({"rect":[1,2,3],"scale":1})", prefix + "invalid length 3, expected struct CssRect with 4 elements"},
      {R"({"rect":[1,2,3,4,5],"scale":1})", prefix + "invalid length 5, expected fewer elements in array"},
      {R"({"rect":{"x":1,"x":1,"y":2,"width":3,"height":4},"scale":1})", prefix + "duplicate field `x`"},
      {R"({"rect":{"x":1,"y":2,"width":3},"scale":1})", prefix + "missing field `height`"},
      {R"({"rect":"wide","scale":1})", prefix + "invalid type: string \"wide\", expected struct CssRect"},
      {R"({"rect":[1,2,"3",4],"scale":1})", prefix + "invalid type: string \"3\", expected f64"},
      {R"({"rect":[1,2,3,4]})",
       "error: invalid args `scale` for command `titlebar_caption_rect`: invalid type: null, expected f64"},
      {R"({"rect":[1,2,3,4],"scale":"2"})",
       "error: invalid args `scale` for command `titlebar_caption_rect`: invalid type: string \"2\", expected f64"},
  };
  for (const Case& c : cases) EXPECT_EQ(w.call("titlebar_caption_rect", c.args), c.answer) << c.args;
}

TEST(FirstrunLog, WritesTheProgressLines) {
  World w;
  testing_support::LogCapture log;
  const std::string dur = "error: invalid args `durMs` for command `firstrun_log`: ";
  struct Case {
    const char* args;
    std::string answer;
    std::vector<std::string> lines;
  };
  // Text is made safe one character at a time: in "a b/é" the space, the slash and the é each
  // become one dash, giving "a-b--", while the colon and the underscore stay. A missing outcome is
  // left empty and a missing duration is 0. Kinds match by exact case, so "Step" succeeds but logs
  // nothing.
  const Case cases[] = {
      {R"({"kind":"step","step":"a b/\u00e9"})", "null", {"[vantory] INFO firstrun.step step=a-b-- outcome= dur_ms=0"}},
      {R"({"kind":"step","step":"wsl:enable","outcome":"ok_1","durMs":1234})", "null",
       {"[vantory] INFO firstrun.step step=wsl:enable outcome=ok_1 dur_ms=1234"}},
      {R"({"kind":"reboot","step":"x"})", "null", {"[vantory] INFO firstrun.reboot_requested"}},
      {R"({"kind":"resumed","step":"re boot"})", "null", {"[vantory] INFO firstrun.resumed step=re-boot"}},
      {R"({"kind":"resumed"})", "null", {"[vantory] INFO firstrun.resumed step="}},
      {R"({"kind":"Step","step":"x"})", "null", {}},
      {R"({"kind":"step","durMs":-1})", dur + "invalid value: integer `-1`, expected u128", {}},
      {R"({"kind":"step","durMs":1.5})", dur + "invalid type: floating point `1.5`, expected u128", {}},
      {R"({"step":"x"})",
       "error: invalid args `kind` for command `firstrun_log`: command firstrun_log missing required key kind", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(w.call("firstrun_log", c.args), c.answer) << c.args;
    std::vector<std::string> lines;
    for (std::string& line : log.take()) {
      // The capture may hold other log lines too, so only the first-run ones are compared. For a
      // refused command the list must come out empty.
      if (line.find("firstrun") != std::string::npos) lines.push_back(std::move(line));
    }
    EXPECT_EQ(lines, c.lines) << c.args;
  }
}

}  // namespace
}  // namespace window_commands_test
