// The eviction pass over a real plug-in state and real clones under a HOME
// of the test's own: which agents qualify (the three-day boundary, the
// creation-time fallback, tmux and engine activity), the re-checks, the
// disk-usage row dropped and the one event.
#include "agents-plugin/history_and_disk/clone_eviction/eviction.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/history_and_disk/disk/store.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace clone_eviction {
namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using testing_support::LogCapture;

constexpr std::int64_t kNow = 10'000'000;

struct EvictWorld {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  std::shared_ptr<disk::DiskSnapshotStore> disk = std::make_shared<disk::DiskSnapshotStore>();
  std::vector<tmux::SessionState> sessions;
  std::map<std::string, cc::ActivityFacts> activity;
  // Run on the second listing (the re-check), if set.
  std::function<void()> before_recheck;
  int listings = 0;
  EvictSeams seams = app_evict_seams();

  EvictWorld() {
    app.manage(state);
    app.manage(disk);
    seams.list_tmux = [this] {
      if (++listings == 2 && before_recheck) before_recheck();
      return sessions;
    };
    seams.activity = [this](agents_plugin::AppState&, const std::vector<std::string>& ids) {
      std::map<std::string, cc::ActivityFacts> out;
      for (const std::string& id : ids) out[id] = activity.count(id) ? activity[id] : cc::ActivityFacts{};
      return out;
    };
    seams.now = [] { return kNow; };
  }
  fs::path clone(const std::string& id) const { return home.path() / ".vantory" / "projects" / "p1" / id; }
  // An agent with a clone holding a 100-byte build cache.
  workspace::Agent agent(const std::string& id, std::optional<std::int64_t> last_active, std::int64_t created = 0) {
    const fs::path cache = clone(id) / "target" / "out";
    fs::create_directories(cache.parent_path());
    std::ofstream(cache) << std::string(100, 'x');
    workspace::Agent a;
    a.id = id;
    a.clone_path = clone(id).string();
    a.last_active_at = last_active;
    a.created_at = created;
    return a;
  }
  void put(std::vector<workspace::Agent> agents) {
    workspace::Project p;
    p.id = "p1";
    p.path = home.path().string();
    p.agents = std::move(agents);
    state->store().workspace.lock()->projects.push_back(std::move(p));
  }
  std::vector<AgentEviction> pass() { return gc_evict_idle_clones(*state, seams); }
  bool cache_left(const std::string& id) const { return fs::exists(clone(id) / "target"); }
};

constexpr std::int64_t kLimit = kIdleLimitSecs;

TEST(EngineTime, WhatAnEnginesActivityStandsFor) {
  EXPECT_EQ(engine_time({60, true, true, false, false}, kNow), kNow);
  EXPECT_EQ(engine_time({60, true, false, true, false}, kNow), kNow);
  EXPECT_EQ(engine_time({60, true, false, false, true}, kNow), kNow);
  EXPECT_EQ(engine_time({60, true, false, false, false}, kNow), kNow - 60);
  EXPECT_EQ(engine_time({kNow + 5, false, false, false, false}, kNow), 0);
  EXPECT_EQ(engine_time({std::nullopt, true, false, false, false}, kNow), kNow);
  EXPECT_EQ(engine_time({}, kNow), std::nullopt);
}

// Exactly three days idle is kept, one second more evicted; without any
// activity the creation time counts; in-place, remote and clone-less
// agents never qualify. The evicted agent's disk row goes, one event lists it.
TEST(EvictPass, TheThreeDayBoundaryAndWhoQualifies) {
  EvictWorld w;
  workspace::Agent in_place = w.agent("in-place", kNow - 10 * kLimit);
  in_place.in_place = true;
  workspace::Agent remote = w.agent("remote", kNow - 10 * kLimit);
  remote.host_id = "h1";
  workspace::Agent no_clone = w.agent("no-clone", kNow - 10 * kLimit);
  no_clone.clone_path.reset();
  w.put({w.agent("kept", kNow - kLimit), w.agent("old", kNow - kLimit - 1),
         w.agent("created-old", std::nullopt, kNow - kLimit - 1), w.agent("created-new", std::nullopt, kNow - kLimit),
         in_place, remote, no_clone});
  for (const char* id : {"old", "kept"}) {
    auto guard = w.disk->begin_compute(id);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(w.disk->commit(*guard, disk::UsageRow{std::nullopt, id, w.clone(id), 1, 2, kNow}));
  }
  const auto evicted = w.pass();
  EXPECT_EQ(evicted, (std::vector<AgentEviction>{{"old", {"target"}, 100}, {"created-old", {"target"}, 100}}));
  for (const char* id : {"kept", "created-new", "in-place", "remote", "no-clone"}) EXPECT_TRUE(w.cache_left(id)) << id;
  EXPECT_FALSE(w.cache_left("old"));
  const auto rows = w.disk->rows();
  EXPECT_EQ(rows.count("old"), 0u);
  EXPECT_EQ(rows.count("kept"), 1u);
  const auto events = w.app.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "gc:evict-complete");
  EXPECT_EQ(events[0].payload,
            std::optional<std::string>(R"({"evicted":[{"agentId":"old","dirs":["target"],"estBytes":100},)"
                                       R"({"agentId":"created-old","dirs":["target"],"estBytes":100}]})"));
}

// tmux and engine activity make an old record recent; a busy agent is never idle.
TEST(EvictPass, SessionAndEngineActivityKeepAnAgent) {
  EvictWorld w;
  w.put({w.agent("tmux", kNow - 10 * kLimit), w.agent("quiet", kNow - 10 * kLimit),
         w.agent("busy", kNow - 10 * kLimit)});
  w.sessions.push_back(tmux::SessionState{"vantory-p1-tmux", "", false, kNow - 10 * kLimit});
  w.sessions.push_back(tmux::SessionState{"vantory-p1-tmux", "", false, kNow - 60});
  w.activity["quiet"] = {120, true, false, false, false};
  w.activity["busy"] = {10 * kLimit, true, true, false, false};
  EXPECT_TRUE(w.pass().empty());
  for (const char* id : {"tmux", "quiet", "busy"}) EXPECT_TRUE(w.cache_left(id)) << id;
  EXPECT_TRUE(w.app.emitted().empty());
}

// Activity between the first look and the eviction spares the agent for this
// pass; engine output no more than 2 s after the recorded time is not new;
// a held clone guard skips it; a clone with no cache leaves no trace.
TEST(EvictPass, TheReChecksBeforeTheEviction) {
  struct Case {
    std::string name;
    std::function<void(EvictWorld&)> between;
    bool evicted;
    std::string line;
  };
  const std::int64_t seen = kNow - 10 * kLimit;
  const std::vector<Case> cases{
      {"session", [](EvictWorld& w) { w.sessions.push_back({"vantory-p1-session", "", false, kNow - 10 * kLimit + 1}); },
       false, "INFO gc_evict skipped agent=session reason=activity-advanced-mid-sweep"},
      {"engine", [](EvictWorld& w) { w.activity["engine"] = {10 * kLimit - 3, true, false, false, false}; }, false,
       "INFO gc_evict skipped agent=engine reason=activity-advanced-mid-sweep"},
      {"two-seconds", [](EvictWorld& w) { w.activity["two-seconds"] = {10 * kLimit - 2, true, false, false, false}; },
       true, ""},
      {"same-session", [](EvictWorld& w) { w.sessions.push_back({"vantory-p1-same-session", "", false, kNow - 10 * kLimit}); },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvictWorld w;
    w.put({w.agent(c.name, seen)});
    w.before_recheck = [&] { c.between(w); };
    LogCapture logs;
    EXPECT_EQ(w.pass().size(), c.evicted ? 1u : 0u);
    EXPECT_EQ(w.cache_left(c.name), !c.evicted);
    if (!c.line.empty()) {
      EXPECT_EQ(logs.matching(c.line).size(), 1u);
    }
    EXPECT_EQ(w.app.emitted().size(), c.evicted ? 1u : 0u);
  }
  {
    EvictWorld w;
    w.put({w.agent("held", seen)});
    auto guard = thread_gate::clone_guard_for(w.state->gates, "held");
    std::lock_guard lock(*guard);
    LogCapture logs;
    EXPECT_TRUE(w.pass().empty());
    EXPECT_TRUE(w.cache_left("held"));
    EXPECT_EQ(logs.matching("INFO gc_evict skipped agent=held reason=guard-contended").size(), 1u);
  }
  {
    EvictWorld w;
    workspace::Agent bare = w.agent("bare", seen);
    fs::remove_all(w.clone("bare") / "target");
    w.put({bare});
    EXPECT_TRUE(w.pass().empty());
    EXPECT_TRUE(w.app.emitted().empty());
  }
}

}  // namespace
}  // namespace clone_eviction
