// The Codex driver's hand-shake, fed reply lines the way the stdout task hands
// them over, with the child's stdin queue read back as the child would.
#include "engine/child/codex/driver.hpp"

#include <signal.h>

#include <barrier>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/codex/routing.hpp"
#include "engine/child/codex/test_support.hpp"
#include "engine/enginelog/enginelog.hpp"

namespace child {
namespace {
namespace driver_test {

using namespace codex_test;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Lines are compared as whole strings, so key order counts too. The id ends in 0 because
// initialize makes the first draw from the child's counter.
constexpr std::string_view kInitialize =
    R"({"id":"vantory-0","method":"initialize","params":{"clientInfo":{"name":"vantory","title":"Vantory","version":"0.1.0"}}})";
// A notification carries no id and draws no number, which is why the thread request that follows
// it is vantory-1 and not vantory-2.
constexpr std::string_view kInitialized = R"({"method":"initialized"})";
// The members of params without their braces, so that thread/resume can put threadId in front of
// the same settings. The values must match the spawn that the harness gives the thread.
constexpr std::string_view kThreadParams =
    R"("cwd":"/w","approvalPolicy":"on-request","sandbox":"workspace-write","developerInstructions":"be kind","model":"gpt-x")";

// In the fmt string a doubled brace stands for one literal brace, so the run around the last
// argument gives an opening brace, the settings, and the two closing braces of params and of the
// line.
std::string thread_start_line(std::string_view id) {
  return fmt::format(R"({{"id":"{}","method":"thread/start","params":{{{}}}}})", id, kThreadParams);
}
// threadId comes before the settings; the comma after it belongs to this format string, because
// kThreadParams starts with its first key.
std::string thread_resume_line(std::string_view id, std::string_view thread) {
  return fmt::format(R"({{"id":"{}","method":"thread/resume","params":{{"threadId":"{}",{}}}}})", id, thread,
                     kThreadParams);
}
// params is an empty object, not left out: the driver passes json::Object{} for a request that has
// no arguments.
std::string rate_limits_line(std::string_view id) {
  return fmt::format(R"({{"id":"{}","method":"account/rateLimits/read","params":{{}}}})", id);
}
// The id is fixed, so this answers initialize only on a harness whose counter has not been drawn
// from before. The user agent goes in unescaped and must hold no quote or backslash.
std::string init_reply(std::string_view user_agent) {
  return fmt::format(R"({{"id":"vantory-0","result":{{"userAgent":"{}"}}}})", user_agent);
}

// initialize sent and accepted by a current app-server.
void initialize(Harness& h) {
  // A failed ASSERT_ macro returns from the function it stands in, without a value: the helper
  // must therefore be void, and a failure here does not by itself stop the calling test.
  ASSERT_TRUE(codex_send_initialize(*h.thread));
  // 0.169.0 is above the minimum of 0.160.1, so the gate lets it pass and the driver queues
  // initialized and then the thread request as vantory-1.
  h.feed(init_reply("codex_cli_rs/0.169.0 (Debian 12; x86_64) vscode/1.0"));
}

// Runs each successful path from initialize to a running thread and checks what it leaves behind:
// stdin lines, events, phase, session id, init record and log.
TEST(CodexHandshake, LinesAndAnnouncementsOfEachWayToAThread) {
  struct Case {
    std::string name;
    std::optional<std::string> resume;
    std::vector<std::string> replies;  // fed after the initialize reply
    std::vector<std::string> lines;    // everything written to stdin
    std::string session;
    bool resumed;
    // The JSON text of the reply's whole result, or null when the reply had none, since the driver
    // then puts a null value in the notification.
    std::string started_params;  // params of vantory/sessionStarted
  };
  // The extra model key shows that the result is forwarded whole, not cut down to the thread id.
  const std::string result_new = R"({"thread":{"id":"thr-new"},"model":"gpt-x"})";
  // In the fallback case the resume goes out as vantory-1 and is refused for a missing rollout,
  // codex_start_thread draws vantory-2, and the rate limits move on to vantory-3. That thread
  // counts as new: resumed is false and the id is thr-new, although the spawn asked for thr-old.
  const std::vector<Case> cases = {
      {"new thread",
       std::nullopt,
       {R"({"id":"vantory-1","result":)" + result_new + "}"},
       {std::string(kInitialize), std::string(kInitialized), thread_start_line("vantory-1"), rate_limits_line("vantory-2")},
       "thr-new",
       false,
       result_new},
      {"resumed thread",
       "thr-old",
       {R"({"id":"vantory-1","result":{"thread":{"id":"thr-old"}}})"},
       {std::string(kInitialize), std::string(kInitialized), thread_resume_line("vantory-1", "thr-old"),
        rate_limits_line("vantory-2")},
       "thr-old",
       true,
       R"({"thread":{"id":"thr-old"}})"},
      {"resume without a rollout starts a new thread",
       "thr-old",
       {R"({"id":"vantory-1","error":{"code":-32600,"message":"no rollout found for thread id thr-old"}})",
        R"({"id":"vantory-2","result":)" + result_new + "}"},
       {std::string(kInitialize), std::string(kInitialized), thread_resume_line("vantory-1", "thr-old"),
        thread_start_line("vantory-2"), rate_limits_line("vantory-3")},
       "thr-new",
       false,
       result_new},
      {"resume reply without a thread id keeps the requested id",
       "thr-old",
       {R"({"id":"vantory-1","result":{"thread":{}}})"},
       {std::string(kInitialize), std::string(kInitialized), thread_resume_line("vantory-1", "thr-old"),
        rate_limits_line("vantory-2")},
       "thr-old",
       true,
       R"({"thread":{}})"},
      {"resume reply without a result",
       "thr-old",
       {R"({"id":"vantory-1"})"},
       {std::string(kInitialize), std::string(kInitialized), thread_resume_line("vantory-1", "thr-old"),
        rate_limits_line("vantory-2")},
       "thr-old",
       true,
       "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({.resume = c.resume});
    LogCapture log;
    initialize(h);
    for (const std::string& reply : c.replies) h.feed(reply);

    EXPECT_THAT(h.stdin_lines(), ElementsAreArray(c.lines));
    // Unlike the lines written to stdin, the notification made for the application carries a
    // jsonrpc member.
    const std::string started = R"({"jsonrpc":"2.0","method":"vantory/sessionStarted","params":)" + c.started_params + "}";
    // The order matters: session, then spawned, then the sessionStarted event, as
    // codex_thread_reply hands them over in one list.
    EXPECT_THAT(h.events(),
                ElementsAre(R"({"type":"session","sessionId":")" + c.session + R"("})",
                            fmt::format(R"({{"type":"spawned","pid":4242,"reused":false,"resumed":{},"bypassLaunch":true}})",
                                        c.resumed),
                            R"({"type":"event","payload":)" + started + "}"));
    // The kind of the request that was answered decides the phase, not the presence of a resume
    // id: the fallback case has one and still ends in Started.
    const CodexPhase running = c.resumed ? CodexPhase::Resumed : CodexPhase::Started;
    EXPECT_EQ(h.phase(), running);
    // The watch is a second copy of the phase, set in the same hold of the driver lock, so it must
    // agree with the state.
    EXPECT_EQ(h.thread->phase_watch.get(), running);
    EXPECT_EQ(codex_thread_id(*h.thread), c.session);
    // The init record and the broadcast event are made from one shared value, so both must
    // serialize to the same text.
    const auto init = h.child.init_record->copy();
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(boost::json::serialize(*init), started);
    EXPECT_THAT(log.matching("corrald.codex_session"),
                ElementsAre(HasSubstr(fmt::format("agent=agent-1 thread={} resumed={}", c.session, c.resumed))));
    EXPECT_THAT(h.filter->asked(), IsEmpty());
    // Only the rate-limit request is still waiting for its reply.
    EXPECT_EQ(h.thread->state.with([](const CodexState& s) { return s.requests.size(); }), 1u);
  }
}

// The gate refuses only a version that was parsed and is below the minimum. One that can't be
// parsed is logged and let through.
TEST(CodexHandshake, VersionGate) {
  struct Case {
    std::string user_agent;
    std::string version;  // logged, or in the refusal
    bool refused;
  };
  // The numbers are compared from major to patch: 0.159.9 is refused because 159 is below 160,
  // although its patch 9 is above 1, and 1.0.0 passes on its major number alone. 0.160.1 equals
  // the minimum and passes, since the test is a strict less-than.
  const std::vector<Case> cases = {
      {"codex_cli_rs/0.160.0 (Linux)", "0.160.0", true},
      {"codex_cli_rs/0.159.9", "0.159.9", true},
      {"codex_cli_rs/0.160.1 (Linux)", "0.160.1", false},
      {"codex_cli_rs/0.161.0", "0.161.0", false},
      {"codex_cli_rs/1.0.0 (Linux)", "1.0.0", false},
      {"codex_cli_rs/0.160.0-alpha.1", "unparsed", false},
      {"codex", "unparsed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_agent);
    Harness h;
    LogCapture log;
    ASSERT_TRUE(codex_send_initialize(*h.thread));
    h.feed(init_reply(c.user_agent));
    if (c.refused) {
      // The refusal returns before initialized is queued, so the child has been sent nothing but
      // initialize.
      EXPECT_THAT(h.stdin_lines(), ElementsAre(kInitialize));
      EXPECT_THAT(h.events(),
                  ElementsAre(error_event("codexVersionUnsupported",
                                          "codex app-server " + c.version + " is older than 0.160.1")));
      EXPECT_EQ(h.phase(), CodexPhase::Failed);
      EXPECT_THAT(h.filter->asked(), ElementsAre(std::pair<std::uint32_t, int>{kPid, SIGKILL}));
      // The space at the end of the pattern keeps the codex_handshake_failed line, which this
      // branch does log, from matching.
      EXPECT_THAT(log.matching("codex_handshake "), IsEmpty());
    } else {
      EXPECT_THAT(h.stdin_lines(), ElementsAre(kInitialize, kInitialized, thread_start_line("vantory-1")));
      // Passing the gate announces nothing yet: the session is published only once the thread
      // request is answered, so the phase is still Starting.
      EXPECT_THAT(h.events(), IsEmpty());
      EXPECT_EQ(h.phase(), CodexPhase::Starting);
      EXPECT_THAT(log.matching("corrald.codex_handshake "),
                  ElementsAre(HasSubstr("agent=agent-1 pid=4242 version=" + c.version)));
      EXPECT_EQ(log.matching("corrald.codex_version_unparsed agent=agent-1").size(), c.version == "unparsed" ? 1u : 0u);
    }
  }
}

// Each case fails the hand-shake once, by a reply or by a direct call, then calls codex_fail
// again. Events, kill and log line must show the first failure alone.
TEST(CodexHandshake, EachFailureIsReportedOnceWithOneKill) {
  struct Case {
    std::string name;
    std::optional<std::string> resume;
    // This also sets which request is open: vantory-0 for initialize when false, vantory-1 for the
    // thread request when true.
    bool initialized;                  // the initialize reply was accepted first
    std::optional<std::string> reply;  // the reply that fails it; none: codex_fail is called
    std::string code;
    std::string message;
  };
  // A reply without a result or a thread id fails only thread/start. A resume can fall back on the
  // id it asked for, while a new thread has no other source for one.
  const std::vector<Case> cases = {
      {"initialize refused", std::nullopt, false,
       R"({"id":"vantory-0","error":{"code":-32603,"message":"not today"}})", "codexHandshakeFailed",
       "codex app-server refused initialize: not today"},
      {"thread/start refused", std::nullopt, true,
       R"({"id":"vantory-1","error":{"code":-32603,"message":"No models are available"}})", "codexHandshakeFailed",
       "codex app-server refused thread/start: No models are available"},
      {"thread/resume refused", "thr-old", true,
       R"({"id":"vantory-1","error":{"code":-32603,"message":"bad thread"}})", "codexHandshakeFailed",
       "codex app-server refused thread/resume: bad thread"},
      // An error without a message is a refusal all the same: the resume did not happen.
      {"thread/resume refused without a message", "thr-old", true, R"({"id":"vantory-1","error":{"code":-32603}})",
       "codexHandshakeFailed", R"(codex app-server refused thread/resume: {"code":-32603})"},
      {"thread/start refused without a message", std::nullopt, true, R"({"id":"vantory-1","error":{"code":-32603}})",
       "codexHandshakeFailed", R"(codex app-server refused thread/start: {"code":-32603})"},
      {"thread/start without a result", std::nullopt, true, R"({"id":"vantory-1"})", "codexHandshakeFailed",
       "codex app-server started a thread without an id"},
      {"thread/start without a thread id", std::nullopt, true, R"({"id":"vantory-1","result":{"thread":{}}})",
       "codexHandshakeFailed", "codex app-server started a thread without an id"},
      {"start deadline", std::nullopt, true, std::nullopt, "codexHandshakeFailed",
       "codex app-server did not start a thread within 30 s"},
      {"output ended", std::nullopt, false, std::nullopt, "codexHandshakeFailed",
       "codex app-server exited during the handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({.resume = c.resume});
    LogCapture log;
    if (c.initialized) {
      initialize(h);
    } else {
      ASSERT_TRUE(codex_send_initialize(*h.thread));
    }
    // A command waiting for the thread and a history read waiting for its answer.
    ASSERT_EQ(codex_command(*h.thread, codex_cmd::Rename{"n"}), std::string("queued"));
    // The sender is moved into the state below, so the test keeps only the receiver. The channel
    // can then close only because codex_fail drops the map entry.
    HistoryReadSender read(std::nullopt);
    HistoryReadReceiver read_rx = read.subscribe();
    h.thread->state.with([&](CodexState& s) { s.thread_reads.emplace("vantory-9", std::move(read)); });
    // Throws away the lines written so far, so the check further down sees only what the failure
    // itself might write.
    h.stdin_lines();

    if (c.reply) {
      h.feed(*c.reply);
    } else {
      // A passed deadline or an ended output brings no reply to feed, so the failure is raised
      // directly.
      codex_fail(*h.thread, c.code, c.message);
    }
    // A later failure (the deadline after a refusal, say) changes nothing.
    codex_fail(*h.thread, "codexHandshakeFailed", "codex app-server did not start a thread within 30 s");

    EXPECT_THAT(h.events(), ElementsAre(error_event(c.code, c.message)));
    // The queued rename was dropped, not flushed to a child that is about to be killed.
    EXPECT_THAT(h.stdin_lines(), IsEmpty());
    EXPECT_EQ(h.phase(), CodexPhase::Failed);
    EXPECT_EQ(h.thread->phase_watch.get(), CodexPhase::Failed);
    EXPECT_TRUE(is_gone(h.child.gone));
    EXPECT_THAT(h.filter->asked(), ElementsAre(std::pair<std::uint32_t, int>{kPid, SIGKILL}));
    // The session id is set only in the lock hold that makes the thread run, so a failed
    // hand-shake never has one.
    EXPECT_EQ(codex_thread_id(*h.thread), std::nullopt);
    // The waiting reader is released by the closed channel and finds no value, so it can't take
    // the failure for an answer.
    EXPECT_TRUE(read_rx.closed());
    EXPECT_EQ(read_rx.get(), std::nullopt);
    h.thread->state.with([](const CodexState& s) {
      EXPECT_THAT(s.queued_commands, IsEmpty());
      EXPECT_THAT(s.thread_reads, IsEmpty());
    });
    EXPECT_THAT(log.matching("WARN corrald.codex_handshake_failed"),
                ElementsAre(HasSubstr("agent=agent-1 pid=4242 code=" + c.code)));
    // Commands after the failure are refused.
    const auto refused = codex_command(*h.thread, codex_cmd::Rename{"m"});
    // After a failure the command gets an error at once. Queuing it would leave it waiting for a
    // drain that never comes.
    ASSERT_FALSE(refused);
    EXPECT_EQ(display_text(refused.error()), "codex thread never started");
  }
}

// Traces the drain: ids are drawn when a line is written, not when the command is queued. The
// first rename takes vantory-2; SetModel writes no line but puts gpt-y into the next turn/start,
// vantory-3; the second rename takes vantory-4 and the rate limits vantory-5.
TEST(CodexHandshake, QueuedCommandsGoOutInOrderBeforeTheRateLimits) {
  Harness h;
  initialize(h);
  const json::Value input = parse(R"([{"type":"text","text":"hi"}])");
  EXPECT_EQ(codex_command(*h.thread, codex_cmd::Rename{"first"}), std::string("queued"));
  EXPECT_EQ(codex_command(*h.thread, codex_cmd::SetModel{"gpt-y"}), std::string("queued"));
  EXPECT_EQ(codex_command(*h.thread, codex_cmd::UserMessage{input}), std::string("queued"));
  EXPECT_EQ(codex_command(*h.thread, codex_cmd::Rename{"second"}), std::string("queued"));
  h.stdin_lines();

  h.feed(R"({"id":"vantory-1","result":{"thread":{"id":"thr-1"}}})");
  EXPECT_THAT(h.stdin_lines(),
              ElementsAre(R"({"id":"vantory-2","method":"thread/name/set","params":{"threadId":"thr-1","name":"first"}})",
                          R"({"id":"vantory-3","method":"turn/start","params":{"threadId":"thr-1","input":[{"type":"text","text":"hi"}],"model":"gpt-y"}})",
                          R"({"id":"vantory-4","method":"thread/name/set","params":{"threadId":"thr-1","name":"second"}})",
                          rate_limits_line("vantory-5")));
  // Commands that went out add no events of their own; only unsent ones would follow the three
  // announcements as errors.
  EXPECT_THAT(h.events(), ElementsAre(HasSubstr(R"("type":"session")"), HasSubstr(R"("type":"spawned")"),
                                      HasSubstr("vantory/sessionStarted")));
  h.thread->state.with([](const CodexState& s) { EXPECT_THAT(s.queued_commands, IsEmpty()); });
}

// The callers were already told "queued", so a failed write during the drain can reach the
// application only as an error event.
TEST(CodexHandshake, AQueuedCommandThatCannotBeWrittenIsReported) {
  struct Case {
    std::string name;
    // Hand-shake lines skip this limit when pushed but still take up room in it, and nothing reads
    // stdin here, so a limit of 3 leaves no place for a command.
    std::uint64_t line_budget;
    bool close_stdin;
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases = {
      // initialize, initialized and thread/start already fill a budget of three lines.
      {"stdin budget full", 3, false, "childBusy", std::string(kChildBusyText)},
      {"stdin closed", 1'024, true, "noChild", std::string(kStdinClosedText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({.line_budget = c.line_budget});
    LogCapture log;
    initialize(h);
    // Still "queued" with a full budget, because a command meets the budget only when the drain
    // tries to write it.
    ASSERT_EQ(codex_command(*h.thread, codex_cmd::Rename{"a"}), std::string("queued"));
    ASSERT_EQ(codex_command(*h.thread, codex_cmd::Rename{"b"}), std::string("queued"));
    // Closed after both commands were queued and before the thread reply, so the drain is the
    // first to find the input closed.
    if (c.close_stdin) h.child.stdin_queue.channel->close();

    h.feed(R"({"id":"vantory-1","result":{"thread":{"id":"thr-1"}}})");
    // Unsent commands don't undo the start: the thread runs all the same.
    EXPECT_EQ(h.phase(), CodexPhase::Started);
    const std::vector<std::string> events = h.events();
    // Three announcements, then one error for each of the two renames. The errors come last
    // because the drain only collects them and they are published after the hand-shake outcome.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_THAT(events[1], HasSubstr(R"("type":"spawned")"));
    EXPECT_EQ(events[3], error_event(c.code, c.text));
    EXPECT_EQ(events[4], error_event(c.code, c.text));
    EXPECT_EQ(log.matching("WARN corrald.codex_queued_unsent agent=agent-1 code=" + c.code).size(), 2u);
  }
}

TEST(CodexHandshake, AThreadReplyAfterTheFailureIsOnlyLogged) {
  Harness h;
  LogCapture log;
  initialize(h);
  codex_fail(*h.thread, "codexHandshakeFailed", "codex app-server did not start a thread within 30 s");
  // Discards the events and lines of the failure, so that whatever the late reply caused would
  // stand out.
  h.events();
  h.stdin_lines();

  // codex_fail drops queued commands and history reads but leaves the request records, so this
  // reply still finds its request and gets as far as the phase test.
  h.feed(R"({"id":"vantory-1","result":{"thread":{"id":"thr-late"}}})");
  EXPECT_THAT(h.events(), IsEmpty());
  EXPECT_THAT(h.stdin_lines(), IsEmpty());
  EXPECT_EQ(h.phase(), CodexPhase::Failed);
  EXPECT_EQ(codex_thread_id(*h.thread), std::nullopt);
  // A late success must not leave an init record behind for a child that is already marked gone.
  EXPECT_EQ(h.child.init_record->copy(), nullptr);
  EXPECT_THAT(log.matching("corrald.codex_handshake_reply_late"),
              ElementsAre(HasSubstr("agent=agent-1 method=thread/start phase=failed")));
}

// Once the phase has left Starting for a running thread, both codex_fail and a second thread reply
// must return without touching events, stdin, session id or child.
TEST(CodexHandshake, ARunningThreadIsNeitherFailedNorStartedAgain) {
  Harness h;
  initialize(h);
  h.feed(R"({"id":"vantory-1","result":{"thread":{"id":"thr-1"}}})");
  h.events();
  h.stdin_lines();

  codex_fail(*h.thread, "codexHandshakeFailed", "codex app-server did not start a thread within 30 s");
  // Called directly, since the first reply already used up the record for vantory-1 and a fed line
  // would have no request to match.
  codex_thread_reply(*h.thread, PendingKind::Tag::ThreadStart,
                     parse(R"({"id":"vantory-1","result":{"thread":{"id":"thr-2"}}})"));
  EXPECT_THAT(h.events(), IsEmpty());
  EXPECT_THAT(h.stdin_lines(), IsEmpty());
  EXPECT_EQ(h.phase(), CodexPhase::Started);
  EXPECT_EQ(codex_thread_id(*h.thread), "thr-1");
  EXPECT_FALSE(is_gone(h.child.gone));
  EXPECT_THAT(h.filter->asked(), IsEmpty());
}

// The reply and the failure both test for Starting and leave it within one lock hold, so each
// round must show one side's complete effects and none of the other's.
TEST(CodexHandshake, AFailureRacingTheThreadReplyHasOneOutcome) {
  const json::Value reply = parse(R"({"id":"vantory-1","result":{"thread":{"id":"thr-1"}}})");
  int started = 0;
  int failed = 0;
  LogCapture log;  // 200 rounds of hand-shake lines
  for (int round = 0; round < 200; ++round) {
    // A fresh harness starts in phase Starting, and codex_thread_reply looks at the phase and not
    // at the request records, so no initialize exchange is needed here.
    Harness h;
    // Both threads meet here first, so the time it takes to start a thread doesn't decide the
    // winner.
    std::barrier go(2);
    std::thread failer([&] {
      go.arrive_and_wait();
      // A varying head start for the reply, so that both sides win some rounds.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 40 * 25);
      // Spins instead of sleeping, since a sleep may overrun by more than the 25 microsecond step.
      // The delay is 0 in round 0, 975 microseconds in round 39, and 0 again in round 40.
      while (std::chrono::steady_clock::now() < until) {
      }
      codex_fail(*h.thread, "codexHandshakeFailed", "codex app-server did not start a thread within 30 s");
    });
    go.arrive_and_wait();
    codex_thread_reply(*h.thread, PendingKind::Tag::ThreadStart, reply);
    // Must come before the events are read: codex_fail kills, marks the child gone and publishes
    // after it has released the lock, so its effects may still be under way when the reply
    // returns.
    failer.join();

    const std::vector<std::string> events = h.events();
    if (h.phase() == CodexPhase::Started) {
      ++started;
      ASSERT_EQ(events.size(), 3u) << round;
      EXPECT_THAT(events[1], HasSubstr(R"("type":"spawned")"));
      EXPECT_EQ(h.thread->phase_watch.get(), CodexPhase::Started);
      EXPECT_EQ(codex_thread_id(*h.thread), "thr-1");
      EXPECT_FALSE(is_gone(h.child.gone));
      EXPECT_THAT(h.filter->asked(), IsEmpty());
    } else {
      ++failed;
      ASSERT_EQ(h.phase(), CodexPhase::Failed) << round;
      EXPECT_THAT(events, ElementsAre(HasSubstr(R"("type":"error")"))) << round;
      EXPECT_EQ(h.thread->phase_watch.get(), CodexPhase::Failed);
      EXPECT_EQ(codex_thread_id(*h.thread), std::nullopt);
      EXPECT_TRUE(is_gone(h.child.gone));
      EXPECT_EQ(h.filter->asked().size(), 1u);
    }
  }
  // Checks the sum only. How the rounds split depends on scheduling, so a minimum for either side
  // could fail at random.
  EXPECT_EQ(started + failed, 200);
}

// send_request records the request before it pushes the line, so a failed push has to take the
// record out again or it would wait for a reply that can't come.
TEST(CodexHandshake, UnqueuedHandshakeLinesLeaveNoRecord) {
  Harness h;
  // The line expected below is logged at debug level. The switch is global, so it is turned off
  // again right after the call to leave other tests unaffected.
  enginelog::set_debug_enabled(true);
  LogCapture log;
  h.child.stdin_queue.channel->close();
  EXPECT_FALSE(codex_send_initialize(*h.thread));
  enginelog::set_debug_enabled(false);
  EXPECT_THAT(h.thread->state.with([](const CodexState& s) { return s.requests; }), IsEmpty());
  // Matches the whole capture, so the failed push must log this one line and nothing else.
  EXPECT_THAT(log.events(), ElementsAre("DEBUG corrald.child_initialize_unsent agent=agent-1 pid=4242 wire=codex"));
}

// A direct draw and codex_send_initialize share one counter: the draw takes 0, initialize then
// gets 1, and the next draw gives 2. A drawn number is used up even if no line is sent with it.
TEST(CodexDriver, RequestIdsComeFromTheChildsCounter) {
  Harness h;
  EXPECT_EQ(codex_next_request_id(*h.thread), "vantory-0");
  ASSERT_TRUE(codex_send_initialize(*h.thread));
  EXPECT_THAT(h.stdin_lines(), ElementsAre(HasSubstr(R"("id":"vantory-1")")));
  EXPECT_EQ(codex_next_request_id(*h.thread), "vantory-2");
}

}  // namespace driver_test
}  // namespace
}  // namespace child
