// The live-child history read: what each phase, stdin state and driver answer
// gives, the deadline shared by the start and the reply, and a Muse answer
// completed from a journal on disk.
#include "engine/hydrate_live/live_child.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/child/codex/driver.hpp"
#include "engine/child/codex/thread.hpp"
#include "engine/child/muse/test_support.hpp"
#include "engine/history/muse_journal.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using child::HistoryItems;
using child::HistoryReadOutcome;
using child::MusePhase;
namespace mt = child::muse_test;

// The full message as JSON, used in failure output so that a wrong kind of answer can be read from
// the test log.
std::string as_text(const protocol::ServerMsg& msg) { return protocol::to_json(msg); }

// Returns the message for comparison. An answer of another kind comes back as a "not an error"
// text, so the caller's comparison fails and prints what arrived.
std::string error_text(const protocol::ServerMsg& msg) {
  const auto* e = std::get_if<protocol::Error>(&msg);
  if (e == nullptr) return "not an error: " + as_text(msg);
  EXPECT_EQ(e->code, "hydrateFailed");
  return e->message;
}

// The records of a `hydrated` answer as JSON text, one per record.
std::vector<std::string> records(const protocol::ServerMsg& msg) {
  // A wrong kind of answer is recorded as a failure and gives an empty list. Tests that expect no
  // records still fail, because of ADD_FAILURE.
  const auto* h = std::get_if<protocol::Hydrated>(&msg);
  if (h == nullptr) {
    ADD_FAILURE() << "not hydrated: " << as_text(msg);
    return {};
  }
  // A live answer is one complete window: nothing skipped, nothing elided, starting at 0. Checked
  // here so that each test reading records covers it.
  EXPECT_EQ(h->skipped, 0u);
  EXPECT_EQ(h->elided, 0u);
  EXPECT_EQ(h->window_start, 0u);
  EXPECT_FALSE(h->corr);
  std::vector<std::string> out;
  for (const protocol::HydratedRecord& r : h->records) out.push_back(mt::text(std::get<json::Value>(r)));
  return out;
}

// Empty both for a missing id and for an answer that is not hydrated, so a test that expects no id
// should also check the kind, for example through records.
std::optional<std::string> session_of(const protocol::ServerMsg& msg) {
  const auto* h = std::get_if<protocol::Hydrated>(&msg);
  return h != nullptr ? h->session_id : std::nullopt;
}

// Plays the driver's side by hand. The hydrate runs as a coroutine on io_, while the test thread
// changes the phase, reads the queued line and sets the reply through the same session state and
// table. Tests start with a running session that has an id, and alter what they need.
class LiveChild : public ::testing::Test {
 protected:
  LiveChild() : muse_(mt::HarnessOptions{}) {
    muse_.child.session_id->set(std::string(mt::kSession));
    set_muse_phase(MusePhase::Started);
  }

  void set_muse_phase(MusePhase phase) {
    // Both copies of the phase are updated, the locked state first and then the watch. The hydrate
    // looks at the watch, so it is this second step that wakes it.
    muse_.session->state.with([&](child::MuseState& s) { s.phase = phase; });
    muse_.session->phase_watch.set(phase);
  }

  // The 5 s default is well below the 20 s that get waits, so a hydrate that gets no reply ends
  // with its own timeout text instead of a stuck future.
  std::future<protocol::ServerMsg> start(child::Driver driver, bool before = false, bool running = true,
                                         std::chrono::milliseconds deadline = 5s,
                                         std::map<std::string, std::string> env = {}) {
    child::Slot<std::optional<std::string>> slot = muse_.child.session_id;
    // A Codex thread has its own child and id slot; other drivers use the harness's. The slot is
    // copied before the driver is moved into the coroutine.
    if (auto* codex = std::get_if<child::Codex>(&driver)) slot = codex->thread->child.session_id;
    return boost::asio::co_spawn(
        io_.io, hydrate::hydrate_live_child(before, std::move(driver), running, std::move(slot), std::move(env), deadline),
        boost::asio::use_future);
  }
  std::future<protocol::ServerMsg> start_muse(std::chrono::milliseconds deadline = 5s,
                                              std::map<std::string, std::string> env = {}) {
    return start(child::Muse{muse_.session}, false, true, deadline, std::move(env));
  }

  static protocol::ServerMsg get(std::future<protocol::ServerMsg>& f) {
    // Bounded so that a coroutine that does not finish fails one test instead of hanging the run.
    // The Pong returned then is neither an error nor hydrated, so later checks fail as well.
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the hydrate did not end";
      return protocol::Pong{};
    }
    return f.get();
  }

  // The one line the read queued on stdin, once it is there.
  std::string queued_line(child::ChildState& c) {
    // Polled, because the coroutine queues the line at its own pace. Once a line arrives the entry
    // is already filed, as both happen under one lock, so a test may look it up at once.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Takes the line off the queue; a second call waits for the next request.
      if (auto line = c.stdin_queue.channel->try_recv()) return *line;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "nothing was queued";
    return "{}";
  }

  // Answers the read that the queued line asks, as the driver does.
  void answer_muse(std::optional<HistoryReadOutcome> outcome) {
    // Waiting for the line first is what makes the table lookup below reliable.
    const json::Value line = mt::parse(queued_line(muse_.child));
    EXPECT_EQ(line.at("method"), "session/read");
    EXPECT_EQ(mt::text(line.at("params")), R"({"sessionId":")" + std::string(mt::kSession) + R"(","excludeItems":false})");
    const std::string id(line.at("id").as_string());
    // The sender is taken out under the lock and set after it is released. With no outcome it is
    // destroyed unset when the function returns, which the hydrate sees as a child that went away.
    std::optional<child::HistoryReadSender> sender;
    muse_.session->state.with([&](child::MuseState& s) {
      if (auto node = s.session_reads.extract(id)) sender.emplace(std::move(node.mapped()));
    });
    // In a helper this ends the helper but not the test; the hydrate would then run into its
    // deadline.
    ASSERT_TRUE(sender) << "no pending read under " << id;
    if (outcome) sender->set(std::move(*outcome));
  }

  // The number of reads still filed. Zero after an answer means that no sender was left behind.
  std::size_t muse_reads() const {
    return muse_.session->state.with([](const child::MuseState& s) { return s.session_reads.size(); });
  }

  // Declared before the harness, so it is destroyed after it.
  child_test::IoRunner io_;
  mt::Harness muse_;
};

TEST_F(LiveChild, AnswersWithoutAskingTheChild) {
  // Not running: nothing, no session.
  auto stopped = start(child::Muse{muse_.session}, false, false);
  protocol::ServerMsg msg = get(stopped);
  EXPECT_TRUE(records(msg).empty());
  EXPECT_FALSE(session_of(msg));
  // An earlier window: nothing, with the session's id.
  auto before = start(child::Muse{muse_.session}, true);
  msg = get(before);
  EXPECT_TRUE(records(msg).empty());
  EXPECT_EQ(session_of(msg), std::string(mt::kSession));
  // A Claude Code child has no live history.
  auto claude = start(child::StreamJson{});
  EXPECT_EQ(error_text(get(claude)), "not a wire child");
  // No line written and no entry filed: all three answers were given before the exchange began.
  EXPECT_TRUE(muse_.stdin_lines().empty());
  EXPECT_EQ(muse_reads(), 0u);
}

TEST_F(LiveChild, SessionThatDoesNotRun) {
  // Set before the hydrate starts, so it finds Starting and has to wait.
  set_muse_phase(MusePhase::Starting);
  // Still starting at the deadline.
  auto slow = start_muse(200ms);
  EXPECT_EQ(error_text(get(slow)), "muse session did not start in time");
  // Fails while the read waits: at once, not at the deadline.
  const auto begun = std::chrono::steady_clock::now();
  auto failing = start_muse(10s);
  // Gives the coroutine time to reach its wait. If it were slower, it would find Failed on its
  // first look and give the same text, so the result does not hang on the timing.
  std::this_thread::sleep_for(50ms);
  set_muse_phase(MusePhase::Failed);
  EXPECT_EQ(error_text(get(failing)), "muse session never started");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  // The driver ends while starting.
  set_muse_phase(MusePhase::Starting);
  auto ended = start_muse(10s);
  std::this_thread::sleep_for(50ms);
  // The phase stays at Starting, so this answer comes from the closed check and not from a failed
  // phase. It is the last step because the watch is not used again after closing.
  muse_.session->phase_watch.close();
  EXPECT_EQ(error_text(get(ended)), "muse session never started");
  // None of the three got as far as sending a request.
  EXPECT_TRUE(muse_.stdin_lines().empty());
}

TEST_F(LiveChild, RunningSessionWithoutIdOrStdin) {
  // The phase still says Started, so the wait ends at once and the missing id is what stops the
  // read.
  muse_.child.session_id->set(std::nullopt);
  auto no_id = start_muse();
  EXPECT_EQ(error_text(get(no_id)), "muse session has no id");
  muse_.child.session_id->set(std::string(mt::kSession));
  // The id is back, so the hydrate gets as far as filing its entry. The push is then refused, and
  // the zero below shows that the entry was taken out again.
  muse_.close_stdin();
  auto closed = start_muse();
  EXPECT_EQ(error_text(get(closed)), "muse child is not reading");
  EXPECT_EQ(muse_reads(), 0u);
}

TEST_F(LiveChild, DriverAnswers) {
  // One row per way the driver can end a read.
  struct Case {
    std::string name;
    std::optional<HistoryReadOutcome> outcome;  // none: the sender is dropped
    std::string want_error;                      // empty: hydrated
  };
  const std::vector<Case> cases = {
      {"refused", child::HistoryRefused{"session not loaded: x"}, "muse serve could not read the session: session not loaded: x"},
      {"too large", child::HistoryTooLarge{}, "muse history is too large to read"},
      {"gone", std::nullopt, "muse child went away"},
      {"inline", HistoryItems{.items = json::Array{mt::parse(R"({"itemId":"i1","kind":"userMessage"})")}}, ""},
  };
  for (const Case& c : cases) {
    // Captured per case and before the hydrate starts, so the counts below see this case's lines
    // alone.
    mt::LogCapture log;
    auto f = start_muse();
    answer_muse(c.outcome);
    const protocol::ServerMsg msg = get(f);
    // The x/y counts are all 0/0 because no journal is found for the session. No overrides are
    // passed, so the lookup uses the environment of the test process, which must not hold a
    // journal of kSession.
    if (c.want_error.empty()) {
      EXPECT_EQ(records(msg), (std::vector<std::string>{R"({"itemId":"i1","kind":"userMessage"})"})) << c.name;
      EXPECT_EQ(session_of(msg), std::string(mt::kSession));
      EXPECT_TRUE(log.matching("muse_hydrate_fallback").empty());
      EXPECT_EQ(log.matching("INFO corrald.muse_hydrate agent=agent-1 items=1 dialog_waits=0/0 commentary=0/0 "
                             "turn_ends=0/0 workflow_child_names=0").size(),
                1u);
    } else {
      EXPECT_EQ(error_text(msg), c.want_error) << c.name;
    }
    // The answering helper removes the entry, as the driver does, and the hydrate must not file it
    // again.
    EXPECT_EQ(muse_reads(), 0u) << c.name;
  }
}

TEST_F(LiveChild, TimeoutTakesTheEntryOutAndTheDeadlineCoversTheStart) {
  set_muse_phase(MusePhase::Starting);
  // 600 ms in all, of which the start uses about 300.
  auto f = start_muse(600ms);
  std::this_thread::sleep_for(300ms);
  set_muse_phase(MusePhase::Started);
  (void)queued_line(muse_.child);
  EXPECT_EQ(muse_reads(), 1u);
  // The same 600 ms bound both waits.
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(get(f)), "muse session read timed out");
  // About 300 ms are left here. A second timer of 600 ms for the reply would run past 550 ms, so
  // the bound tells a shared deadline from a fresh one.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 550ms);
  EXPECT_EQ(muse_reads(), 0u);
}

// A journal of session kSession under `root`.
void write_journal(const std::filesystem::path& root, const std::vector<std::string>& lines) {
  // root is the data root itself, so callers pass the "muse" directory below XDG_DATA_HOME. The
  // first candidate path is enough for the lookup to find the file.
  const auto rel = muse_journal::session_journal_candidates(mt::kSession);
  ASSERT_TRUE(rel);
  const std::filesystem::path path = root / rel->front();
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps the line ends as a plain '\n' on each platform.
  std::ofstream out(path, std::ios::binary);
  for (const std::string& line : lines) out << line << '\n';
}

// event is inserted as it stands and must be valid JSON. The doubled braces are fmt's escape for
// single ones. The time is in microseconds.
std::string run_line(std::string_view id, std::uint64_t us, std::string_view run, std::string_view event) {
  return fmt::format(R"({{"id":"{}","recorded_at":{},"payload_type":"runtime.session","payload":{{"run_id":"{}","kind":"run","event":{}}}}})",
                     id, us, run, event);
}

// 2024-05-01T00:00:00Z in microseconds.
constexpr std::uint64_t kDay = 1'714'521'600ull * 1'000'000;

// One failed turn, one second per step: prompt at 1 s, approval wait from 2 s to 3.5 s, commentary
// at 4 s, final message at 5 s, failure at 6 s. The end of the wait names only p1, so it is tied
// to call-1 through its start record.
std::vector<std::string> journal_lines() {
  return {
      run_line("u-1", kDay + 1'000'000, "turn-1", R"({"kind":"started","prompt":"be kind\n\nHello"})"),
      R"({"id":"w1","recorded_at":)" + std::to_string(kDay + 2'000'000) +
          R"(,"payload_type":"approval_wait.effect.started","payload":{"record":{"pending_action_id":"p1","tool_call_id":"call-1"}}})",
      R"({"id":"w2","recorded_at":)" + std::to_string(kDay + 3'500'000) +
          R"(,"payload_type":"approval_wait.effect.terminal","payload":{"record":{"pending_action_id":"p1"}}})",
      run_line("c-1", kDay + 4'000'000, "turn-1",
               R"({"kind":"assistant_message_committed","phase":"commentary","message_id":"cm-1","text":"Looking."})"),
      run_line("a-1", kDay + 5'000'000, "turn-1",
               R"({"kind":"assistant_message_committed","phase":"final","message_id":"turn-1-agent","text":"Done."})"),
      run_line("t-1", kDay + 6'000'000, "turn-1", R"({"kind":"terminal","terminal":"failed","reason":"overloaded"})"),
  };
}

TEST_F(LiveChild, MuseAnswerCompletedFromTheJournal) {
  testing_support::TempDir home;
  // Both variables point into the temporary directory, so a journal in the real home cannot take
  // part.
  const std::filesystem::path xdg = home.path() / "xdg";
  write_journal(xdg / "muse", journal_lines());
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", xdg.string()}, {"HOME", home.path().string()}};
  // The item shares callId call-1 with the journal's wait. Its time, 2 s, and that of the agent
  // message, 5 s, leave the commentary of 4 s between them.
  const std::string tool =
      R"({"itemId":"tc-1","kind":"toolCall","callId":"call-1","turnId":"turn-1","recordedAt":"2024-05-01T00:00:02Z"})";
  const std::string agent =
      R"({"itemId":"turn-1-agent","kind":"agentMessage","turnId":"turn-1","recordedAt":"2024-05-01T00:00:05Z"})";

  {  // Inline: the served items, completed; the replay items are not read.
    mt::LogCapture log;
    auto f = start_muse(5s, env);
    answer_muse(HistoryItems{.items = json::Array{mt::parse(tool), mt::parse(agent)}});
    const std::vector<std::string> got = records(get(f));
    ASSERT_EQ(got.size(), 3u);
    // The journal's microseconds come out as milliseconds: 1714521600 s plus 2 s and plus 3.5 s
    // give 1714521602000 and 1714521603500, a wait of 1.5 s.
    EXPECT_EQ(mt::parse(got[0]).at("vantory_dialog_waits_ms"), mt::parse("[[1714521602000,1714521603500]]"));
    EXPECT_EQ(mt::parse(got[1]).at("itemId"), "cm-1");
    EXPECT_EQ(mt::parse(got[2]).at("itemId"), "turn-1-agent");
    // The failure is attached to the turn's final agent message, with the journal's reason as its
    // message.
    EXPECT_EQ(mt::text(mt::parse(got[2]).at("vantory_turn_end")), R"({"terminal":"failed","message":"overloaded"})");
    EXPECT_TRUE(log.matching("muse_hydrate_fallback").empty());
    EXPECT_EQ(log.matching("muse_hydrate agent=agent-1 items=3 dialog_waits=1/1 commentary=1/1 turn_ends=1/1 "
                           "workflow_child_names=0").size(),
              1u);
  }
  {  // Not inline and empty: the journal's replay items take their place.
    mt::LogCapture log;
    auto f = start_muse(5s, env);
    answer_muse(HistoryItems{.items = {}, .mode = "none", .reason = "projectionUnavailable"});
    const std::vector<std::string> got = records(get(f));
    // Two replay items, the prompt and the final message, plus the commentary merged in
    // afterwards.
    ASSERT_EQ(got.size(), 3u);
    // The journal's prompt is "be kind\n\nHello"; the part before the blank line is not shown to
    // the user.
    EXPECT_EQ(mt::parse(got[0]).at("displayText"), "Hello");
    EXPECT_EQ(mt::parse(got[1]).at("itemId"), "cm-1");
    EXPECT_EQ(mt::parse(got[2]).at("itemId"), "turn-1-agent");
    EXPECT_TRUE(mt::parse(got[2]).as_object().contains("vantory_turn_end"));
    // journal_items=2 is counted before the commentary is inserted, which is why it differs from
    // the three records returned.
    EXPECT_EQ(log.matching("WARN corrald.muse_hydrate_fallback agent=agent-1 mode=none reason=projectionUnavailable "
                           "served=0 journal_items=2").size(),
              1u);
  }
  {  // Not inline with items: the served items stay.
    mt::LogCapture log;
    auto f = start_muse(5s, env);
    answer_muse(HistoryItems{.items = json::Array{mt::parse(agent)}, .mode = "partial", .reason = "truncated"});
    const std::vector<std::string> got = records(get(f));
    // The served agent message and the inserted commentary. The replayed prompt is absent although
    // the scan found it, as journal_items=2 shows.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(log.matching("served=1 journal_items=2").size(), 1u);
  }
  {  // Inline and empty: only the commentary.
    auto f = start_muse(5s, env);
    // A default HistoryItems counts as inline, so an empty list is taken as the true answer and
    // the replay does not replace it.
    answer_muse(HistoryItems{});
    const std::vector<std::string> got = records(get(f));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(mt::parse(got[0]).at("itemId"), "cm-1");
  }
  {  // No data root at all: the items as served.
    // Empty overrides still override, so the process's own HOME is not used as a fallback.
    auto f = start_muse(5s, {{"HOME", ""}, {"XDG_DATA_HOME", ""}});
    answer_muse(HistoryItems{.items = json::Array{mt::parse(tool)}});
    // The item has a callId that the journal knows, so an unchanged record shows that no journal
    // was read. Parsing and printing the expected text gives it the same form as the answer.
    EXPECT_EQ(records(get(f)), (std::vector<std::string>{mt::text(mt::parse(tool))}));
  }
}

TEST_F(LiveChild, CodexThreadRead) {
  auto handle = std::make_shared<child::ChildHandle>();
  // Assigns the base part of the handle, so the fields set afterwards, such as the agent id, must
  // come after this.
  static_cast<child::ChildState&>(*handle) = child::ChildState::make(child::ChildConfig{});
  handle->agent_id = "agent-c";
  child::CodexThreadPtr thread =
      child::make_codex_thread(protocol::CodexWireSpawn{}, std::nullopt, *handle, "agent-c", 0, false, nullptr);
  // The id is known from the start; it is the phase that holds the read back.
  handle->session_id->set("thr-1");
  // Starting until the thread runs.
  auto f = start(child::Codex{thread});
  std::this_thread::sleep_for(50ms);
  // State and watch are set in the same order as set_muse_phase does for the other driver.
  thread->state.with([](child::CodexState& s) { s.phase = child::CodexPhase::Started; });
  thread->phase_watch.set(child::CodexPhase::Started);
  const json::Value line = mt::parse(queued_line(*handle));
  EXPECT_EQ(line.at("method"), "thread/read");
  EXPECT_EQ(mt::text(line.at("params")), R"({"threadId":"thr-1","includeTurns":true})");
  std::optional<child::HistoryReadSender> sender;
  thread->state.with([&](child::CodexState& s) {
    if (auto node = s.thread_reads.extract(std::string(line.at("id").as_string()))) sender.emplace(std::move(node.mapped()));
  });
  ASSERT_TRUE(sender);
  // The hydrate logs after it has the reply, so a capture opened before the sender is set does not
  // miss the line.
  mt::LogCapture log;
  sender->set(HistoryItems{.items = json::Array{mt::parse(R"({"id":"t1"})"), mt::parse(R"({"id":"t2"})"),
                                                 mt::parse(R"({"id":"t3"})")}});
  const protocol::ServerMsg msg = get(f);
  // Three turns give three records, unchanged and in order.
  EXPECT_EQ(records(msg), (std::vector<std::string>{R"({"id":"t1"})", R"({"id":"t2"})", R"({"id":"t3"})"}));
  EXPECT_EQ(session_of(msg), "thr-1");
  EXPECT_EQ(log.matching("INFO corrald.codex_hydrate agent=agent-c turns=3").size(), 1u);

  // Codex texts of the failures.
  auto refused = start(child::Codex{thread});
  const json::Value again = mt::parse(queued_line(*handle));
  // Here the reply is set inside the locked section and the sender dies with its node. The value
  // must survive that close for the refusal to arrive.
  thread->state.with([&](child::CodexState& s) {
    if (auto node = s.thread_reads.extract(std::string(again.at("id").as_string())))
      node.mapped().set(child::HistoryRefused{"no rollout"});
  });
  EXPECT_EQ(error_text(get(refused)), "codex app-server could not read the thread: no rollout");
  // The thread is already running, so the 100 ms are spent waiting for the reply. The text is
  // therefore the read timeout and not the one for a late start.
  auto late = start(child::Codex{thread}, false, true, 100ms);
  EXPECT_EQ(error_text(get(late)), "codex thread read timed out");
}

}  // namespace
