/*
 * Checks how an answer passes through write_control_response into the stdin queue and what that
 * does to the pending list. The cases seed the list, in some fill the queue or close it, write an
 * answer, then compare the queued lines and the ids left. Claude answers are matched by the nested
 * request_id, Codex answers by the top-level id. The order of calls matters: draining empties the
 * queue, so each comparison sees only the lines queued since the last drain.
 */
#include "engine/child/control_response.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/child_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace control_response_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::LogCapture;

using child_test::drain_stdin;
using child_test::make_handle;

// Reads a copy of the list and keeps its order and duplicates, so the ElementsAre checks also
// catch a reordered or doubly kept entry.
std::vector<std::string> pending_ids(const child::ChildHandle& h) {
  std::vector<std::string> out;
  for (const child::PendingRequest& p : h.pending_requests->copy()) out.push_back(p.request_id);
  return out;
}

// Replaces the whole list, so a case does not depend on what the handle held before.
void set_pending(const child::ChildHandle& h, const std::vector<std::string>& ids) {
  std::vector<child::PendingRequest> list;
  for (const std::string& id : ids) list.push_back(child::PendingRequest{id, nullptr});
  h.pending_requests->set(std::move(list));
}

// Fills the bounded budget of a one-line queue.
void fill_queue(const child::ChildHandle& h) { ASSERT_TRUE(child::push_stdin_line(h.stdin_queue, "{}")); }

// Throws on malformed text, so a mistyped payload ends the test with an exception and is not taken
// for an odd answer.
json::Value parse(std::string_view text) { return boost::json::parse(text); }

// Compact and without spare spaces, because the tests compare it byte for byte with the queued
// line. The non-ASCII letters and escaped quotes must survive parsing and serialising unchanged.
constexpr std::string_view kAllow =
    R"({"type":"control_response","response":{"subtype":"success","request_id":"r2","response":{"behavior":"allow","note":"grüß \"dich\""}}})";

TEST(ClaudeControlResponse, AnswerToPendingPromptIsWrittenAsReceivedAndSettlesIt) {
  // A full queue does not hold up an answer the child waits for.
  auto h = make_handle(child::StreamJson{}, 1);
  // "r2" is listed twice on purpose: one answer has to remove both entries, leaving r1 and r3.
  set_pending(h, {"r1", "r2", "r3", "r2"});
  fill_queue(h);

  ASSERT_TRUE(child::write_control_response(h, parse(kAllow)));
  // The filler line comes out first: the answer passes the budget but does not overtake lines
  // already queued.
  EXPECT_THAT(drain_stdin(h), ElementsAre("{}", std::string(kAllow)));
  EXPECT_THAT(pending_ids(h), ElementsAre("r1", "r3"));
}

TEST(ClaudeControlResponse, OtherAnswersAreBoundedPushes) {
  struct Case {
    const char* name;
    std::string_view payload;
    bool full;
    bool ok;
  };
  // No payload here names the pending "r1", so each takes the bounded push. The number 7 is not
  // turned into the text "7" for the lookup.
  const Case cases[] = {
      {"unknown request id", R"({"type":"control_response","response":{"request_id":"zz"}})", false, true},
      {"no request id", R"({"type":"control_response","response":{"subtype":"success"}})", false, true},
      {"request id not a string", R"({"response":{"request_id":7}})", false, true},
      {"not an object", R"([1,2])", false, true},
      {"unknown request id, queue full", R"({"response":{"request_id":"zz"}})", true, false},
      {"no request id, queue full", R"({"type":"x"})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a budget of one line, the answer fits an empty queue and is refused once the filler
    // line is in it.
    auto h = make_handle(child::StreamJson{}, 1);
    set_pending(h, {"r1"});
    if (c.full) fill_queue(h);
    const auto written = child::write_control_response(h, parse(c.payload));
    ASSERT_EQ(written.has_value(), c.ok);
    if (c.ok) {
      EXPECT_THAT(drain_stdin(h), ElementsAre(std::string(c.payload)));
    } else {
      EXPECT_TRUE(child::is_child_busy(written.error()));
      // Only the filler line is left, so a refused answer leaves nothing behind in the queue.
      EXPECT_THAT(drain_stdin(h), ElementsAre("{}"));
    }
    EXPECT_THAT(pending_ids(h), ElementsAre("r1"));
  }
}

TEST(ClaudeControlResponse, ClosedStdinFailsAndKeepsThePromptOpen) {
  auto h = make_handle();
  set_pending(h, {"r2"});
  child::close_queue(h.stdin_queue);
  const auto written = child::write_control_response(h, parse(kAllow));
  // The prompt is settled only after its line is queued, so a push that fails on the closed queue
  // leaves r2 to be answered later.
  ASSERT_FALSE(written);
  EXPECT_EQ(child::display_text(written.error()), "child stdin is closed");
  EXPECT_THAT(pending_ids(h), ElementsAre("r2"));
}

TEST(CodexControlResponse, StaleAnswersAreDroppedWithAWarning) {
  struct Case {
    const char* name;
    std::string_view payload;
    const char* logged_id;
  };
  const Case cases[] = {
      {"no pending request", R"({"id":5,"result":{"decision":"accept"}})", "5"},
      {"no id", R"({"result":{}})", "-"},
      {"id of no usable kind", R"({"id":null,"result":{}})", "-"},
      {"an id that would forge a field", R"({"id":"a b","result":{}})", R"(a\u{20}b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = make_handle(child::Codex{});
    set_pending(h, {"request/4"});
    LogCapture log;
    // A stale answer counts as success, so the empty queue and the warning are what tell it from a
    // written one.
    EXPECT_TRUE(child::write_control_response(h, parse(c.payload)));
    EXPECT_THAT(drain_stdin(h), IsEmpty());
    EXPECT_THAT(pending_ids(h), ElementsAre("request/4"));
    EXPECT_THAT(log.events(),
                ElementsAre(std::string("WARN corrald.codex_answer_stale agent=agent-1 id=") + c.logged_id));
  }
}

TEST(CodexControlResponse, OpenRequestIsAnsweredOnceAndReopenedWhenTheWriteFails) {
  // A number id and a string id give the same key.
  auto h = make_handle(child::Codex{}, 1);
  // The answered request sits in the middle, so the check after the refused write also shows that
  // it returns to its old place, not to the end.
  set_pending(h, {"request/1", "request/3", "request/9"});
  constexpr std::string_view kAnswer = R"({"id":3,"result":{"decision":"accept"}})";

  fill_queue(h);
  const auto refused = child::write_control_response(h, parse(kAnswer));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(child::is_child_busy(refused.error()));
  EXPECT_THAT(pending_ids(h), ElementsAre("request/1", "request/3", "request/9"));
  EXPECT_THAT(drain_stdin(h), ElementsAre("{}"));
  // Reports the drained filler line as written before the retry, which needs room in the one-line
  // budget.
  child::note_written(h.stdin_queue, 2);

  ASSERT_TRUE(child::write_control_response(h, parse(kAnswer)));
  EXPECT_THAT(drain_stdin(h), ElementsAre(std::string(kAnswer)));
  EXPECT_THAT(pending_ids(h), ElementsAre("request/1", "request/9"));

  // The same answer again finds no open request.
  LogCapture log;
  // The string "3" leads to the same key, request/3, which the number 3 has just settled, so this
  // answer is stale.
  ASSERT_TRUE(child::write_control_response(h, parse(R"({"id":"3","result":{}})")));
  EXPECT_THAT(drain_stdin(h), IsEmpty());
  EXPECT_EQ(log.matching("codex_answer_stale").size(), 1u);
}

}  // namespace
}  // namespace control_response_test
