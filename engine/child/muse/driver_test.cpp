// The Muse driver's hand-shake, fed reply lines through the receipt dispatcher
// the way the stdout task hands them over, with the child's stdin queue read
// back as the child would read it.
#include "engine/child/muse/driver.hpp"

#include <signal.h>

#include <barrier>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/muse/dispatch.hpp"
#include "engine/child/muse/routing.hpp"
#include "engine/child/muse/test_support.hpp"
#include "testing/temp_dir.hpp"

namespace child {
namespace {
namespace driver_test {

using namespace muse_test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr std::string_view kInitOk = kInitializeOk;

// A path that leads to no member reads as "<missing>" and not as an error; the id check below
// relies on this for `initialized`, which carries no id.
std::string str(const json::Value& v, std::initializer_list<std::string_view> path) { return member_text(v, path); }
// Tells presence only: a key holding null still counts, and an absent or non-object `object` gives
// false. `v` itself must be a JSON object.
bool has(const json::Value& v, std::string_view object, std::string_view key) {
  const json::Value* o = v.as_object().if_contains(object);
  return o != nullptr && o->is_object() && o->as_object().contains(key);
}

// `result` is pasted in as raw JSON and the whole event is compared as text, so it has to be
// written exactly as the engine serializes it, without extra spaces.
std::string started_event(std::string_view result) {
  return fmt::format(
      R"({{"type":"event","payload":{{"jsonrpc":"2.0","method":"vantory/sessionStarted","params":{}}}}})", result);
}
// fmt writes a bool as true or false, so `resumed` lands in the text as a JSON literal.
std::string spawned_event(bool resumed) {
  return fmt::format(R"({{"type":"spawned","pid":4242,"reused":false,"resumed":{},"bypassLaunch":true}})", resumed);
}
std::string session_event(std::string_view id) { return fmt::format(R"({{"type":"session","sessionId":"{}"}})", id); }

// initialize sent and answered with schema 1.
void initialize(Harness& h) {
  // Nothing is read back here, so the caller's first read of the stdin queue still finds
  // `initialize` ahead of `initialized` and the session request. A failed ASSERT leaves only this
  // helper; the calling test runs on.
  ASSERT_TRUE(muse_send_initialize(*h.session));
  feed(h, kInitOk);
}

// Feeds one reply at a time and collects what the engine writes after each. Whatever refusals came
// before, all cases must end in the same three events and a single hand-shake log line.
TEST(MuseHandshake, EachWayToARunningSession) {
  struct Case {
    // Shown in the trace; its prefix "profile" also selects the permission profile check further
    // down.
    std::string name;
    std::optional<std::string> resume;
    // Replies after the initialize reply, by the id of the request they answer;
    // "{sid}" stands for the session id of the latest session/start.
    std::vector<std::string> replies;
    std::vector<std::string> methods;  // every line written, in order
    // False also where a resume was asked for but ended in a fresh start.
    bool resumed;
    bool session_is_start_id;   // the session runs under the id the engine made
    std::string fixed_session;  // otherwise this one
  };
  // The replies name their request ids literally: `initialize` took vantory-0, so the session
  // request is vantory-1 and a retry vantory-2.
  const std::vector<Case> cases = {
      {"new session",
       std::nullopt,
       {R"({"jsonrpc":"2.0","id":"vantory-1","result":{"session":{"sessionId":"{sid}"}}})"},
       {"initialize", "initialized", "session/start", "model/list", "usage/read"},
       false,
       true,
       ""},
      {"start reply without an id keeps the engine's id",
       std::nullopt,
       {R"({"jsonrpc":"2.0","id":"vantory-1","result":{}})"},
       {"initialize", "initialized", "session/start", "model/list", "usage/read"},
       false,
       true,
       ""},
      {"profile refused once: one retry without it",
       std::nullopt,
       {R"({"jsonrpc":"2.0","id":"vantory-1","error":{"code":-32602,"message":"bad profile"}})",
        R"({"jsonrpc":"2.0","id":"vantory-2","result":{"session":{"sessionId":"{sid}"}}})"},
       {"initialize", "initialized", "session/start", "session/start", "model/list", "usage/read"},
       false,
       true,
       ""},
      {"resumed session sets its approval mode first",
       "old-1",
       {R"({"jsonrpc":"2.0","id":"vantory-1","result":{"session":{"sessionId":"old-1"}}})"},
       {"initialize", "initialized", "session/resume", "session/setApprovalMode", "model/list", "usage/read"},
       true,
       false,
       "old-1"},
      {"resume reply without an id runs the resumed id",
       "old-1",
       {R"({"jsonrpc":"2.0","id":"vantory-1"})"},
       {"initialize", "initialized", "session/resume", "session/setApprovalMode", "model/list", "usage/read"},
       true,
       false,
       "old-1"},
      {"missing session to resume: a fresh start",
       "old-1",
       {R"({"jsonrpc":"2.0","id":"vantory-1","error":{"code":-32020,"message":"no such session"}})",
        R"({"jsonrpc":"2.0","id":"vantory-2","result":{"session":{"sessionId":"{sid}"}}})"},
       {"initialize", "initialized", "session/resume", "session/start", "model/list", "usage/read"},
       false,
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The numbering of requests starts over with each harness, which the literal ids in the table
    // depend on.
    Harness h(HarnessOptions{.resume = c.resume});
    LogCapture log;
    initialize(h);
    std::vector<json::Value> written = h.stdin_json();
    std::string last_start_id;
    // Taken by copy because the placeholder is replaced in place while the table stays const.
    for (std::string reply : c.replies) {
      for (const json::Value& line : written) {
        // The last match wins, so the reply to a retry quotes the retry's session id and not the
        // refused one. The whole list is scanned before every reply, as the previous reply may
        // have added a session/start.
        if (str(line, {"method"}) == "session/start") last_start_id = str(line, {"params", "sessionId"});
      }
      // 5 is the length of "{sid}". Replies without the placeholder go out unchanged.
      if (auto at = reply.find("{sid}"); at != std::string::npos) reply.replace(at, 5, last_start_id);
      feed(h, reply);
      std::vector<json::Value> more = h.stdin_json();
      written.insert(written.end(), more.begin(), more.end());
    }

    std::vector<std::string> methods, ids;
    for (const json::Value& line : written) {
      methods.push_back(str(line, {"method"}));
      ids.push_back(str(line, {"id"}));
    }
    EXPECT_THAT(methods, ElementsAreArray(c.methods));
    std::vector<std::string> expected_ids;
    for (std::size_t n = 0; n < methods.size(); ++n) {
      // `initialized` at index 1 takes no number, so later lines lag their index by one: index 0
      // gives vantory-0, index 2 gives vantory-1, index 3 gives vantory-2.
      expected_ids.push_back(methods[n] == "initialized" ? "<missing>" : fmt::format("vantory-{}", n - (n > 1)));
    }
    EXPECT_THAT(ids, ElementsAreArray(expected_ids));

    // Every session/start carries the profile but the retry after its refusal.
    std::vector<bool> profiles;
    for (const json::Value& line : written) {
      if (str(line, {"method"}) == "session/start") profiles.push_back(has(line, "params", "permissionProfile"));
    }
    // Tied to the case's name: renaming that case would silently skip this check.
    if (c.name.starts_with("profile")) {
      EXPECT_THAT(profiles, ElementsAre(true, false));
    }

    // In the case of the missing session this is the id of the fresh start, not the "old-1" that
    // was asked for.
    const std::string sid = c.session_is_start_id ? last_start_id : c.fixed_session;
    ASSERT_FALSE(sid.empty());
    EXPECT_EQ(h.session_id(), sid);
    EXPECT_EQ(h.phase(), c.resumed ? MusePhase::Resumed : MusePhase::Started);
    EXPECT_EQ(h.session->phase_watch.get(), h.phase());
    const std::vector<std::string> events = h.events();
    // The exact count shows that a refusal answered by a retry is not broadcast: clients see only
    // the session that finally runs.
    ASSERT_THAT(events, SizeIs(3));
    EXPECT_EQ(events[0], session_event(sid));
    EXPECT_EQ(events[1], spawned_event(c.resumed));
    EXPECT_THAT(events[2], HasSubstr(R"("method":"vantory/sessionStarted")"));
    // The init record holds the inner payload, without the surrounding "event" envelope.
    EXPECT_EQ(*h.child.init_record->copy(), parse(events[2]).as_object().at("payload"));
    // model/list names the running session.
    for (const json::Value& line : written) {
      if (str(line, {"method"}) == "model/list") {
        EXPECT_EQ(str(line, {"params", "sessionId"}), sid);
      }
    }
    EXPECT_THAT(log.matching("muse_handshake "), SizeIs(1));
    EXPECT_THAT(log.matching("durability=durable"), SizeIs(1));
  }
}

// On a resume the approval mode has to reach the child before any command that waited, and the
// model and usage requests come after those commands.
TEST(MuseHandshake, ResumedSessionRepeatsItsApprovalModeUnshownBeforeTheQueuedCommands) {
  Harness h(HarnessOptions{.resume = "old-1"});
  initialize(h);
  // Reading also empties the queue, so the lines read after the session reply start at index 0
  // with the approval mode.
  ASSERT_THAT(h.stdin_methods(), ElementsAre("initialize", "initialized", "session/resume"));
  EXPECT_EQ(muse_command(*h.session, muse_cmd::SetEffort{"high"}), "queued");
  EXPECT_EQ(muse_command(*h.session, muse_cmd::Rename{"r"}), "queued");
  feed(h, R"({"jsonrpc":"2.0","id":"vantory-1","result":{"session":{"sessionId":"old-1"}}})");

  const std::vector<json::Value> lines = h.stdin_json();
  ASSERT_THAT(lines, SizeIs(5));
  EXPECT_EQ(str(lines[0], {"method"}), "session/setApprovalMode");
  EXPECT_EQ(str(lines[0], {"params", "mode"}), "ask");
  EXPECT_EQ(str(lines[1], {"method"}), "session/setReasoningEffort");
  EXPECT_EQ(str(lines[2], {"method"}), "session/rename");
  EXPECT_EQ(str(lines[3], {"method"}), "model/list");
  EXPECT_EQ(str(lines[4], {"method"}), "usage/read");
  const auto requests = h.requests();
  // Both lines are recorded as Command; `shown` is what separates the driver's own approval mode
  // from the effort change that was asked for through muse_command.
  EXPECT_EQ(requests.at(str(lines[0], {"id"})),
            (PendingKind{.tag = PendingKind::Tag::Command, .method = "session/setApprovalMode", .shown = false}));
  EXPECT_EQ(requests.at(str(lines[1], {"id"})),
            (PendingKind{.tag = PendingKind::Tag::Command, .method = "session/setReasoningEffort", .shown = true}));
  EXPECT_EQ(requests.at(str(lines[3], {"id"})).tag, PendingKind::Tag::ModelList);
  EXPECT_EQ(requests.at(str(lines[4], {"id"})).tag, PendingKind::Tag::UsageRead);
}

// Every row must end alike: one error event, phase Failed, one SIGKILL, an empty command queue.
// Only the code and the message differ.
TEST(MuseHandshake, EveryFailureFailsOnceAndKillsTheChild) {
  struct Case {
    std::string name;
    protocol::MuseMsp spawn;
    // Empty stands for the good reply, after which `replies` are fed.
    std::string init_reply;
    std::vector<std::string> replies;  // after a good initialize reply (when init_reply is empty)
    std::string code;
    std::string message;
  };
  protocol::MuseMsp no_profile = test_spawn();
  // With no profile in the spawn there is nothing to leave out on a retry, so the first -32602 is
  // final. With a profile, it takes a second refusal.
  no_profile.permission_profile.reset();
  // The version is taken only from a non-negative integer: 2 is reported as 2, while "1" as a
  // string, -1 and an absent result are all reported as none.
  const std::vector<Case> cases = {
      {"schema 2",
       test_spawn(),
       R"({"jsonrpc":"2.0","id":"vantory-0","result":{"schema":{"version":2}}})",
       {},
       "museSchemaMismatch",
       "muse serve reports schema version 2, expected 1"},
      {"schema as a string",
       test_spawn(),
       R"({"jsonrpc":"2.0","id":"vantory-0","result":{"schema":{"version":"1"}}})",
       {},
       "museSchemaMismatch",
       "muse serve reports schema version none, expected 1"},
      {"schema negative",
       test_spawn(),
       R"({"jsonrpc":"2.0","id":"vantory-0","result":{"schema":{"version":-1}}})",
       {},
       "museSchemaMismatch",
       "muse serve reports schema version none, expected 1"},
      {"no result",
       test_spawn(),
       R"({"jsonrpc":"2.0","id":"vantory-0"})",
       {},
       "museSchemaMismatch",
       "muse serve reports schema version none, expected 1"},
      {"initialize error without a message goes to the schema gate",
       test_spawn(),
       R"({"jsonrpc":"2.0","id":"vantory-0","error":{"code":1}})",
       {},
       "museSchemaMismatch",
       "muse serve reports schema version none, expected 1"},
      {"initialize refused",
       test_spawn(),
       R"({"jsonrpc":"2.0","id":"vantory-0","error":{"code":1,"message":"nope"}})",
       {},
       "museHandshakeFailed",
       "muse serve refused initialize: nope"},
      {"profile refused twice",
       test_spawn(),
       "",
       {R"({"jsonrpc":"2.0","id":"vantory-1","error":{"code":-32602,"message":"bad profile"}})",
        R"({"jsonrpc":"2.0","id":"vantory-2","error":{"code":-32602,"message":"still bad"}})"},
       "museHandshakeFailed",
       "muse serve refused session/start: still bad"},
      {"invalid params without a profile",
       no_profile,
       "",
       {R"({"jsonrpc":"2.0","id":"vantory-1","error":{"code":-32602,"message":"bad params"}})"},
       "museHandshakeFailed",
       "muse serve refused session/start: bad params"},
      {"start error without a message is a refusal",
       test_spawn(),
       "",
       {R"({"jsonrpc":"2.0","id":"vantory-1","error":{"code":-1,"data":{"kind":"x"}}})"},
       "museHandshakeFailed",
       R"(muse serve refused session/start: {"code":-1,"data":{"kind":"x"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(HarnessOptions{.spawn = c.spawn});
    LogCapture log;
    ASSERT_TRUE(muse_send_initialize(*h.session));
    // Queued while the hand-shake is still open, so that the later check on queued_commands can
    // show that a failure drops what was waiting.
    EXPECT_EQ(muse_command(*h.session, muse_cmd::SetEffort{"high"}), "queued");
    feed(h, c.init_reply.empty() ? std::string(kInitOk) : c.init_reply);
    for (const std::string& reply : c.replies) feed(h, reply);

    // ElementsAre allows nothing besides the one error, so this also proves that no session or
    // spawned event went out, and that the first of two profile refusals stayed unannounced.
    EXPECT_THAT(h.events(), ElementsAre(error_event(c.code, c.message)));
    EXPECT_EQ(h.phase(), MusePhase::Failed);
    EXPECT_EQ(h.session->phase_watch.get(), MusePhase::Failed);
    EXPECT_TRUE(is_gone(h.child.gone));
    // Unlike events(), asked() is not emptied by reading: the size of 1 checked again at the end
    // means that the second failure sent no further signal.
    EXPECT_THAT(h.filter->asked(), ElementsAre(std::pair<std::uint32_t, int>{kPid, SIGKILL}));
    EXPECT_THAT(log.matching("WARN corrald.muse_handshake_failed agent=agent-1 pid=4242 code=" + c.code), SizeIs(1));
    EXPECT_TRUE(h.session->state.with([](const MuseState& s) { return s.queued_commands.empty(); }));
    EXPECT_EQ(outcome(muse_command(*h.session, muse_cmd::SetEffort{"low"})), "error: muse session never started");

    // A second failure, and a late reply, change nothing and say nothing.
    muse_handshake_failed(*h.session, "museHandshakeFailed", "again");
    // Called directly, past the dispatcher, so the reply reaches the handler without a request
    // being on record for vantory-9. The phase test inside the handler has to stop it.
    muse_session_reply(*h.session, PendingKind::Tag::ThreadStart,
                       parse(R"({"jsonrpc":"2.0","id":"vantory-9","result":{}})"));
    EXPECT_THAT(h.events(), IsEmpty());
    EXPECT_THAT(h.filter->asked(), SizeIs(1));
  }
}

TEST(MuseHandshake, SessionReplyAfterTheFailureIsOnlyLogged) {
  Harness h;
  LogCapture log;
  initialize(h);
  // Empties the stdin queue, so that anything found there later could only have been written
  // because of the late reply.
  const std::vector<json::Value> lines = h.stdin_json();
  muse_handshake_failed(*h.session, "museHandshakeFailed", "muse serve did not start a session within 30 s");
  // Discards the error event of the failure itself; the next read must then find nothing.
  h.events();
  muse_session_reply(*h.session, PendingKind::Tag::ThreadStart,
                     parse(R"({"jsonrpc":"2.0","id":"vantory-1","result":{"session":{"sessionId":"s"}}})"));
  EXPECT_THAT(h.events(), IsEmpty());
  EXPECT_EQ(h.phase(), MusePhase::Failed);
  // The "s" from the late reply must not be stored, or a failed child would appear to have a
  // session.
  EXPECT_EQ(h.session_id(), std::nullopt);
  EXPECT_THAT(h.stdin_lines(), IsEmpty());
  EXPECT_THAT(log.matching("muse_handshake_reply_late agent=agent-1 method=session/start phase=failed"), SizeIs(1));
}

TEST(MuseHandshake, QueuedCommandsGoOutInOrderAndTheUnsentAreReported) {
  // At most `budget` waiting commands; a command whose line cannot be written
  // at session start was answered "queued" and is reported now.
  struct Case {
    std::string name;
    // Limits two queues in turn: the commands waiting for the session, and the lines waiting in
    // the child's stdin.
    std::uint64_t budget;
    bool close_stdin;
    std::vector<std::string> errors;
  };
  const std::string busy = error_event("childBusy", kChildBusyText);
  const std::string closed = error_event("noChild", kStdinClosedText);
  const std::vector<Case> cases = {
      {"written", 1'024, false, {}},
      {"stdin closed", 1'024, true, {closed, closed, closed}},
      // The hand-shake's own lines are still queued: the budget has room for one more.
      {"budget", 4, false, {busy, busy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(HarnessOptions{.config = test_config(c.budget)});
    LogCapture log;
    ASSERT_TRUE(muse_send_initialize(*h.session));
    // Fills the waiting list exactly. With a budget of 4, n0 to n3 are accepted and the next
    // command, "over", is turned away with childBusy instead of being queued.
    for (std::size_t n = 0; n < c.budget; ++n) {
      ASSERT_EQ(muse_command(*h.session, muse_cmd::Rename{fmt::format("n{}", n)}), "queued");
    }
    EXPECT_EQ(outcome(muse_command(*h.session, muse_cmd::Rename{"over"})), "childBusy");
    // Keep three of the waiting commands.
    h.session->state.with([](MuseState& s) { s.queued_commands.resize(3); });
    feed(h, kInitOk);
    const std::vector<json::Value> handshake = h.stdin_json();
    ASSERT_THAT(handshake, SizeIs(3));
    if (c.budget < 1'024) {
      // Leave the hand-shake's lines counted, as if the child had not read them.
      for (const json::Value& line : handshake) {
        // Reading the lines took them off the queue, so they are pushed back to take up budget
        // again. With a budget of 4 these three leave one place: n0 is written, while n1 and n2
        // are reported as childBusy.
        ASSERT_TRUE(h.child.stdin_queue.push_lines(std::vector<std::string>{text(line)}, false) == PushOutcome::Sent);
      }
    }
    // Closed only after the hand-shake's lines were written, so that the first writes to fail are
    // those made at session start.
    if (c.close_stdin) h.close_stdin();
    feed(h, fmt::format(R"({{"jsonrpc":"2.0","id":"vantory-1","result":{{"session":{{"sessionId":"{}"}}}}}})",
                        str(handshake.back(), {"params", "sessionId"})));

    std::vector<std::string> written;
    for (const json::Value& line : h.stdin_json()) {
      // The lines put back above and the requests that follow the session start are in the queue
      // too; only the renames matter here.
      if (str(line, {"method"}) == "session/rename") written.push_back(str(line, {"params", "name"}));
    }
    if (c.errors.empty()) {
      EXPECT_THAT(written, ElementsAre("n0", "n1", "n2"));
    } else if (c.close_stdin) {
      EXPECT_THAT(written, IsEmpty());
    } else {
      EXPECT_THAT(written, ElementsAre("n0"));
    }
    std::vector<std::string> events = h.events();
    // Must stop the test when it fails, because begin() + 3 on the next line would run past the
    // end of a shorter list.
    ASSERT_GE(events.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(events.begin() + 3, events.end()), ElementsAreArray(c.errors));
    EXPECT_THAT(log.matching("WARN corrald.muse_queued_unsent agent=agent-1 code="), SizeIs(c.errors.size()));
    // Commands that could not be written do not undo the start: the session counts as running even
    // with stdin closed.
    EXPECT_EQ(h.phase(), MusePhase::Started);
  }
}

TEST(MuseHandshake, InitializedUnsentSendsNoSessionRequest) {
  // Both log lines checked below are written at DEBUG level.
  DebugLogging debug;
  Harness h;
  LogCapture log;
  ASSERT_TRUE(muse_send_initialize(*h.session));
  h.stdin_lines();
  // Closed between `initialize` and its reply, so `initialized` is the first line that cannot be
  // queued. The session request must then not be tried, as the protocol order would be broken.
  h.close_stdin();
  feed(h, kInitOk);
  EXPECT_THAT(h.stdin_lines(), IsEmpty());
  EXPECT_TRUE(h.requests().empty());
  // The unsent line alone does not fail the hand-shake; the phase stays where it was.
  EXPECT_EQ(h.phase(), MusePhase::Starting);
  EXPECT_THAT(log.matching("DEBUG corrald.muse_initialized_unsent agent=agent-1"), SizeIs(1));
  // The closed queue refuses this line as well, which exercises the false return and its log line.
  EXPECT_FALSE(muse_send_initialize(*h.session));
  EXPECT_THAT(log.matching("DEBUG corrald.child_initialize_unsent agent=agent-1 pid=4242 wire=muse"), SizeIs(1));
}

// An unavailable view turns the mirror on if there is a data directory, and an available one turns
// the commentary on instead. Without a directory and without a view, neither runs.
TEST(MuseHandshake, JournalDecisionFollowsTheViewAndTheDataDirectory) {
  struct Case {
    std::string name;
    bool data_root;
    std::string result;
    bool mirror, commentary;
  };
  const std::vector<Case> cases = {
      {"no data directory, view unavailable", false, R"({"viewCursor":""})", false, false},
      {"view unavailable", true, R"({"viewCursor":""})", true, false},
      {"projection unavailable", true, R"({"viewCursor":"c1","history":{"noneReason":"projectionUnavailable"}})", true,
       false},
      {"view available", true, R"({"viewCursor":"c1"})", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the harness so that it is destroyed after it: the directory outlives
    // everything that may use it.
    testing_support::TempDir dir;
    Harness h(HarnessOptions{.data_root = c.data_root ? std::optional(dir.path() / "muse") : std::nullopt});
    LogCapture log;
    initialize(h);
    const std::vector<json::Value> lines = h.stdin_json();
    // The results in the table carry no session id, so the session keeps the one from
    // session/start, the last line written.
    const std::string sid = str(lines.back(), {"params", "sessionId"});
    feed(h, fmt::format(R"({{"jsonrpc":"2.0","id":"vantory-1","result":{}}})", c.result));

    EXPECT_EQ(h.session->mirror.with([](const auto& m) { return m.has_value(); }), c.mirror);
    EXPECT_EQ(h.session->commentary.with([](const auto& t) { return t.has_value(); }), c.commentary);
    if (c.mirror) {
      EXPECT_EQ(h.session->mirror.with([](const auto& m) { return m->session_id; }), sid);
    }
    const std::vector<std::string> events = h.events();
    // The mirror announces itself with one more event, which must follow sessionStarted.
    ASSERT_THAT(events, SizeIs(c.mirror ? 4 : 3));
    EXPECT_EQ(events[2], started_event(c.result));
    if (c.mirror) {
      // Both mirror cases give the same reason, also the one whose result has no noneReason.
      EXPECT_EQ(
          events[3],
          R"({"type":"event","payload":{"jsonrpc":"2.0","method":"vantory/mirrored","params":{"reason":"projectionUnavailable"}}})");
      EXPECT_THAT(
          log.matching("WARN corrald.muse_mirror_on agent=agent-1 session=" + sid + " reason=projectionUnavailable"),
          SizeIs(1));
    }
  }
}

TEST(MuseHandshake, FailureRacingTheSessionReplyNeverGivesBoth) {
  // The deadline's failure and the session reply race on two threads: one of
  // them wins whole. Either the child failed (one `error`, no `session`,
  // nothing announced, phase Failed) or it runs (announced, no `error`).
  int failures = 0, sessions = 0;
  // Which thread wins is up to the scheduler, so the race is run many times; each round checks the
  // outcome it happened to get.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Harness h;
    initialize(h);
    const std::vector<json::Value> lines = h.stdin_json();
    // Built before the threads meet, so that parsing does not delay one side of the race.
    const json::Value reply =
        parse(fmt::format(R"({{"jsonrpc":"2.0","id":"vantory-1","result":{{"session":{{"sessionId":"{}"}}}}}})",
                          str(lines.back(), {"params", "sessionId"})));
    // Holds both threads until the two have arrived, which brings the calls as close together as
    // possible.
    std::barrier sync(2);
    std::thread deadline([&] {
      sync.arrive_and_wait();
      muse_handshake_failed(*h.session, "museHandshakeFailed", "muse serve did not start a session within 30 s");
    });
    sync.arrive_and_wait();
    muse_session_reply(*h.session, PendingKind::Tag::ThreadStart, reply);
    // The lambda refers to locals of this round, so the thread must end before they are checked or
    // destroyed.
    deadline.join();

    bool error = false, session = false;
    for (const protocol::ServerMsg& m : h.messages()) {
      error = error || std::holds_alternative<protocol::Error>(m);
      session = session || std::holds_alternative<protocol::Session>(m) || std::holds_alternative<protocol::Spawned>(m);
    }
    // On two bools this is an exclusive or: it rejects a round with both outcomes and a round with
    // neither.
    ASSERT_NE(error, session);
    ASSERT_EQ(h.phase(), error ? MusePhase::Failed : MusePhase::Started);
    ASSERT_EQ(h.session->phase_watch.get(), h.phase());
    ASSERT_EQ(is_gone(h.child.gone), error);
    // A session id left behind by a losing reply would show here.
    ASSERT_EQ(h.session_id().has_value(), session);
    (error ? failures : sessions) += 1;
  }
  // Holds whatever the split: neither outcome is required to occur at least once.
  EXPECT_EQ(failures + sessions, 200);
}

}  // namespace driver_test
}  // namespace
}  // namespace child
