// The page calls over a host whose evaluations the test answers: which view
// a call goes to, what it sends, how answers and failures read, and the log
// cursors across documents.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser_mcp/page_calls.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace browser_mcp::ops {
namespace {

using namespace std::chrono_literals;
using browser::HostResult;

// Views are labels; each evaluation is noted and answered by `answer`.
class ScriptedHost final : public browser::WebviewHost {
 public:
  // Runs on the detached thread that eval_in_view starts, not on the test's thread. The default
  // "null" is valid JSON but not an object, so a test that leaves it in place gets kNoAnswer from
  // page_call.
  std::function<HostResult<std::string>(const std::string& script)> answer = [](const std::string&) {
    return HostResult<std::string>("null");
  };

  // Gives a copy made under the lock, because evaluate appends from another thread.
  std::vector<std::string> scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  // The label has to be spelled as browser::view_label builds it, e.g. "browser-a1-t1" for agent
  // a1 and tab t1; otherwise exists says no and the call ends as "Unknown tab".
  void add(std::string label) {
    std::lock_guard lock(mutex_);
    labels_.insert(std::move(label));
  }

  bool has_main_window() override { return true; }
  HostResult<> create(const browser::ViewSetup&) override { return {}; }
  bool exists(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return labels_.contains(std::string(label));
  }
  void set_bounds(std::string_view, browser::Rect) override {}
  void show(std::string_view) override {}
  void hide(std::string_view) override {}
  void raise(std::string_view) override {}
  void conceal(std::string_view) override {}
  HostResult<> navigate(std::string_view, std::string_view) override { return {}; }
  HostResult<> reload(std::string_view) override { return {}; }
  // page_call sends each op but "evaluate" through evaluate_agent, which this class does not
  // override; the tests count on the inherited one ending up here, so scripts of both worlds land
  // in one list.
  HostResult<std::string> evaluate(std::string_view, std::string_view script) override {
    {
      // The script is noted before it is answered, and the lock is dropped before `answer` runs,
      // so an answer that sleeps or takes other locks does not hold up exists or scripts.
      std::lock_guard lock(mutex_);
      scripts_.emplace_back(script);
    }
    return answer(std::string(script));
  }
  void run_script(std::string_view, std::string_view, std::function<void(const std::string&)>) override {}
  HostResult<browser::Snapshot> snapshot(std::string_view) override { return std::unexpected("captureFailed"); }
  HostResult<> close(std::string_view) override { return {}; }
  HostResult<> remove_store(const browser::StoreId&, std::chrono::steady_clock::time_point) override { return {}; }
  HostResult<> popup(std::string_view, const browser::StoreId&, std::string_view, const browser::WindowFeatures&) override {
    return {};
  }
  HostResult<> related_view(const browser::ViewSetup&) override { return {}; }

 private:
  std::mutex mutex_;
  std::set<std::string> labels_;
  std::vector<std::string> scripts_;
};

// Fills the two ids that agent_nonce matches on and the nonce it returns. The gesture time stays
// unset, which the gesture tests start from.
browser::ViewRecord record(std::string agent, std::string tab, std::string nonce) {
  browser::ViewRecord r;
  r.agent_id = std::move(agent);
  r.tab_id = std::move(tab);
  r.page_agent_nonce = std::move(nonce);
  return r;
}

// Each test starts with one live view, agent a1 and tab t1 with nonce n1, whose webview the host
// knows. Tests change the members between calls to set up other situations.
struct PageCallsTest : ::testing::Test {
  PageCallsTest() {
    browser::Services s;
    s.host = host;
    // Reads the member at each call, so a test moves the browser's time by changing `now`, and
    // stamps can be compared exactly.
    s.now = [this] { return now; };
    b = std::make_unique<browser::Browser>(std::move(s));
    b->state.live = record("a1", "t1", "n1");
    host->add("browser-a1-t1");
  }
  // Built anew for each call: a changed `live_view` or `deadline` counts from the next call on,
  // while the browser and the cursors are held by reference and keep their state between calls.
  PageCalls calls() { return PageCalls{*b, cursors, live_view, deadline}; }
  // `args` must be the text of a JSON object; as_object throws on any other value.
  std::expected<json::Object, std::string> call(std::string_view op, std::string_view args = "{}") {
    return page_call(calls(), "a1", "t1", op, boost::json::parse(args).as_object());
  }

  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  browser::Clock::time_point now = browser::Clock::time_point{} + 5h;
  std::unique_ptr<browser::Browser> b;
  LogCursors cursors;
  // Empty by default, which live_view_of takes as success, so the step is skipped unless a test
  // sets it.
  LiveViewStep live_view;
  std::chrono::milliseconds deadline = 10s;
};

TEST_F(PageCallsTest, ACallGoesToTheNonceOfTheTabsRecordWhereverItIs) {
  // One record in each of the three places agent_nonce searches: live, background and parked. The
  // ids differ, so a match in the wrong place would show up as a wrong nonce in the script.
  b->state.background = record("a2", "t2", "n2");
  b->state.parked.push_back(browser::ParkedView{record("a3", "t3", "n3"), true});
  host->add("browser-a2-t2");
  host->add("browser-a3-t3");
  host->answer = [](const std::string&) { return HostResult<std::string>(R"({"title":"Home"})"); };
  for (const auto& [agent, tab] : std::vector<std::pair<std::string, std::string>>{{"a1", "t1"}, {"a2", "t2"}, {"a3", "t3"}}) {
    auto got = page_call(calls(), agent, tab, "title", {});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->at("title"), "Home");
  }
  // The order is fixed although each evaluation has its own thread, since page_call waits for one
  // answer before the next call starts.
  EXPECT_EQ(host->scripts(), (std::vector<std::string>{"window[\"vantoryPageAgent_n1\"].title()",
                                                       "window[\"vantoryPageAgent_n2\"].title()",
                                                       "window[\"vantoryPageAgent_n3\"].title()"}));
}

TEST_F(PageCallsTest, AnUnknownTabOrOpIsAnsweredWithoutEvaluating) {
  EXPECT_EQ(page_call(calls(), "a1", "t9", "title", {}).error(), "Unknown tab") << "no record";
  // Now the record is found and yields n9, but "browser-a1-t9" was never added to the host, so the
  // call gets as far as eval_in_view and stops at its exists check.
  b->state.live = record("a1", "t9", "n9");
  EXPECT_EQ(page_call(calls(), "a1", "t9", "title", {}).error(), "Unknown tab") << "no webview";
  b->state.live = record("a1", "t1", "n1");
  // The tab is fine here; call_text yields no script for this op, so page_call returns before it
  // stamps or evaluates anything.
  EXPECT_EQ(call("hover").error(), "unknown page call: hover");
  live_view = [](std::string_view, std::string_view) -> std::expected<bool, std::string> {
    return std::unexpected("notLiveWebview");
  };
  EXPECT_EQ(call("title").error(), "Unknown tab");
  // Only "notLiveWebview" is reworded for the agent; another code such as this one is passed on as
  // it is.
  live_view = [](std::string_view, std::string_view) -> std::expected<bool, std::string> {
    return std::unexpected("profileUnknown");
  };
  EXPECT_EQ(call("title").error(), "profileUnknown");
  // Covers the five calls above together: each one ended before a script reached the host.
  EXPECT_TRUE(host->scripts().empty());
}

TEST_F(PageCallsTest, AnswersReadAsStaleErrorsOrNoAnswer) {
  struct Case {
    HostResult<std::string> result;
    std::string error;  // empty: ok
  };
  // page_answer looks at "stale" before "error", so the first case loses its own error text to
  // kStaleRef, while "stale":false lets "Unknown ref" through. An "error" that is not a string is
  // ignored and the object counts as a success. Valid JSON that is no object, broken JSON and a
  // host failure all end as kNoAnswer.
  const std::vector<Case> cases{
      {R"({"stale":true,"error":"Unknown ref"})", std::string(kStaleRef)},
      {R"({"stale":false,"error":"Unknown ref"})", "Unknown ref"},
      {R"({"error":5,"ok":true})", ""},
      {"null", std::string(kNoAnswer)},
      {"\"text\"", std::string(kNoAnswer)},
      {"{not json", std::string(kNoAnswer)},
      {std::unexpected(std::string("TypeError: undefined is not an object")), std::string(kNoAnswer)},
  };
  for (const auto& c : cases) {
    host->answer = [&](const std::string&) { return c.result; };
    auto got = call("click", R"({"ref":1})");
    EXPECT_EQ(got ? "" : got.error(), c.error) << (c.result ? *c.result : c.result.error());
  }
}

TEST_F(PageCallsTest, OnlyActionsStampTheGestureTime) {
  host->answer = [](const std::string&) { return HostResult<std::string>(R"({"ok":true})"); };
  for (const auto* op : {"read", "find", "title", "text_present", "selector_present", "console", "network"}) {
    ASSERT_TRUE(call(op));
    EXPECT_FALSE(b->state.live->gesture_at) << op;
  }
  for (const auto* op : {"click", "press", "type", "fill", "scroll"}) {
    // Cleared for each op, and the clock moved on, so that a stamp left by the op before cannot
    // pass for this one's.
    b->state.live->gesture_at.reset();
    now += 1s;
    ASSERT_TRUE(call(op));
    EXPECT_EQ(b->state.live->gesture_at, now) << op;
  }
}

// An action's gesture is in place while it runs (its window.open asks then)
// and taken back when it fails: the gesture the view had before stays, and a
// failed click arms nothing.
TEST_F(PageCallsTest, AFailedActionTakesItsGestureBack) {
  // Two seconds apart, so a restored earlier gesture can be told from the stamp the call itself
  // sets, which equals `now`.
  const auto earlier = now;
  now += 2s;
  struct Case {
    HostResult<std::string> result;
    std::optional<browser::Clock::time_point> before;
  };
  const std::vector<Case> cases{
      {R"({"stale":true,"error":"Unknown ref"})", earlier},
      {R"({"error":"Element not clickable"})", std::nullopt},
      {"null", earlier},
      {std::unexpected(std::string("TypeError: undefined is not an object")), std::nullopt},
  };
  for (const auto& c : cases) {
    b->state.live->gesture_at = c.before;
    std::optional<browser::Clock::time_point> during;
    host->answer = [&](const std::string&) {
      {
        // This runs on the host's thread while the caller waits in page_call. If page_call kept
        // live_mutex during the evaluation, this lock would block and the answer would not arrive.
        std::lock_guard lock(b->state.live_mutex);
        during = b->state.live->gesture_at;
      }
      return c.result;
    };
    EXPECT_FALSE(call("click", R"({"ref":1})"));
    EXPECT_EQ(during, now) << "stamped while the action runs";
    // An unset time is restored too: the view goes back to having no gesture, not to some default
    // time.
    EXPECT_EQ(b->state.live->gesture_at, c.before) << (c.result ? *c.result : c.result.error());
  }
  // a gesture of the person's that came while the action ran stays
  b->state.live->gesture_at.reset();
  host->answer = [&](const std::string&) {
    {
      std::lock_guard lock(b->state.live_mutex);
      // One millisecond off the action's stamp is enough: page_call restores the old time only
      // where gesture_at still equals its own stamp. Were it to restore regardless, the value
      // would be empty again, as before the call.
      b->state.live->gesture_at = now + 1ms;
    }
    return HostResult<std::string>(R"({"error":"Element not clickable"})");
  };
  EXPECT_FALSE(call("click", R"({"ref":1})"));
  EXPECT_EQ(b->state.live->gesture_at, now + 1ms);
}

TEST_F(PageCallsTest, ALateAnswerIsDroppedAndTheCallerIsFreedAtTheDeadline) {
  deadline = 100ms;
  host->answer = [](const std::string&) {
    // Four times the deadline, so the caller gives up at about 100 ms while this evaluation is
    // still running.
    std::this_thread::sleep_for(400ms);
    return HostResult<std::string>(R"({"title":"late"})");
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("title").error(), kNoAnswer);
  // The bound lies between the 100 ms deadline and the 400 ms answer, leaving room for a slow
  // machine while still showing that the caller did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms);
  host->answer = [](const std::string&) { return HostResult<std::string>(R"({"title":"now"})"); };
  // Each evaluation has its own Channel, so the first call's late value goes into one nobody reads
  // any more and cannot turn up as this call's answer.
  EXPECT_EQ(call("title")->at("title"), "now");
  std::this_thread::sleep_for(400ms);  // the late thread ends before the host goes
}

TEST_F(PageCallsTest, AFailedEvaluationIsLogged) {
  // Must exist before the call. The warning is written on the calling thread after the wait, so it
  // is captured by the time call returns.
  testing_support::LogCapture log;
  host->answer = [](const std::string&) { return HostResult<std::string>(std::unexpected("the run loop has ended")); };
  EXPECT_EQ(call("title").error(), kNoAnswer);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vantory] WARN browser.mcp.eval_failed err=\"the run loop has ended\""}));
}

TEST_F(PageCallsTest, EvaluateReadsThePageAgentsAnswer) {
  struct Case {
    std::string completion;  // what the host gives: the page agent's answer
    std::string answer;
    bool truncated = false;
  };
  // A value must be a string: "" is a valid empty result, while 7 or a missing value gives
  // "evaluation failed". The page's "truncated" is carried over even for a text far below the size
  // limit. The last two fail in page_answer, before evaluate looks for a value.
  const std::vector<Case> cases{
      {R"({"value":"{\"a\":1}"})", R"({"a":1})"},
      {R"({"value":""})", ""},
      {R"({"value":"cut in the page","truncated":true})", "cut in the page", true},
      {R"({"error":"boom"})", "error: boom"},
      {R"({})", "error: evaluation failed"},
      {R"({"value":7})", "error: evaluation failed"},
      {R"("not an object")", "error: Page did not respond within 10 s"},
      {"{bad", "error: Page did not respond within 10 s"},
  };
  for (const auto& c : cases) {
    host->answer = [&](const std::string&) { return HostResult<std::string>(c.completion); };
    auto got = evaluate(calls(), "a1", "t1", "1+1");
    EXPECT_EQ(got ? got->text : "error: " + got.error(), c.answer) << c.completion;
    if (got) {
      EXPECT_EQ(got->truncated, c.truncated) << c.completion;
    }
  }
  EXPECT_TRUE(host->scripts().back().ends_with("\"].evaluate(\"1+1\")")) << host->scripts().back();
}

TEST_F(PageCallsTest, SinceLastCallSendsTheCursorAndAsksAgainInANewDocument) {
  // Six answers for five runs, since the third run asks twice. They are used up in order, one for
  // each script.
  std::vector<std::string> answers{
      R"j({"lines":["[log] a (page:0)","[log] b (page:0)"],"nextSeq":2,"gen":"g1"})j",
      R"({"lines":[],"nextSeq":2,"gen":"g1"})",
      R"({"lines":[],"nextSeq":1,"gen":"g2"})",  // a reload: the old cursor skips the new entry
      R"j({"lines":["[log] c (page:0)"],"nextSeq":1,"gen":"g2"})j",
      R"j({"lines":["[log] d (page:0)"],"nextSeq":3})j",
      R"j({"lines":["[log] a (page:0)"],"nextSeq":4,"gen":"g3"})j",
  };
  std::size_t next = 0;
  host->answer = [&](const std::string&) { return HostResult<std::string>(answers.at(next++)); };
  auto run = [&](bool since) {
    auto got = console(calls(), "a1", "t1", std::nullopt, std::nullopt, since);
    return got ? *got : "error: " + got.error();
  };
  // No cursor yet, so 0 is sent. The gen differs from the empty stored one, but with a stored
  // number of 0 there is nothing to ask again; the cursor becomes (g1, 2).
  EXPECT_EQ(run(true), "[log] a (page:0)\n[log] b (page:0)");
  EXPECT_EQ(run(true), "(no console entries)");
  // Sends 2 and gets gen g2 in place of g1, so log_output drops that answer and asks again from 0,
  // which brings line c. The cursor becomes (g2, 1), hence the 1 in the next script.
  EXPECT_EQ(run(true), "[log] c (page:0)");
  EXPECT_EQ(run(true), "[log] d (page:0)");
  EXPECT_EQ(cursors.get("a1", "t1", "console"), (std::pair<std::string, std::uint64_t>{"g2", 3}))
      << "an answer without a gen keeps the stored one";
  EXPECT_EQ(run(false), "[log] a (page:0)");
  const auto scripts = host->scripts();
  ASSERT_EQ(scripts.size(), 6u);
  EXPECT_TRUE(scripts[0].ends_with(".console(null,null,0)"));
  EXPECT_TRUE(scripts[1].ends_with(".console(null,null,2)"));
  EXPECT_TRUE(scripts[2].ends_with(".console(null,null,2)"));
  EXPECT_TRUE(scripts[3].ends_with(".console(null,null,0)"));
  EXPECT_TRUE(scripts[4].ends_with(".console(null,null,1)"));
  EXPECT_TRUE(scripts[5].ends_with(".console(null,null,0)")) << "without since the cursor is not sent";
  EXPECT_EQ(cursors.get("a1", "t1", "console"), (std::pair<std::string, std::uint64_t>{"g3", 4}))
      << "every call moves the cursor";
  // Cursors are kept per kind, so the console calls left the network one unset, and the network
  // call below starts from 0.
  EXPECT_EQ(cursors.get("a1", "t1", "network"), std::nullopt);

  host->answer = [](const std::string&) { return HostResult<std::string>(R"({"lines":[],"nextSeq":0,"gen":"n"})"); };
  auto net = network(calls(), "a1", "t1", std::string("5xx"), std::string("api"), true);
  EXPECT_EQ(net.value_or("error"), "(no network entries)");
  EXPECT_TRUE(host->scripts().back().ends_with(".network(\"5xx\",\"api\",0)"));
  // log_output returns on an error before it reaches cursors.put, so the (n, 0) from the call
  // before remains.
  host->answer = [](const std::string&) { return HostResult<std::string>(R"({"error":"patternTooExpensive"})"); };
  EXPECT_EQ(network(calls(), "a1", "t1", std::nullopt, std::string("a{0,900}b"), true).error(), "patternTooExpensive");
  EXPECT_EQ(cursors.get("a1", "t1", "network"), (std::pair<std::string, std::uint64_t>{"n", 0}))
      << "a failed call leaves the cursor";
}

TEST_F(PageCallsTest, PresenceProbesAreFalseOnEveryFailure) {
  // Three ways to answer: a real true, a "present" that is a string and so does not count, and an
  // error.
  host->answer = [](const std::string& script) {
    if (script.find("text_present(\"here\")") != std::string::npos) return HostResult<std::string>(R"({"present":true})");
    if (script.find("selector_present") != std::string::npos) return HostResult<std::string>(R"({"present":"yes"})");
    return HostResult<std::string>(R"({"error":"x"})");
  };
  EXPECT_TRUE(text_present(calls(), "a1", "t1", "here"));
  EXPECT_FALSE(text_present(calls(), "a1", "t1", "gone"));
  EXPECT_FALSE(selector_present(calls(), "a1", "t1", "#x"));
  // The host would say true to this text; the probe is false because tab t9 has no record and
  // nothing is evaluated.
  EXPECT_FALSE(text_present(calls(), "a1", "t9", "here"));
}

}  // namespace
}  // namespace browser_mcp::ops
