// The Muse receipt dispatch on a running session: which stdout lines reach the
// application and how, which are answered on stdin, which only change the
// driver's picture of the session, and which are withheld.
#include "engine/child/muse/dispatch.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/muse/handlers.hpp"
#include "engine/child/muse/journal_tail.hpp"
#include "engine/child/muse/test_support.hpp"
#include "engine/child/queries.hpp"
#include "engine/wire/jsonrpc.hpp"
#include "json/members.hpp"
#include "kit/clock.hpp"
#include "testing/temp_dir.hpp"

namespace child {
namespace {
namespace dispatch_test {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace muse_test;

// Builds the filed entry of a command request. `shown` decides what becomes of a refusal: a shown
// command's error reply is forwarded, while a hidden one is logged and its reply withheld. A
// hidden turn/interrupt then yields turn_idle() instead.
PendingKind command(std::string method, bool shown) {
  return PendingKind{.tag = PendingKind::Tag::Command, .method = std::move(method), .shown = shown};
}

// Each line must come out as exactly one event and leave no other trace: no receipt on stdin, no
// held request and no filed request used up.
TEST(MuseDispatch, ForwardsWhatItHasNoUseFor) {
  struct Case {
    std::string name;
    std::string line;
  };
  // The first entry is an array that holds a request's method name. Only a top-level object is
  // classified, so the nested method earns no receipt.
  const std::vector<Case> cases = {
      {"array", R"([1, {"method":"approval/request"}])"},
      {"string", R"("hello")"},
      {"number", "42"},
      {"reply to an unknown id", R"({"jsonrpc":"2.0","id":"vantory-99","result":{"x":1}})"},
      // The engine's ids are strings: a numeric one is never an answer to it.
      {"reply with a numeric id", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {"server request the engine does not take", R"({"jsonrpc":"2.0","id":5,"method":"tool/call","params":{}})"},
      // With a null id an approval is only a notice: no receipt, nothing held.
      {"approval with a null id",
       R"({"jsonrpc":"2.0","id":null,"method":"approval/request","params":{"approvalId":"a1"}})"},
      {"notification the driver ignores", R"({"jsonrpc":"2.0","method":"item/delta","params":{"d":"  x"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    // Filed before the feed so that a reply with the numeric id 2 has an entry it could wrongly be
    // matched to. The model list handler would then take the reply and the entry would be gone.
    r.file("vantory-2", PendingKind{.tag = PendingKind::Tag::ModelList});
    feed(r, c.line);
    EXPECT_THAT(r.events(), ElementsAre(forwarded(c.line)));
    EXPECT_THAT(r.stdin_lines(), IsEmpty());
    EXPECT_THAT(r.pending_keys(), IsEmpty());
    // A numeric 2 is not "vantory-2": the filed request still waits.
    EXPECT_EQ(r.requests().size(), 1u);
  }
}

// One server request has three effects checked here: the receipt on stdin, the unchanged copy for
// the subscribers, and the entry in the pending requests. The receipt must carry the id in its own
// JSON type, so 7 is answered with 7 and "r1" with "r1".
TEST(MuseDispatch, ServerRequestsAreAckedHeldAndForwarded) {
  struct Case {
    std::string name;
    std::string line;
    std::string receipt;
    std::string log;
    // The prefix comes from the method and the rest from the request's own id in params, not from
    // the JSON-RPC id: approval/request with approvalId a1 is held as approval/a1. Empty means
    // that nothing is held.
    std::string key;
  };
  const std::vector<Case> cases = {
      {"numeric id", R"({"jsonrpc":"2.0","id":7,"method":"approval/request","params":{"approvalId":"a1"}})",
       R"({"jsonrpc":"2.0","id":7,"result":{}})", "INFO corrald.muse_request_acked agent=agent-1 method=approval/request id=7",
       "approval/a1"},
      {"string id stays a string",
       R"({"jsonrpc":"2.0","id":"r1","method":"userInput/request","params":{"userInputId":"u9"}})",
       R"({"jsonrpc":"2.0","id":"r1","result":{}})",
       R"(INFO corrald.muse_request_acked agent=agent-1 method=userInput/request id="r1")", "userInput/u9"},
      // A receipt is due even when the request names nothing to hold.
      {"approval without an approval id", R"({"jsonrpc":"2.0","id":3,"method":"approval/request","params":{}})",
       R"({"jsonrpc":"2.0","id":3,"result":{}})", "INFO corrald.muse_request_acked agent=agent-1 method=approval/request id=3",
       ""},
      // An id made to forge log fields is escaped.
      {"id with a blank", R"({"jsonrpc":"2.0","id":"a b","method":"approval/request","params":{"approvalId":"x"}})",
       R"({"jsonrpc":"2.0","id":"a b","result":{}})",
       R"(INFO corrald.muse_request_acked agent=agent-1 method=approval/request id="a\u{20}b")", "approval/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    // Created after the session, so the exact list below has to match only what the dispatch
    // itself logs.
    LogCapture log;
    feed(r, c.line);
    EXPECT_THAT(r.stdin_lines(), ElementsAre(c.receipt));
    EXPECT_THAT(r.events(), ElementsAre(forwarded(c.line)));
    EXPECT_THAT(log.events(), ElementsAre(c.log));
    // The flag starts out false, as the stopping test relies on, so a server request alone is
    // enough to set it.
    EXPECT_TRUE(r.state().activity);
    if (c.key.empty()) {
      EXPECT_THAT(r.pending_keys(), IsEmpty());
    } else {
      ASSERT_THAT(r.pending_keys(), ElementsAre(c.key));
      // Held as received, for the replay to a later subscriber.
      EXPECT_EQ(text(*r.child.pending_requests->copy()[0].record), text(parse(c.line)));
    }
  }
}

// A receipt that cannot be written must not cost the rest of the handling: the request is still
// forwarded and still held, so a later subscriber can be shown it.
TEST(MuseDispatch, ReceiptThatCannotBeQueuedIsOnlyLogged) {
  Running r;
  DebugLogging debug;
  LogCapture log;
  r.close_stdin();
  const std::string line = R"({"jsonrpc":"2.0","id":7,"method":"approval/request","params":{"approvalId":"a1"}})";
  feed(r, line);
  // The line is logged at debug level, so it needs DebugLogging to be seen. It is searched for
  // rather than compared with the whole list, since other debug lines may be captured too.
  EXPECT_THAT(log.matching("DEBUG corrald.muse_receipt_unsent agent=agent-1 id=7"), ::testing::SizeIs(1));
  EXPECT_THAT(r.events(), ElementsAre(forwarded(line)));
  EXPECT_THAT(r.pending_keys(), ElementsAre("approval/a1"));
}

// Follows two requests from receipt to resolution. The key decides which entry goes: a resolution
// removes the one whose approvalId or userInputId it names and leaves the others.
TEST(MuseDispatch, HeldRequestLivesUntilResolved) {
  Running r;
  const std::string approval =
      R"({"jsonrpc":"2.0","id":7,"method":"approval/request","params":{"approvalId":"a1"}})";
  const std::string input =
      R"({"jsonrpc":"2.0","id":8,"method":"userInput/request","params":{"userInputId":"u1"}})";
  // Live, then replayed by the mirror: held once, forwarded and acked each time.
  feed(r, approval);
  // The same approvalId gives the same key, so the second arrival adds no second entry. The
  // receipt and the forward do not depend on that, which is why three feeds give two keys but
  // three events and three stdin lines.
  feed(r, approval, true);
  feed(r, input);
  EXPECT_THAT(r.pending_keys(), ElementsAre("approval/a1", "userInput/u1"));
  // Reading the events also takes them out, as does reading the stdin lines below. The later
  // checks therefore see only what the resolutions caused.
  EXPECT_THAT(r.events(), ElementsAre(forwarded(approval), forwarded(approval), forwarded(input)));
  EXPECT_EQ(r.stdin_lines().size(), 3u);

  // Starts after the three requests, so their receipt lines stay out of the exact list checked at
  // the end.
  LogCapture log;
  // A resolution that names no held request is still forwarded, but it removes nothing and logs
  // nothing.
  const std::string stranger = R"({"jsonrpc":"2.0","method":"approval/resolved","params":{"approvalId":"zz"}})";
  feed(r, stranger);
  EXPECT_THAT(log.matching("muse_request_resolved"), IsEmpty());
  const std::string resolved = R"({"jsonrpc":"2.0","method":"approval/resolved","params":{"approvalId":"a1"}})";
  feed(r, resolved);
  // The two kinds end under different method names: an approval with approval/resolved, a user
  // input with userInput/settled.
  const std::string settled = R"({"jsonrpc":"2.0","method":"userInput/settled","params":{"userInputId":"u1"}})";
  feed(r, settled);
  EXPECT_THAT(r.pending_keys(), IsEmpty());
  EXPECT_THAT(r.events(), ElementsAre(forwarded(stranger), forwarded(resolved), forwarded(settled)));
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.muse_request_resolved agent=agent-1 id=approval/a1",
                                        "INFO corrald.muse_request_resolved agent=agent-1 id=userInput/u1"));
  // Resolutions are notifications without an id, so no receipt is due for them.
  EXPECT_THAT(r.stdin_lines(), IsEmpty());
}

// The turn is kept in three places that must move together: the turn slot with its start time, the
// session's turn_active flag, and the turn request that waits for a start.
TEST(MuseDispatch, TurnNotificationsKeepTheTurn) {
  Running r;
  r.child.turn->set(1234u);  // the user's message opened it
  // A request is left waiting so that the check below can see turn/started settle it.
  r.child.turn_request->set(TurnRequest{.requested = true, .at_ms = 5});
  const std::string started = R"({"jsonrpc":"2.0","method":"turn/started","params":{"turnId":"t1"}})";
  feed(r, started);
  // A slot that already holds a time keeps it: 1234 survives turn/started, so the turn counts from
  // the user's message and not from Muse's later notice.
  EXPECT_EQ(r.child.turn->copy(), std::optional<std::uint64_t>(1234u));
  EXPECT_TRUE(r.state().turn_active);
  EXPECT_FALSE(r.child.turn_request->copy().requested);

  const std::string completed = R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turnId":"t1"}})";
  feed(r, completed);
  EXPECT_FALSE(r.child.turn->copy().has_value());
  EXPECT_FALSE(r.state().turn_active);

  // A turn Muse starts by itself gets the time it was seen.
  const std::uint64_t before = kit::now_ms();
  // The slot was emptied by turn/completed, so this start has no earlier time to keep and must
  // take the clock's.
  feed(r, started);
  ASSERT_TRUE(r.child.turn->copy().has_value());
  // Not a strict comparison, because both readings can fall in the same millisecond.
  EXPECT_GE(*r.child.turn->copy(), before);
  EXPECT_THAT(r.events(), ElementsAre(forwarded(started), forwarded(completed), forwarded(started)));
}

// Two unrelated pieces of state, set by two notifications that are both forwarded as well: the
// reason to send the house rules again, and the last token usage.
TEST(MuseDispatch, NotificationsUpdateRulesAndStatus) {
  struct Case {
    std::string name;
    std::string house_rules;
    // Depends on the house rules given at spawn. With "be kind" a completed compaction item sets
    // the reason to compaction; with an empty text there is nothing to send again and the reason
    // stays unset.
    std::optional<std::string> rules_reason;  // after the compaction
  };
  const std::vector<Case> cases = {
      {"rules go again after a compaction", "be kind", "compaction"},
      {"nothing to put again", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessOptions o;
    o.spawn.house_rules = c.house_rules;
    Running r(std::move(o));
    // Cleared so that a reason found after the compaction can only have been put there by it.
    r.session->state.with([](MuseState& s) { s.rules_reason.reset(); });  // consumed by the first message
    const std::string compaction =
        R"({"jsonrpc":"2.0","method":"item/completed","params":{"item":{"kind":"compaction","id":"c1"}}})";
    feed(r, compaction);
    EXPECT_EQ(r.state().rules_reason, c.rules_reason);
    const std::string tokens = R"({"jsonrpc":"2.0","method":"session/tokenUsage","params":{"used":10}})";
    feed(r, tokens);
    const auto kept = r.session->status.with([](const MuseStatus& s) { return s.token_usage; });
    ASSERT_TRUE(kept.has_value());
    // The whole notification is kept, method and all, not just its params.
    EXPECT_EQ(text(*kept), text(parse(tokens)));
    EXPECT_THAT(r.events(), ElementsAre(forwarded(compaction), forwarded(tokens)));
  }
}

// Once stopping is set, a message of any class ends at the door: no receipt, no event, no state
// change and no log line.
TEST(MuseDispatch, StoppingDropsEverything) {
  Running r;
  r.file("vantory-4", PendingKind{.tag = PendingKind::Tag::Turn});
  r.session->state.with([](MuseState& s) { s.stopping = true; });
  LogCapture log;
  // One line for each path through the dispatch: a server request, a notification, a reply to a
  // filed id, a reply to an unknown id, and a value that is no object.
  for (const std::string& line : {
           std::string(R"({"jsonrpc":"2.0","id":7,"method":"approval/request","params":{"approvalId":"a1"}})"),
           std::string(R"({"jsonrpc":"2.0","method":"turn/started","params":{}})"),
           std::string(R"({"jsonrpc":"2.0","id":"vantory-4","error":{"code":-32000,"message":"x"}})"),
           std::string(R"({"jsonrpc":"2.0","id":"vantory-77","result":{}})"),
           std::string("[1]"),
       }) {
    feed(r, line);
  }
  EXPECT_THAT(r.events(), IsEmpty());
  EXPECT_THAT(r.stdin_lines(), IsEmpty());
  EXPECT_THAT(r.pending_keys(), IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_FALSE(r.state().turn_active);
  EXPECT_FALSE(r.state().activity);
  EXPECT_EQ(r.requests().size(), 1u);  // the reply never reached its entry
}

// Feeds one reply to each kind of filed request and checks what is published, what is logged, and
// whether the turn slot survives. What happens depends on the filed kind, since a reply carries no
// method of its own.
TEST(MuseDispatch, RepliesByKind) {
  struct Case {
    std::string name;
    PendingKind kind;
    bool turn_active;
    std::string reply;
    std::vector<std::string> events;  // "=" stands for the reply forwarded
    std::vector<std::string> logs;
    bool turn_slot_after;  // the turn slot (set before) still holds its time
  };
  // The same refusal of turn/start means different things. With no turn running, the turn that the
  // user's message opened never came about, so its time is cleared and subscribers get
  // turn_idle(). During a running turn only the steer failed, so the slot must stay and nothing
  // but the reply goes out.
  const auto turn = PendingKind{.tag = PendingKind::Tag::Turn};
  // Shared by several kinds, so that their different outcomes come from the filed entry and the
  // turn flag and not from the error itself.
  const std::string refused = R"({"jsonrpc":"2.0","id":"vantory-5","error":{"code":-32000,"message":"busy","data":{"kind":"busy"}}})";
  const std::vector<Case> cases = {
      {"turn/start accepted", turn, false, R"({"jsonrpc":"2.0","id":"vantory-5","result":{"turnId":"t1"}})", {}, {}, true},
      {"turn/start refused with no turn", turn, false, refused, {"=", turn_idle()},
       {"WARN corrald.muse_turn_refused agent=agent-1"}, false},
      {"turn/start refused while a turn runs (a steer)", turn, true, refused, {"="}, {}, true},
      // An error without an integer code is no refusal.
      {"turn/start error without a code", turn, false, R"({"jsonrpc":"2.0","id":"vantory-5","error":{"message":"?"}})",
       {}, {}, true},
      {"interrupt refused, not shown", command("turn/interrupt", false), false, refused, {turn_idle()},
       {"WARN corrald.muse_command_failed agent=agent-1 method=turn/interrupt code=-32000 shown=false reason=busy"}, true},
      {"interrupt refused, shown", command("turn/interrupt", true), false, refused, {"="},
       {"WARN corrald.muse_command_failed agent=agent-1 method=turn/interrupt code=-32000 shown=true reason=busy"}, true},
      {"mode refused, not shown", command("session/setApprovalMode", false), false,
       R"({"jsonrpc":"2.0","id":"vantory-5","error":{"code":-32602,"message":"UnsafeMode refused"}})", {},
       {"WARN corrald.muse_command_failed agent=agent-1 method=session/setApprovalMode code=-32602 shown=false "
        "reason=unsafeMode"},
       true},
      {"command acked with a status", command("session/setModel", true), false,
       R"({"jsonrpc":"2.0","id":"vantory-5","result":{"status":"applied"}})", {},
       {"INFO corrald.muse_command_ack agent=agent-1 method=session/setModel status=applied"}, true},
      {"command acked without a status", command("session/rename", true), false,
       R"({"jsonrpc":"2.0","id":"vantory-5","result":{}})", {},
       {"INFO corrald.muse_command_ack agent=agent-1 method=session/rename status=-"}, true},
      {"usage read", PendingKind{.tag = PendingKind::Tag::UsageRead}, false,
       R"({"jsonrpc":"2.0","id":"vantory-5","result":{"usage":{"window":{"pct":3}}}})",
       {event_of(R"({"jsonrpc":"2.0","method":"vantory/usage","params":{"usage":{"window":{"pct":3}}}})")}, {}, true},
      {"usage read refused", PendingKind{.tag = PendingKind::Tag::UsageRead}, false, refused, {"="}, {}, true},
      {"rate limits are the Codex driver's", PendingKind{.tag = PendingKind::Tag::RateLimits}, false,
       R"({"jsonrpc":"2.0","id":"vantory-5","result":{}})", {"="}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    // A known time is put in the slot so that a clear can be seen. Of all the cases, only
    // turn/start refused with no turn running takes it away.
    r.child.turn->set(99u);
    // Set directly, without a turn/started message, so no event or log line of a start gets into
    // the lists checked below.
    r.session->state.with([&](MuseState& s) { s.turn_active = c.turn_active; });
    r.file("vantory-5", c.kind);
    LogCapture log;
    feed(r, c.reply);
    std::vector<std::string> want;
    // The marker is replaced here because the forwarded form depends on the case's own reply.
    // Order matters in the comparison: for a refused turn the reply goes out before turn_idle().
    for (const std::string& e : c.events) want.push_back(e == "=" ? forwarded(c.reply) : e);
    EXPECT_THAT(r.events(), ElementsAreArray(want));
    EXPECT_THAT(log.events(), ElementsAreArray(c.logs));
    EXPECT_EQ(r.child.turn->copy().has_value(), c.turn_slot_after);
    // Whatever the outcome, the entry is taken out, so a second reply with the same id would count
    // as one to an unknown id.
    EXPECT_TRUE(r.requests().empty());
    EXPECT_THAT(r.stdin_lines(), IsEmpty());
  }
}

// The kept usage is the built vantory/usage notification and not the raw reply: the result becomes
// its params and the request's id is dropped.
TEST(MuseDispatch, UsageReadIsRemembered) {
  Running r;
  r.file("vantory-3", PendingKind{.tag = PendingKind::Tag::UsageRead});
  feed(r, R"({"jsonrpc":"2.0","id":"vantory-3","result":{"usage":{"weekly":{"pct":40}}}})");
  const auto usage = r.session->status.with([](const MuseStatus& s) { return s.usage; });
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(text(*usage), R"({"jsonrpc":"2.0","method":"vantory/usage","params":{"usage":{"weekly":{"pct":40}}}})");
}

// A model list reply has up to two outputs and one slot. A list with entries replaces the slot and
// is broadcast; an empty or refused one leaves the slot as it was, so a failed read never wipes
// known models.
TEST(MuseDispatch, ModelList) {
  struct Case {
    std::string name;
    std::string reply;
    std::vector<protocol::ModelChoice> models;  // broadcast and kept; empty: the slot keeps the old list
    bool notification;                           // vantory/modelList, else the reply forwarded
    std::string log;
  };
  // In the first case three entries give two models. The one without a modelId is skipped, and m2,
  // which has no displayLabel, uses its id as its label, hence families=2.
  const std::vector<Case> cases = {
      {"two models",
       R"({"jsonrpc":"2.0","id":"vantory-2","result":{"models":[{"modelId":"m1","displayLabel":"Muse One"},{"displayLabel":"x"},{"modelId":"m2"}]}})",
       {{"m1", "Muse One"}, {"m2", "m2"}}, true, "INFO corrald.child_models agent=agent-1 families=2"},
      {"empty list", R"({"jsonrpc":"2.0","id":"vantory-2","result":{"models":[]}})", {}, true,
       "INFO corrald.child_models agent=agent-1 families=0"},
      {"refused", R"({"jsonrpc":"2.0","id":"vantory-2","error":{"code":-32000,"message":"no"}})", {}, false,
       "INFO corrald.child_models agent=agent-1 families=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    const std::vector<protocol::ModelChoice> old = {{"old", "Old"}};
    // Filled beforehand so that the empty and the refused case can show the old list is kept and
    // not overwritten with nothing.
    r.child.models->set(old);
    r.file("vantory-2", PendingKind{.tag = PendingKind::Tag::ModelList});
    LogCapture log;
    feed(r, c.reply);
    std::vector<std::string> want;
    // The typed model list must be published before the vantory/modelList event, as the comparison
    // below is ordered.
    if (!c.models.empty()) want.push_back(protocol::to_json(protocol::Models{c.models}));
    if (c.notification) {
      const json::Value reply = parse(c.reply);
      const json::Value* result = json::member(reply, "result");
      // The result is passed on whole, so the entry without a modelId that the typed list skips is
      // still in this event.
      want.push_back(protocol::to_json(protocol::Event{std::make_shared<const json::Value>(
          wire::jsonrpc::notification("vantory/modelList", *result))}));
    } else {
      want.push_back(forwarded(c.reply));
    }
    EXPECT_THAT(r.events(), ElementsAreArray(want));
    EXPECT_THAT(log.events(), ElementsAre(c.log));
    const auto kept = r.child.models->copy();
    const auto& expect = c.models.empty() ? old : c.models;
    // Must stop the test on a mismatch, because the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(kept.size(), expect.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].family, expect[i].family);
      EXPECT_EQ(kept[i].resolved, expect[i].resolved);
    }
  }
}

// A session read is answered through its waiter in session_reads and never through the
// subscribers. The waiter is found by the reply's id and removed once it has its outcome.
TEST(MuseDispatch, SessionReadsAnswerTheirWaiterOnly) {
  struct Case {
    std::string name;
    std::string reply;
    HistoryReadOutcome want;
  };
  // Missing pieces get placeholders instead of failing: a null noneReason gives the reason "-",
  // and a reply with no history at all gives no items with both mode and reason "-". The waiter
  // thus gets an outcome in each of these cases.
  const std::vector<Case> cases = {
      {"items", R"({"jsonrpc":"2.0","id":"vantory-8","result":{"history":{"mode":"inline","noneReason":null,"items":[{"a":1},2]}}})",
       HistoryItems{.items = json::Array{json::Value(json::Object{{"a", 1}}), json::Value(2)}, .mode = "inline", .reason = "-"}},
      {"no history", R"({"jsonrpc":"2.0","id":"vantory-8","result":{"history":{"mode":"none","noneReason":"projectionUnavailable"}}})",
       HistoryItems{.items = {}, .mode = "none", .reason = "projectionUnavailable"}},
      {"refused", R"({"jsonrpc":"2.0","id":"vantory-8","error":{"code":-32024,"message":"session not loaded"}})",
       HistoryRefused{.message = "session not loaded"}},
      // An error without a message text is not a refusal the reader could show.
      {"error without a message", R"({"jsonrpc":"2.0","id":"vantory-8","error":{"code":1}})",
       HistoryItems{.items = {}, .mode = "-", .reason = "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    // The same id filed as a driver request too: the waiter takes precedence.
    r.file("vantory-8", PendingKind{.tag = PendingKind::Tag::TurnProbe});
    // The receiver is taken before the sender moves into the session, which from then on is the
    // sender's only owner.
    HistoryReadReceiver rx = [&] {
      // Starts without an outcome, so a value found later can only come from the reply.
      HistoryReadSender sender(std::nullopt);
      HistoryReadReceiver out = sender.subscribe();
      r.session->state.with([&](MuseState& s) { s.session_reads.emplace("vantory-8", std::move(sender)); });
      return out;
    }();
    feed(r, c.reply);
    EXPECT_THAT(r.events(), IsEmpty());
    EXPECT_TRUE(r.session->state.with([](const MuseState& s) { return s.session_reads.empty(); }));
    // Read after the entry, and the sender in it, are gone from the session: the outcome must
    // outlive them.
    const auto got = rx.get();
    ASSERT_TRUE(got.has_value());
    // Checked first because std::get on the wrong alternative would throw in the branches below.
    ASSERT_EQ(got->index(), c.want.index());
    if (const auto* items = std::get_if<HistoryItems>(&*got)) {
      const auto& want = std::get<HistoryItems>(c.want);
      EXPECT_EQ(json::Value(items->items), json::Value(want.items));
      EXPECT_EQ(items->mode, want.mode);
      EXPECT_EQ(items->reason, want.reason);
    } else {
      EXPECT_EQ(std::get<HistoryRefused>(*got).message, std::get<HistoryRefused>(c.want).message);
    }
    // The driver request filed under the same id is still there, so the reply was used once, by
    // the waiter.
    EXPECT_EQ(r.requests().size(), 1u);
  }
}

// Tracks one run at a time. An item in progress starts or updates the tracked run, a queued one
// does nothing, and an item of another run takes over only once it is in progress.
TEST(MuseDispatch, WorkflowTracking) {
  Running r;
  LogCapture log;
  const std::string queued =
      R"({"jsonrpc":"2.0","method":"item/started","params":{"item":{"kind":"workflow","workflowRunId":"w1","status":"queued"}}})";
  feed(r, queued);
  EXPECT_FALSE(r.state().workflow.has_value());

  const std::string first =
      R"({"jsonrpc":"2.0","method":"item/updated","params":{"item":{"kind":"workflow","workflowRunId":"w1","status":"inProgress","children":[{"childId":"c1","label":"Plan","phase":"running"},{"childId":"c2","attempt":2,"label":"Test"}]}}})";
  const std::uint64_t before = kit::now_ms();
  feed(r, first);
  auto wf = r.state().workflow;
  ASSERT_TRUE(wf.has_value());
  EXPECT_EQ(wf->run_id, "w1");
  EXPECT_GE(wf->first_seen_ms, before);
  // Kept to show that later updates of the same run do not restart its clock.
  const std::uint64_t seen_at = wf->first_seen_ms;

  // The same run again: the message is replaced, children keep what they lacked.
  const std::string update =
      R"({"jsonrpc":"2.0","method":"item/updated","params":{"item":{"kind":"workflow","workflowRunId":"w1","status":"inProgress","children":[{"childId":"c1","phase":"done"},{"childId":"c2","attempt":2},{"childId":"c3"}]}}})";
  feed(r, update);
  wf = r.state().workflow;
  ASSERT_TRUE(wf.has_value());
  EXPECT_EQ(wf->first_seen_ms, seen_at);
  // Children are matched with the earlier message by childId. c1 arrives without a label and gets
  // "Plan" back, but its new phase "done" wins over the old "running"; c2 regains "Test"; c3 is
  // new and stays bare. Regained members are added at the end, and the text comparison depends on
  // that order.
  EXPECT_EQ(text(wf->message),
            R"({"jsonrpc":"2.0","method":"item/updated","params":{"item":{"kind":"workflow","workflowRunId":"w1","status":"inProgress","children":[{"childId":"c1","phase":"done","label":"Plan"},{"childId":"c2","attempt":2,"label":"Test"},{"childId":"c3"}]}}})");

  // Another run's queued item changes nothing; its start replaces the run.
  feed(r, R"({"jsonrpc":"2.0","method":"item/updated","params":{"item":{"kind":"workflow","workflowRunId":"w2","status":"queued"}}})");
  EXPECT_EQ(r.state().workflow->run_id, "w1");
  feed(r, R"({"jsonrpc":"2.0","method":"item/updated","params":{"item":{"kind":"workflow","workflowRunId":"w2","status":"inProgress"}}})");
  EXPECT_EQ(r.state().workflow->run_id, "w2");
  // One line for each run taken up, not for each message: five items were fed, but only w1 and w2
  // became the tracked run.
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.muse_workflow_seen agent=agent-1 run=w1",
                                        "INFO corrald.muse_workflow_seen agent=agent-1 run=w2"));
  // Every one of them reached the application as it came.
  EXPECT_EQ(r.events().size(), 5u);
}

// When the tracked run ends with no turn active, a turn request is recorded, so the session counts
// as having a turn pending. During a turn, or for a run that is not tracked, no request is made.
TEST(MuseDispatch, WorkflowEndCountsAsPendingTurnWhileIdle) {
  struct Case {
    std::string name;
    std::string ended_run;
    bool turn_active;
    bool requested;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"tracked run ends while idle", "w1", false, true, "INFO corrald.muse_workflow_ended agent=agent-1 run=w1 status=completed"},
      {"tracked run ends during a turn", "w1", true, false,
       "INFO corrald.muse_workflow_ended agent=agent-1 run=w1 status=completed"},
      {"another run ends", "w9", false, false, "INFO corrald.muse_workflow_ended agent=agent-1 run=w9 status=completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    // Makes w1 the tracked run. It is fed before the log capture starts, so its own line is not
    // among those checked.
    feed(r, R"({"jsonrpc":"2.0","method":"item/started","params":{"item":{"kind":"workflow","workflowRunId":"w1","status":"inProgress"}}})");
    r.session->state.with([&](MuseState& s) { s.turn_active = c.turn_active; });
    LogCapture log;
    const std::uint64_t before = kit::now_ms();
    feed(r, R"({"jsonrpc":"2.0","method":"item/completed","params":{"item":{"kind":"workflow","workflowRunId":")" +
                c.ended_run + R"(","status":"completed"}}})");
    // Only the tracked run's end clears the slot: after w9 ends, w1 is still tracked.
    EXPECT_EQ(r.state().workflow.has_value(), c.ended_run != "w1");
    const TurnRequest req = r.child.turn_request->copy();
    EXPECT_EQ(req.requested, c.requested);
    if (c.requested) {
      EXPECT_GE(req.at_ms, before);
      EXPECT_TRUE(turn_pending(r.child, kit::now_ms()));
    }
    // The end is logged for w9 too, although it changes nothing in the driver's state.
    EXPECT_THAT(log.events(), ElementsAre(c.log));
  }
}

// A journal for the running session under a fresh data root.
struct Journal {
  // Owns the directory on disk. The tests create the journal before the session, so it is
  // destroyed after it and the files outlast any tail that reads them.
  testing_support::TempDir dir{"muse-dispatch"};
  std::filesystem::path path;
  Journal() {
    // The journal must lie where the tail looks for it, so its place under the data root comes
    // from the driver's own candidates, of which the first is used.
    path = dir.path() / muse_journal::session_journal_candidates(kSession)->front();
    std::filesystem::create_directories(path.parent_path());
    // Gives the file a first line, so a tail opened on it starts at an offset above zero.
    append(R"({"kind":"sessionStarted"})");
  }
  // The stream is closed on return, which writes the line out. The size and the next journal read
  // therefore include it at once.
  void append(std::string_view line) const {
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
  }
  std::uint64_t size() const { return std::filesystem::file_size(path); }
};

// Uses the tail's offset as the sign of a read: an offset below the file size means appended bytes
// are still unread, an equal one means the journal was flushed.
TEST(MuseDispatch, CommentaryFlushSkipsDeltas) {
  Journal j;
  HarnessOptions o;
  o.data_root = j.dir.path();
  Running r(std::move(o));
  r.session->commentary.set(journal_tail_open(j.dir.path(), std::string(kSession)));
  // Dereferences the tail without a check, so it may be called only while a commentary tail is
  // set.
  const auto offset = [&] { return r.session->commentary.with([](const std::optional<JournalTail>& t) { return t->offset; }); };
  // A tail opens at the end of the journal, so lines written earlier are not sent as commentary.
  ASSERT_EQ(offset(), j.size());

  // Streamed text never reads the journal.
  j.append(R"({"kind":"assistantText"})");
  feed(r, R"({"jsonrpc":"2.0","method":"item/delta","params":{"d":"x"}})");
  EXPECT_LT(offset(), j.size());
  // Any other notification, and a server request, reads what was appended.
  feed(r, R"({"jsonrpc":"2.0","method":"session/tokenUsage","params":{}})");
  EXPECT_EQ(offset(), j.size());
  j.append(R"({"kind":"assistantText"})");
  feed(r, R"({"jsonrpc":"2.0","id":1,"method":"approval/request","params":{"approvalId":"a"}})");
  EXPECT_EQ(offset(), j.size());
}

// The mirror is meant for a session whose events come only through the journal. A live turn or
// item event, item/delta excepted, ends it and hands its tail over to the commentary.
TEST(MuseDispatch, LiveItemEndsTheMirror) {
  Journal j;
  HarnessOptions o;
  o.data_root = j.dir.path();
  Running r(std::move(o));
  MirrorState mirror;
  mirror.tail = journal_tail_open(j.dir.path(), std::string(kSession));
  mirror.session_id = std::string(kSession);
  // Noted before the mirror is moved into the session, since the local state must not be relied on
  // afterwards.
  const std::uint64_t at = mirror.tail.offset;
  r.session->mirror.set(std::move(mirror));
  LogCapture log;

  const auto mirror_on = [&] { return r.session->mirror.with([](const std::optional<MirrorState>& m) { return m.has_value(); }); };
  // Replayed lines never end it; neither do live lines that are no turn or item event.
  feed(r, R"({"jsonrpc":"2.0","method":"turn/started","params":{}})", true);
  feed(r, R"({"jsonrpc":"2.0","method":"item/delta","params":{}})");
  feed(r, R"({"jsonrpc":"2.0","method":"session/tokenUsage","params":{}})");
  EXPECT_TRUE(mirror_on());
  EXPECT_FALSE(r.session->commentary.copy().has_value());

  // The params name no item, so the method alone ends the mirror. The second, equal line finds no
  // mirror left, which is why just one line is logged.
  feed(r, R"({"jsonrpc":"2.0","method":"item/updated","params":{}})");
  feed(r, R"({"jsonrpc":"2.0","method":"item/updated","params":{}})");
  EXPECT_FALSE(mirror_on());
  // The mirror's tail goes on as the commentary tail, from where it was.
  const auto tail = r.session->commentary.copy();
  ASSERT_TRUE(tail.has_value());
  // Nothing was appended to the journal meanwhile, so a flush has nothing to read. A tail opened
  // afresh at the end would give this same offset, but here it is the mirror's own that is carried
  // over.
  EXPECT_EQ(tail->offset, at);
  EXPECT_EQ(tail->session_id, kSession);
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.muse_mirror_off agent=agent-1 reason=live method=item/updated"));
  // Ending the mirror withholds nothing: all five lines, the replayed one included, were
  // forwarded.
  EXPECT_EQ(r.events().size(), 5u);
}

// Walks through two turns and checks after each line which messages of the current reply are kept
// for a late subscriber.
TEST(MuseDispatch, TheAgentMessageBeingWrittenIsKeptAsPublished) {
  Running r;
  // `params` is the inside of the object without its braces, because it is placed after the
  // sessionId. The doubled braces are how fmt writes a single one.
  const auto note = [](std::string_view method, std::string_view params) {
    return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{{"sessionId":"{}",{}}}}})", method, kSession,
                       params);
  };
  struct Step {
    std::string line;
    bool mirrored;
    std::vector<std::size_t> kept;  // the lines kept after it, by their place
  };
  const std::vector<Step> steps = {
      {note("turn/started", R"("turnId":"t1")"), false, {}},
      {note("item/completed", R"("item":{"kind":"userMessage","id":"t1-user","text":"go"})"), false, {}},
      {note("item/started", R"("item":{"kind":"agentMessage","id":"a1","text":""})"), false, {2}},
      {note("item/delta", R"("itemId":"a1","delta":"one ")"), false, {2, 3}},
      // what the journal mirror replays is in the journal: never kept
      {note("item/completed", R"("item":{"kind":"agentMessage","id":"old","text":"before"})"), true, {2, 3}},
      {note("item/started", R"("item":{"kind":"toolCall","id":"c1"})"), false, {2, 3}},
      {note("item/completed", R"("item":{"kind":"agentMessage","id":"a1","text":"one two"})"), false, {2, 3, 6}},
      {note("session/contextUsage", R"("usedTokens":1,"contextWindow":2)"), false, {2, 3, 6}},
      // the next agent message is the reply now
      {note("item/started", R"("item":{"kind":"agentMessage","id":"a2","text":""})"), false, {8}},
      {note("item/delta", R"("itemId":"a2","delta":"three")"), false, {8, 9}},
      // a steer: the reply it interrupted is over
      {note("item/completed", R"("item":{"kind":"userMessage","id":"t1-steer-1","text":"and"})"), false, {}},
      {note("item/started", R"("item":{"kind":"agentMessage","id":"a3","text":""})"), false, {11}},
      {note("item/delta", R"("itemId":"a3","delta":"four")"), false, {11, 12}},
      {note("turn/completed", R"("turnId":"t1","terminal":"interrupted")"), false, {}},
      {note("turn/started", R"("turnId":"t2")"), false, {}},
      {note("item/started", R"("item":{"kind":"agentMessage","id":"a4","text":""})"), false, {15}},
      {note("item/delta", R"("itemId":"a4","delta":"five")"), false, {15, 16}},
  };
  // Returns the addresses of the kept texts and not their contents, so that a copy with equal text
  // would not pass.
  const auto kept = [&] {
    return r.child.in_flight->with([](const InFlight& f) {
      std::vector<const std::string*> out;
      for (const EventPtr& e : f.deltas) out.push_back(std::get<protocol::Event>(e->msg).raw.get());
      return out;
    });
  };
  // Holds every published message to the end. Its texts stay alive, so no address can be reused by
  // a later one and match by chance.
  std::vector<protocol::ServerMsg> got;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    feed(r, step.line, step.mirrored);
    std::vector<protocol::ServerMsg> published = r.messages();
    // Exactly one message for each line, replayed ones included. This keeps the places in `got`
    // equal to the places in `steps`, which the lookup below needs.
    ASSERT_EQ(published.size(), 1u);
    got.push_back(std::move(published.front()));
    // the very texts the subscribers were handed, none copied
    std::vector<const std::string*> want;
    for (const std::size_t k : step.kept) want.push_back(std::get<protocol::Event>(got[k]).raw.get());
    EXPECT_EQ(kept(), want);
  }
  // A turn found over without its turn/completed ends the reply too.
  muse_reconcile_turn(*r.session, "host_idle");
  EXPECT_THAT(kept(), IsEmpty());
}

}  // namespace dispatch_test
}  // namespace
}  // namespace child
