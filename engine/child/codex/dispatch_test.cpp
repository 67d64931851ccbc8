// The Codex record dispatch on a running thread: which stdout values reach the
// application, which are answered on stdin, and which only change the child.
#include "engine/child/codex/dispatch.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/codex/test_support.hpp"
#include "kit/clock.hpp"

namespace child {
namespace {
namespace dispatch_test {

using namespace codex_test;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Feeds the lines of each case to a fresh child and checks the three places a request can leave a
// trace: the events, the pending list and stdin. A forwarded request leaves stdin empty, and a
// refused one leaves the other two empty.
TEST(CodexDispatch, ServerRequests) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool forwarded;  // each line reaches the application as written
    std::vector<std::string> pending;
    std::vector<std::string> stdin_lines;
  };
  // The space after the first comma is deliberate input: it would be lost if the event were
  // rebuilt from the parsed value instead of relayed as its own text.
  const std::string approval = R"({"id":5, "method":"item/commandExecution/requestApproval","params":{"command":"ls"}})";
  // Number and text ids share one key form, so 5 gives request/5 and "a-1" gives request/a-1. Id 0
  // is included because it must count as an id, unlike null.
  const std::vector<Case> cases = {
      {"command approval", {approval}, true, {"request/5"}, {}},
      {"file change, string id",
       {R"({"id":"a-1","method":"item/fileChange/requestApproval","params":{}})"}, true, {"request/a-1"}, {}},
      {"permissions", {R"({"id":0,"method":"item/permissions/requestApproval","params":{}})"}, true, {"request/0"}, {}},
      {"user input", {R"({"id":7,"method":"item/tool/requestUserInput","params":{}})"}, true, {"request/7"}, {}},
      {"elicitation", {R"({"id":8,"method":"mcpServer/elicitation/request","params":{}})"}, true, {"request/8"}, {}},
      {"the same request twice is filed once", {approval, approval}, true, {"request/5"}, {}},
      {"a null id makes it a notification", {R"({"id":null,"method":"item/tool/requestUserInput","params":{}})"},
       true, {}, {}},
      {"unknown method, numeric id",
       {R"({"id":5,"method":"item/tool/call","params":{}})"},
       false,
       {},
       {R"({"id":5,"error":{"code":-32601,"message":"not supported by Vantory"}})"}},
      {"unknown method, string id",
       {R"({"id":"q","method":"applyPatchApproval","params":{}})"},
       false,
       {},
       {R"({"id":"q","error":{"code":-32601,"message":"not supported by Vantory"}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    LogCapture log;
    for (const std::string& line : c.lines) r.feed(line);
    // Stays empty for refused methods, so the comparison also proves that the application hears
    // nothing of them.
    std::vector<std::string> expected;
    if (c.forwarded) {
      for (const std::string& line : c.lines) expected.push_back(forwarded(line));
    }
    EXPECT_THAT(r.events(), ElementsAreArray(expected));
    EXPECT_THAT(r.pending_keys(), ElementsAreArray(c.pending));
    EXPECT_THAT(r.stdin_lines(), ElementsAreArray(c.stdin_lines));
    // Cases with a null id or a refusal file nothing, so there is no entry to index.
    if (!c.pending.empty()) {
      // The entry holds the request as received, for the subscribe replay.
      EXPECT_EQ(boost::json::serialize(*r.child.pending_requests->copy()[0].record),
                boost::json::serialize(parse(c.lines[0])));
      // Counts lines fed, not entries filed: the repeated approval is logged twice although it is
      // pending once.
      EXPECT_EQ(log.matching("INFO corrald.codex_request_forwarded agent=agent-1 method=").size(), c.lines.size());
    }
    if (!c.stdin_lines.empty()) {
      EXPECT_EQ(log.matching("INFO corrald.codex_request_unsupported").size(), 1u);
    }
  }
}

// Files two requests, resolves one and checks that the other stays, then sends the same resolution
// again to cover a key that is no longer there.
TEST(CodexDispatch, ResolvedNotificationWithdrawsTheRequest) {
  Running r;
  LogCapture log;
  r.feed(R"({"id":5,"method":"item/commandExecution/requestApproval","params":{}})");
  r.feed(R"({"id":"6","method":"item/fileChange/requestApproval","params":{}})");
  // Takes the events of the two requests off the list, so that the next check sees the resolved
  // notification alone.
  r.events();
  // A text id "5" names the same request as the number 5.
  const std::string resolved = R"({"method":"serverRequest/resolved","params":{"requestId":"5"}})";
  r.feed(resolved);
  EXPECT_THAT(r.pending_keys(), ElementsAre("request/6"));
  EXPECT_THAT(r.events(), ElementsAre(forwarded(resolved)));
  EXPECT_THAT(log.matching("corrald.codex_request_resolved"),
              ElementsAre(HasSubstr("agent=agent-1 id=request/5")));

  // Nothing pending under that key: forwarded, not logged.
  r.feed(resolved);
  EXPECT_THAT(r.pending_keys(), ElementsAre("request/6"));
  // The notification is relayed whether or not it withdrew anything, because the application may
  // still be showing the question.
  EXPECT_EQ(r.events().size(), 1u);
  // The captured log keeps its earlier lines, so a count still at 1 means the second resolution
  // added none.
  EXPECT_EQ(log.matching("corrald.codex_request_resolved").size(), 1u);
}

TEST(CodexDispatch, ValuesThatAreNotOursAreForwardedAsWritten) {
  const std::vector<std::string> lines = {
      R"({"id":3,"result":{}})",                       // the engine's ids are strings
      R"({"id":"vantory-77","result":{ "late" : 1 }})",  // no table knows it
      R"({"result":{}})",
      R"({"id":null,"error":{"code":-32700,"message":"parse error"}})",
      R"([1,2])",
      R"({"method":"item/agentMessage/delta","params":{"delta":"h\u00e9"}})",
      R"({"method":7,"id":"x"})",  // a method that is not text: a reply
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    Running r;
    r.feed(line);
    EXPECT_THAT(r.events(), ElementsAre(forwarded(line)));
    // None of these is a request, so none may be answered, not even the one whose method is a
    // number.
    EXPECT_THAT(r.stdin_lines(), IsEmpty());
  }
}

// Checks the two records of a turn side by side: the active flag and id in the thread's state, and
// the opening time in the child's turn slot.
TEST(CodexDispatch, TurnNotificationsTrackTheTurn) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> turn_before;
    std::string line;
    bool active;
    std::optional<std::string> turn_id;
    bool turn_kept;  // the turn slot keeps turn_before
  };
  // The first two cases differ only in the id: both keep 1234 as the opening time, but the one
  // without an id must end with none. The third completes a turn that was never marked active, and
  // still empties the slot.
  const std::vector<Case> cases = {
      {"started keeps the time the message opened it", 1'234,
       R"({"method":"turn/started","params":{"turn":{"id":"turn-1"}}})", true, "turn-1", true},
      {"started without an id", 1'234, R"({"method":"turn/started","params":{}})", true, std::nullopt, true},
      {"completed without a start", 1'234, R"({"method":"turn/completed","params":{"turn":{"id":"turn-1"}}})", false,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    // A leftover id from an earlier turn, so that a case expecting no id proves it was cleared and
    // not merely never set.
    r.thread->state.with([](CodexState& s) { s.turn_id = "old"; });
    r.child.turn->set(c.turn_before);
    r.feed(c.line);
    r.thread->state.with([&](const CodexState& s) {
      EXPECT_EQ(s.turn_active, c.active);
      EXPECT_EQ(s.turn_id, c.turn_id);
    });
    EXPECT_EQ(r.child.turn->copy(), c.turn_kept ? c.turn_before : std::nullopt);
    EXPECT_THAT(r.events(), ElementsAre(forwarded(c.line)));
  }

  // A turn the child starts by itself opens the turn now.
  Running r;
  // The clock is read on both sides of the feed, since the exact opening time cannot be known: it
  // has to lie between the two readings.
  const std::uint64_t before = kit::now_ms();
  r.feed(R"({"method":"turn/started","params":{"turn":{"id":"turn-2"}}})");
  const auto opened = r.child.turn->copy();
  ASSERT_TRUE(opened);
  EXPECT_GE(*opened, before);
  EXPECT_LE(*opened, kit::now_ms());
}

// Follows the flag through one full cycle: no read and no log, one read and one log for two
// notices, then an empty table and a log again.
TEST(CodexDispatch, DeprecationIsLoggedOnceWhileReadsAreOutstanding) {
  Running r;
  LogCapture log;
  const std::string notice = R"({"method":"deprecationNotice","params":{"summary":"old"}})";
  r.feed(notice);
  EXPECT_THAT(log.matching("codex_deprecation"), IsEmpty());

  // The read files vantory-5 in the table, which is what makes the following notices worth a log
  // line.
  auto first = r.read("vantory-5");
  r.feed(notice);
  r.feed(notice);
  EXPECT_EQ(log.matching("INFO corrald.codex_deprecation agent=agent-1").size(), 1u);
  // One notice from before the read and two during it.
  EXPECT_EQ(r.events().size(), 3u);  // every notice still reaches the application

  // The read table empties: the next read's notice is logged again.
  r.feed(R"({"id":"vantory-5","result":{"thread":{"turns":[]}}})");
  // The answer above emptied the table and reset the flag. This new read makes the table non-empty
  // again, so the total rises from 1 to 2.
  auto second = r.read("vantory-6");
  r.feed(notice);
  EXPECT_EQ(log.matching("corrald.codex_deprecation").size(), 2u);
}

// Two reads are open in each case and one is answered, which shows that the reply is matched by id
// and that the other waiter is left alone.
TEST(CodexDispatch, ThreadReadRepliesReachOnlyTheirWaiter) {
  struct Case {
    std::string name;
    std::string reply;
    HistoryReadOutcome outcome;
  };
  const json::Array turns = parse(R"([{"id":"turn-1","items":[]},{"id":"turn-2"}])").as_array();
  // The last two cases are both errors, yet the first of them must come out as an empty history
  // and only the second as a refusal. This guards the order of the tests in thread_read_outcome.
  const std::vector<Case> cases = {
      {"turns", R"({"id":"vantory-5","result":{"thread":{"id":"thr-1","turns":[{"id":"turn-1","items":[]},{"id":"turn-2"}]}}})",
       HistoryItems{.items = turns}},
      {"a thread without turns", R"({"id":"vantory-5","result":{"thread":{"id":"thr-1"}}})", HistoryItems{}},
      {"list_turns not supported yet",
       R"({"id":"vantory-5","error":{"code":-32601,"message":"list_turns is not supported yet"}})", HistoryItems{}},
      {"refused", R"({"id":"vantory-5","error":{"code":-32603,"message":"thread not loaded"}})",
       HistoryRefused{"thread not loaded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    auto mine = r.read("vantory-5");
    auto other = r.read("vantory-6");
    r.feed(c.reply);
    const std::optional<HistoryReadOutcome> answer = mine.get();
    ASSERT_TRUE(answer.has_value());
    const HistoryReadOutcome& got = *answer;
    // Stops the case when the kinds differ, because the std::get calls below would throw on the
    // wrong alternative.
    ASSERT_EQ(got.index(), c.outcome.index());
    if (const auto* items = std::get_if<HistoryItems>(&got)) {
      const auto& want = std::get<HistoryItems>(c.outcome);
      EXPECT_EQ(items->items, want.items);
      // The outcome is built from the turns alone, so mode and reason must still hold their
      // defaults.
      EXPECT_EQ(items->mode, "inline");
      EXPECT_EQ(items->reason, "-");
    } else {
      EXPECT_EQ(std::get<HistoryRefused>(got).message, std::get<HistoryRefused>(c.outcome).message);
    }
    EXPECT_TRUE(mine.closed());  // answered once, then let go
    // Not answered and not closed: the second read is still waiting for vantory-6.
    EXPECT_FALSE(other.get().has_value());
    EXPECT_FALSE(other.closed());
    // History replies never become events, and that holds for the refused one too.
    EXPECT_THAT(r.events(), IsEmpty());
  }
}

// Files a request of the given kind, feeds its reply and compares the whole event, then feeds the
// same reply again to show that the entry was used up.
TEST(CodexDispatch, AppRequestAnswersBecomeControlResponses) {
  struct Case {
    std::string name;
    AppRequestKind kind;
    std::string reply;
    std::string response;  // the control_response's "response" object
    bool ok;
  };
  // For mcp status the result is translated: ready becomes connected, notLoggedIn becomes
  // needs-auth, and the two tools give a toolCount of 2, while a server that lists no tools has no
  // count. The other kinds pass their result through unchanged, or null when it is missing, which
  // still counts as ok.
  const std::vector<Case> cases = {
      {"mcp status", AppRequestKind::mcp_status,
       R"({"id":"app-1","result":{"data":[{"name":"fs","runtimeStatus":"ready","tools":{"a":{},"b":{}}},{"name":"web","authStatus":"notLoggedIn"}]}})",
       R"({"subtype":"mcp_status","request_id":"app-1","response":{"mcpServers":[{"name":"fs","status":"connected","toolCount":2},{"name":"web","status":"needs-auth"}]}})",
       true},
      {"feature list", AppRequestKind::codex_config_list, R"({"id":"app-1","result":{"data":[{"name":"x"}]}})",
       R"({"subtype":"codex_config_list","request_id":"app-1","response":{"data":[{"name":"x"}]}})", true},
      {"config write without a result", AppRequestKind::codex_config_set, R"({"id":"app-1"})",
       R"({"subtype":"codex_config_set","request_id":"app-1","response":null})", true},
      {"refused", AppRequestKind::codex_config_set,
       R"({"id":"app-1","error":{"code":-32603,"message":"read-only config"}})",
       R"({"subtype":"error","request_id":"app-1","error":"read-only config"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    LogCapture log;
    // The id must be in the table before the reply is fed, otherwise the reply would be forwarded
    // as an unknown one.
    codex_app_request_insert(*r.thread, "app-1", c.kind);
    r.feed(c.reply);
    EXPECT_THAT(r.events(),
                ElementsAre(R"({"type":"event","payload":{"type":"control_response","response":)" + c.response + "}}"));
    EXPECT_THAT(log.matching("corrald.codex_app_answer"),
                ElementsAre(HasSubstr(fmt::format("{} corrald.codex_app_answer agent=agent-1 kind={} ok={}",
                                                  c.ok ? "INFO" : "WARN", app_request_kind_name(c.kind), c.ok))));
    // Answered: the same id again is no longer the application's.
    r.feed(c.reply);
    EXPECT_THAT(r.events(), ElementsAre(forwarded(c.reply)));
  }

  // A request that was withdrawn gets no control_response; its late reply is forwarded as written.
  Running r;
  codex_app_request_insert(*r.thread, "app-2", AppRequestKind::mcp_status);
  codex_app_request_remove(*r.thread, "app-2");
  r.feed(R"({"id":"app-2","result":{}})");
  EXPECT_THAT(r.events(), ElementsAre(forwarded(R"({"id":"app-2","result":{}})")));
}

// Runs pushed notifications and replies to the driver's own reads through the same child, since
// both end in the same status frames.
TEST(CodexDispatch, RateLimitRepliesAndStatusFrames) {
  Running r;
  const std::string usage = R"({"method":"thread/tokenUsage/updated","params":{"total":1}})";
  const std::string limits = R"({"method":"account/rateLimits/updated","params":{"rateLimits":{"primary":{"usedPercent":5}}}})";
  r.feed(usage);
  r.feed(limits);
  r.feed(R"({"method":"thread/started","params":{}})");
  auto frames = r.thread->status_frames.copy();
  ASSERT_TRUE(frames.rate_limits && frames.token_usage);
  EXPECT_EQ(boost::json::serialize(*frames.token_usage), usage);
  EXPECT_EQ(boost::json::serialize(*frames.rate_limits), limits);
  // All three notifications are forwarded, including thread/started, which touches no frame.
  EXPECT_EQ(r.events().size(), 3u);

  // The reply to the driver's own read becomes the same notification.
  r.request("vantory-3", PendingKind{.tag = PendingKind::Tag::RateLimits});
  r.feed(R"({"id":"vantory-3","result":{"rateLimits":{"primary":{"usedPercent":9}}}})");
  // The expected text has the notification's method and no id: the reply's rateLimits are moved
  // into params, so 9 replaces the earlier 5 in the frame.
  const std::string synthetic = R"({"method":"account/rateLimits/updated","params":{"rateLimits":{"primary":{"usedPercent":9}}}})";
  EXPECT_THAT(r.events(), ElementsAre(forwarded(synthetic)));
  EXPECT_EQ(boost::json::serialize(*r.thread->status_frames.copy().rate_limits), synthetic);

  // One without rateLimits is forwarded as it came; the frame stays.
  r.request("vantory-4", PendingKind{.tag = PendingKind::Tag::RateLimits});
  const std::string bare = R"({"id":"vantory-4","result":{"plan":"free"}})";
  r.feed(bare);
  EXPECT_THAT(r.events(), ElementsAre(forwarded(bare)));
  // A reply that carries no limits must not wipe the last known ones.
  EXPECT_EQ(boost::json::serialize(*r.thread->status_frames.copy().rate_limits), synthetic);
  // Both ids were taken out of the table, whichever way their replies went.
  EXPECT_THAT(r.thread->state.with([](const CodexState& s) { return s.requests; }), IsEmpty());
}

// Varies the reply and the shown flag separately: the error code decides whether anything happens
// at all, and shown decides whether the application sees it.
TEST(CodexDispatch, CommandReplies) {
  struct Case {
    std::string name;
    bool shown;
    std::string reply;
    bool forwarded;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"failed interrupt reaches the application", true, R"({"id":"vantory-3","error":{"code":-32600,"message":"no turn"}})",
       true, true},
      {"failed rename is only logged", false, R"({"id":"vantory-3","error":{"code":-32600,"message":"no"}})", false,
       true},
      {"an error without a code is dropped", true, R"({"id":"vantory-3","error":{"message":"no"}})", false, false},
      {"success is dropped", true, R"({"id":"vantory-3","result":{}})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    LogCapture log;
    const std::string method = c.shown ? "turn/interrupt" : "thread/name/set";
    // The flag travels with the filed request, so the reply is judged by what was stored when the
    // command was sent.
    r.request("vantory-3", PendingKind{.tag = PendingKind::Tag::Command, .method = method, .shown = c.shown});
    r.feed(c.reply);
    EXPECT_EQ(r.events(), c.forwarded ? std::vector<std::string>{forwarded(c.reply)} : std::vector<std::string>{});
    // The pattern contains code=-32600, so the two cases without a code match nothing and expect
    // 0.
    EXPECT_EQ(log.matching(fmt::format("WARN corrald.codex_command_failed agent=agent-1 method={} code=-32600 shown={}",
                                       method, c.shown))
                  .size(),
              c.warned ? 1u : 0u);
  }
}

TEST(CodexDispatch, TurnRepliesGoToTheTurnHandler) {
  Running r;
  r.request("vantory-3", PendingKind{.tag = PendingKind::Tag::Turn});
  // Any value will do here: a filled slot means a turn is open, and the check at the end is that
  // it has been emptied.
  r.child.turn->set(99);
  // The space after the code shows that the raw text survives the way through the turn handler as
  // well.
  const std::string refused = R"({"id":"vantory-3","error":{"code":-32603, "message":"model not found"}})";
  r.feed(refused);
  // A turn/start that failed while no turn runs: the turn closes and the
  // application sees the refusal as written.
  EXPECT_THAT(r.events(), ElementsAre(forwarded(refused)));
  EXPECT_EQ(r.child.turn->copy(), std::nullopt);
}

}  // namespace dispatch_test
}  // namespace
}  // namespace child
