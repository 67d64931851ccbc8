// The engine update state: the decision for one engine, the fold over every
// engine, the /ready blockers, and the publication of status and update.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client_recorders.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace state_update_test {

using namespace corrald_client;
using corrald_client::recorders::RecordingApp;
using corrald_client::test_support::events_with;
using corrald_client::test_support::parse_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Comparing the JSON text checks the decision and the form the interface receives in one go,
// including member order and explicit nulls.
std::string upd_text(const corrald_update::UpdateProgress& p) {
  std::string out;
  p.to_json(out);
  return out;
}

const CorraldStatus kReady{CorraldStatus::Ready{"1.0"}};

// One row of the decision table. setup changes a client that is already ready, and the legacy
// client matters only if with_legacy attaches it.
struct UpdateCase {
  const char* name;
  std::function<void(CorraldClient& own, CorraldClient& legacy)> setup;
  bool with_legacy;
  std::string want;
};

const std::vector<UpdateCase> kUpdateCases = {
    {"ready, nothing pending: current with the running commit",
     [](CorraldClient& c, CorraldClient&) { c.engine_commit.set("abc"); }, false,
     R"({"kind":"current","commit":"abc"})"},
    {"5 s after an update: updated",
     [](CorraldClient& c, CorraldClient&) {
       c.engine_commit.set("abc");
       // Half of the 10 s limit, so the slight delay before the refresh reads the clock cannot tip
       // the result. The next row sits on the limit itself, where the time is cleared and no
       // commit was set, hence the null.
       c.updated_at.set(Clock::now() - std::chrono::seconds(5));
     },
     false, R"({"kind":"updated","commit":"abc"})"},
    {"10 s after an update: current again",
     [](CorraldClient& c, CorraldClient&) { c.updated_at.set(Clock::now() - std::chrono::seconds(10)); }, false,
     R"({"kind":"current","commit":null})"},
    {"update pending, idle engine: waiting without blockers, can stop",
     [](CorraldClient& c, CorraldClient&) {
       c.update_pending = true;
       // The count of 0 is what makes this document usable; the empty arrays then give an empty
       // list of blockers.
       c.ready_doc.set(parse_json(R"({"busyAgents":0,"features":[],"children":[]})"));
     },
     false, R"({"kind":"waiting","blockers":[],"moved":null,"total":null,"canStop":true})"},
    {"update pending, /ready without busyAgents: manual legacyDaemon",
     [](CorraldClient& c, CorraldClient&) {
       c.update_pending = true;
       // The same document without busyAgents. That one missing member turns waiting into manual.
       c.ready_doc.set(parse_json(R"({"features":[],"children":[]})"));
     },
     false, R"({"kind":"manual","reason":"legacyDaemon","blockers":[]})"},
    {"stale binary without auto swap: manual gaveUp with the /ready blockers",
     [](CorraldClient& c, CorraldClient&) {
       c.status.set(CorraldStatus{CorraldStatus::StaleBinary{"old", "new", false}});
       // Agent y is busy but marked as not alive and must not appear. Agent z has only shells
       // running, so its work is reported as shell.
       c.ready_doc.set(parse_json(
           R"({"busyAgents":1,"features":[],"children":[{"agentId":"z","busy":true,"backgroundShells":2},{"agentId":"y","busy":true,"alive":false}]})"));
     },
     false, R"({"kind":"manual","reason":"gaveUp","blockers":[{"agentId":"z","work":"shell"}]})"},
    {"own blockers: a turn wins over a shell, a lone task is a subagent",
     [](CorraldClient& c, CorraldClient&) {
       c.update_pending = true;
       // Agent c is live without any work and has to be missing from the result: being alive alone
       // does not block an update.
       for (const char* id : {"a", "b", "c"}) c.note_child_live(id);
       c.turns.with([](IdSet& s) { s.emplace("a"); });
       // Agent a now has both a turn and a shell, yet must be listed once, as a turn.
       c.set_shells("a", {"s1"});
       c.tasks.with([](auto& m) { m["b"]["t1"] = TaskMark{true, false}; });
     },
     false,
     R"({"kind":"waiting","blockers":[{"agentId":"a","work":"turn"},{"agentId":"b","work":"subagent"}],"moved":null,"total":null,"canStop":true})"},
    {"foreign engine: unknown foreignDaemon",
     [](CorraldClient& c, CorraldClient&) { c.foreign_engine = true; }, false,
     R"({"kind":"unknown","reason":"foreignDaemon"})"},
    {"unverified engine: unknown cannotVerify",
     [](CorraldClient& c, CorraldClient&) { c.unverified_engine = true; }, false,
     R"({"kind":"unknown","reason":"cannotVerify"})"},
    {"stopping wins",
     [](CorraldClient& c, CorraldClient&) {
       // The foreign mark alone would give unknown, so this row fails if the stopping check is
       // moved below it.
       c.foreign_engine = true;
       c.stop_progress.set(StopProgress{true, 3});
     },
     false, R"({"kind":"stopping","remaining":3})"},
    {"legacy with 3 of 5 children left: moved 2",
     [](CorraldClient&, CorraldClient& l) {
       l.migration_total.set(5);
       // No blockers are expected although 3 children live, because none of them is reported busy;
       // they only enter moved, as 5 - 3 = 2.
       l.ready_doc.set(parse_json(R"({"busyAgents":0,"liveAgents":3,"features":[],"children":[]})"));
     },
     true, R"({"kind":"waiting","blockers":[],"moved":2,"total":5,"canStop":true})"},
    {"legacy with more children than at the start: moved 0",
     [](CorraldClient&, CorraldClient& l) {
       l.migration_total.set(5);
       // More children than the total of 5 would make the difference negative; the expected 0
       // shows that it does not wrap round.
       l.ready_doc.set(parse_json(R"({"busyAgents":0,"liveAgents":7,"features":[],"children":[]})"));
     },
     true, R"({"kind":"waiting","blockers":[],"moved":0,"total":5,"canStop":true})"},
    {"legacy without a /ready document: waiting on its own blockers",
     [](CorraldClient&, CorraldClient& l) {
       // With neither a document nor a total, both numbers are null and the blocker comes from the
       // legacy client's own sets.
       l.note_child_live("q");
       l.workflows.with([](auto& m) { m["q"].insert("w"); });
     },
     true, R"({"kind":"waiting","blockers":[{"agentId":"q","work":"workflow"}],"moved":null,"total":null,"canStop":true})"},
    {"welcome verdict versionSkew: manual versionSkew with the own blockers",
     [](CorraldClient& c, CorraldClient&) {
       c.status.set(CorraldStatus{CorraldStatus::VersionSkew{3, 2}});
       // The engine speaks another protocol and no document is set, so the blocker has to come
       // from what the client tracked itself.
       c.note_child_live("v");
       c.set_shells("v", {"s"});
     },
     false, R"({"kind":"manual","reason":"versionSkew","blockers":[{"agentId":"v","work":"shell"}]})"},
    {"welcome verdict stale with auto swap: waiting",
     [](CorraldClient& c, CorraldClient&) { c.status.set(CorraldStatus{CorraldStatus::StaleBinary{"o", "n", true}}); },
     false, R"({"kind":"waiting","blockers":[],"moved":null,"total":null,"canStop":true})"},
    {"cycle failed: unknown unavailable",
     [](CorraldClient& c, CorraldClient&) { c.status.set(CorraldStatus{CorraldStatus::Unavailable{"noToken"}}); },
     false, R"({"kind":"unknown","reason":"unavailable"})"},
    {"connecting: unknown connecting",
     [](CorraldClient& c, CorraldClient&) { c.status.set(CorraldStatus{CorraldStatus::Connecting{}}); }, false,
     R"({"kind":"unknown","reason":"connecting"})"},
    {"legacy speaking another protocol: manual versionSkew",
     [](CorraldClient&, CorraldClient& l) { l.status.set(CorraldStatus{CorraldStatus::VersionSkew{1, 2}}); }, true,
     R"({"kind":"manual","reason":"versionSkew","blockers":[]})"},
};

TEST(ClientUpdate, DecisionTable) {
  // Every row gets fresh clients, so nothing a row sets can leak into the next one. They are
  // created without an application, which leaves the fold without other engines: the table checks
  // the decision for a single engine.
  for (const UpdateCase& k : kUpdateCases) {
    SCOPED_TRACE(k.name);
    testing_support::LogCapture logs;
    auto c = CorraldClient::create(Endpoint::local(3044));
    // Created for each row because setup takes a reference to it, but without influence until it
    // is attached below.
    auto legacy = CorraldClient::create(Endpoint::local(3045), ClientRole::Legacy);
    // Set before setup runs, so that a row about another status can replace it.
    c->status.set(kReady);
    if (k.with_legacy) c->legacy.set({legacy});
    k.setup(*c, *legacy);
    // No other thread is refreshing this client, so the pass is finished when the call returns and
    // the result can be read at once.
    c->refresh_update();
    EXPECT_EQ(upd_text(c->update_now()), k.want);
  }
}

TEST(ClientUpdate, ReadyBlockersAndBusyCount) {
  using corrald_update::parse_ready_blockers;
  // A missing features array gives nullopt, not an empty list, even though children is a valid
  // array.
  EXPECT_EQ(parse_ready_blockers(parse_json(R"({"children":[]})")), std::nullopt);
  EXPECT_EQ(parse_ready_blockers(parse_json(R"([])")), std::nullopt);
  // The ids are out of order on purpose, to show the sorting. Agent k has a turn and a workflow
  // and counts as a turn; n is busy without any detail and falls back to subagent. Agent o is not
  // busy despite its open turn, and the numeric id and the bare string are dropped.
  const auto b = parse_ready_blockers(parse_json(R"({"features":[],"children":[
      {"agentId":"m","busy":true,"openTasks":1},
      {"agentId":"k","busy":true,"turnOpen":true,"workflow":true},
      {"agentId":"l","busy":true,"workflow":true},
      {"agentId":"n","busy":true},
      {"agentId":"o","busy":false,"turnOpen":true},
      {"agentId":7,"busy":true}, "x"]})"));
  ASSERT_TRUE(b);
  std::vector<std::string> got;
  for (const auto& x : *b) got.push_back(x.agent_id + ":" + std::string(corrald_update::spelling(x.work)));
  EXPECT_THAT(got, ElementsAre("k:turn", "l:workflow", "m:subagent", "n:subagent"));
  EXPECT_TRUE(ready_busy_known(parse_json(R"({"busyAgents":0})")));
  // A negative number and a number in quotes are both refused as a count, just like a missing
  // member.
  EXPECT_FALSE(ready_busy_known(parse_json(R"({"busyAgents":-1})")));
  EXPECT_FALSE(ready_busy_known(parse_json(R"({"busyAgents":"0"})")));
}

TEST(ClientUpdate, RemoteStoppingFoldsIntoTheLocalState) {
  testing_support::LogCapture logs;
  auto app = std::make_shared<RecordingApp>();
  auto local = CorraldClient::create(Endpoint::local(3044), ClientRole::Primary, app);
  auto remote = CorraldClient::create(Endpoint::remote("h1", "/tmp/s"), ClientRole::Primary, app);
  app->set_primary(local);
  // The local client finds the remote one through this list when it folds; without it the remote
  // state would be published for the host alone.
  app->set_clients({local, remote});
  local->status.set(kReady);
  remote->status.set(kReady);
  local->refresh_update();
  EXPECT_THAT(app->payloads("corrald:update"), ElementsAre(R"({"kind":"current","commit":null})"));

  remote->stop_progress.set(StopProgress{true, 2});
  // Only the remote client is refreshed. The second local payload expected below shows that it
  // passes the refresh on to the local primary.
  remote->refresh_update();
  EXPECT_THAT(app->payloads("corrald:update"),
              ElementsAre(R"({"kind":"current","commit":null})", R"({"kind":"stopping","remaining":2})"));
  // The order of the lines matters: the host's state is stored and logged before the local primary
  // folds it in. The first line comes from the local refresh at the start.
  EXPECT_THAT(events_with(logs.events(), "update_state"),
              ElementsAre("INFO corrald.update_state endpoint=local kind=current blockers=0 moved=- total=-",
                          "INFO corrald.update_state endpoint=host:h1 kind=stopping blockers=2 moved=- total=-",
                          "INFO corrald.update_state endpoint=local kind=stopping blockers=2 moved=- total=-"));

  // Another engine waiting on its agents makes a current local engine wait too.
  remote->stop_progress.set(StopProgress{});
  // The remote engine is ready with an update pending and one open turn, so it waits on r1.
  remote->update_pending = true;
  remote->note_child_live("r1");
  remote->turns.with([](IdSet& s) { s.emplace("r1"); });
  remote->refresh_update();
  // The local engine was folded to stopping before. That it now waits shows that each fold starts
  // from its own state and not from the one stored last.
  EXPECT_EQ(upd_text(local->update_now()),
            R"({"kind":"waiting","blockers":[{"agentId":"r1","work":"turn"}],"moved":null,"total":null,"canStop":true})");
}

// An application whose first all_clients() call, which a refresh makes
// between working out its own state and publishing the fold, waits until the
// test lets it go.
struct HeldApp : RecordingApp {
  std::mutex m;
  std::condition_variable cv;
  // Makes only the first call wait. It is cleared before the wait, so the second pass of the same
  // refresh goes straight through.
  bool armed = true;
  bool holding = false;
  bool released = false;
  std::vector<ClientPtr> all_clients() override {
    {
      std::unique_lock lock(m);
      if (armed) {
        armed = false;
        holding = true;
        cv.notify_all();
        // The predicate covers spurious wakeups and also a release that comes before the wait
        // begins. The wait gives up the mutex, which lets the test thread set `released`.
        cv.wait(lock, [&] { return released; });
      }
    }
    return RecordingApp::all_clients();
  }
};

// A refresh that worked out "stopping", and is slow to publish it, while the
// stopping state is cleared and another refresh is asked for: the state
// published last is the current one, never the one worked out before.
TEST(ClientUpdate, ARefreshAskedForDuringAnotherEndsOnTheLatestState) {
  auto app = std::make_shared<HeldApp>();
  auto local = CorraldClient::create(Endpoint::local(3044), ClientRole::Primary, app);
  app->set_primary(local);
  app->set_clients({local});
  local->status.set(kReady);
  local->stop_progress.set(StopProgress{true, 1});
  std::thread slow([&] { local->refresh_update(); });
  {
    std::unique_lock lock(app->m);
    // Once this wait ends, the slow refresh has worked out stopping and is held before publishing
    // it, so the change below is certain to come too late for its first pass.
    app->cv.wait(lock, [&] { return app->holding; });
  }
  local->stop_progress.set(StopProgress{});
  std::thread latest([&] { local->refresh_update(); });
  // The join returns while the slow refresh is still held, because the second call only leaves its
  // request. If it waited for the running pass instead, the test would hang here, since the
  // release comes afterwards.
  latest.join();
  {
    std::lock_guard lock(app->m);
    app->released = true;
  }
  app->cv.notify_all();
  slow.join();
  // The held pass publishes the outdated stopping state first. The slow thread then finds the
  // request and makes a second pass, which reads the cleared stop progress and ends on current.
  EXPECT_EQ(update_kind(local->update_now()), "current");
}

TEST(ClientStatusPublication, ByRoleOncePerChange) {
  testing_support::LogCapture logs;
  auto app = std::make_shared<RecordingApp>();
  auto local = CorraldClient::create(Endpoint::local(3044), ClientRole::Primary, app);
  app->set_primary(local);
  app->set_clients({local});
  local->set_status(CorraldStatus{CorraldStatus::Connecting{}});
  // Setting the same status again must not send a second event; the single payload below proves
  // it.
  local->set_status(CorraldStatus{CorraldStatus::Connecting{}});
  EXPECT_THAT(app->payloads("corrald:status"), ElementsAre(R"({"kind":"connecting"})"));
  // The update state did not change (unknown/connecting from the start): nothing published.
  EXPECT_THAT(app->payloads("corrald:update"), IsEmpty());

  // The legacy client is given a remote endpoint to show that the role decides: it is logged as
  // legacy and sends no host status.
  auto legacy = CorraldClient::create(Endpoint::remote("h", "/s"), ClientRole::Legacy, app);
  auto peer = CorraldClient::create(Endpoint::local(5026), ClientRole::Peer, app);
  auto remote = CorraldClient::create(Endpoint::remote("h2", "/s"), ClientRole::Primary, app);
  // Drops the lines logged so far, so that the exact list below covers only the three calls that
  // follow.
  logs.take();
  legacy->set_status(CorraldStatus{CorraldStatus::Connecting{}});
  peer->set_status(CorraldStatus{CorraldStatus::Ready{"x"}});
  remote->set_status(CorraldStatus{CorraldStatus::Unavailable{"connectFailed"}});
  // Only the remote client adds an update line, as its reason goes from connecting to unavailable.
  // The peer has no update state, and the refresh passed on to the local primary finds its state
  // unchanged.
  EXPECT_THAT(logs.events(), ElementsAre("INFO corrald.legacy_status port=- kind=connecting",
                                         "INFO corrald.peer_status port=5026 kind=ready",
                                         "INFO corrald.remote_status host_id=h2 kind=unavailable",
                                         "INFO corrald.update_state endpoint=host:h2 kind=unknown blockers=0 moved=- total=-"));
  // Only the local primary emits the engine's status; a host's primary
  // publishes its own, with its host id, once per change.
  EXPECT_EQ(app->payloads("corrald:status").size(), 1u);
  EXPECT_THAT(app->payloads("corrald:update"), IsEmpty());
  // A repeat of the status already stored, so two host events are expected from three calls.
  remote->set_status(CorraldStatus{CorraldStatus::Unavailable{"connectFailed"}});
  remote->set_status(CorraldStatus{CorraldStatus::Ready{"0.3.0"}});
  EXPECT_THAT(app->payloads("corrald:host-status"),
              ElementsAre(R"({"hostId":"h2","kind":"unavailable","reason":"connectFailed"})",
                          R"({"hostId":"h2","kind":"ready","daemonVersion":"0.3.0"})"));
  logs.take();

  // A failed emit is logged; the stored value stays the new one.
  app->set_fail_emits(true);
  // The failed status emit does not stop set_status: the refresh still runs and its own emit fails
  // too, which gives two warnings in that order. The space in the error text is logged in escaped
  // form.
  local->set_status(kReady);
  EXPECT_THAT(events_with(logs.events(), "emit_failed"),
              ElementsAre("WARN corrald.status_emit_failed kind=ready err=emit\\u{20}refused",
                          "WARN corrald.update_emit_failed kind=current err=emit\\u{20}refused"));
  EXPECT_TRUE(std::holds_alternative<CorraldStatus::Ready>(local->status_now().state));
}

}  // namespace state_update_test
