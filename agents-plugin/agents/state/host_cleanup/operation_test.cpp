// The host cleanup against a recording environment over a real workspace
// file: who may take an existing marker over, what is refused and logged,
// what a run deletes and what stays after a failure.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/host_cleanup/test_env.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace cleanup {
namespace {

using cleanup_testing::local_fp;
using cleanup_testing::RecordingEnv;
using cleanup_testing::Workspace;
using testing_support::LogCapture;

// Keeps the cleanup's own events apart from other captured output, so that a test can count them
// or look at the last one.
std::vector<std::string> cleanup_lines(const LogCapture& log) { return log.matching("cleanup."); }

// Compares the end of a line only: an expected text may leave out the prefix and the level, but
// its last field must match in full. "markers=1" does not accept a line that ends in "markers=12".
bool has_line(const LogCapture& log, std::string_view text) {
  for (const auto& l : log.lines()) {
    if (l.ends_with(text)) return true;
  }
  return false;
}

// Each line of the decision table over one overlapping marker of the same
// key and footprint (or one more root: not the same operation).
TEST(HostCleanupBegin, DecisionTableOverOneOverlappingMarker) {
  // What becomes of the existing marker: refuse leaves it as it is, stale replaces it with one for
  // a new operation, take_over carries its deletion on.
  enum class Outcome { refuse, stale, take_over };
  // `own` picks the owner "me" or "them", `same` false adds a root to the existing footprint, and
  // `flying` puts the old operation into the in-flight set. `owner_live` is the logged value and
  // is read for refusals only, hence empty in the other rows.
  struct Row {
    const char* name;
    bool own;
    Liveness live;
    Phase phase;
    bool same;
    bool flying;
    Outcome outcome;
    const char* owner_live;
  };
  // For another instance's marker the liveness decides first, and unknown refuses just as live
  // does. For an own marker the in-flight set takes that role. Once the owner is gone or idle, a
  // "preflight" marker is stale even when the footprints differ, while a "deleting" one is taken
  // over only for the same footprint and refuses otherwise.
  const Row rows[] = {
      {"other unknown", false, Liveness::unknown, Phase::deleting, true, false, Outcome::refuse, "unknown"},
      {"other live", false, Liveness::live, Phase::preflight, true, false, Outcome::refuse, "true"},
      {"other dead preflight", false, Liveness::not_live, Phase::preflight, false, false, Outcome::stale, ""},
      {"other dead deleting same", false, Liveness::not_live, Phase::deleting, true, false, Outcome::take_over, ""},
      {"other dead deleting other", false, Liveness::not_live, Phase::deleting, false, false, Outcome::refuse, "false"},
      {"own preflight in flight", true, Liveness::live, Phase::preflight, true, true, Outcome::refuse, "true"},
      {"own preflight idle", true, Liveness::live, Phase::preflight, true, false, Outcome::stale, ""},
      {"own deleting same idle", true, Liveness::live, Phase::deleting, true, false, Outcome::take_over, ""},
      {"own deleting same in flight", true, Liveness::live, Phase::deleting, true, true, Outcome::refuse, "true"},
      {"own deleting other", true, Liveness::live, Phase::deleting, false, false, Outcome::refuse, "true"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Workspace ws;
    RecordingEnv env;
    const Footprint request = local_fp({"/w/p1/a1"}, "p1");
    Footprint theirs = request;
    // The added root leaves the first one alone, so both footprints still overlap and only their
    // equality is lost.
    if (!row.same) theirs.roots.push_back(Root{"/w/p1/a2", false});
    const std::string owner = row.own ? "me" : "them";
    env.live["them"] = row.live;
    // One inherited id is there from the start, so that a take-over which loses the chain differs
    // from one which keeps or extends it.
    const CleanupMarker existing{owner, "op-old", row.phase, theirs, {"op-0"}};
    ws.put(marker_key(request), existing);
    if (row.flying) env.flying.insert("op-old");

    LogCapture log;
    auto op = begin(env, ws.store(), request);
    // Read while `op` is alive: dropping an operation that has not run clears its "preflight"
    // marker, and the stale rows would then find nothing.
    const auto stored = ws.marker(marker_key(request));
    switch (row.outcome) {
      case Outcome::refuse:
        ASSERT_FALSE(op);
        EXPECT_EQ(op.error().code(), "cleanupInProgress");
        EXPECT_TRUE(has_line(log, std::string("cleanup.in_progress host_id=local owner_live=") + row.owner_live));
        EXPECT_EQ(stored, existing);
        // Containment is the first of the checks, so its absence shows that the refusal came from
        // the marker alone, before the host was asked anything.
        EXPECT_FALSE(env.called("containment"));
        break;
      case Outcome::stale:
        ASSERT_TRUE(op) << op.error().code();
        EXPECT_TRUE(has_line(log, "cleanup.stale_cleared host_id=local markers=1"));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->phase, Phase::preflight);
        // Roots are deleted only after the marker has moved to "deleting". An abandoned
        // "preflight" marker therefore has no removal workers to pass on, and the new operation
        // starts with a fresh id and an empty chain.
        EXPECT_NE(stored->operation_id, "op-old");
        EXPECT_TRUE(stored->inherited_operations.empty());
        EXPECT_FALSE(op->deleting());
        // A new operation takes the fence in `run`. A take-over takes it within `begin`, which is
        // why it already holds "tok-1" there.
        EXPECT_FALSE(env.called("advance_fence"));
        break;
      case Outcome::take_over:
        ASSERT_TRUE(op) << op.error().code();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->phase, Phase::deleting);
        EXPECT_EQ(stored->owner_instance, "me");
        EXPECT_TRUE(op->deleting());
        EXPECT_EQ(op->fence_token(), "tok-1");
        // An instance that resumes its own marker keeps the id, so the chain stays at "op-0" and
        // the log says inherited=1. Taking over from a dead instance needs a new id, and the old
        // one joins the end of the chain: "op-0", "op-old", inherited=2.
        if (row.own) {
          EXPECT_EQ(stored->operation_id, "op-old");
          EXPECT_EQ(stored->inherited_operations, (std::vector<std::string>{"op-0"}));
          EXPECT_TRUE(has_line(log, "cleanup.recover host_id=local inherited=1"));
        } else {
          EXPECT_NE(stored->operation_id, "op-old");
          EXPECT_EQ(stored->inherited_operations, (std::vector<std::string>{"op-0", "op-old"}));
          EXPECT_TRUE(has_line(log, "cleanup.recover host_id=local inherited=2"));
        }
        break;
    }
    if (op) {
      // The set is shared state guarded by this mutex. The id has to be in it for as long as the
      // operation lives, or a second request of the same instance would take the marker for an
      // idle one.
      std::lock_guard lock(env.flying_mutex);
      EXPECT_TRUE(env.flying.contains(op->operation_id()));
    }
    // The liveness of this instance's own markers is never asked.
    EXPECT_EQ(env.called("instance_live"), !row.own);
  }
}

// Overlap is decided by host, project and path together. The first half has one live overlapping
// marker and must refuse without saving anything; the second half leaves that marker out and must
// clear only the dead one.
TEST(HostCleanupBegin, MarkersThatDoNotOverlapAreLeftAloneAndAStaleOneStaysWhenALaterOneRefuses) {
  Workspace ws;
  RecordingEnv env;
  env.live["alive"] = Liveness::live;
  const Footprint request = local_fp({"/w/p1/a1"}, "p1");
  // The same path and project as the request but on host h1: a different host alone is enough to
  // rule out an overlap.
  const CleanupMarker other_host{"alive", "op-h", Phase::deleting, local_fp({"/w/p1/a1"}, "p1", "h1"), {}};
  const CleanupMarker other_project{"alive", "op-q", Phase::deleting, local_fp({"/w/q/a1"}, "q"), {}};
  // /w/p1/a9 neither contains /w/p1/a1 nor lies in it; the shared project "p1" is what makes the
  // two overlap.
  const CleanupMarker dead_same_project{"dead", "op-d", Phase::preflight, local_fp({"/w/p1/a9"}, "p1"), {}};
  // This one has no project and overlaps by path alone, because it lies inside the requested root.
  const CleanupMarker live_nested{"alive", "op-n", Phase::preflight, local_fp({"/w/p1/a1/sub"}), {}};
  ws.put(other_host);
  ws.put(other_project);
  // Stored ahead of the live marker, so the stale one comes first in stored order and the refusal
  // only after it.
  ws.put(dead_same_project);
  ws.put(live_nested);
  LogCapture log;
  auto op = begin(env, ws.store(), request);
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().code(), "cleanupInProgress");
  EXPECT_EQ(ws.markers().size(), 4u);  // the stale one stays: nothing is saved
  EXPECT_TRUE(has_line(log, "cleanup.in_progress host_id=local owner_live=true"));
  EXPECT_TRUE(log.matching("stale_cleared").empty());

  // Without the live one the same project's dead preflight is stale; the
  // other host's and the other project's stay.
  RecordingEnv env2;
  // The owner of the two remaining foreign markers is still live. If either of them counted as
  // overlapping, this request would be refused as well.
  env2.live["alive"] = Liveness::live;
  Workspace ws2;
  ws2.put(other_host);
  ws2.put(other_project);
  ws2.put(dead_same_project);
  auto op2 = begin(env2, ws2.store(), request);
  ASSERT_TRUE(op2) << op2.error().code();
  std::vector<std::string> keys;
  for (auto& m : ws2.markers()) keys.push_back(m.key);
  // Markers come back in stored order: the two untouched ones keep their places, the dead one is
  // gone and the new one stands last.
  EXPECT_EQ(keys, (std::vector<std::string>{"h1:/w/p1/a1", "local:/w/q/a1", "local:/w/p1/a1"}));
}

// The instance id is asked first, and without it `begin` ends before it looks at markers, liveness
// or the host.
TEST(HostCleanupBegin, WithoutAnInstanceIdNothingIsTouched) {
  Workspace ws;
  RecordingEnv env;
  env.id.reset();
  // With an id this marker would be cleared as stale: its owner is dead, its phase is "preflight"
  // and its root is the requested one. That makes it a good witness that nothing was touched.
  ws.put(CleanupMarker{"dead", "op-d", Phase::preflight, local_fp({"/w/p1"}), {}});
  // The raw file is compared, so even a save that changed no marker but rewrote the text
  // differently would show.
  const auto before = store_testing::slurp(ws.home.primary());
  LogCapture log;
  auto op = begin(env, ws.store(), local_fp({"/w/p1"}));
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().code(), "instanceUncoordinated");
  EXPECT_EQ(env.calls, (std::vector<std::string>{"instance_id"}));
  EXPECT_EQ(cleanup_lines(log).size(), 1u);
  EXPECT_TRUE(has_line(log, "WARN cleanup.refused host_id=local reason=instanceUncoordinated"));
  EXPECT_EQ(store_testing::slurp(ws.home.primary()), before);
}

// The checks after the marker is written: each refusal is returned and
// logged, and the dropped operation takes its new "preflight" marker and its
// in-flight entry with it.
TEST(HostCleanupBegin, ChecksRefuseAndTheNewMarkerGoesWithTheOperation) {
  // `script` sets the environment's answers before `begin`. `checks` is the exact call list, so it
  // also proves that nothing is asked after the refusing check.
  struct Row {
    const char* name;
    std::function<void(RecordingEnv&)> script;
    const char* code;
    const char* line;  // the last cleanup line
    std::vector<std::string> checks;  // the calls from containment on
  };
  using S = ScanOutcome;
  // The rows follow the order of the checks, each reaching as far as its refusal. Strays get one
  // second chance: when stop_strays signalled some, the checks from app_activity on run again, and
  // their new answers decide. When it signalled none, the refusal comes at once without a second
  // scan.
  const std::vector<Row> rows = {
      {"escapes", [](RecordingEnv& e) { e.contain = Containment::escaping(); }, "rootEscapes",
       "WARN cleanup.root_escapes host_id=local", {"containment"}},
      {"containment unreachable", [](RecordingEnv& e) { e.contain = Containment::refused_by(PreflightRefusal::unreachable); },
       "unreachable", "WARN cleanup.preflight_refused host_id=local reason=unreachable", {"containment"}},
      {"peer", [](RecordingEnv& e) { e.peers = {std::string("peerScanFailed")}; }, "peerNotCoordinating",
       "WARN cleanup.peer_refused host_id=local reason=peerScanFailed", {"containment", "peer_check"}},
      {"app activity", [](RecordingEnv& e) { e.activity = {true}; }, "inUse",
       "WARN cleanup.preflight_refused host_id=local reason=inUse", {"containment", "peer_check", "app_activity"}},
      {"engine children", [](RecordingEnv& e) { e.daemon = {S::found_n(2)}; }, "inUse",
       "WARN cleanup.preflight_refused host_id=local reason=inUse",
       {"containment", "peer_check", "app_activity", "daemon_children"}},
      {"engine unsupported", [](RecordingEnv& e) { e.daemon = {S::refused_by(PreflightRefusal::unsupported)}; },
       "unsupported", "WARN cleanup.preflight_refused host_id=local reason=unsupported",
       {"containment", "peer_check", "app_activity", "daemon_children"}},
      {"scan incomplete", [](RecordingEnv& e) { e.hosts = {S::refused_by(PreflightRefusal::scan_incomplete)}; },
       "scanIncomplete", "WARN cleanup.preflight_refused host_id=local reason=scanIncomplete",
       {"containment", "peer_check", "app_activity", "daemon_children", "host_scan"}},
      {"strays none signalled", [](RecordingEnv& e) { e.hosts = {S::found_n(1)}; }, "inUse",
       "WARN cleanup.preflight_refused host_id=local reason=inUse",
       {"containment", "peer_check", "app_activity", "daemon_children", "host_scan", "stop_strays"}},
      {"strays survive", [](RecordingEnv& e) { e.hosts = {S::found_n(1), S::found_n(1)}; e.strays = 1; }, "inUse",
       "WARN cleanup.preflight_refused host_id=local reason=inUse",
       {"containment", "peer_check", "app_activity", "daemon_children", "host_scan", "stop_strays", "app_activity",
        "daemon_children", "host_scan"}},
      {"a launch after the stop", [](RecordingEnv& e) { e.hosts = {S::found_n(1)}; e.strays = 1; e.activity = {false, true}; },
       "inUse", "WARN cleanup.preflight_refused host_id=local reason=inUse",
       {"containment", "peer_check", "app_activity", "daemon_children", "host_scan", "stop_strays", "app_activity"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Workspace ws;
    RecordingEnv env;
    row.script(env);
    LogCapture log;
    auto op = begin(env, ws.store(), local_fp({"/w/p1/a1"}, "p1"));
    ASSERT_FALSE(op);
    EXPECT_EQ(op.error().code(), row.code);
    // Only the last line has to be the refusal, since a row that stops strays may log that first.
    const auto lines = cleanup_lines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(row.line)) << lines.back();
    EXPECT_EQ(env.calls_from("containment"), row.checks);
    EXPECT_TRUE(ws.markers().empty());
    EXPECT_TRUE(env.flying.empty());
  }
}

// The first scan finds three processes, all three are signalled, and the second scan finds none.
// It is this second scan that lets the operation pass, not the number signalled.
TEST(HostCleanupBegin, StraysStoppedThenGonePass) {
  Workspace ws;
  RecordingEnv env;
  env.hosts = {ScanOutcome::found_n(3), ScanOutcome::nothing()};
  env.strays = 3;
  LogCapture log;
  auto op = begin(env, ws.store(), local_fp({"/w/p1/a1"}, "p1"));
  ASSERT_TRUE(op) << op.error().code();
  EXPECT_TRUE(has_line(log, "INFO cleanup.strays_stopped host_id=local stopped=3"));
  const auto stored = ws.marker("local:/w/p1/a1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->phase, Phase::preflight);
  EXPECT_EQ(stored->owner_instance, "me");
  EXPECT_EQ(stored->operation_id, op->operation_id());
  EXPECT_EQ(stored->operation_id.size(), 36u);
}

// A take-over ends the workers of its whole chain, oldest first, before it
// checks anything else; workers it cannot end or cannot see refuse.
TEST(HostCleanupBegin, TakeOverEndsTheChainsWorkers) {
  // `workers` gets the operation id and the number of stops so far, so an answer can change once
  // workers were told to end. `stopped` says whether a stop is expected, and with it a second
  // round of questions.
  struct Row {
    const char* name;
    std::function<WorkersOutcome(std::string_view, int)> workers;
    std::expected<std::string, std::string> fence;
    const char* code;  // empty: passes
    bool stopped;
  };
  const std::vector<Row> rows = {
      {"none", nullptr, std::string("tok"), "", false},
      {"ended",
       [](std::string_view id, int stops) {
         // A reports 7 and 5, C reports 5 again. The merged list is 5, 7, which gives one stop
         // call with both pids and count=2 in the log, not 3.
         return stops == 0 && id == "A" ? WorkersOutcome::running({7, 5}) : stops == 0 && id == "C" ? WorkersOutcome::running({5}) : WorkersOutcome::nothing();
       },
       std::string("tok"), "", true},
      {"survive", [](std::string_view id, int) { return id == "B" ? WorkersOutcome::running({9}) : WorkersOutcome::nothing(); },
       std::string("tok"), "scanIncomplete", true},
      {"unknown", [](std::string_view, int) { return WorkersOutcome::not_known(); }, std::string("tok"), "scanIncomplete",
       false},
      {"fence fails", nullptr, std::unexpected(std::string("no route")), "unreachable", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Workspace ws;
    RecordingEnv env;
    env.workers_fn = row.workers;
    env.fence = row.fence;
    const Footprint fp = local_fp({"/w/p1/a1"}, "p1");
    // The dead owner's own id C follows its inherited A and B, so the new operation has to answer
    // for A, B, C and itself.
    ws.put(CleanupMarker{"dead", "C", Phase::deleting, fp, {"A", "B"}});
    LogCapture log;
    auto op = begin(env, ws.store(), fp);
    EXPECT_EQ(op.has_value(), std::string(row.code).empty());
    if (!op) {
      EXPECT_EQ(op.error().code(), row.code);
    }
    const auto stored = ws.marker("local:/w/p1/a1");
    ASSERT_TRUE(stored);  // a taken-over marker stays "deleting" whatever happens
    EXPECT_EQ(stored->phase, Phase::deleting);
    // The extended chain is stored even when `begin` then refuses. Without it a later take-over
    // would not know that workers of C may still run.
    EXPECT_EQ(stored->inherited_operations, (std::vector<std::string>{"A", "B", "C"}));
    // The fence comes before any question about workers: with the old token locked out, no late
    // deleter can go on while the workers are counted. If it cannot be taken, nobody is asked.
    if (!row.fence) {
      EXPECT_FALSE(env.called("workers"));
      continue;
    }
    const std::string d = stored->operation_id;
    std::vector<std::string> asked;
    for (const auto& c : env.calls) {
      if (c.starts_with("workers ")) asked.push_back(c.substr(8));
    }
    // One round asks each id once, oldest first. After a stop the whole chain is asked again, so
    // "ended" and "survive" both give A, B, C, d, A, B, C, d. An unknown answer ends the first
    // round at A.
    std::vector<std::string> chain{"A", "B", "C", d};
    if (row.stopped) chain.insert(chain.end(), {"A", "B", "C", d});
    if (std::string(row.name) == "unknown") chain = {"A"};
    EXPECT_EQ(asked, chain);
    if (std::string(row.name) == "ended") {
      EXPECT_TRUE(env.called("stop_workers 5 7"));
      EXPECT_TRUE(has_line(log, "WARN cleanup.workers_running host_id=local count=2"));
    }
  }
}

// The fence is taken once and its token goes with each removal, while the peers are asked again
// before each root, because another instance may start during a long deletion.
TEST(HostCleanupRun, DeletesEachRootThenClearsMarkerAndFence) {
  Workspace ws;
  RecordingEnv env;
  auto op = begin(env, ws.store(), local_fp({"/w/p1/a1", "/w/p1/a2"}, "p1"));
  ASSERT_TRUE(op);
  const std::string id = op->operation_id();
  // Drops the calls made by `begin`, so that the list below holds those of `run` alone.
  env.calls.clear();
  LogCapture log;
  ASSERT_TRUE(std::move(*op).run());
  EXPECT_EQ(env.calls, (std::vector<std::string>{"advance_fence", "peer_check", "remove /w/p1/a1 tok-1", "peer_check",
                                                 "remove /w/p1/a2 tok-1", "clear_fence tok-1"}));
  EXPECT_TRUE(ws.markers().empty());
  EXPECT_TRUE(env.flying.empty());
  EXPECT_TRUE(has_line(log, "INFO cleanup.completed host_id=local roots=2"));
}

TEST(HostCleanupRun, AFailedRemovalLeavesTheDeletingMarkerAndTheFence) {
  Workspace ws;
  RecordingEnv env;
  // The middle root fails, which shows both sides: the one before it was removed, the one after it
  // is never tried.
  env.remove_fails["/w/b"] = "Permission denied";
  auto op = begin(env, ws.store(), local_fp({"/w/a", "/w/b", "/w/c"}));
  ASSERT_TRUE(op);
  const std::string id = op->operation_id();
  LogCapture log;
  auto ran = std::move(*op).run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code(), "interrupted");
  EXPECT_EQ(ran.error().detail, "Permission denied");
  EXPECT_TRUE(env.called("remove /w/a"));
  EXPECT_FALSE(env.called("remove /w/c"));
  // The fence is left in place together with the "deleting" marker, since the footprint is half
  // deleted and still belongs to this operation until somebody finishes it.
  EXPECT_FALSE(env.called("clear_fence"));
  const auto stored = ws.marker("local:/w/a");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->phase, Phase::deleting);
  EXPECT_EQ(stored->operation_id, id);
  // The id leaves the set even on failure. Otherwise the surviving marker would look in flight,
  // and this instance could not take its own cleanup over again.
  EXPECT_TRUE(env.flying.empty());
  // The error text escaped as a field value: it cannot forge further fields.
  EXPECT_TRUE(has_line(log, "WARN cleanup.interrupted host_id=local reason=removeFailed err=Permission\\u{20}denied"));
}

TEST(HostCleanupRun, APeerThatStopsCoordinatingInterruptsBetweenRoots) {
  Workspace ws;
  RecordingEnv env;
  // One answer is used per peer check: the first in `begin`, the second before /w/a, the third
  // before /w/b. The deletion has begun by then, so the code is "interrupted" and the peer's
  // reason moves into the detail.
  env.peers = {std::nullopt, std::nullopt, std::string("peerNotCoordinating")};
  auto op = begin(env, ws.store(), local_fp({"/w/a", "/w/b"}));
  ASSERT_TRUE(op);
  LogCapture log;
  auto ran = std::move(*op).run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code(), "interrupted");
  EXPECT_EQ(ran.error().detail, "peerNotCoordinating");
  EXPECT_TRUE(env.called("remove /w/a"));
  EXPECT_FALSE(env.called("remove /w/b"));
  EXPECT_TRUE(has_line(log, "WARN cleanup.interrupted host_id=local reason=peerNotCoordinating"));
  EXPECT_EQ(ws.marker("local:/w/a")->phase, Phase::deleting);
}

// Between `begin` and `run` the store is unlocked and the marker can disappear. `run` may write it
// again only if no other operation has claimed an overlapping footprint in the meantime.
TEST(HostCleanupRun, AMarkerGoneMeanwhileIsWrittenAgainUnlessAnotherOverlaps) {
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other ? "another overlapping marker" : "none");
    Workspace ws;
    RecordingEnv env;
    auto op = begin(env, ws.store(), local_fp({"/w/p/a"}, "p"));
    ASSERT_TRUE(op);
    {
      // The guard lives in this inner block so that the write lock is free again before `run`
      // needs it.
      auto guard = ws.store().lock_for_write();
      ASSERT_TRUE(guard);
      remove_marker(guard->workspace().settings.extra, "local:/w/p/a");
      // /w/p/b is a sibling folder, not a nested one; it overlaps through the project "p".
      if (other) write_marker(guard->workspace().settings.extra, "local:/w/p/b",
                              CleanupMarker{"x", "op-x", Phase::preflight, local_fp({"/w/p/b"}, "p"), {}});
      ASSERT_TRUE(store::save(*guard));
    }
    LogCapture log;
    auto ran = std::move(*op).run();
    if (other) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().code(), "cleanupInProgress");
      EXPECT_FALSE(env.called("remove"));
      // The marker left is the other operation's. The refused one neither puts its own back nor
      // takes the other away when it is dropped.
      EXPECT_EQ(ws.markers().size(), 1u);
    } else {
      ASSERT_TRUE(ran);
      EXPECT_TRUE(has_line(log, "WARN cleanup.marker_not_persisted host_id=local"));
      EXPECT_TRUE(env.called("remove /w/p/a"));
      EXPECT_TRUE(ws.markers().empty());
    }
  }
}

// With no root to name, the key is just the host and a colon. The operation still goes through
// every step of a run, so a project's footprint without folders is handled like any other.
TEST(HostCleanupRun, AFootprintWithoutRootsStillFencesAndLogsNoRoots) {
  Workspace ws;
  RecordingEnv env;
  auto op = begin(env, ws.store(), local_fp({}, "p"));
  ASSERT_TRUE(op);
  EXPECT_EQ(op->key(), "local:");
  LogCapture log;
  ASSERT_TRUE(std::move(*op).run());
  EXPECT_TRUE(env.called("advance_fence"));
  EXPECT_TRUE(env.called("clear_fence"));
  EXPECT_TRUE(ws.markers().empty());
  EXPECT_TRUE(has_line(log, "INFO cleanup.completed host_id=local roots=0"));
}

// A fence that cannot be advanced in `run` refuses before the marker moves
// on, and the drop clears the still "preflight" marker.
TEST(HostCleanupRun, AFenceRefusedInRunClearsTheFreshMarker) {
  Workspace ws;
  RecordingEnv env;
  auto op = begin(env, ws.store(), local_fp({"/w/a"}));
  ASSERT_TRUE(op);
  // Set only after `begin`, which does not ask for the fence when the operation is new. The
  // failure thus falls into `run`, and its text gives way to the code "unreachable".
  env.fence = std::unexpected(std::string("host unknown"));
  LogCapture log;
  auto ran = std::move(*op).run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code(), "unreachable");
  EXPECT_TRUE(has_line(log, "WARN cleanup.preflight_refused host_id=local reason=unreachable"));
  EXPECT_TRUE(ws.markers().empty());
  EXPECT_TRUE(env.flying.empty());
}

TEST(HostCleanupOp, AnOperationDroppedUnrunClearsItsPreflightMarkerOnly) {
  Workspace ws;
  RecordingEnv env;
  {
    auto op = begin(env, ws.store(), local_fp({"/w/a"}));
    ASSERT_TRUE(op);
    CleanupOp moved(std::move(*op));  // a moved-from operation drops nothing
    // Still inside the block: the move itself must not clear the marker. Only the end of `moved`
    // does.
    EXPECT_EQ(ws.markers().size(), 1u);
  }
  EXPECT_TRUE(ws.markers().empty());
  EXPECT_TRUE(env.flying.empty());

  // The second half drops a take-over instead. Its roots may be partly deleted already, so the
  // marker has to outlive the operation for a later `begin` or `resume` to find.
  ws.put(CleanupMarker{"dead", "C", Phase::deleting, local_fp({"/w/a"}), {}});
  { auto op = begin(env, ws.store(), local_fp({"/w/a"})); ASSERT_TRUE(op); }
  ASSERT_EQ(ws.markers().size(), 1u);
  EXPECT_EQ(ws.markers()[0].marker.phase, Phase::deleting);
  EXPECT_TRUE(env.flying.empty());
}

// The folders differ but the project is the same, so the second request overlaps the first. It
// passes once `run` has cleared the marker and the in-flight entry.
TEST(HostCleanupOp, TwoRequestsOfOneInstanceAreOrdered) {
  Workspace ws;
  RecordingEnv env;
  auto first = begin(env, ws.store(), local_fp({"/w/p/a"}, "p"));
  ASSERT_TRUE(first);
  auto second = begin(env, ws.store(), local_fp({"/w/p/b"}, "p"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "cleanupInProgress");
  ASSERT_TRUE(std::move(*first).run());
  EXPECT_TRUE(begin(env, ws.store(), local_fp({"/w/p/b"}, "p")));
}

// A second request of this instance that comes while the first registers
// its operation must not take the first's fresh "preflight" marker for an
// abandoned one: the operation is in flight before the store's lock goes.
TEST(HostCleanupOp, ARequestRacingTheRegistrationOfAnotherStillSeesItInFlight) {
  Workspace ws;
  RecordingEnv first;
  RecordingEnv second;
  // Makes both environments one instance, so the second request looks for the first's operation in
  // the same in-flight set. With a set of its own it would find an idle "preflight" marker and
  // clear it as stale.
  second.same_instance = &first;
  std::future<std::expected<CleanupOp, CleanupError>> racing;
  first.on_in_flight = [&] {
    // The second `begin` needs its own thread, because it blocks on the store's lock while the
    // first still holds it. The async policy starts it now; a deferred one would not run before
    // `get`, and there would be no race.
    racing = std::async(std::launch::async, [&] { return begin(second, ws.store(), local_fp({"/w/p/b"}, "p")); });
    // Time enough for the second to take the store's lock, if it were free.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  auto op = begin(first, ws.store(), local_fp({"/w/p/a"}, "p"));
  ASSERT_TRUE(op);
  ASSERT_TRUE(racing.valid());
  // Waited for only after the first `begin` has returned and released the lock; waiting inside the
  // hook would block both for good. `op` is still alive here, so its id is in flight when the
  // second looks.
  auto other = racing.get();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), "cleanupInProgress");
  ASSERT_EQ(ws.markers().size(), 1u);
  EXPECT_EQ(ws.markers()[0].marker.operation_id, op->operation_id());
}

TEST(HostCleanupWorkers, RunningWorkersSortsAndStopsAtUnknown) {
  RecordingEnv env;
  env.workers_fn = [](std::string_view id, int) {
    if (id == "a") return WorkersOutcome::running({9, 3});
    if (id == "b") return WorkersOutcome::running({3, 4});
    if (id == "u") return WorkersOutcome::not_known();
    return WorkersOutcome::nothing();
  };
  const Footprint fp = local_fp({"/w"});
  // 9, 3 and 3, 4 become 3, 4, 9: sorted, with the shared pid once. The id "n" adds nothing and
  // does not end the search.
  EXPECT_EQ(running_workers(env, fp, {"a", "n", "b"}), WorkersOutcome::running({3, 4, 9}));
  EXPECT_EQ(running_workers(env, fp, {"n"}), WorkersOutcome::nothing());
  env.calls.clear();
  // An unknown answer outweighs whatever the other ids would report, as a partial list would pass
  // for a complete one. That is why "a" is not even asked.
  EXPECT_EQ(running_workers(env, fp, {"u", "a"}), WorkersOutcome::not_known());
  EXPECT_EQ(env.calls, (std::vector<std::string>{"workers u"}));
}

}  // namespace
}  // namespace cleanup
