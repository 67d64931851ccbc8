// The Muse driver's background tasks (hand-shake deadline, turn probe, usage
// poll, journal mirror) and the usage/read sender; the Muse branches of the
// stdout seam, the spawn hand-shake wait and the spawn itself.
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/child/child_test_support.hpp"
#include "engine/child/muse/dispatch.hpp"
#include "engine/child/muse/driver.hpp"
#include "engine/child/muse/journal_tail.hpp"
#include "engine/child/muse/tasks.hpp"
#include "engine/child/muse/test_support.hpp"
#include "engine/child/ops/seam.hpp"
#include "engine/child/ops/spawn.hpp"
#include "engine/child/ops/wait_ready.hpp"
#include "kit/clock.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/programs.hpp"
#include "testing/temp_dir.hpp"

namespace child::muse_test {
namespace {
namespace tasks_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::eventually;

// Sets the session running as a session reply would: phase, watch, id.
void run_session(Harness& h, MusePhase phase = MusePhase::Started, std::string id = "s-1") {
  // The phase lives in two places: the locked state, which Harness::phase() reads, and the watch,
  // which waiters follow. Setting just one would leave the other kind of reader at the harness's
  // initial Starting.
  h.child.session_id->set(std::move(id));
  h.session->state.with([&](MuseState& s) { s.phase = phase; });
  h.session->phase_watch.set(phase);
}

// The lines queued on stdin within `limit` (at least `n` of them, or what came).
std::vector<json::Value> await_lines(Harness& h, std::size_t n, std::chrono::milliseconds limit = 5s) {
  // stdin_json() empties the queue on each call, so the lines are gathered across polls; counting
  // a single call's lines would lose those taken earlier. One drain can bring more than `n`, and a
  // timeout returns what came without failing, so callers check the size themselves.
  std::vector<json::Value> got;
  (void)eventually(
      [&] {
        for (json::Value& v : h.stdin_json()) got.push_back(std::move(v));
        return got.size() >= n;
      },
      limit);
  return got;
}

std::size_t pending_of(const Harness& h, PendingKind::Tag tag) {
  std::size_t n = 0;
  // requests() hands out a copy taken under the driver lock, so the count is one consistent
  // snapshot even while a task is filing or clearing entries.
  for (const auto& [id, kind] : h.requests()) n += kind.tag == tag ? 1 : 0;
  return n;
}

// Runs the io_context for `d` (the test waits for nothing to happen).
void idle_for(child_test::IoRunner& io, std::chrono::milliseconds d) {
  // The timer completes on the io_context while this thread blocks on the future, so this must be
  // called from the test's thread and never from a handler that the runner itself is executing.
  boost::asio::steady_timer timer(io.io, d);
  timer.async_wait(boost::asio::use_future).wait();
}

// ---- usage/read -------------------------------------------------------------

TEST(MuseUsageRead, SendsTheRequestFiledUnderItsKindAndLeavesNothingWhenStdinIsClosed) {
  // The kind is not part of what is written: both rounds expect identical bytes and differ in the
  // filed entry alone. A fresh harness per round starts the ids at vantory-0 again.
  for (const PendingKind::Tag kind : {PendingKind::Tag::UsageRead, PendingKind::Tag::UsagePoll}) {
    Harness h;
    const auto sent = h.session->state.with([&](MuseState& s) { return muse_usage_read(*h.session, s, kind); });
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(h.stdin_lines(),
              std::vector<std::string>{R"({"jsonrpc":"2.0","id":"vantory-0","method":"usage/read","params":{}})"});
    EXPECT_EQ(h.requests(), (std::map<std::string, PendingKind>{{"vantory-0", PendingKind{kind}}}));

    h.close_stdin();
    const auto refused = h.session->state.with([&](MuseState& s) { return muse_usage_read(*h.session, s, kind); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(display_text(refused.error()), "child stdin is closed");
    // The one entry is the first request's, which nobody has answered; a second would mean that
    // the refused request was filed and not taken back.
    EXPECT_EQ(h.requests().size(), 1u) << "the refused request left an entry";
  }
}

// ---- hand-shake deadline -----------------------------------------------------

TEST(MuseStartDeadline, FailsAStillStartingHandshakeAtTheDeadline) {
  LogCapture log;
  child_test::IoRunner io;
  Harness h;
  // Taken before the task starts its timer, so a slow machine can only lengthen the measured time;
  // the lower bound below breaks only if the deadline fires early.
  const Clock::time_point begun = Clock::now();
  // A full second instead of the harness's 300 ms, because the error text counts whole seconds and
  // is compared below as "within 1 s".
  muse_start_deadline(io.io, h.session, 1'000ms);
  ASSERT_TRUE(child_test::wait_watch(h.session->phase_watch, [](MusePhase p) { return p == MusePhase::Failed; }));
  EXPECT_GE(Clock::now() - begun, 1'000ms);
  EXPECT_EQ(h.phase(), MusePhase::Failed);
  // the phase is set before the error goes out; events() takes what came
  std::vector<std::string> events;
  ASSERT_TRUE(testing_support::eventually([&] {
    for (std::string& e : h.events()) events.push_back(std::move(e));
    return !events.empty();
  }));
  EXPECT_EQ(events,
            std::vector<std::string>{error_event("museHandshakeFailed", "muse serve did not start a session within 1 s")});
  EXPECT_EQ(log.matching("WARN corrald.muse_handshake_failed agent=agent-1 pid=4242 code=museHandshakeFailed").size(),
            1u);
  // The failure asks to send signal 9 to the child. The harness's filter records the request and
  // declines it, so no real process that happens to have pid 4242 is hit.
  EXPECT_EQ(h.filter->asked(), (std::vector<std::pair<std::uint32_t, int>>{{kPid, 9}}));
  EXPECT_TRUE(h.child.gone->get());
}

TEST(MuseStartDeadline, LeavesAStartedOrReloadingSessionAlone) {
  struct Case {
    const char* name;
    MusePhase phase;
    bool reload;
  };
  for (const Case c : {Case{"started", MusePhase::Started, false}, Case{"resumed", MusePhase::Resumed, false},
                       // A session that ran, unloaded and is being reloaded.
                       Case{"reloading", MusePhase::Starting, true}}) {
    child_test::IoRunner io;
    Harness h;
    run_session(h, c.phase);
    // The phase Starting by itself is what the deadline fails, as the test before shows; here the
    // reload flag is the one difference that must keep the session alive.
    h.session->state.with([&](MuseState& s) { s.reload = c.reload; });
    muse_start_deadline(io.io, h.session, 50ms);
    // Six times the deadline, so its single wait has ended and its decision has been made before
    // the checks look for traces of a failure.
    idle_for(io, 300ms);
    EXPECT_EQ(h.phase(), c.phase) << c.name;
    EXPECT_TRUE(h.events().empty()) << c.name;
    EXPECT_TRUE(h.filter->asked().empty()) << c.name;
    EXPECT_FALSE(h.child.gone->get()) << c.name;
  }
}

// The deadline and a session reply racing: one of them wins whole, never
// both an announced session and a failure.
TEST(MuseStartDeadline, RacingASessionReplyOneOfThemWins) {
  // One runner serves all the rounds and is declared before the harnesses, so it outlives each of
  // them and any deadline task still holding a round's session.
  child_test::IoRunner io;
  int failed = 0;
  int started = 0;
  for (int round = 0; round < 100; ++round) {
    Harness h;
    muse_start_deadline(io.io, h.session, 2ms);
    // The delays cycle through 0, 700, 1400 and 2100 microseconds against a 2 ms deadline, so the
    // reply comes sometimes well before it and sometimes just about when it fires.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 4 * 700));
    // The reply is handled on the test's thread while the deadline runs on the runner's, so the
    // two really compete for the driver lock.
    muse_session_reply(*h.session, PendingKind::Tag::ThreadStart,
                       parse(R"({"jsonrpc":"2.0","id":"vantory-1","result":{"session":{"sessionId":"s-9"}}})"));
    bool error = false;
    bool session = false;
    // messages() hands over what was published since the last call.
    const auto outcome = [&] {
      // The flags are only ever raised, never reset within a round, because each message is seen
      // once: a later call must not forget an outcome that an earlier one found.
      for (const protocol::ServerMsg& m : h.messages()) {
        error = error || std::holds_alternative<protocol::Error>(m);
        session = session || std::holds_alternative<protocol::Session>(m);
      }
    };
    // Wait for the winner (a loaded machine can be slow to run the deadline's
    // failure), then give a wrong second outcome the time to show.
    for (const Clock::time_point until = Clock::now() + 5s; Clock::now() < until;) {
      outcome();
      if (error || session) break;
      idle_for(io, 2ms);
    }
    idle_for(io, 10ms);
    outcome();
    // For two flags, unequal means exactly one is set. This catches both outcomes appearing
    // together and also neither of them arriving within the 5 s.
    ASSERT_NE(error, session) << "round " << round;
    // The phase has to agree with the message that went out; a Failed phase next to an announced
    // session would be a half-won race.
    EXPECT_EQ(h.phase(), error ? MusePhase::Failed : MusePhase::Started) << "round " << round;
    (error ? failed : started) += 1;
  }
  // Both orders were seen (timing-dependent, so only reported).
  if (failed == 0 || started == 0) GTEST_LOG_(INFO) << "failed=" << failed << " started=" << started;
}

// ---- turn probe --------------------------------------------------------------

// A running session in a turn, silent for 10 s.
void silent_turn(Harness& h) {
  run_session(h);
  h.session->state.with([](MuseState& s) {
    // Both flags start set so that a test can tell the probe's effect on each: sending one clears
    // `activity`, while the turn itself stays open until an answer closes it.
    s.turn_active = true;
    s.activity = true;
  });
  // Ten seconds back against the 200 ms of silence the tests ask for, so the very first tick
  // already finds the child silent.
  h.child.last_output_ms->store(kit::now_ms() - 10'000);
}

TEST(MuseTurnProbe, ProbesASilentTurnOnceAtATime) {
  LogCapture log;
  child_test::IoRunner io;
  Harness h;
  silent_turn(h);
  muse_turn_probe(io.io, h.session, 10ms, 200ms);

  std::vector<json::Value> lines = await_lines(h, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text(lines[0]),
            R"({"jsonrpc":"2.0","id":"vantory-0","method":"session/read","params":{"sessionId":"s-1","excludeItems":true}})");
  // This filed entry is what holds further probes back: as long as it stays in the requests, a
  // tick sends nothing, however long the silence lasts.
  EXPECT_EQ(pending_of(h, PendingKind::Tag::TurnProbe), 1u);
  EXPECT_FALSE(h.session->state.with([](const MuseState& s) { return s.activity; }));
  ASSERT_EQ(log.matching("INFO corrald.muse_turn_probe agent=agent-1 silent_ms=").size(), 1u);

  // Unanswered: many ticks, no second probe.
  idle_for(io, 150ms);
  // 150 ms leaves room for about fifteen ticks of 10 ms, each of which finds the child silent and
  // the first probe still outstanding.
  EXPECT_TRUE(h.stdin_lines().empty());

  // Answered: the next silent tick probes again.
  h.session->state.with([](MuseState& s) { s.requests.clear(); });
  // Emptying the requests stands in for the reply. Nothing has moved the output clock, so the
  // silence still holds and the next tick is free to send.
  lines = await_lines(h, 1);
  ASSERT_EQ(lines.size(), 1u);
  // The id goes up by one and not by the number of ticks in between, so a tick that was held back
  // used up no id.
  EXPECT_EQ(text(lines[0].as_object().at("id")), R"("vantory-1")");
}

TEST(MuseTurnProbe, ATurnInTheChildsTurnSlotCountsAsInFlight) {
  child_test::IoRunner io;
  Harness h;
  silent_turn(h);
  h.session->state.with([](MuseState& s) { s.turn_active = false; });
  // With `turn_active` cleared, the start time in the child's own turn slot is the only remaining
  // sign of a turn, and it has to be enough.
  h.child.turn->set(kit::now_ms() - 10'000);
  muse_turn_probe(io.io, h.session, 10ms, 200ms);
  EXPECT_EQ(await_lines(h, 1).size(), 1u);
}

TEST(MuseTurnProbe, SendsNothingWhenThereIsNothingToProbe) {
  struct Case {
    const char* name;
    void (*setup)(Harness&);
  };
  // Each setup takes away one condition from a turn that would otherwise be probed, so a line on
  // stdin points at the condition that was ignored. "recent output" puts the clock 60 s ahead,
  // which keeps it recent for the whole wait and covers a clock later than now.
  const Case cases[] = {
      {"unloaded", [](Harness& h) { h.session->state.with([](MuseState& s) { s.unloaded = true; }); }},
      {"no turn", [](Harness& h) { h.session->state.with([](MuseState& s) { s.turn_active = false; }); }},
      {"recent output", [](Harness& h) { h.child.last_output_ms->store(kit::now_ms() + 60'000); }},
      {"no session id", [](Harness& h) { h.child.session_id->set(std::nullopt); }},
      {"starting",
       [](Harness& h) {
         h.session->state.with([](MuseState& s) { s.phase = MusePhase::Starting; });
       }},
      {"failed", [](Harness& h) { h.session->state.with([](MuseState& s) { s.phase = MusePhase::Failed; }); }},
      {"reaped", [](Harness& h) { h.child.reaped->set(true); }},
  };
  child_test::IoRunner io;
  for (const Case& c : cases) {
    // The harness ends with its round and takes the session along; the task holds it weakly, so it
    // ends too and cannot disturb the next case on the shared runner.
    Harness h;
    silent_turn(h);
    c.setup(h);
    muse_turn_probe(io.io, h.session, 10ms, 200ms);
    idle_for(io, 120ms);
    EXPECT_TRUE(h.stdin_lines().empty()) << c.name;
    EXPECT_TRUE(h.requests().empty()) << c.name;
  }
}

TEST(MuseTurnProbe, AProbeThatCannotBeQueuedLeavesNoEntry) {
  DebugLogging debug;
  LogCapture log;
  child_test::IoRunner io;
  Harness h;
  silent_turn(h);
  h.close_stdin();
  muse_turn_probe(io.io, h.session, 10ms, 200ms);
  ASSERT_TRUE(eventually([&] { return !log.matching("DEBUG corrald.muse_turn_probe_unsent agent=agent-1").empty(); }));
  // An entry left behind would do lasting harm: it would count as an outstanding probe that no
  // reply can ever remove, and so block the later ones.
  EXPECT_TRUE(h.requests().empty());
}

// ---- usage poll --------------------------------------------------------------

TEST(MuseUsagePoll, PollsOnlyWhileAWorkflowRunsAndOneAtATime) {
  child_test::IoRunner io;
  Harness h;
  run_session(h);
  muse_usage_poll(io.io, h.session, 10ms);

  // Twelve intervals go by without a workflow. The task has to sit these out rather than end,
  // since the same task must start polling once the workflow appears below.
  idle_for(io, 120ms);
  EXPECT_TRUE(h.stdin_lines().empty()) << "polled without a workflow";

  h.session->state.with([](MuseState& s) { s.workflow = MuseWorkflow{.run_id = "run-1"}; });
  std::vector<json::Value> lines = await_lines(h, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text(lines[0]), R"({"jsonrpc":"2.0","id":"vantory-0","method":"usage/read","params":{}})");
  EXPECT_EQ(pending_of(h, PendingKind::Tag::UsagePoll), 1u);

  idle_for(io, 120ms);
  EXPECT_TRUE(h.stdin_lines().empty()) << "a second poll while one is outstanding";

  // A usage/read of the driver's own (another kind) does not hold the poll back.
  h.session->state.with([](MuseState& s) {
    // Clearing the poll's entry and filing the other kind share one hold of the lock. With two
    // separate holds the poll could send in between, and the test would pass without the poll ever
    // meeting the UsageRead entry.
    s.requests.clear();
    s.requests["vantory-99"] = PendingKind{PendingKind::Tag::UsageRead};
  });
  EXPECT_EQ(await_lines(h, 1).size(), 1u);
}

TEST(MuseUsagePoll, EndsWithAFailedSessionOrAReapedChild) {
  child_test::IoRunner io;
  for (const bool failed : {true, false}) {
    Harness h;
    run_session(h);
    // The workflow is set in both rounds, so the poll has a reason to send and the failed phase or
    // the reaped mark must be what keeps it silent.
    h.session->state.with([](MuseState& s) { s.workflow = MuseWorkflow{.run_id = "run-1"}; });
    if (failed) {
      h.session->state.with([](MuseState& s) { s.phase = MusePhase::Failed; });
    } else {
      h.child.reaped->set(true);
    }
    muse_usage_poll(io.io, h.session, 10ms);
    idle_for(io, 100ms);
    EXPECT_TRUE(h.stdin_lines().empty()) << failed;
  }
}

// ---- the periodic tasks' hold on the session -----------------------------------

TEST(MuseTasks, ThePeriodicTasksDoNotKeepTheSessionAlive) {
  // Declared before the harness and still running after its reset: the tasks' coroutines outlive
  // the session here, which is what makes their weak hold visible.
  child_test::IoRunner io;
  auto h = std::make_unique<Harness>();
  run_session(*h);
  muse_turn_probe(io.io, h->session, 10ms, 200ms);
  muse_usage_poll(io.io, h->session, 10ms);
  muse_mirror(io.io, h->session, 10ms);
  // Gives each task a few passes, so that the reset meets them in their periodic sleeps. A task
  // that kept a strong pointer across its sleep would leave the session alive below.
  idle_for(io, 50ms);
  const std::weak_ptr<MuseSession> weak = h->session;
  h.reset();
  EXPECT_TRUE(weak.expired());
}

// ---- journal mirror ----------------------------------------------------------

// A canonical session id whose first 48 bits are 1 700 000 000 000 ms
// (2023-11-14 UTC), and its journal under `root`.
constexpr std::string_view kSessionId = "018bcfe5-6800-7000-8000-000000000001";
std::filesystem::path journal_of(const std::filesystem::path& root) {
  // The date folders are the UTC day of the id's time. 018bcfe56800 in hex is 1 700 000 000 000
  // ms, which is 22:13:20 on 14 November; a local date a few hours east of UTC would already name
  // the 15th.
  return root / "sessions/2023/11/14" / std::string(kSessionId) / "session.jsonl";
}
void append(const std::filesystem::path& file, std::string_view bytes) {
  // The file is written again as a whole with its old bytes in front, so an offset the tail has
  // already reached still points at the same place. A missing file counts as empty.
  std::string all = std::filesystem::exists(file) ? testing_support::slurp(file) : std::string();
  all.append(bytes);
  testing_support::spill(file, all);
}

TEST(MuseMirror, ReadsTheJournalsNewWholeLinesAndDispatchesWhatTheyTranslateTo) {
  testing_support::TempDir dir;
  const std::filesystem::path root = dir.path() / "muse";
  const std::filesystem::path journal = journal_of(root);
  std::filesystem::create_directories(journal.parent_path());
  // Written before the tail is opened, so these 15 bytes lie behind its starting offset and must
  // not be read as new.
  testing_support::spill(journal, "{\"type\":\"old\"}\n");

  child_test::IoRunner io;
  HarnessOptions options;
  options.data_root = root;
  Harness h(options);
  run_session(h, MusePhase::Started, std::string(kSessionId));
  h.session->mirror.set(MirrorState{journal_tail_open(root, std::string(kSessionId)), std::string(kSessionId), {}});
  const std::uint64_t clock = kit::now_ms() - 10'000;
  h.child.last_output_ms->store(clock);
  // Counted before the mirror starts, as the baseline for the wait at the end: any count above it
  // means that a pass is still holding the session.
  const long holders = h.session.use_count();  // the harness's own
  muse_mirror(io.io, h.session, 10ms);

  const auto offset = [&] {
    // Read under the mirror lock, which the read on the blocking pool takes as well. A missing
    // mirror state gives 0, which matches none of the offsets expected below.
    return h.session->mirror.with([](const std::optional<MirrorState>& m) { return m ? m->tail.offset : 0; });
  };
  // The line that was there at the start is not read again; a half line waits.
  const std::uint64_t start = std::filesystem::file_size(journal);
  EXPECT_EQ(offset(), start);
  append(journal, "{\"type\":\"event\",\"n\":1}\n{\"type\":\"ev");
  // The first appended line is 23 bytes with its newline, so the offset goes from 15 to 38. The 11
  // bytes of the half line after it are in the file, which is 49 bytes long, but stay unread.
  ASSERT_TRUE(eventually([&] { return offset() == start + 23; })) << offset();
  append(journal, "ent\",\"n\":2}\n");
  // The 12 bytes that complete the second line bring the file to 61. The offset gets there in one
  // step from 38, as the line is taken from its beginning and not from where the half ended.
  ASSERT_TRUE(eventually([&] { return offset() == std::filesystem::file_size(journal); })) << offset();

  // This build's translation makes no messages of them: nothing reaches the
  // dispatcher and the output clock stays.
  idle_for(io, 50ms);
  EXPECT_TRUE(h.events().empty());
  // Lines were read but gave no messages. The clock counts as the child's output, so moving it for
  // an empty pass would make a silent child look busy and put off the turn probe.
  EXPECT_EQ(h.child.last_output_ms->load(), clock);
  EXPECT_TRUE(h.session->mirror.with([](const std::optional<MirrorState>& m) { return m.has_value(); }));

  // A read still on the blocking pool completes on `io`, which must outlive
  // it: once the child is reaped no pass starts another read, and a pass holds
  // the session until its read has come back.
  h.child.reaped->set(true);
  ASSERT_TRUE(eventually([&] { return h.session.use_count() == holders; }));
}

TEST(MuseMirror, HandsMessagesToTheDispatcherInOrderAsMirrored) {
  Harness h;
  run_session(h);
  // An empty tail is enough, because the hand-off works on the messages it is given; the state is
  // there so that the test can see whether it survives.
  h.session->mirror.set(MirrorState{JournalTail{}, "s-1", {}});
  h.child.last_output_ms->store(5);
  std::vector<json::Value> messages;
  // item/completed ends the mirror when it comes live, never when mirrored.
  messages.push_back(parse(R"({"jsonrpc":"2.0","method":"item/completed","params":{"n":1}})"));
  messages.push_back(parse(R"({"jsonrpc":"2.0","method":"custom/note","params":{"n":2}})"));
  messages.push_back(parse(R"({"jsonrpc":"2.0","method":"custom/note","params":{"n":3}})"));
  // Taken ahead of the call, so whatever time the hand-off stores cannot be earlier than this,
  // while the 5 set above is far below it.
  const std::uint64_t before = kit::now_ms();
  // Passed as a copy: the function takes its messages by value, and the originals are compared
  // with the payloads below.
  muse_mirror_deliver(*h.session, messages);

  EXPECT_GE(h.child.last_output_ms->load(), before);
  std::vector<std::string> payloads;
  for (const protocol::ServerMsg& m : h.messages()) {
    if (const auto* e = std::get_if<protocol::Event>(&m)) payloads.push_back(text(*e->payload));
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{text(messages[0]), text(messages[1]), text(messages[2])}));
  // The state is still there although an item/completed went through, which shows that the
  // mirrored mark reached the dispatcher.
  EXPECT_TRUE(h.session->mirror.with([](const std::optional<MirrorState>& m) { return m.has_value(); }));

  // Nothing to hand over leaves the clock alone.
  h.child.last_output_ms->store(5);
  muse_mirror_deliver(*h.session, {});
  EXPECT_EQ(h.child.last_output_ms->load(), 5u);
}

TEST(MuseMirror, WithoutAMirrorStateReadsNothing) {
  Harness h;
  EXPECT_TRUE(muse_mirror_read(*h.session).empty());
}

// ---- the stdout seam ---------------------------------------------------------

wire::seam::Seam seam_of(Harness& h) { return wire::seam::Seam{Muse{h.session}, h.child, std::string(kAgent)}; }

// Files a waiting history read under `id`; its receiver.
HistoryReadReceiver wait_read(Harness& h, const std::string& id) {
  // The sender starts without an outcome. The receiver is taken before the sender is moved into
  // the state, which then owns it, so dropping the map entry is what closes the receiver.
  HistoryReadSender sender(std::nullopt);
  HistoryReadReceiver rx = sender.subscribe();
  h.session->state.with([&](MuseState& s) { s.session_reads.emplace(id, std::move(sender)); });
  return rx;
}

TEST(MuseSeam, DispatchesEachValueStampingTheOutputClock) {
  DebugLogging debug;
  LogCapture log;
  Harness h;
  run_session(h);
  h.child.last_output_ms->store(5);
  const std::string line = R"({"jsonrpc":"2.0","method":"custom/note","params":{"n":1}})";
  wire::seam::dispatch(seam_of(h), parse_shared(line), std::make_shared<const std::string>(line));
  EXPECT_GT(h.child.last_output_ms->load(), 5u);
  // The line carries "jsonrpc", so nothing is logged for it; that makes the single match expected
  // for the bare line further down attributable to that line.
  EXPECT_TRUE(log.matching("muse_frame_unversioned").empty());
  std::vector<protocol::ServerMsg> got = h.messages();
  ASSERT_EQ(got.size(), 1u);
  const auto* event = std::get_if<protocol::Event>(&got[0]);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(event->raw, nullptr);
  // Compared as bytes and not as parsed JSON, so that a payload serialized anew, with other
  // spacing or number forms, would not pass unnoticed on lines where it matters.
  EXPECT_EQ(*event->raw, line) << "a forwarded line is relayed as it came";

  const std::string bare = R"({"method":"custom/note","params":{}})";
  wire::seam::dispatch(seam_of(h), parse_shared(bare), std::make_shared<const std::string>(bare));
  EXPECT_EQ(log.matching("DEBUG corrald.muse_frame_unversioned agent=agent-1").size(), 1u);
}

TEST(MuseSeam, AnOversizeLineFailsTheWaitingSessionReadsOrIsReported) {
  LogCapture log;
  Harness h;
  run_session(h);
  const HistoryReadReceiver rx = wait_read(h, "vantory-7");
  wire::seam::oversize(seam_of(h), 100, 150);
  const std::optional<HistoryReadOutcome> outcome = rx.get();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<HistoryTooLarge>(*outcome));
  EXPECT_TRUE(h.events().empty()) << "no oversizeRecord while a read waited";
  EXPECT_EQ(log.matching("WARN corrald.muse_hydrate_oversize agent=agent-1 cap=100 len=150").size(), 1u);

  // With nothing waiting: the usual error.
  wire::seam::oversize(seam_of(h), 100, 150);
  EXPECT_EQ(h.events(), std::vector<std::string>{error_event(
                            "oversizeRecord", "an output record of more than 100 bytes was dropped")});
}

TEST(MuseSeam, EndOfOutputClosesWaitingReadsAndFailsOnlyAStartingHandshake) {
  for (const MusePhase phase : {MusePhase::Starting, MusePhase::Started}) {
    Harness h;
    // A new harness is already in Starting, so only the other phase needs to be set.
    if (phase != MusePhase::Starting) run_session(h, phase);
    const HistoryReadReceiver rx = wait_read(h, "vantory-7");
    wire::seam::end_of_output(seam_of(h));
    // Closed and without a value: the sender was dropped with no outcome, so a waiting reader is
    // released and can tell this from an answer such as HistoryTooLarge.
    EXPECT_TRUE(rx.closed() && !rx.get());
    EXPECT_TRUE(h.session->state.with([](const MuseState& s) { return s.session_reads.empty(); }));
    if (phase == MusePhase::Starting) {
      EXPECT_EQ(h.phase(), MusePhase::Failed);
      EXPECT_EQ(h.events(), std::vector<std::string>{error_event("museHandshakeFailed",
                                                                 "muse serve exited during the handshake")});
    } else {
      EXPECT_EQ(h.phase(), phase);
      EXPECT_TRUE(h.events().empty());
    }
  }
}

// ---- the spawn hand-shake wait -----------------------------------------------

ChildPtr muse_child(Harness& h, std::chrono::milliseconds wait) {
  auto handle = std::make_shared<ChildHandle>();
  // The cast copies just the ChildState part of the harness's child; the wait and the driver are
  // therefore set by hand. The driver shares the harness's session, so its phase watch is the one
  // the test moves.
  static_cast<ChildState&>(*handle) = h.child;
  handle->config.handshake_wait = wait;
  handle->driver = Muse{h.session};
  return handle;
}

TEST(MuseWaitReady, AnswersOnceThePhaseSettles) {
  struct Case {
    MusePhase phase;
    // True for a resumed session, false for a new one, and none both for a failed hand-shake and
    // for a wait that ran out.
    std::optional<bool> want;
  };
  child_test::IoRunner io;
  for (const Case c : {Case{MusePhase::Started, false}, Case{MusePhase::Resumed, true},
                       Case{MusePhase::Failed, std::nullopt}}) {
    Harness h;
    std::future<std::optional<bool>> done =
        boost::asio::co_spawn(io.io, wait_ready(muse_child(h, 10s)), boost::asio::use_future);
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "answered while starting";
    // Only the watch is moved while the phase in the locked state stays at Starting, so the answer
    // has to come from the watch.
    h.session->phase_watch.set(c.phase);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(done.get(), c.want) << static_cast<int>(c.phase);
  }
  // Still starting at the end of the wait.
  Harness h;
  std::future<std::optional<bool>> done =
      boost::asio::co_spawn(io.io, wait_ready(muse_child(h, 100ms)), boost::asio::use_future);
  // The bounded wait comes before get(), which would otherwise block the whole run if the
  // coroutine never finished.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), std::nullopt);
}

// ---- the spawn ---------------------------------------------------------------

class MuseSpawn : public ::testing::Test {
 protected:
  std::expected<ChildPtr, SpawnError> start(std::map<std::string, std::string> env) {
    SpawnRequest request;
    request.agent_id = "agent-s";
    request.argv = {VANTORY_FAKE_MUSE, "serve"};
    request.cwd = dir_.path().string();
    request.env = std::move(env);
    request.wire = test_spawn();
    ChildConfig config = test_config();
    // test_config() gives 300 ms, which suits a harness without a process; starting a real program
    // can take longer on a loaded machine and would then be failed by the deadline.
    config.muse_start_deadline = 10s;
    return spawn(io_.io, std::move(request), std::move(config));
  }
  // Closes the child's stdin (the fake ends then) and waits for its end.
  static void finish(const ChildPtr& child) {
    mark_gone(child->gone);
    EXPECT_TRUE(eventually([&] { return !child->alive->load(); }, 10s));
  }

  // Members are destroyed in reverse order: the runner goes first, so no task is running when the
  // directory is removed, and the reaper goes last.
  testing_support::ChildReaper reaper_;
  testing_support::TempDir dir_;
  child_test::IoRunner io_;
};

TEST_F(MuseSpawn, StartsTheDriverThatRunsTheHandshake) {
  LogCapture log;
  // HOME points into the test's own directory, so the data root derived from it lies there and not
  // in the home of whoever runs the tests.
  auto started = start({{"HOME", dir_.path().string()}});
  ASSERT_TRUE(started.has_value()) << started.error().chain();
  const ChildPtr child = *started;
  const auto* muse = std::get_if<Muse>(&child->driver);
  ASSERT_NE(muse, nullptr);
  ASSERT_TRUE(muse->session);
  EXPECT_TRUE(static_cast<bool>(muse->session->start_repair));
  EXPECT_EQ(muse->session->pid, child->pid);
  // The replies come from a real process here, so reaching Started shows that the spawn connected
  // both pipes and began the hand-shake itself.
  ASSERT_TRUE(child_test::wait_watch(muse->session->phase_watch, [](MusePhase p) { return p == MusePhase::Started; }));
  EXPECT_TRUE(child->session_id->copy().has_value());
  finish(child);
  EXPECT_FALSE(log.matching("INFO corrald.child_spawn agent=agent-s").empty());
}

TEST_F(MuseSpawn, TakesTheDataRootFromTheRequestsXdgDataHomeOrHomeOnly) {
  const std::string xdg = (dir_.path() / "xdg").string();
  const std::string home = (dir_.path() / "home").string();
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> want;
  };
  // XDG_DATA_HOME wins and gets "muse" appended. An empty value counts as not set and falls back
  // to HOME with ".local/share/muse". An empty HOME with no XDG_DATA_HOME gives no root at all,
  // and the spawn still succeeds.
  const Case cases[] = {
      {{{"XDG_DATA_HOME", xdg}, {"HOME", home}}, std::filesystem::path(xdg) / "muse"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", home}}, std::filesystem::path(home) / ".local/share/muse"},
      // The engine's own HOME is never looked at.
      {{{"HOME", ""}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto started = start(c.env);
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    const ChildPtr child = *started;
    // Read right after the spawn without waiting for the hand-shake, since the root is settled
    // when the session is made.
    EXPECT_EQ(std::get<Muse>(child->driver).session->data_root, c.want);
    finish(child);
  }
}

}  // namespace tasks_test
}  // namespace
}  // namespace child::muse_test
