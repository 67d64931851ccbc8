/*
 * Drives the child commands against handles built in memory and checks what each one leaves
 * behind: the exact stdin lines, the captured log events, the broadcast events and the handle's
 * shared state. Most tests follow one path: build a handle, subscribe or start a log capture, call
 * a command, then drain the queue and compare. The order matters, because a receiver sees only
 * what is published after it subscribes, and a drain hands over the lines queued since the
 * previous one. Failures are provoked through the queue itself, by a line budget of one that a
 * filler uses up or by closing it. The last test covers the scratch files of a history reopen and
 * uses a real temporary directory.
 */
#include "engine/child/ops/commands.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/auto_continue.hpp"
#include "engine/child/child_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace commands_test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::LogCapture;


using child_test::drain_stdin;
using child_test::make_handle;

// Empties the receiver without waiting: the loop ends at the first result that holds no message.
// Messages other than protocol::Event are taken off and skipped, so an expected list speaks of
// events alone.
std::vector<std::string> payloads(child::EventReceiver& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto got = rx.try_recv();
    auto* ev = std::get_if<0>(&got);
    if (!ev) return out;
    if (const auto* e = std::get_if<protocol::Event>(&(*ev)->msg)) out.push_back(boost::json::serialize(*e->payload));
  }
}

// Malformed text throws, so a broken line fails the test that parses it.
json::Value parse(std::string_view text) { return boost::json::parse(text); }

// The lines are compared as whole strings, so key order and spacing count as well as content. All
// five commands draw on one request counter, which is why the ids run from 0 to 4 across different
// kinds of command.
TEST(ClaudeControlCommands, WriteExactLinesWithConsecutiveIdsAndLog) {
  auto h = make_handle();
  LogCapture log;
  EXPECT_EQ(child::interrupt(h, false).value(), "vantory-4242-0");
  EXPECT_EQ(child::interrupt(h, true).value(), "vantory-4242-1");
  EXPECT_EQ(child::set_model(h, R"(opus "x\y)").value(), "vantory-4242-2");
  EXPECT_EQ(child::set_effort(h, "high").value(), "vantory-4242-3");
  EXPECT_EQ(child::set_permission_mode(h, "plan").value(), "vantory-4242-4");
  EXPECT_THAT(
      drain_stdin(h),
      ElementsAre(R"({"type":"control_request","request_id":"vantory-4242-0","request":{"subtype":"interrupt"}})",
                  R"({"type":"control_request","request_id":"vantory-4242-1","request":{"subtype":"interrupt","cancel_queued":true}})",
                  R"({"type":"control_request","request_id":"vantory-4242-2","request":{"subtype":"set_model","model":"opus \"x\\y"}})",
                  R"({"type":"control_request","request_id":"vantory-4242-3","request":{"subtype":"apply_flag_settings","settings":{"effortLevel":"high"}}})",
                  R"({"type":"control_request","request_id":"vantory-4242-4","request":{"subtype":"set_permission_mode","mode":"plan"}})"));
  const auto events = log.events();
  // An assertion that stops the test, since the lines below index into the vector.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "INFO corrald.child_interrupt agent=agent-1 pid=4242 cancel_queued=false");
  EXPECT_EQ(events[1], "INFO corrald.child_interrupt agent=agent-1 pid=4242 cancel_queued=true");
  // The model comes from outside: escaped so it cannot forge fields.
  EXPECT_EQ(events[2], R"(INFO corrald.child_model agent=agent-1 pid=4242 model=opus\u{20}\"x\\y)");
  EXPECT_EQ(events[3], "INFO corrald.child_effort agent=agent-1 pid=4242 level=high");
  EXPECT_EQ(events[4], "INFO corrald.child_permission_mode agent=agent-1 pid=4242 mode=plan");
}

// The two ways a push can fail must stay distinguishable to the caller: a full queue gives
// ChildBusy, a closed one a plain error with its text. The refused interrupt also logs nothing, so
// a log line of this command stands for a line that was queued.
TEST(ClaudeControlCommands, FullQueueIsChildBusyClosedQueueIsStdinClosed) {
  auto h = make_handle(child::StreamJson{}, /*line_budget=*/1);
  ASSERT_TRUE(child::push_stdin_line(h.stdin_queue, "filler").has_value());
  LogCapture log;
  auto busy = child::interrupt(h, false);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(child::is_child_busy(busy.error()));
  EXPECT_EQ(child::display_text(busy.error()), "claude child is not reading its input; message not delivered");
  EXPECT_TRUE(log.lines().empty());
  // The refused request still used its id.
  drain_stdin(h);
  // Six is the byte length of "filler". The line is drained and reported as written before the
  // next command needs the room.
  child::note_written(h.stdin_queue, 6);
  // The id ends in 1 because the refused interrupt had already drawn 0.
  EXPECT_EQ(child::set_model(h, "m").value(), "vantory-4242-1");

  child::close_queue(h.stdin_queue);
  auto closed = child::set_effort(h, "low");
  ASSERT_FALSE(closed.has_value());
  EXPECT_FALSE(child::is_child_busy(closed.error()));
  EXPECT_EQ(child::display_text(closed.error()), "child stdin is closed");
}

// A message that reaches the queue leaves three traces: its uuid mapped to the sender, the last
// sender, and a turn.
TEST(UserMessage, WritesTheUserLineAndRemembersItsSender) {
  auto h = make_handle();
  const json::Value content = parse(R"([{"type":"text","text":"hi"}])");
  ASSERT_TRUE(child::user_message(h, content, "run-1", "m1").has_value());
  const auto lines = drain_stdin(h);
  ASSERT_EQ(lines.size(), 1u);
  const json::Value line = parse(lines[0]);
  // The uuid is random, so it is read back from the line and then used to build the expected text.
  const std::string uuid(line.at("uuid").as_string());
  EXPECT_EQ(lines[0], R"({"type":"user","uuid":")" + uuid +
                          R"(","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})");
  EXPECT_EQ(uuid.size(), 36u);
  // Index 14 is the version digit of a UUID: eight characters, a hyphen, four characters and a
  // hyphen come before it.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_EQ(h.senders->copy(), (std::map<std::string, std::string>{{uuid, "run-1"}}));
  EXPECT_EQ(h.last_sender->copy(), "run-1");
  EXPECT_TRUE(h.turn->copy().has_value());

  // Two messages never share a uuid.
  ASSERT_TRUE(child::user_message(h, json::Value("again"), "conn:7", std::nullopt).has_value());
  // The earlier drain emptied the queue, so index 0 is the second message.
  const std::string second(parse(drain_stdin(h).at(0)).at("uuid").as_string());
  EXPECT_NE(second, uuid);
  EXPECT_EQ(h.senders->copy().at(second), "conn:7");
}

// The last sender is recorded whether or not the write succeeds. The uuid entry and the turn must
// exist only for a message that was queued, otherwise the child would seem to be running a turn it
// never received.
TEST(UserMessage, AFailedWriteLeavesNoSenderEntryButTheLastSender) {
  struct Case {
    std::uint64_t line_budget;
    bool close;
    bool busy;
  };
  // The first case fills a budget of one line and expects ChildBusy; the second has ample room but
  // a closed queue and expects the plain error.
  for (const Case c : {Case{1, false, true}, Case{1'024, true, false}}) {
    auto h = make_handle(child::StreamJson{}, c.line_budget);
    if (c.close) child::close_queue(h.stdin_queue);
    // The filler goes only into the open queue; a push to the closed one would fail this
    // assertion.
    if (!c.close) {
      ASSERT_TRUE(child::push_stdin_line(h.stdin_queue, "filler").has_value());
    }
    auto r = child::user_message(h, json::Value("x"), "run-9", std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(child::is_child_busy(r.error()), c.busy);
    EXPECT_TRUE(h.senders->copy().empty());
    EXPECT_EQ(h.last_sender->copy(), "run-9");
    EXPECT_FALSE(h.turn->copy().has_value());
  }
}

TEST(UserMessage, WhileArmedIsDeferredUpToFiftyThenChildBusy) {
  auto h = make_handle();
  // The first two numbers come back in the published event as fireAtMs 9000 and resetsAtMs 8000;
  // the third does not appear there.
  h.auto_continue->with([](auto_continue::State& s) { s.armed = auto_continue::Armed{9'000, 8'000, 3}; });
  auto rx = child::subscribe(h);
  LogCapture log;

  ASSERT_TRUE(child::user_message(h, json::Value("first"), "run-1", "m1").has_value());
  // A deferred message succeeds for its caller, yet nothing is written, no sender is filed and no
  // turn is opened.
  EXPECT_TRUE(drain_stdin(h).empty());
  EXPECT_TRUE(h.senders->copy().empty());
  EXPECT_FALSE(h.turn->copy().has_value());
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.auto_continue_deferred agent=agent-1 count=1"));
  const auto published = payloads(rx);
  ASSERT_EQ(published.size(), 1u);
  // The uuid and the queue time differ from run to run, so the expected event is built from the
  // stored entry.
  const auto deferred = h.auto_continue->copy().deferred;
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(published[0], R"({"type":"vantory_auto_continue","state":"armed","fireAtMs":9000,"resetsAtMs":8000,)"
                          R"("deferred":[{"uuid":")" + deferred[0].uuid + R"(","messageId":"m1","text":"first","atMs":)" +
                              std::to_string(deferred[0].queued_at_ms) + R"(}],"autoResume":true})");
  // The entry keeps the finished user line, not just the text shown in the event.
  EXPECT_THAT(deferred[0].line, HasSubstr(R"("content":"first")"));

  // Together with "first", these 49 messages bring the list to exactly 50, the last count that is
  // accepted.
  for (int i = 2; i <= 50; ++i) ASSERT_TRUE(child::user_message(h, json::Value("m"), "run-1", std::nullopt).has_value());
  // Drops the log lines of the accepted deferrals, leaving the refusal as the only event to
  // compare.
  log.take();
  auto full = child::user_message(h, json::Value("51st"), "run-1", std::nullopt);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(child::is_child_busy(full.error()));
  EXPECT_THAT(log.events(), ElementsAre("WARN corrald.auto_continue_defer_refused agent=agent-1 reason=full"));
  EXPECT_EQ(h.auto_continue->copy().deferred.size(), 50u);
}

// A user message outside an armed state starts afresh: the count of consecutive auto-continues
// goes from 4 to 0, the wait for a reset ends, and the generation moves from 7 to 8.
TEST(UserMessage, NotArmedResetsTheRunOfAutoContinues) {
  auto h = make_handle();
  h.auto_continue->with([](auto_continue::State& s) {
    s.consecutive = 4;
    s.awaiting_reset = true;
    s.generation = 7;
  });
  ASSERT_TRUE(child::user_message(h, json::Value("x"), "r", std::nullopt).has_value());
  const auto s = h.auto_continue->copy();
  EXPECT_EQ(s.consecutive, 0u);
  EXPECT_FALSE(s.awaiting_reset);
  EXPECT_EQ(s.generation, 8u);
}

TEST(MessageText, Table) {
  struct Case {
    const char* content;
    const char* text;
  };
  // The image between two texts leaves no blank line, giving "a\nb". A text block whose text is
  // the number 5 adds nothing, and a bare number or an object yields the empty string.
  for (const Case c : {Case{R"("plain")", "plain"},
                       Case{R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}])", "a\nb"},
                       Case{R"([{"type":"image"},{"type":"text","text":5}])", ""}, Case{"5", ""}, Case{"{}", ""}}) {
    EXPECT_EQ(child::message_text(parse(c.content)), c.text) << c.content;
  }
}

// The title is three two-byte UTF-8 characters, so its length is 3 in the log and 6 against the
// byte budget. Unlike a refused interrupt, a refused rename is still logged.
TEST(RenameSession, RoomCheckCountsCharactersForTheLogAndBytesForTheBudget) {
  auto h = make_handle(child::StreamJson{}, /*line_budget=*/1);
  ASSERT_TRUE(child::push_stdin_line(h.stdin_queue, "filler").has_value());
  LogCapture log;
  auto r = child::rename_session(h, "\xc3\xa9\xc3\xa9\xc3\xa9", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(child::is_child_busy(r.error()));
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.child_rename agent=agent-1 pid=4242 title_len=3 remint=true"));

  // With room, the rename line goes out under the next id.
  auto roomy = make_handle();
  ASSERT_TRUE(child::rename_session(roomy, "New", false).has_value());
  EXPECT_THAT(drain_stdin(roomy),
              ElementsAre(R"({"type":"control_request","request_id":"vantory-4242-0","request":{"subtype":"rename_session","title":"New"}})"));

  // Byte room: the queued bytes plus the title plus 1024 must fit the byte budget.
  child::ChildConfig tight;
  // With an empty queue the need is 0 + 6 + 1024 = 1030 bytes, exactly this budget, so the rename
  // passes. The second handle has 1029, one byte short, and must refuse.
  tight.stdin_byte_budget = 1'024 + 6;
  child::ChildHandle t;
  // Assigns only the ChildState part of the handle; its other members keep their defaults, which
  // is enough for a check on the budget.
  static_cast<child::ChildState&>(t) = child::ChildState::make(tight);
  EXPECT_TRUE(child::rename_session(t, "\xc3\xa9\xc3\xa9\xc3\xa9", false).has_value());
  drain_stdin(t);
  child::ChildHandle u;
  tight.stdin_byte_budget = 1'024 + 5;
  static_cast<child::ChildState&>(u) = child::ChildState::make(tight);
  EXPECT_FALSE(child::rename_session(u, "\xc3\xa9\xc3\xa9\xc3\xa9", false).has_value());
}

// A remint is either started at once or noted for later. Only a bridged child without a live turn
// gets the remote_control line straight after the rename; otherwise the rename goes out alone and
// its id is kept as the pending remint.
TEST(RenameSession, RemintLinesAndNotesByBridgeState) {
  const std::string rename0 =
      R"({"type":"control_request","request_id":"vantory-4242-0","request":{"subtype":"rename_session","title":""}})";
  struct Case {
    const char* name;
    bool bridged, turn_live, remint;
    std::vector<std::string> lines;
    std::vector<std::string> notes;  // after the child_rename line
    // Expected size of own_ids: one id for each control line sent, so 2 when the remint line
    // follows the rename.
    std::size_t pending;
  };
  const std::vector<Case> cases = {
      {"no remint", true, false, false, {rename0}, {}, 1},
      {"not bridged", false, false, true, {rename0},
       {"INFO corrald.child_remint agent=agent-1 pid=4242 step=off outcome=deferred reason=notBridged"}, 1},
      {"turn live", true, true, true, {rename0},
       {"INFO corrald.child_remint agent=agent-1 pid=4242 step=off outcome=deferred reason=turnLive"}, 1},
      {"bridged and idle", true, false, true,
       {rename0,
        R"({"type":"control_request","request_id":"vantory-4242-1","request":{"subtype":"remote_control","enabled":false}})"},
       {"INFO corrald.child_remint agent=agent-1 pid=4242 step=off outcome=sent"}, 2},
  };
  for (const Case& c : cases) {
    auto h = make_handle();
    h.stream_ctl->with([&](child::StreamCtl& ctl) {
      ctl.bridged = c.bridged;
      ctl.turn_live = c.turn_live;
    });
    LogCapture log;
    ASSERT_TRUE(child::rename_session(h, "", c.remint).has_value()) << c.name;
    EXPECT_EQ(drain_stdin(h), c.lines) << c.name;
    std::vector<std::string> want = {std::string("INFO corrald.child_rename agent=agent-1 pid=4242 title_len=0 remint=") +
                                     (c.remint ? "true" : "false")};
    want.insert(want.end(), c.notes.begin(), c.notes.end());
    EXPECT_EQ(log.events(), want) << c.name;
    const child::StreamCtl ctl = h.stream_ctl->copy();
    EXPECT_EQ(ctl.own_ids.size(), c.pending) << c.name;
    // Two expected lines mean the remint went out. Then in_flight is set and pending_remint is
    // empty; the two are never both set in these cases.
    const bool sent = c.lines.size() == 2;
    EXPECT_EQ(ctl.pending_remint, c.remint && !sent ? std::optional<std::string>("vantory-4242-0") : std::nullopt)
        << c.name;
    EXPECT_EQ(ctl.in_flight.has_value(), sent) << c.name;
  }

  // A busy queue takes no request id: the next rename still gets the first.
  auto h = make_handle(child::StreamJson{}, /*line_budget=*/1);
  ASSERT_TRUE(child::push_stdin_line(h.stdin_queue, "filler").has_value());
  // The refusal must leave no trace of the rename: an own id or a pending remint left here would
  // refer to a request that was never queued.
  EXPECT_FALSE(child::rename_session(h, "x", true).has_value());
  EXPECT_TRUE(h.stream_ctl->copy().own_ids.empty());
  EXPECT_FALSE(h.stream_ctl->copy().pending_remint.has_value());
}

TEST(OtherProviders, CommandsFailWithoutTouchingTheChild) {
  // Both drivers are default-made, so each command stops at the missing driver state, before the
  // request counter or the queue is touched.
  for (child::Driver d : {child::Driver{child::Muse{}}, child::Driver{child::Codex{}}}) {
    auto h = make_handle(d);
    const bool muse = std::holds_alternative<child::Muse>(d);
    // A handle made without its driver state has nothing to command.
    const std::string why = muse ? "muse session never started" : "codex driver not available in this build";
    EXPECT_EQ(child::display_text(child::interrupt(h, true).error()), why);
    EXPECT_EQ(child::display_text(child::set_model(h, "m").error()), why);
    EXPECT_EQ(child::display_text(child::user_message(h, json::Value("x"), "r", std::nullopt).error()), why);
    // Even here the last sender is recorded, as it is for a failed write to a Claude child.
    EXPECT_EQ(h.last_sender->copy(), "r");
    // The kind of driver is checked before its state: Muse reports its missing session, while
    // Codex is told that the command is not for it.
    EXPECT_EQ(child::display_text(child::workflow_cancel(h, "run").error()),
              muse ? why : "workflow cancel is only for a muse child");
    EXPECT_TRUE(drain_stdin(h).empty());
    EXPECT_EQ(h.request_seq->load(), 0u);
  }
  auto claude = make_handle();
  EXPECT_EQ(child::display_text(child::workflow_cancel(claude, "run").error()), "workflow cancel is only for a muse child");
}

// An mcp request carries the application's own id instead of one from the counter. The id is filed
// while an answer is outstanding, and a failed write must take back its own id and leave earlier
// ones alone.
TEST(Mcp, StatusIdIsKeptUntilAnsweredAndRemovedWhenTheWriteFails) {
  auto h = make_handle();
  LogCapture log;
  ASSERT_TRUE(child::mcp(h, "app-1", protocol::mcp::Status{}).has_value());
  EXPECT_EQ(h.mcp_requests->copy().count("app-1"), 1u);
  const auto lines = drain_stdin(h);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("request_id":"app-1")"));
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.child_mcp agent=agent-1 pid=4242 op=status"));

  child::close_queue(h.stdin_queue);
  auto r = child::mcp(h, "app-2", protocol::mcp::Status{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(child::display_text(r.error()), "child stdin is closed");
  EXPECT_EQ(h.mcp_requests->copy().count("app-2"), 0u);
  EXPECT_EQ(h.mcp_requests->copy().count("app-1"), 1u);
}

// The command itself returns success; the failure travels as an event in the shape of a control
// response, so the application finds it under the id it sent.
TEST(CodexConfig, OnAClaudeChildAnswersOneFailureEventAndWritesNothing) {
  auto h = make_handle();
  auto rx = child::subscribe(h);
  ASSERT_TRUE(child::codex_config(h, "cfg-1", protocol::codex_config::List{}).has_value());
  EXPECT_TRUE(drain_stdin(h).empty());
  EXPECT_THAT(payloads(rx), ElementsAre(R"({"type":"control_response","response":{"subtype":"error","request_id":"cfg-1",)"
                                        R"("error":"the Codex settings dialog needs a Codex thread"}})"));
}

TEST(Accessors, EmitReachesOnlyLaterSubscribers) {
  auto h = make_handle();
  child::emit(h, protocol::Event{std::make_shared<const json::Value>(json::Value("lost"))});
  auto rx = child::subscribe(h);
  child::emit(h, protocol::Event{std::make_shared<const json::Value>(json::Value("seen"))});
  EXPECT_THAT(payloads(rx), ElementsAre(R"("seen")"));

  EXPECT_EQ(child::init_record(h), nullptr);
  auto init = std::make_shared<const json::Value>(parse(R"({"type":"system","subtype":"init"})"));
  h.init_record->set(init);
  // Compares pointers: the accessor shares the stored record and makes no copy.
  EXPECT_EQ(child::init_record(h), init);
  h.models->set({protocol::ModelChoice{"opus", "claude-opus-4"}});
  ASSERT_EQ(child::models_snapshot(h).size(), 1u);
  EXPECT_EQ(child::models_snapshot(h)[0].resolved, "claude-opus-4");

  EXPECT_FALSE(child::is_working(h));
  // One background task is enough to count as working, although no turn is open.
  h.tasks->with([](auto& t) { t.insert("task-1"); });
  EXPECT_TRUE(child::is_working(h));
}

}  // namespace

namespace {

// Neither "a" nor "b" exists at first, so the call must create the missing parents too. The two
// calls come close together, and their names must differ even if the clock reads the same.
TEST(ReopenScratchName, ReservesDistinctNewFilesAndFailsUnderAFile) {
  testing_support::TempDir dir;
  history::ScratchArea area{dir.path() / "a" / "b", {}};
  auto first = history::reopen_scratch_name(area);
  auto second = history::reopen_scratch_name(area);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_THAT(first->filename().string(), testing::MatchesRegex("reopen-[0-9]+-[0-9]+-[0-9]+"));
  EXPECT_TRUE(std::filesystem::is_regular_file(*first));
  // The mask keeps all permission bits, so the comparison demands exactly 0600 and would catch any
  // extra bit for group or others.
  EXPECT_EQ(std::filesystem::status(*first).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(area.reserved, (std::vector<std::filesystem::path>{*first, *second}));

  // A regular file stands where a parent directory is needed, so creating the directory fails
  // whatever the rights of the user running the test.
  std::ofstream(dir.path() / "file") << "x";
  history::ScratchArea bad{dir.path() / "file" / "sub", {}};
  EXPECT_FALSE(history::reopen_scratch_name(bad).has_value());
  EXPECT_TRUE(bad.reserved.empty());
}

}  // namespace
}  // namespace commands_test
