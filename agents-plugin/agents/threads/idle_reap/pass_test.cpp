// The reaper's pass over a real plug-in state, with the engines' activity and
// the release scripted per agent, the clock fixed, and the local tmux of the
// test's own (or none at all).
#include "agents-plugin/agents/threads/idle_reap/pass.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace idle_reap {
namespace {

namespace cc = corrald_client;
using testing_support::EnvGuard;
using testing_support::LogCapture;

constexpr std::int64_t kNow = 1'000'000;
constexpr std::int64_t kDay = 86400;

// A live child, quiet for `quiet` seconds.
cc::ActivityFacts rp_quiet(std::uint64_t quiet) { return cc::ActivityFacts{quiet, true, false, false, false}; }

// The plug-in's state in a HOME of the test's own, its agents in one
// project, their activity as `activity` says (none: no engine client), and
// every release recorded.
struct ReapWorld {
  testing_support::OwnHome home;
  testing_support::TempDir tmux_dir{"vy-tmux"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  EnvGuard reap{"REAP", std::nullopt};
  EnvGuard idle{"REAP_IDLE_SECS", std::nullopt};
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  std::map<std::string, std::optional<cc::ActivityFacts>> activity;
  // Called at the `hook_look`th look at an agent's activity (2: the
  // re-check's; 1: the first look, after the pass copied the workspace and
  // the focus), if set.
  std::function<void(const std::string&)> before_recheck;
  int hook_look = 2;
  std::map<std::string, int> looks;
  std::vector<std::string> released;
  cc::ReleaseOutcome release_answer = cc::ReleaseOutcome::Released;
  ReapSeams seams;

  explicit ReapWorld(std::vector<workspace::Agent> agents) {
    app.manage(state);
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = home.path().string();
    p.agents = std::move(agents);
    state->store().workspace.lock()->projects.push_back(p);
    seams.list_tmux = [] { return std::expected<void, std::string>{}; };
    seams.now = [] { return kNow; };
    seams.activity = [this](agents_plugin::AppState&, std::string_view agent) -> std::optional<cc::ActivityFacts> {
      const std::string id(agent);
      if (++looks[id] == hook_look && before_recheck) before_recheck(id);
      const auto it = activity.find(id);
      return it == activity.end() ? std::nullopt : it->second;
    };
    seams.release = [this](agents_plugin::AppState&, std::string_view agent) -> std::optional<cc::ReleaseOutcome> {
      released.emplace_back(agent);
      return release_answer;
    };
  }
  ReapTally pass() { return reap_idle_agents(*state, seams); }
};

workspace::Agent rp_agent(std::string id, std::optional<std::string> host = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.host_id = std::move(host);
  return a;
}

TEST(ReapKnobs, TheSwitchAndTheThreshold) {
  for (const char* off : {"0", "false", "FALSE", "FaLsE"}) EXPECT_FALSE(reap_enabled(std::string(off))) << off;
  for (const char* on : {"no", "00", " false", "false ", "1", ""}) EXPECT_TRUE(reap_enabled(std::string(on))) << on;
  EXPECT_TRUE(reap_enabled(std::nullopt));

  struct Case {
    std::optional<std::string> raw;
    IdleThreshold want;
  };
  for (const Case& c : {Case{"+3600", {3600, false}}, Case{"  +3600 \t", {3600, false}}, Case{"1", {1, false}},
                        Case{"0", {kDay, true}}, Case{"-5", {kDay, true}}, Case{"1e3", {kDay, true}},
                        Case{"abc", {kDay, true}}, Case{"", {kDay, true}}, Case{"+-5", {kDay, true}},
                        Case{"99999999999999999999", {kDay, true}}, Case{std::nullopt, {kDay, false}}}) {
    const IdleThreshold got = reap_idle_secs(c.raw);
    EXPECT_EQ(got.secs, c.want.secs) << c.raw.value_or("<unset>");
    EXPECT_EQ(got.warn, c.want.warn) << c.raw.value_or("<unset>");
  }
  // Bytes that are not text fall back without a warning.
  const IdleThreshold bad = reap_idle_secs(std::string("\xff"), false);
  EXPECT_EQ(bad.secs, kDay);
  EXPECT_FALSE(bad.warn);
}

TEST(ReapPass, DisabledOrABadThresholdAsTheEnvironmentSays) {
  ReapWorld w({rp_agent("a1")});
  w.activity["a1"] = rp_quiet(kDay + 1);
  {
    EnvGuard off{"REAP", "False"};
    LogCapture logs;
    EXPECT_EQ(w.pass(), ReapTally{});
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[vantory] INFO reap skipped reason=disabled-by-env"});
    EXPECT_TRUE(w.released.empty());
  }
  EnvGuard bad{"REAP_IDLE_SECS", "1e3"};
  LogCapture logs;
  EXPECT_EQ(w.pass().reaped, 1u);
  EXPECT_EQ(logs.matching("WARN reap REAP_IDLE_SECS is not a positive integer \u2014 using the 86400s default").size(),
            1u);
}

// Exactly the threshold is not idle, one second more is; the release, its
// line, the event and the summary.
TEST(ReapPass, OneSecondPastTheThresholdIsReaped) {
  ReapWorld w({rp_agent("at"), rp_agent("past")});
  w.activity["at"] = rp_quiet(kDay);
  w.activity["past"] = rp_quiet(kDay + 1);
  LogCapture logs;
  EXPECT_EQ(w.pass(), (ReapTally{2, 1, 1, 0, 0}));
  EXPECT_EQ(w.released, std::vector<std::string>{"past"});
  EXPECT_EQ(logs.matching("INFO reap agent=past idle_h=24 surface=chat dur_ms=").size(), 1u);
  EXPECT_EQ(logs.matching("escalated=false").size(), 1u);
  EXPECT_EQ(logs.matching("INFO reap.pass agents=2 candidates=1 reaped=1 escalated=0 skipped=0 idle_secs=86400 "
                          "dry_run=false")
                .size(),
            1u);
  const auto events = w.app.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "agent:reaped");
  EXPECT_EQ(events[0].payload, std::optional<std::string>(R"({"agentId":"past","idleHours":24})"));
}

// The record's lastActiveAt counts when later than the engine's output; an
// agent without an engine client, one without a live child and one quiet
// too briefly are passed over without a line, and no summary is written.
TEST(ReapPass, NothingIdleWritesNothing) {
  workspace::Agent recent = rp_agent("recent");
  recent.last_active_at = kNow - 60;
  ReapWorld w({recent, rp_agent("no-client"), rp_agent("dead"), rp_agent("brief")});
  w.activity["recent"] = rp_quiet(10 * kDay);
  w.activity["dead"] = cc::ActivityFacts{10 * kDay, false, false, false, false};
  w.activity["brief"] = rp_quiet(60);
  LogCapture logs;
  EXPECT_EQ(w.pass(), (ReapTally{4, 0, 0, 0, 0}));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(w.released.empty());
  EXPECT_TRUE(w.app.emitted().empty());
}

// Every reason an idle agent is spared, first look and re-check, each with
// its line and counted as skipped.
TEST(ReapPass, EveryReasonToSpareAnAgent) {
  struct Case {
    std::string name;
    std::optional<std::string> host;
    cc::ActivityFacts first;
    std::function<void(ReapWorld&)> arrange;
    std::string line;
  };
  const cc::ActivityFacts idle = rp_quiet(2 * kDay);
  const auto second = [](cc::ActivityFacts facts) {
    return [facts](ReapWorld& w) { w.before_recheck = [&w, facts](const std::string& id) { w.activity[id] = facts; }; };
  };
  const std::string first_look = "idle_h=48 surface=chat reason=";
  const std::string recheck = "surface=chat idle_h=48 reason=";
  const std::vector<Case> cases{
      {"remote", "h1", idle, {}, first_look + "remote"},
      {"attention", {}, {2 * kDay, true, false, true, false}, {}, first_look + "attention"},
      {"busy", {}, {2 * kDay, true, true, true, false}, {}, first_look + "busy"},
      {"shell", {}, {2 * kDay, true, false, false, true}, {}, first_look + "bg-running"},
      {"focused", {}, idle,
       [](ReapWorld& w) {
         std::scoped_lock lock(w.state->focused_agent_mutex);
         w.state->focused_agent = "focused";
       },
       first_look + "on-screen"},
      {"contended", {}, idle, {}, recheck + "guard-contended"},
      {"gone", {}, idle,
       [](ReapWorld& w) {
         w.hook_look = 1;
         w.before_recheck = [&w](const std::string&) { w.state->store().workspace.lock()->projects[0].agents.clear(); };
       },
       recheck + "agent-gone-mid-pass"},
      {"advanced", {}, idle, second(rp_quiet(kDay)), recheck + "activity-advanced-mid-pass"},
      {"advanced-a-little", {}, idle, second(rp_quiet(2 * kDay - 5)), recheck + "activity-advanced-mid-pass"},
      {"ended", {}, idle, second({std::nullopt, false, false, false, false}),
       recheck + "activity-advanced-mid-pass"},
      {"exited", {}, idle, second({2 * kDay, false, false, false, false}), recheck + "session-gone-mid-pass"},
      {"asking", {}, idle, second({2 * kDay, true, false, true, false}), recheck + "attention-mid-pass"},
      {"turn", {}, idle, second({2 * kDay, true, true, false, false}), recheck + "busy-mid-pass"},
      {"bg", {}, idle, second({2 * kDay, true, false, false, true}), recheck + "bg-running-mid-pass"},
      {"shown", {}, idle,
       [](ReapWorld& w) {
         w.hook_look = 1;
         w.before_recheck = [&w](const std::string& id) {
           std::scoped_lock lock(w.state->focused_agent_mutex);
           w.state->focused_agent = id;
         };
       },
       recheck + "on-screen-mid-pass"},
      {"engine-gone", {}, idle,
       [](ReapWorld& w) { w.before_recheck = [&w](const std::string& id) { w.activity[id] = std::nullopt; }; },
       recheck + "daemon-unavailable"},
      {"unconfirmed", {}, idle, [](ReapWorld& w) { w.release_answer = cc::ReleaseOutcome::NotConfirmed; },
       recheck + "release-timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReapWorld w({rp_agent(c.name, c.host)});
    w.activity[c.name] = c.first;
    if (c.arrange) c.arrange(w);
    std::shared_ptr<thread_gate::Guard> guard = thread_gate::spawn_guard_for(w.state->gates, c.name);
    std::unique_lock held(*guard, std::defer_lock);
    if (c.name == "contended") held.lock();
    LogCapture logs;
    const ReapTally tally = w.pass();
    EXPECT_EQ(tally.reaped, 0u);
    EXPECT_EQ(tally.skipped, 1u);
    EXPECT_EQ(logs.matching("INFO reap.skip agent=" + c.name + " " + c.line).size(), 1u)
        << fmt::format("{}", fmt::join(logs.lines(), "\n"));
    EXPECT_EQ(logs.matching("INFO reap.pass agents=1 ").size(), 1u);
    EXPECT_TRUE(w.app.emitted().empty());
    if (c.name != "unconfirmed") {
      EXPECT_TRUE(w.released.empty());
    }
    // The guard was let go on every path.
    if (held.owns_lock()) held.unlock();
    EXPECT_TRUE(guard->try_lock());
    guard->unlock();
  }
}

// Without a tmux program every pass ends before touching an agent; with tmux
// but no server running the pass goes on.
TEST(ReapPass, TmuxMissingEndsThePassAServerNotRunningDoesNot) {
  ReapWorld w({rp_agent("a1")});
  w.activity["a1"] = rp_quiet(2 * kDay);
  w.seams.list_tmux = app_reap_seams().list_tmux;
  {
    LogCapture logs;
    EXPECT_EQ(w.pass().reaped, 1u);
    EXPECT_TRUE(logs.matching("tmux-read-failed").empty());
  }
  testing_support::TempDir empty{"vy-no-tmux"};
  testing_support::PathGuard no_tmux(empty.path().string());
  LogCapture logs;
  EXPECT_EQ(w.pass(), ReapTally{});
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[vantory] WARN reap skipped reason=tmux-read-failed"});
  EXPECT_EQ(w.released.size(), 1u);
}

}  // namespace
}  // namespace idle_reap
