// The Muse handlers of a running session, reached as the child's replies and
// notices reach them: through the receipt dispatch.
#include "engine/child/muse/handlers.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/muse/dispatch.hpp"
#include "engine/child/muse/test_support.hpp"
#include "testing/temp_dir.hpp"

namespace child {
namespace {
namespace handlers_test {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace muse_test;

// The event text of the turn/completed notice that a reconciled turn sends in place of one from
// Muse; the reason travels in vantoryReconciled. It carries the harness's session id, so it
// matches only while that id is still set.
std::string reconciled(std::string_view reason) {
  return event_of(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"sessionId":")" + std::string(kSession) +
                  R"(","terminal":"completed","vantoryReconciled":")" + std::string(reason) + R"("}})");
}

// Each case files a TurnProbe under vantory-6 and feeds one reply to it. An open turn is ended by
// a session-not-loaded error, or by a session that reports idle with nothing having arrived since
// the probe. Every other reply leaves the turn as it was and only logs.
TEST(MuseHandlers, TurnProbeReply) {
  struct Case {
    std::string name;
    bool turn_open;
    bool activity;  // something arrived after the probe went out
    std::string reply;
    std::vector<std::string> events;
    std::vector<std::string> logs;
    // Expected only for error code -32024; code -32000 leaves the session loaded and the turn
    // open.
    bool unloaded;
  };
  // Idle takes both fields: the "busy" case below also has status idle, but its activeTurnId is
  // "t1", and it is logged as idle=Some(false). A result without a session gives idle=None, which
  // ends nothing.
  const std::string idle = R"({"jsonrpc":"2.0","id":"vantory-6","result":{"session":{"status":"idle","activeTurnId":null}}})";
  const std::string closed = R"({"jsonrpc":"2.0","id":"vantory-6","error":{"code":-32024,"message":"session not loaded"}})";
  const std::vector<Case> cases = {
      {"closed while a turn is open", true, false, closed, {reconciled("session_closed"), turn_idle()},
       {"INFO corrald.muse_session_closed agent=agent-1",
        "WARN corrald.muse_turn_reconciled agent=agent-1 reason=session_closed"},
       true},
      {"closed with no turn open", false, false, closed, {}, {"INFO corrald.muse_session_closed agent=agent-1"}, true},
      {"another error", true, false, R"({"jsonrpc":"2.0","id":"vantory-6","error":{"code":-32000,"message":"x"}})",
       {}, {"DEBUG corrald.muse_turn_probe_failed agent=agent-1 code=-32000"}, false},
      {"idle and quiet", true, false, idle, {reconciled("host_idle"), turn_idle()},
       {"WARN corrald.muse_turn_reconciled agent=agent-1 reason=host_idle"}, false},
      {"idle but not quiet", true, true, idle, {},
       {"DEBUG corrald.muse_turn_probe agent=agent-1 idle=Some(true) quiet=false"}, false},
      {"busy", true, false,
       R"({"jsonrpc":"2.0","id":"vantory-6","result":{"session":{"status":"idle","activeTurnId":"t1"}}})", {},
       {"DEBUG corrald.muse_turn_probe agent=agent-1 idle=Some(false) quiet=true"}, false},
      {"unknown", true, false, R"({"jsonrpc":"2.0","id":"vantory-6","result":{}})", {},
       {"DEBUG corrald.muse_turn_probe agent=agent-1 idle=None quiet=true"}, false},
      // The engine saw the turn end already: nothing to reconcile.
      {"idle and quiet with no turn open", false, false, idle, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    if (c.turn_open) r.open_turn();
    // Set after open_turn, so that the case's value stands whatever opening a turn does to the
    // flag.
    r.session->state.with([&](MuseState& s) { s.activity = c.activity; });
    r.file("vantory-6", PendingKind{.tag = PendingKind::Tag::TurnProbe});
    // Four of the cases expect DEBUG lines, so debug logging has to be on while the reply is
    // handled.
    DebugLogging debug;
    LogCapture log;
    feed(r, c.reply);
    EXPECT_THAT(r.events(), ElementsAreArray(c.events));
    EXPECT_THAT(log.events(), ElementsAreArray(c.logs));
    EXPECT_EQ(r.unloaded(), c.unloaded);
    // The turn is over either because it was reconciled, which shows as events, or because none
    // was opened. For "busy" there are no events and a turn is open, so ended is false and both
    // checks below expect the turn to be still there.
    const bool ended = !c.events.empty() || !c.turn_open;
    EXPECT_EQ(r.child.turn->copy().has_value(), !ended);
    // An open turn is recorded twice, in the child's turn slot and in the session's turn_active
    // flag; the two must agree after each reply.
    EXPECT_EQ(r.session->state.with([](const MuseState& s) { return s.turn_active; }), !ended);
  }
}

// Calls the reconcile step directly with the two records of an open turn set apart. Either one
// alone is enough to send the completion and the idle event; with neither set, the call sends and
// logs nothing.
TEST(MuseHandlers, ReconcileTurn) {
  struct Case {
    std::string name;
    bool turn_active;
    bool turn_slot;
    bool session_id;
    std::vector<std::string> events;
  };
  // Without a session id the completion still goes out, with a JSON null in sessionId rather than
  // an empty string or a missing key.
  const std::string no_id =
      event_of(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"sessionId":null,"terminal":"completed","vantoryReconciled":"host_idle"}})");
  const std::vector<Case> cases = {
      {"flag only", true, false, true, {reconciled("host_idle"), turn_idle()}},
      {"slot only", false, true, true, {reconciled("host_idle"), turn_idle()}},
      {"no session id", true, true, false, {no_id, turn_idle()}},
      {"nothing open", false, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    if (!c.session_id) r.child.session_id->set(std::nullopt);
    r.session->state.with([&](MuseState& s) { s.turn_active = c.turn_active; });
    // The number is arbitrary; what counts here is that the slot holds a value.
    if (c.turn_slot) r.child.turn->set(5u);
    // A workflow's pending turn keeps counting.
    r.child.turn_request->set(TurnRequest{.requested = true, .at_ms = 7});
    LogCapture log;
    muse_reconcile_turn(*r.session, "host_idle");
    EXPECT_THAT(r.events(), ElementsAreArray(c.events));
    // One warning for each turn reconciled, and none when nothing was open.
    EXPECT_EQ(log.events().size(), c.events.empty() ? 0u : 1u);
    EXPECT_FALSE(r.child.turn->copy().has_value());
    // The request slot is separate from the turn slot: reconciling empties the second and must
    // leave the first alone, or a turn that is still to come would be lost from the count.
    EXPECT_TRUE(r.child.turn_request->copy().requested);
  }
}

// A closed notice is acted on once, and only in a running session, yet it is forwarded each time
// it arrives.
TEST(MuseHandlers, SessionClosedOncePerRunningSession) {
  // While the hand-shake runs a closed notice means nothing.
  {
    Running r;
    // The phase is put back by hand, since the harness starts out with a session that is already
    // running.
    r.session->state.with([](MuseState& s) { s.phase = MusePhase::Starting; });
    r.open_turn();
    LogCapture log;
    const std::string closed = R"({"jsonrpc":"2.0","method":"session/closed","params":{}})";
    feed(r, closed);
    EXPECT_FALSE(r.unloaded());
    // Just the notice itself: the open turn gets no completion and no idle event in this phase.
    EXPECT_THAT(r.events(), ElementsAre(forwarded(closed)));
    EXPECT_THAT(log.events(), IsEmpty());
  }
  Running r;
  r.open_turn();
  LogCapture log;
  const std::string closed = R"({"jsonrpc":"2.0","method":"session/closed","params":{"sessionId":"s"}})";
  feed(r, closed);
  r.open_turn();  // a turn the engine opened after the first notice
  feed(r, closed);
  EXPECT_TRUE(r.unloaded());
  // The order matters: the turn is ended before the notice that caused it is passed on. The second
  // notice adds only its own forwarding, so the turn opened in between is not reconciled.
  EXPECT_THAT(r.events(), ElementsAre(reconciled("session_closed"), turn_idle(), forwarded(closed), forwarded(closed)));
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.muse_session_closed agent=agent-1",
                                        "WARN corrald.muse_turn_reconciled agent=agent-1 reason=session_closed"));
}

// A poll reply is rewritten as a vantory/usage notice and kept. An event is sent only when window
// or weekly differs from what was kept before, so polling an unchanged usage stays silent. An
// error reply changes nothing.
TEST(MuseHandlers, UsagePollReply) {
  const std::string stored_window = R"({"pct":10})";
  struct Case {
    std::string name;
    bool stored;  // a usage/changed with window {"pct":10} and weekly 3 is kept already
    std::string reply;
    bool event;
    std::optional<std::string> kept;  // the usage slot afterwards; none: the stored one (or nothing)
  };
  // In "same windows" the added "extra" key brings no event, but the kept value is replaced and
  // now has it. In "no windows" neither the empty slot nor the reply has a window or weekly, so
  // nothing differs and the reply is kept silently.
  const std::vector<Case> cases = {
      {"same windows", true, R"({"id":"vantory-7","result":{"usage":{"window":{"pct":10},"weekly":3,"extra":1}}})",
       false, R"({"jsonrpc":"2.0","method":"vantory/usage","params":{"usage":{"window":{"pct":10},"weekly":3,"extra":1}}})"},
      {"window changed", true, R"({"id":"vantory-7","result":{"usage":{"window":{"pct":11},"weekly":3}}})", true,
       R"({"jsonrpc":"2.0","method":"vantory/usage","params":{"usage":{"window":{"pct":11},"weekly":3}}})"},
      {"weekly gone", true, R"({"id":"vantory-7","result":{"usage":{"window":{"pct":10}}}})", true,
       R"({"jsonrpc":"2.0","method":"vantory/usage","params":{"usage":{"window":{"pct":10}}}})"},
      {"first usage", false, R"({"id":"vantory-7","result":{"usage":{"weekly":1}}})", true,
       R"({"jsonrpc":"2.0","method":"vantory/usage","params":{"usage":{"weekly":1}}})"},
      {"no windows", false, R"({"id":"vantory-7","result":{"usage":{"other":1}}})", false,
       R"({"jsonrpc":"2.0","method":"vantory/usage","params":{"usage":{"other":1}}})"},
      {"no result", true, R"({"id":"vantory-7","error":{"code":-32000,"message":"x"}})", false, std::nullopt},
  };
  // The kept notice has the windows directly under params, while a polled one has them under
  // params.usage; the comparison has to see through both shapes.
  const std::string stored = R"({"jsonrpc":"2.0","method":"usage/changed","params":{"window":{"pct":10},"weekly":3}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    if (c.stored) r.session->status.with([&](MuseStatus& s) { s.usage = parse(stored); });
    r.file("vantory-7", PendingKind{.tag = PendingKind::Tag::UsagePoll});
    feed(r, c.reply);
    std::vector<std::string> want;
    // The event is the very notice that is kept, so a case that expects an event must also fill in
    // kept.
    if (c.event) want.push_back(event_of(*c.kept));
    EXPECT_THAT(r.events(), ElementsAreArray(want));
    const auto usage = r.session->status.with([](const MuseStatus& s) { return s.usage; });
    // An empty kept means the slot was not touched: for "no result" that is the usage/changed
    // stored beforehand, and with nothing stored it would be an empty slot.
    const std::optional<std::string> expect_kept = c.kept ? c.kept : (c.stored ? std::optional(stored) : std::nullopt);
    // An assertion rather than an expectation, because the comparison below reads expect_kept
    // whenever usage has a value.
    ASSERT_EQ(usage.has_value(), expect_kept.has_value());
    if (usage) {
      // Both sides go through the same parsing and printing, so spacing in the literals cannot
      // make them differ.
      EXPECT_EQ(text(*usage), text(parse(*expect_kept)));
    }
  }
}

// The reply carries only the request id, so the run it belongs to comes from the session's cancels
// map. Refused or accepted, the outcome is sent as one vantory/workflowCancel event in place of
// the raw reply, and the map entry is used up.
TEST(MuseHandlers, WorkflowCancelReply) {
  struct Case {
    std::string name;
    std::string filed_run;  // "" : the request id is not filed
    std::string reply;
    std::string event;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"refused", "w1", R"({"jsonrpc":"2.0","id":"vantory-9","error":{"code":-32000,"message":"x"}})",
       R"({"jsonrpc":"2.0","method":"vantory/workflowCancel","params":{"workflowRunId":"w1","status":"refused","error":{"code":-32000,"message":"x"}}})",
       {"WARN corrald.muse_workflow_cancel_failed agent=agent-1 run=w1 code=-32000",
        "WARN corrald.muse_command_failed agent=agent-1 method=workflow/cancel code=-32000 shown=true reason=-"}},
      {"accepted with a status", "w1", R"({"jsonrpc":"2.0","id":"vantory-9","result":{"status":"cancelling"}})",
       R"({"jsonrpc":"2.0","method":"vantory/workflowCancel","params":{"workflowRunId":"w1","status":"accepted"}})",
       {"INFO corrald.muse_command_ack agent=agent-1 method=workflow/cancel status=cancelling"}},
      {"accepted without a status", "w1", R"({"jsonrpc":"2.0","id":"vantory-9","result":{}})",
       R"({"jsonrpc":"2.0","method":"vantory/workflowCancel","params":{"workflowRunId":"w1","status":"accepted"}})",
       {"INFO corrald.muse_command_ack agent=agent-1 method=workflow/cancel status=-"}},
      // An error without an integer code is taken as success.
      {"error without a code", "w1", R"({"jsonrpc":"2.0","id":"vantory-9","error":{"message":"?"}})",
       R"({"jsonrpc":"2.0","method":"vantory/workflowCancel","params":{"workflowRunId":"w1","status":"accepted"}})",
       {"INFO corrald.muse_command_ack agent=agent-1 method=workflow/cancel status=-"}},
      {"run unknown", "", R"({"jsonrpc":"2.0","id":"vantory-9","result":{}})",
       R"({"jsonrpc":"2.0","method":"vantory/workflowCancel","params":{"workflowRunId":"","status":"accepted"}})",
       {"INFO corrald.muse_command_ack agent=agent-1 method=workflow/cancel status=-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    // The pending kind and the run id are filed separately. That lets "run unknown" have a reply
    // that is recognised as a cancel while its run cannot be found; the event then carries an
    // empty workflowRunId.
    r.file("vantory-9", PendingKind{.tag = PendingKind::Tag::WorkflowCancel});
    r.session->state.with([&](MuseState& s) {
      if (!c.filed_run.empty()) s.cancels.emplace("vantory-9", c.filed_run);
      // A second cancel still waiting for its reply, there to show that only the answered request
      // is removed.
      s.cancels.emplace("vantory-10", "w2");
    });
    LogCapture log;
    feed(r, c.reply);
    EXPECT_THAT(r.events(), ElementsAre(event_of(c.event)));
    EXPECT_THAT(log.events(), ElementsAreArray(c.logs));
    const auto cancels = r.session->state.with([](const MuseState& s) { return s.cancels; });
    EXPECT_EQ(cancels, (std::map<std::string, std::string>{{"vantory-10", "w2"}}));
  }
}

// A refused turn/start naming a clear entry Muse could not match.
const std::string kMismatch =
    R"j({"jsonrpc":"2.0","id":"vantory-5","error":{"code":-32000,"message":"failed to load session: tool-result clear entry did not match exactly one source result: sequence=12 call_id=call_7-x (2 matches)"}})j";

// Takes the place of the session's repair starter and collects the jobs, so a test sees what would
// be repaired without a repair running. The hook holds this object's address, so it must stay in
// place while replies are fed.
struct Repair {
  std::vector<MuseRepairJob> jobs;
  explicit Repair(Running& r) {
    r.session->start_repair = [this](MuseRepairJob job) { jobs.push_back(std::move(job)); };
  }
};

// The error message asks for a repair, but no journal can be located: there is no root, the root
// is empty, or no session id leads to a file. The refusal then takes its usual way, forwarded and
// followed by the idle event, and the child keeps running.
TEST(MuseHandlers, RepairWithoutAJournalIsAnOrdinaryRefusal) {
  struct Case {
    std::string name;
    bool data_root;
    bool session_id;
  };
  const std::vector<Case> cases = {
      {"no data root", false, true},
      {"no journal under the root", true, true},
      {"no session id", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir("muse-handlers");
    HarnessOptions o;
    if (c.data_root) o.data_root = dir.path();
    Running r(std::move(o));
    if (!c.session_id) r.child.session_id->set(std::nullopt);
    Repair repair(r);
    // Filed as a turn, so that the error is handled as the refusal of a turn/start.
    r.file("vantory-5", PendingKind{.tag = PendingKind::Tag::Turn});
    LogCapture log;
    feed(r, kMismatch);
    EXPECT_THAT(r.events(), ElementsAre(forwarded(kMismatch), turn_idle()));
    // The sequence is read from the message, so it is logged even though no job is made.
    EXPECT_THAT(log.events(), ElementsAre("WARN corrald.muse_clear_repair agent=agent-1 sequence=12 outcome=no_journal",
                                          "WARN corrald.muse_turn_refused agent=agent-1"));
    EXPECT_FALSE(r.stopping());
    EXPECT_TRUE(repair.jobs.empty());
    EXPECT_FALSE(is_gone(r.child.gone));
  }
}

// With a journal present, the same refusal stops the child and hands over a repair job, and the
// user sees nothing yet.
TEST(MuseHandlers, RepairStopsTheChildAndWithholdsTheRefusal) {
  testing_support::TempDir dir("muse-handlers");
  // Only the second candidate path gets a file, so the search has to go on past the first.
  const std::filesystem::path journal = dir.path() / muse_journal::session_journal_candidates(kSession)->at(1);
  std::filesystem::create_directories(journal.parent_path());
  // The content does not matter here, as the job is only recorded; the file just has to exist.
  std::ofstream(journal) << "{}\n";
  HarnessOptions o;
  o.data_root = dir.path();
  Running r(std::move(o));
  Repair repair(r);
  r.child.turn->set(77u);
  r.file("vantory-5", PendingKind{.tag = PendingKind::Tag::Turn});
  LogCapture log;
  feed(r, kMismatch);

  // The refusal is not lost: it travels in the job as withheld, and the repair's report sends it,
  // followed by the idle event, if the journal could not be repaired.
  EXPECT_THAT(r.events(), IsEmpty());
  EXPECT_THAT(log.events(), ElementsAre("WARN corrald.muse_clear_repair agent=agent-1 sequence=12 step=stopping"));
  EXPECT_TRUE(r.stopping());
  EXPECT_TRUE(r.child.expected_exit->load());
  EXPECT_TRUE(is_gone(r.child.gone));
  EXPECT_FALSE(r.child.turn->copy().has_value());
  ASSERT_EQ(repair.jobs.size(), 1u);
  const MuseRepairJob& job = repair.jobs[0];
  EXPECT_EQ(job.agent_id, "agent-1");
  EXPECT_EQ(job.journal, journal);
  // The id ends at the space, so the "(2 matches)" after it in the message is not taken along.
  EXPECT_EQ(job.call_id, "call_7-x");
  EXPECT_EQ(job.sequence, 12u);
  EXPECT_EQ(text(job.withheld), text(parse(kMismatch)));
  EXPECT_EQ(job.pid, kPid);
  // The same event sink, not merely an equal one: the repair reports through it after the session
  // has stopped handling the child.
  EXPECT_EQ(job.child.events, r.child.events);
  EXPECT_EQ(job.signal_filter, r.session->signal_filter);
  // Two null filters would pass the comparison above, so the filter is also required to exist; the
  // repair uses it when it has to kill the process.
  ASSERT_NE(job.signal_filter, nullptr);

  // From now on the child is not listened to, and a repair is started once.
  EXPECT_TRUE(muse_begin_repair(*r.session, parse(kMismatch)));
  EXPECT_EQ(repair.jobs.size(), 1u);
  feed(r, R"({"jsonrpc":"2.0","method":"turn/started","params":{}})");
  EXPECT_THAT(r.events(), IsEmpty());
  EXPECT_THAT(r.stdin_lines(), IsEmpty());
}

// The refusal must hold both the marker text and the fields to repair by. The replies in turn lack
// the marker, lack the sequence, and lack a message altogether; false leaves each one to the
// ordinary refusal path.
TEST(MuseHandlers, RefusalWithoutTheMarkerStartsNoRepair) {
  testing_support::TempDir dir("muse-handlers");
  HarnessOptions o;
  o.data_root = dir.path();
  Running r(std::move(o));
  Repair repair(r);
  for (const std::string& reply : {
           std::string(R"({"error":{"code":-32000,"message":"sequence=12 call_id=c1"}})"),
           std::string(R"({"error":{"code":-32000,"message":"tool-result clear entry did not match exactly one source result: call_id=c1"}})"),
           std::string(R"({"error":{"code":-32000}})"),
       }) {
    EXPECT_FALSE(muse_begin_repair(*r.session, parse(reply))) << reply;
  }
  EXPECT_TRUE(repair.jobs.empty());
  EXPECT_FALSE(r.stopping());
}

}  // namespace handlers_test
}  // namespace
}  // namespace child
