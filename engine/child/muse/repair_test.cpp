// The Muse session repair: waiting for the stopped child (and killing one
// that ignores its closed stdin), the journal repair, and what each outcome
// logs and tells the application.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/child/child_test_support.hpp"
#include "engine/child/muse/repair.hpp"
#include "engine/child/muse/test_support.hpp"
#include "engine/child/ops/spawn.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/programs.hpp"
#include "testing/temp_dir.hpp"

namespace child::muse_test {
namespace {
namespace repair_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::eventually;

// The sequence and call id in this text agree with the ones job_for puts in the job, and the
// expected log lines repeat sequence=42.
constexpr std::string_view kWithheld =
    R"({"jsonrpc":"2.0","id":"vantory-5","error":{"code":-32603,"message":"tool-result clear entry did not match exactly one source result: sequence=42 call_id=call_AB-1."}})";

// The pid is passed on its own instead of being read from the child, so the report test can use
// kPid with no process behind it. That test also passes a null filter, which is enough because it
// only runs the reporting step.
MuseRepairJob job_for(const ChildState& child, std::uint32_t pid, std::filesystem::path journal,
                      std::shared_ptr<SignalFilter> filter) {
  MuseRepairJob job;
  job.agent_id = "agent-r";
  job.journal = std::move(journal);
  job.call_id = "call_AB-1";
  job.sequence = 42;
  job.withheld = parse(kWithheld);
  job.pid = pid;
  job.child = child;
  job.signal_filter = std::move(filter);
  return job;
}

// The text is parsed and written out again instead of being quoted, so the comparison doesn't
// depend on how the serializer spaces or orders members.
std::string withheld_event() {
  return protocol::to_json(protocol::Event{std::make_shared<const json::Value>(parse(kWithheld))});
}

// Calls the reporting step directly, with no io_context and no process, so each outcome is checked
// apart from the waiting and the journal work.
TEST(MuseClearRepairReport, EachOutcomeLogsAndTellsTheApplication) {
  struct Case {
    const char* name;
    muse_journal::RepairResult outcome;
    std::string log;
    std::vector<std::string> told;
  };
  // The order matters: the refusal comes first and turnIdle last. The three outcomes that repair
  // nothing share this pair, while the dropped one gives a single error and no turnIdle.
  const std::vector<std::string> refusal = {withheld_event(), turn_idle()};
  const Case cases[] = {
      {"dropped", muse_journal::RepairDropped{"/j.bak"},
       "INFO corrald.muse_clear_repair agent=agent-r sequence=42 outcome=dropped",
       {error_event("noChild", "Muse could not load this session; repaired it, restarting")}},
      {"not found", muse_journal::RepairNoChange{},
       "WARN corrald.muse_clear_repair agent=agent-r sequence=42 outcome=not_found", refusal},
      {"permission", kit::IoError{kit::IoKind::PermissionDenied, EACCES, "open"},
       "WARN corrald.muse_clear_repair agent=agent-r sequence=42 outcome=failed kind=PermissionDenied", refusal},
      {"still running", kit::IoError{kit::IoKind::Other, 0, "child still running"},
       "WARN corrald.muse_clear_repair agent=agent-r sequence=42 outcome=failed kind=Other", refusal},
  };
  // The log capture and the harness are new for each case, so the exact comparisons below see only
  // what this outcome produced.
  for (const Case& c : cases) {
    LogCapture log;
    Harness h;
    muse_clear_repair_report(job_for(h.child, kPid, "/j", nullptr), c.outcome);
    EXPECT_EQ(log.events(), std::vector<std::string>{c.log}) << c.name;
    EXPECT_EQ(h.events(), c.told) << c.name;
  }
}

// A fake `muse serve` child, started through the spawn and running its
// session, with a journal file beside it.
class MuseRepair : public ::testing::Test {
 protected:
  // Returns null after recording a failure, so a caller must assert the pointer before using it.
  // On success the session has reached Started and the journal file exists.
  ChildPtr start(std::shared_ptr<SignalFilter> filter, bool ignore_eof) {
    SpawnRequest request;
    request.agent_id = "agent-r";
    request.argv = {VANTORY_FAKE_MUSE, "serve"};
    request.cwd = dir_.path().string();
    request.env = {{"HOME", dir_.path().string()}};
    // With this variable set the fake child stays alive after its stdin closes, which the two kill
    // tests depend on.
    if (ignore_eof) request.env.emplace("FAKE_MUSE_IGNORE_EOF", "1");
    request.wire = test_spawn();
    ChildConfig config = test_config();
    // A long deadline keeps a slow machine from failing the hand-shake before the repair is even
    // started.
    config.muse_start_deadline = 30s;
    config.signal_filter = std::move(filter);
    auto started = spawn(io_.io, std::move(request), std::move(config));
    if (!started) {
      ADD_FAILURE() << started.error().chain();
      return nullptr;
    }
    const ChildPtr child = *started;
    const MuseSessionPtr session = std::get<Muse>(child->driver).session;
    EXPECT_TRUE(child_test::wait_watch(session->phase_watch, [](MusePhase p) { return p == MusePhase::Started; }));
    // The journal holds one empty object and so no entry for call_AB-1. A repair that gets as far
    // as reading it ends in not_found.
    testing_support::spill(journal_, "{}\n");
    return child;
  }

  // What the driver does before it starts the repair: exit expected, gone
  // watch set (the stdin writer closes the child's stdin).
  static void stop(const ChildPtr& child) {
    // The flag goes up before the gone watch, because the watch closes stdin and the child may
    // exit at once; that exit must already count as expected.
    child->expected_exit->store(true);
    mark_gone(child->gone);
  }

  // The repair's messages: everything up to and including turnIdle or the
  // error, leaving out what the hand-shake and the exit announce meanwhile.
  static std::vector<std::string> told(child_test::EventLog& events) {
    std::vector<std::string> out;
    for (;;) {
      // The 20 s limit applies to each message, not to the whole loop. It is longer than the two 5
      // s waits of a full repair, and a message that never comes gives a short list and a failed
      // comparison, not a hang.
      std::optional<protocol::ServerMsg> m = events.next(20s);
      if (!m) return out;
      const bool error = std::holds_alternative<protocol::Error>(*m);
      const bool idle = std::holds_alternative<protocol::TurnIdle>(*m);
      const auto* event = std::get_if<protocol::Event>(&*m);
      // Payloads are compared as text because each side holds its own parsed value. Other events
      // are skipped, so hand-shake traffic can't disturb the expected list.
      const bool withheld = event != nullptr && event->payload && text(*event->payload) == text(parse(kWithheld));
      if (error || idle || withheld) out.push_back(protocol::to_json(*m));
      if (error || idle) return out;
    }
  }

  // Members are destroyed in reverse order: the io runner goes first, then the directory it may
  // still be using, and the reaper last. dir_ must also stay ahead of journal_, whose initializer
  // reads it.
  testing_support::ChildReaper reaper_;
  testing_support::TempDir dir_;
  std::filesystem::path journal_ = dir_.path() / "session.jsonl";
  child_test::IoRunner io_;
};

// Covers the quiet path: the child ends within the first wait, so the repair goes on to the
// journal without a kill.
TEST_F(MuseRepair, AChildThatEndsOnItsClosedStdinIsNotSignalled) {
  LogCapture log;
  auto filter = std::make_shared<RecordingFilter>(true);
  const ChildPtr child = start(filter, false);
  ASSERT_TRUE(child);
  // Subscribed before the stop, so no message sent from then on can be missed.
  child_test::EventLog events(*child->events);
  stop(child);
  const Clock::time_point begun = Clock::now();
  // Through the hook the spawn installed, with the engine's waits.
  std::get<Muse>(child->driver).session->start_repair(job_for(*child, child->pid, journal_, filter));
  EXPECT_EQ(told(events), (std::vector<std::string>{withheld_event(), turn_idle()}));
  // Ending in less than one exit wait shows that the repair reacts to the child's end and doesn't
  // sleep the full 5 s.
  EXPECT_LT(Clock::now() - begun, 5s);
  EXPECT_TRUE(child->reaped->copy());
  // Only SIGKILL is ruled out; the loop would let another signal pass.
  for (const auto& [pid, sig] : filter->asked()) EXPECT_NE(sig, SIGKILL);
  EXPECT_EQ(log.matching("WARN corrald.muse_clear_repair agent=agent-r sequence=42 outcome=not_found").size(), 1u);
}

TEST_F(MuseRepair, AChildThatIgnoresItsClosedStdinIsKilledAfterFiveSeconds) {
  LogCapture log;
  auto filter = std::make_shared<RecordingFilter>(true);
  const ChildPtr child = start(filter, true);
  ASSERT_TRUE(child);
  child_test::EventLog events(*child->events);
  stop(child);
  const Clock::time_point begun = Clock::now();
  start_muse_clear_repair(io_.io, job_for(*child, child->pid, journal_, filter));
  EXPECT_EQ(told(events), (std::vector<std::string>{withheld_event(), turn_idle()}));
  const auto took = Clock::now() - begun;
  // The two bounds pin the sequence: at least 5 s means the first wait ran out before the kill,
  // and less than 10 s means the child's end cut the second wait short.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(child->reaped->copy());
  // An exact list, so a second kill or any other signal would fail the test.
  EXPECT_EQ(filter->asked(), (std::vector<std::pair<std::uint32_t, int>>{{child->pid, SIGKILL}}));
  EXPECT_EQ(log.matching("outcome=not_found").size(), 1u);
}

TEST_F(MuseRepair, AChildThatOutlivesTheKillGivesTheWithheldRefusal) {
  LogCapture log;
  // The filter still records what it declines, which is why the SIGKILL shows up in asked() below
  // although the child lives on.
  auto filter = std::make_shared<RecordingFilter>(false);  // declines every signal
  const ChildPtr child = start(filter, true);
  ASSERT_TRUE(child);
  child_test::EventLog events(*child->events);
  stop(child);
  // With 200 ms per wait the task gives up after about 400 ms, where the engine's own value would
  // take 10 s.
  start_muse_clear_repair(io_.io, job_for(*child, child->pid, journal_, filter), 200ms);
  EXPECT_EQ(told(events), (std::vector<std::string>{withheld_event(), turn_idle()}));
  EXPECT_EQ(log.matching("WARN corrald.muse_clear_repair agent=agent-r sequence=42 outcome=failed kind=Other").size(),
            1u);
  EXPECT_EQ(filter->asked(), (std::vector<std::pair<std::uint32_t, int>>{{child->pid, SIGKILL}}));
  // The journal of a child that may still write it is left alone.
  EXPECT_EQ(testing_support::slurp(journal_), "{}\n");
  ::kill(static_cast<pid_t>(child->pid), SIGKILL);
  // The kill above bypasses the filter. Waiting for the exit here keeps the child from outliving
  // the test and its directory.
  EXPECT_TRUE(eventually([&] { return !child->alive->load(); }, 10s));
}

}  // namespace repair_test
}  // namespace
}  // namespace child::muse_test
