// The page agent in real WebKitGTK views, driven through the page calls as
// the tools drive it: the outline, references going stale, keys, forms, the
// console and network rings and their filter patterns, and the deadline of
// an evaluation. This thread is GTK's main thread; the calls run on a worker.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/gtk_host.hpp"
#include "agents-plugin/agent_browser/browser/gtk_test_support.hpp"
#include "agents-plugin/agent_browser/browser/page_script.hpp"
#include "agents-plugin/agent_browser/browser_mcp/page_calls.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/https_server.hpp"


namespace browser_mcp::ops {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAgentNonce = "0123456789abcdef0123456789abcdef";

json::Object obj(std::string_view text) { return boost::json::parse(text).as_object(); }

std::string html(std::string_view body) {
  return "<!doctype html><html><head><title>T</title></head><body>" + std::string(body) + "</body></html>";
}

class PageAgentTest : public browser_test::GtkViewsTest {
 protected:
  PageAgentTest() : GtkViewsTest("page-agent") {}

  void SetUp() override {
    GtkViewsTest::SetUp();
    if (IsSkipped()) return;
    browser::Services services;
    services.host = host_;
    browser_ = std::make_unique<browser::Browser>(std::move(services));
  }

  void TearDown() override {
    browser_.reset();
    GtkViewsTest::TearDown();
  }

  void run_main_for(std::chrono::milliseconds d) { pump_for(d); }
  template <class F>
  auto worker(F work) {
    return on_worker(std::move(work));
  }

  // Opens `path` (routed to `page`) as the live view of a1/t1 with its page
  // script and waits until it has loaded.
  void open(std::string_view path, const std::string& page, const std::vector<std::string>& before = {}) {
    server_.route(path, testing_support::HttpAnswer{200, page, {{"Content-Type", "text/html"}}});
    browser::ViewRecord r;
    r.agent_id = "a1";
    r.tab_id = "t1";
    r.page_agent_nonce = std::string(kAgentNonce);
    browser_->state.live = r;
    browser::ViewSetup s;
    s.label = browser::view_label("a1", "t1");
    s.url = server_.http_url(path);
    s.store = browser::profile_store("default");
    s.bounds = {0, 0, 800, 600};
    s.user_scripts = before;
    s.user_scripts.push_back(
        browser::page_init_script(std::string(32, 'a'), std::string(32, 'b'), kAgentNonce, false, pending_, steps_));
    ASSERT_TRUE(worker([&] { return browser_->services.host->create(s); }));
    wait_loaded(path);
  }
  // The live view taken to `path` (routed to `page`), a document of its own
  // with an agent of its own, once it has loaded.
  void navigate(const std::string& path, const std::string& page) {
    server_.route(path, testing_support::HttpAnswer{200, page, {{"Content-Type", "text/html"}}});
    ASSERT_TRUE(worker([&] { return browser_->services.host->navigate(browser::view_label("a1", "t1"), server_.http_url(path)); }));
    wait_loaded(path);
  }
  void wait_loaded(std::string_view path) {
    const std::string want = "\"complete " + std::string(path) + "\"";
    std::string last;
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end && last != want) {
      last = js("document.readyState + ' ' + location.pathname");
      if (last != want) run_main_for(20ms);
    }
    ASSERT_EQ(last, want);
  }
  // A script's completion value in the page, as JSON text.
  std::string js(std::string_view script) {
    auto got = worker([&] { return browser_->services.host->evaluate(browser::view_label("a1", "t1"), script); });
    return got ? *got : "error: " + got.error();
  }

  // The same in the page agent's own world.
  std::string agent_js(std::string_view script) {
    auto got = worker([&] { return browser_->services.host->evaluate_agent(browser::view_label("a1", "t1"), script); });
    return got ? *got : "error: " + got.error();
  }

  PageCalls calls() { return PageCalls{*browser_, cursors_, {}, deadline_}; }
  std::expected<json::Object, std::string> call(std::string_view op, const json::Object& args = {}) {
    auto c = calls();
    return worker([&] { return page_call(c, "a1", "t1", op, args); });
  }
  // The text of an answer key, or the error.
  std::string text(std::string_view op, const json::Object& args, std::string_view key) {
    auto got = call(op, args);
    if (!got) return "error: " + got.error();
    auto it = got->find(key);
    if (it == got->end() || !it->value().is_string()) return "no " + std::string(key);
    return std::string(it->value().get_string());
  }
  std::string tree(std::string_view args = R"({"mode":"interactive"})") { return text("read", obj(args), "tree"); }
  std::string err(std::string_view op, std::string_view args) {
    auto got = call(op, obj(args));
    return got ? std::string("ok") : got.error();
  }
  std::string log_text(bool network, std::optional<std::string> filter, std::optional<std::string> pattern,
                       bool since) {
    auto c = calls();
    auto got = worker([&] {
      return network ? ops::network(c, "a1", "t1", filter, pattern, since)
                     : ops::console(c, "a1", "t1", filter, pattern, since);
    });
    return got ? *got : "error: " + got.error();
  }

  testing_support::HttpsServer server_;
  std::unique_ptr<browser::Browser> browser_;
  LogCursors cursors_;
  std::chrono::milliseconds deadline_ = 10s;
  std::chrono::milliseconds pending_ = browser::kPendingListed;  // the page agent's, for the next open()
  std::uint64_t steps_ = browser::kMatcherSteps;                  // its matcher's budget, likewise
};

TEST_F(PageAgentTest, TheOutlineNumbersElementsInDocumentOrderAndQuotesNamesWithSingleQuotes) {
  open("/outline", html(R"(<h1>Welcome</h1><p>Some text</p><div><button>Save</button></div>
    <button aria-label='Say "hi"'>x</button><label for="q">Query</label><input id="q">
    <input type="checkbox" checked disabled aria-label="Agree"><input type="hidden" value="h">
    <div style="display:none"><button>Hidden</button></div><img alt="Logo" width="10" height="10" src="data:,"><span></span>)"));
  EXPECT_EQ(tree(),
            "[1] heading \"Welcome\"\n"
            "  [2] text \"Some text\"\n"
            "  [3] button \"Save\"\n"
            "[4] button \"Say 'hi'\"\n"
            "[5] textbox \"Query\"\n"
            "[6] checkbox \"Agree\" checked,disabled\n"
            "[7] image \"Logo\"");
  EXPECT_EQ(text("click", obj(R"({"ref":4})"), "label"), "[4] button \"Say \"hi\"\"") << "a click label keeps quotes";
  EXPECT_EQ(text("read", obj(R"({"mode":"full"})"), "tree"),
            "[1] heading \"Welcome\"\n"
            "  [2] text \"Welcome\"\n"
            "  [3] text \"Some text\"\n"
            "  [4] button \"Save\"\n"
            "    [5] text \"Save\"\n"
            "[6] button \"Say 'hi'\"\n"
            "  [7] text \"x\"\n"
            "  [8] text \"Query\"\n"
            "[9] textbox \"Query\"\n"
            "[10] checkbox \"Agree\" checked,disabled\n"
            "[11] image \"Logo\"");
  EXPECT_EQ(text("find", obj(R"({"query":"SAVE"})"), "hits"), "[4] button \"Save\"\n[5] text \"Save\"");
  EXPECT_EQ(text("read", obj(R"({"mode":"selector","selector":"#nothing"})"), "tree"), "(no matches)");
}

TEST_F(PageAgentTest, APageWithoutControlsSaysSoExceptInSelectorMode) {
  open("/plain", html("<p>Just text</p><script>var x = 1;</script>"));
  EXPECT_EQ(tree(), "  [1] text \"Just text\"\n(no interactive elements)");
  EXPECT_EQ(text("read", obj(R"({"mode":"selector","selector":"p"})"), "tree"), "[1] text \"Just text\"");
  EXPECT_EQ(text("title", {}, "title"), "T");
}

TEST_F(PageAgentTest, ReferencesGoStaleWhenThePageIsLeftAndComeBackFromTheCache) {
  open("/first", html("<button onclick=\"window.clicks=(window.clicks||0)+1\">Go</button><a href=\"/second\">On</a>"));
  server_.route("/second", testing_support::HttpAnswer{200, html("<button>Other</button>"), {{"Content-Type", "text/html"}}});
  ASSERT_EQ(tree(), "[1] button \"Go\"\n[2] link \"On\"");
  ASSERT_EQ(js("window.kept = 'first document'; 1"), "1");
  ASSERT_TRUE(call("click", obj(R"({"ref":2})")));
  wait_loaded("/second");
  EXPECT_EQ(err("click", R"({"ref":1})"), "Unknown ref") << "a new document knows no old reference";
  ASSERT_EQ(js("history.back(); 1"), "1");
  wait_loaded("/first");
  ASSERT_EQ(js("window.kept"), "\"first document\"") << "shown again from the back-forward cache";
  EXPECT_EQ(err("click", R"({"ref":1})"), std::string(kStaleRef));
  EXPECT_EQ(err("type", R"({"ref":2,"text":"x"})"), std::string(kStaleRef));
  EXPECT_EQ(text("find", obj(R"({"query":"css:button"})"), "hits"), "[1] button \"Go\"") << "a new generation at 1";
  EXPECT_EQ(err("click", R"({"ref":1})"), "ok");
  EXPECT_EQ(js("window.clicks"), "1");
}

TEST_F(PageAgentTest, KeysActOnTheFocusedElementOrAreRefused) {
  open("/keys", html(R"(<input id="f"><textarea id="t"></textarea><form onsubmit="window.sent=1;return false">
    <input id="s"></form><script>document.addEventListener("keydown", function (e) {
      if (e.key === "F5" && window.cancelF5) e.preventDefault(); });</script>)"));
  struct Case {
    std::string setup;  // run first in the page
    std::string args;
    std::string answer;
    std::string check;  // an expression and what it must give
    std::string want;
  };
  const std::vector<Case> cases{
      {"f.value = ''; f.focus()", R"({"key":"a","modifiers":["ctrl"]})", "ok", "f.value", "\"\""},
      {"f.focus()", R"({"key":"a"})", "ok", "f.value", "\"a\""},
      {"f.value = 'ab\\u{1F468}\\u200D\\u{1F469}\\u200D\\u{1F467}'; f.focus(); f.setSelectionRange(f.value.length, f.value.length)",
       R"({"key":"Backspace"})", "ok", "f.value", "\"ab\""},
      {"f.value = 'xyz'; f.focus(); f.setSelectionRange(1, 1)", R"({"key":"Delete"})", "ok", "f.value", "\"xz\""},
      {"f.value = 'xyz'; f.focus(); f.setSelectionRange(0, 0)", R"({"key":"Backspace"})", "ok", "f.value", "\"xyz\""},
      {"document.activeElement.blur()", R"({"key":" "})", "unsupported key:  ", "1", "1"},
      {"document.activeElement.blur()", R"({"key":"F5"})", "unsupported key: F5", "1", "1"},
      {"window.cancelF5 = true", R"({"key":"F5"})", "ok", "1", "1"},
      {"t.value = 'a'; t.focus()", R"({"key":"Enter"})", "ok", "t.value", "\"a\""},
      {"s.focus()", R"({"key":"Enter"})", "ok", "window.sent", "1"},
      {"f.focus()", R"({"key":"Tab","modifiers":"shift"})", "ok", "document.activeElement.id", "\"s\""},
      {"f.value = 'abc'; f.focus(); f.setSelectionRange(3, 3)", R"({"key":"ArrowLeft"})", "ok", "f.selectionStart", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup + " " + c.args);
    ASSERT_NE(js(c.setup + "; 1").substr(0, 6), "error:");
    EXPECT_EQ(err("press", c.args), c.answer);
    EXPECT_EQ(js(c.check), c.want);
  }
}

TEST_F(PageAgentTest, TabOnAPageWithOneFocusableElementKeepsItFocused) {
  open("/one", html("<p>text</p><button id=\"only\">Only</button>"));
  EXPECT_EQ(err("press", R"({"key":"Tab"})"), "ok");
  EXPECT_EQ(js("document.activeElement.id"), "\"only\"");
  EXPECT_EQ(err("press", R"({"key":"Tab"})"), "ok");
  EXPECT_EQ(js("document.activeElement.id"), "\"only\"");
}

TEST_F(PageAgentTest, FillStopsAtAnUnknownReferenceKeepingWhatItFilled) {
  open("/form", html(R"(<input id="a" aria-label="A"><select id="s" aria-label="S"><option>x</option>
    <option>y</option></select><input id="c" type="checkbox" aria-label="C"><p>no</p>)"));
  ASSERT_EQ(tree(), "[1] textbox \"A\"\n[2] combobox \"S\"\n[3] checkbox \"C\"\n  [4] text \"no\"");
  EXPECT_EQ(err("fill", R"({"fields":[{"ref":1,"value":"one"},{"ref":99,"value":"two"}]})"), "Unknown ref");
  EXPECT_EQ(js("a.value"), "\"one\"");
  auto filled = call("fill", obj(R"({"fields":[{"ref":2,"value":"y"},{"ref":3,"value":true}]})"));
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(filled->at("count"), json::Value(2));
  EXPECT_EQ(filled->at("ok"), json::Value(true));
  EXPECT_EQ(js("s.value + c.checked"), "\"ytrue\"");
  EXPECT_EQ(err("fill", R"({"fields":[{"ref":4,"value":"x"}]})"), "Not editable");
  EXPECT_EQ(err("fill", R"({"fields":{"ref":1}})"), "Invalid fields");
  EXPECT_EQ(err("type", R"({"ref":1,"text":"+2"})"), "ok");
  EXPECT_EQ(js("a.value"), "\"one+2\"");
}

TEST_F(PageAgentTest, TheConsoleRingKeepsTheLast500AndCutsLongTexts) {
  open("/ring", html("<p>ring</p>"));
  ASSERT_EQ(js("for (var i = 0; i < 600; i++) console.log('m' + i); console.warn('x'.repeat(3000), {a: 1}); 1"), "1");
  auto got = call("console", console_call_args(std::nullopt, std::nullopt, 0));
  ASSERT_TRUE(got) << got.error();
  const auto& lines = got->at("lines").as_array();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front().as_string(), "[log] m101 (page:0)");
  EXPECT_EQ(got->at("nextSeq").to_number<std::uint64_t>(), 601u);
  EXPECT_EQ(lines.back().as_string(), "[warn] " + std::string(2000, 'x') + "\u2026 (page:0)")
      << "the arguments are joined before the text is cut";
  EXPECT_EQ(log_text(false, "warn", std::nullopt, false), lines.back().as_string());
}

TEST_F(PageAgentTest, PatternsRunInLinearTimeAndRefuseWhatNeedsBacktracking) {
  open("/patterns", html("<p>patterns</p>"));
  // 50 messages of 1999 letters and a "!": 100,000 letters a backtracking engine would take forever on.
  ASSERT_EQ(js("for (var i = 0; i < 50; i++) console.log('a'.repeat(1999) + '!'); 1"), "1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(log_text(false, std::nullopt, "(a+)+$", false), "(no console entries)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // every message matches: the answer's limit (about 20 KB) keeps the first
  // ten and a part of the eleventh, and the last five asked for alone come whole
  const std::string line = "[log] " + std::string(1999, 'a') + "! (page:0)";
  const std::string first = log_text(false, std::nullopt, "(a+)+!$", false);
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += line + "\n";
  EXPECT_TRUE(first.starts_with(ten + "[log] aaa")) << first.substr(0, 100);
  EXPECT_TRUE(first.ends_with("a\n(truncated=true)")) << first.substr(first.size() - 40);
  auto last = call("console", console_call_args(std::nullopt, "(a+)+!$", 45));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->at("lines").as_array(), (boost::json::array{json::String(line), json::String(line), json::String(line),
                                                              json::String(line), json::String(line)}));
  EXPECT_FALSE(last->contains("truncated"));
  struct Case {
    std::string pattern;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"(?=a)", "error: patternTooExpensive"},   {"(?<!a)b", "error: patternTooExpensive"},
      {"(a)\\1", "error: patternTooExpensive"},  {"a{3000}", "error: patternTooExpensive"},
      {"(a", "error: Invalid pattern"},          {std::string(201, 'a'), "error: Invalid pattern"},
      {"[b-c]|zz", "(no console entries)"},      {"^a{2,}[?]$", "(no console entries)"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_text(false, std::nullopt, c.pattern, false), c.answer) << c.pattern;
}

// The budget runs scaled down (10 million steps for the page's 50 million,
// which the script holds unless told otherwise): the full one costs a busy
// machine more than the page's 10 s answer time.
TEST_F(PageAgentTest, TheMatchersBudgetIsCountedInStepsOverAWholeCall) {
  const std::string shipped = browser::page_init_script(std::string(32, 'a'), std::string(32, 'b'), kAgentNonce, false);
  EXPECT_NE(shipped.find("var STEPS_MAX = 50000000;"), std::string::npos);
  EXPECT_EQ(shipped.find("__VANTORY_STEPS_MAX__"), std::string::npos);

  steps_ = browser::kMatcherSteps / 5;
  open("/budget", html("<p>budget</p>"));
  // "a{0,900}b" keeps about 900 threads alive on a run of letters: some 4
  // million steps a message, of a budget of 10 million a call.
  ASSERT_EQ(js("for (var i = 0; i < 2; i++) console.log('a'.repeat(2000)); 1"), "1");
  EXPECT_EQ(log_text(false, std::nullopt, "a{0,900}b", false), "(no console entries)");
  ASSERT_EQ(js("for (var i = 0; i < 6; i++) console.log('a'.repeat(2000)); 1"), "1");
  EXPECT_EQ(log_text(false, std::nullopt, "a{0,900}b", false), "error: patternTooExpensive");
  EXPECT_EQ(log_text(false, "info", "a{0,900}b", false), "(no console entries)") << "only tested entries count";
}

TEST_F(PageAgentTest, SinceLastCallResumesAndStartsAgainAfterAReload) {
  const std::string page = html(R"(<p>logs</p><script>console.log("hello");
    fetch("/data?secret=1").then(function (r) { return r.text(); }).then(function () { window.got = 1; });</script>)");
  server_.route("/data", testing_support::HttpAnswer{200, "12345", {{"Content-Type", "text/plain"}}});
  open("/logs", page);
  const auto fetched = [&] {
    for (int i = 0; i < 500 && js("window.got") != "1"; ++i) run_main_for(10ms);
  };
  fetched();
  EXPECT_EQ(log_text(false, std::nullopt, std::nullopt, true), "[log] hello (page:0)");
  EXPECT_EQ(log_text(false, std::nullopt, std::nullopt, true), "(no console entries)");
  const std::string request = log_text(true, "2xx", std::nullopt, true);
  EXPECT_TRUE(request.starts_with("GET 127.0.0.1:")) << request;
  EXPECT_NE(request.find("/data 200 fetch "), std::string::npos) << "the query is left out: " << request;
  EXPECT_TRUE(request.ends_with("ms 5B")) << request;
  EXPECT_EQ(log_text(true, std::nullopt, std::nullopt, true), "(no network entries)");
  EXPECT_EQ(log_text(true, "4xx", std::nullopt, false), "(no network entries)");
  ASSERT_EQ(js("console.log('more'); 1"), "1");
  EXPECT_EQ(log_text(false, std::nullopt, std::nullopt, true), "[log] more (page:0)");

  ASSERT_EQ(js("location.reload(); 1"), "1");
  run_main_for(200ms);
  wait_loaded("/logs");
  fetched();
  EXPECT_EQ(log_text(false, std::nullopt, std::nullopt, true), "[log] hello (page:0)") << "a new document, read whole";
  EXPECT_NE(log_text(true, std::nullopt, "^127\\.0\\.0\\.1:\\d+/data$", true), "(no network entries)");
}

TEST_F(PageAgentTest, RequestsOfEveryKindAreRecordedWithTheirClass) {
  server_.route("/api", testing_support::HttpAnswer{201, "abc", {{"Content-Type", "text/plain"}}});
  server_.route("/pic", testing_support::HttpAnswer{404, "no", {{"Content-Type", "text/plain"}}});
  open("/requests", html(R"(<img src="/pic?size=1" width="5" height="5"><script>
    var x = new XMLHttpRequest(); x.open("post", "/api?token=secret");
    x.onloadend = function () { window.xhrDone = 1; }; x.send("body");
    fetch("http://127.0.0.1:1/refused").catch(function () { window.refused = 1; });</script>)"));
  for (int i = 0; i < 500 && js("window.xhrDone + window.refused") != "2"; ++i) run_main_for(10ms);
  const std::string all = log_text(true, std::nullopt, std::nullopt, false);
  SCOPED_TRACE(all);
  const std::string xhr = log_text(true, "2xx", std::nullopt, false);
  EXPECT_TRUE(xhr.starts_with("POST 127.0.0.1:") && xhr.find("/api 201 xhr ") != std::string::npos) << xhr;
  EXPECT_TRUE(xhr.ends_with("ms 3B")) << xhr;
  const std::string failed = log_text(true, "failed", std::nullopt, false);
  EXPECT_TRUE(failed.starts_with("GET 127.0.0.1:1/refused 0 fetch ")) << failed;
  EXPECT_TRUE(failed.ends_with("ms 0B")) << failed;
  EXPECT_NE(all.find("/pic unknown img "), std::string::npos) << "an image's timing has no status; no query";
  EXPECT_EQ(log_text(true, "4xx", std::nullopt, false), "(no network entries)") << "unknown is in no class";
  EXPECT_EQ(log_text(true, std::nullopt, "refused$", false), failed);
  EXPECT_EQ(log_text(true, "3xx", std::nullopt, false), "(no network entries)");
}

// The pending time runs scaled down (2 s for the page's 15 s, which the
// script holds unless told otherwise).
TEST_F(PageAgentTest, APendingRequestIsListedOnceOverdueAndAgainWhenItSettles) {
  const std::string shipped = browser::page_init_script(std::string(32, 'a'), std::string(32, 'b'), kAgentNonce, false);
  EXPECT_NE(shipped.find("var PENDING_MS = 15000;"), std::string::npos);
  EXPECT_EQ(shipped.find("__VANTORY_PENDING_MS__"), std::string::npos);

  pending_ = 2000ms;
  server_.route("/late", testing_support::HttpAnswer{200, "ok", {{"Content-Type", "text/plain"}}, 5000});
  open("/pending", html("<p>pending</p>"));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(js("fetch('/late').then(function (r) { return r.text(); }).then(function () { window.lateDone = 1; }); 1"), "1");
  const auto after = std::chrono::steady_clock::now();
  EXPECT_EQ(log_text(true, std::nullopt, std::nullopt, true), "(no network entries)") << "still running";
  auto until = [&](std::chrono::steady_clock::time_point at) {
    run_main_for(std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::steady_clock::now())));
  };
  until(before + 500ms);
  EXPECT_EQ(log_text(true, std::nullopt, std::nullopt, false), "(no network entries)") << "not pending before its time";
  until(after + pending_ + 200ms);
  const std::string pending = log_text(true, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(pending.starts_with("GET 127.0.0.1:") && pending.ends_with("/late pending")) << pending;
  EXPECT_EQ(log_text(true, "failed", std::nullopt, false), pending) << "an overdue request counts as failed";
  EXPECT_EQ(log_text(true, "2xx", std::nullopt, false), "(no network entries)");
  for (int i = 0; i < 1000 && js("window.lateDone") != "1"; ++i) run_main_for(10ms);
  const std::string settled = log_text(true, std::nullopt, std::nullopt, true);
  EXPECT_NE(settled.find("/late 200 fetch "), std::string::npos) << "listed again once settled: " << settled;
}

TEST_F(PageAgentTest, EvaluateGivesTextsAndALateAnswerIsDropped) {
  open("/eval", html("<p>eval</p>"));
  struct Case {
    std::string expression;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"({a: [1, 'x']})", R"({"a":[1,"x"]})"},
      {"'plain'", "plain"},
      {"undefined", ""},
      {"throw new Error('boom')", "error: boom"},
      {"notDefinedAnywhere", "error: Can't find variable: notDefinedAnywhere"},
  };
  auto run = [&](std::string_view expression) {
    auto c = calls();
    return worker([&] { return ops::evaluate(c, "a1", "t1", expression); });
  };
  for (const auto& c : cases) {
    auto got = run(c.expression);
    EXPECT_EQ(got ? got->text : "error: " + got.error(), c.answer) << c.expression;
  }
  auto lines = run("var s = ''; for (var i = 0; i < 5000; i++) s += 'line ' + (1000 + i) + '\\n'; s");
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->truncated);
  EXPECT_LE(lines->text.size(), kTextPageBytes);
  EXPECT_TRUE(lines->text.ends_with("line 3047")) << lines->text.substr(lines->text.size() - 20);

  deadline_ = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto late = run("var end = Date.now() + 1500; while (Date.now() < end) {} 'late'");
  EXPECT_EQ(late ? late->text : late.error(), std::string(kNoAnswer));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  deadline_ = 10s;
  auto next = run("'next'");
  EXPECT_EQ(next ? next->text : next.error(), "next") << "the late answer went nowhere";
}

// What a page's setter does to the object (or list) it is run on: it gives
// it the page's long text as an own property, which would cross whole.
constexpr std::string_view kLeakDefine = "Object.defineProperty(this, ";
const std::string kLeak = std::string(kLeakDefine) + "'leak', {value: window.big, enumerable: true});";
const std::string kLeakAtZero =
    std::string(kLeakDefine) + "'0', {value: window.big, enumerable: true, writable: true, configurable: true});";

// A page that replaces a built-in the answers are made or cut with, after
// the agent was installed: the answer still comes cut and says what is in
// the page (each case on a page of its own, the replacement alone).
TEST_F(PageAgentTest, APageThatReplacesBuiltInsCannotUndoTheAnswerCut) {
  const std::string agent = "window['vantoryPageAgent_" + std::string(kAgentNonce) + "']";
  struct Case {
    std::string replacement;
    std::string call;  // on the agent
    std::string key;   // of its answer, a text or the first of a list
    std::string want;  // what that starts with
  };
  const std::vector<Case> cases{
      {"String.prototype.slice = function () { return String(this); }", "evaluate('window.big')", "value", "xxx"},
      {"Array.prototype.push = function () { this[this.length] = window.big; return this.length; }",
       "console(null, null, 0)", "lines", "[log] one"},
      {"Array.prototype.forEach = function () {}", "evaluate('({a: 1})')", "value", R"({"a":1})"},
      {"JSON.stringify = function () { return window.big; }", "evaluate('({a: 1})')", "value", R"({"a":1})"},
      {"Function.prototype.apply = function () { return {value: window.big}; }", "evaluate('\"plain\"')", "value",
       "plain"},
      {"Reflect.apply = function () { return {value: window.big}; }", "evaluate('\"plain\"')", "value", "plain"},
      // setters and toJSON on the prototypes the answer's copy would have
      {"Object.defineProperty(Object.prototype, 'value', {set: function () { " + kLeak + " }, configurable: true})",
       "evaluate('\"plain\"')", "value", "plain"},
      {"Object.defineProperty(Object.prototype, 'truncated', {set: function () { " + kLeak + " }, configurable: true})",
       "evaluate('window.big')", "value", "xxx"},
      {"Object.defineProperty(Array.prototype, '0', {set: function () { " + kLeakAtZero + " }, configurable: true})",
       "console(null, null, 0)", "lines", "[log] one"},
      {"Object.prototype.toJSON = function () { return window.big; }", "evaluate('\"plain\"')", "value", "plain"},
      {"Array.prototype.toJSON = function () { return window.big; }", "console(null, null, 0)", "lines", "[log] one"},
      // read by every property descriptor that inherits it
      {"Object.prototype.get = function () { return window.big; }", "console(null, null, 0)", "lines", "[log] one"},
  };
  open("/replaced", html("<p>replaced</p>"));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replacement);
    // a document of its own, with an agent of its own
    navigate("/replaced" + std::to_string(n++), html("<p>replaced</p>"));
    ASSERT_EQ(js("console.log('one'); window.big = 'x'.repeat(3000000); " + c.replacement + "; 1"), "1");
    // the page's world cannot reach the agent's: the same done there
    ASSERT_EQ(agent_js("window.big = 'x'.repeat(3000000); " + c.replacement + "; 1"), "1");
    const std::string raw = agent_js(agent + "." + c.call);
    EXPECT_LE(raw.size(), 21000u) << "the answer crossed whole";
    boost::system::error_code ec;
    auto parsed = boost::json::parse(raw, ec);
    ASSERT_FALSE(ec) << raw.substr(0, 200);
    ASSERT_TRUE(parsed.is_object()) << raw.substr(0, 200);
    const auto* v = parsed.as_object().if_contains(c.key);
    if (v && v->is_array() && !v->as_array().empty()) v = &v->as_array().front();
    if (!v || !v->is_string()) {
      ADD_FAILURE() << "no " << c.key << ": " << raw.substr(0, 200);
      continue;
    }
    EXPECT_TRUE(std::string_view(v->as_string()).starts_with(c.want)) << std::string_view(v->as_string()).substr(0, 80);
  }
  // through the page calls, a value cut in the page and again to the page's size
  auto c = calls();
  ASSERT_EQ(js("String.prototype.slice = function () { return String(this); }; 1"), "1");
  auto got = worker([&] { return ops::evaluate(c, "a1", "t1", "({a: window.big})"); });
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->truncated);
  EXPECT_LE(got->text.size(), kTextPageBytes);
  EXPECT_TRUE(got->text.starts_with("{\"a\":\"xxx")) << got->text.substr(0, 40);
}

// 300 MB in the page behind a replaced slice or a setter on a prototype of
// the answer's: the call answers within a second, at most the cut, and the
// main loop keeps turning (the window's clicks answer).
TEST_F(PageAgentTest, AHugeStringBehindAReplacedBuiltInAnswersCutAndQuickly) {
  struct Case {
    std::string page;  // run before the call, window.big already there
    std::string op;    // "evaluate" of window.big, or "console" after a log
  };
  const std::vector<Case> cases{
      {"String.prototype.slice = function () { return String(this); }", "evaluate"},
      {"Object.defineProperty(Object.prototype, 'value', {set: function () { " + kLeak + " }, configurable: true})",
       "evaluate"},
      {"Object.defineProperty(Array.prototype, '0', {set: function () { " + kLeakAtZero + " }, configurable: true})",
       "evaluate"},
      {"Object.defineProperty(Array.prototype, '0', {set: function () { " + kLeakAtZero + " }, configurable: true})",
       "console"},
  };
  open("/huge", html("<p>huge</p>"));
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.page + " " + k.op);
    navigate("/huge" + std::to_string(n++), html("<p>huge</p>"));
    ASSERT_EQ(js("console.log('one'); window.big = 'x'.repeat(300 * 1000 * 1000); " + k.page + "; 1"), "1");
    auto c = calls();
    auto [got, took, longest] = on_worker_timed([&]() -> std::expected<std::string, std::string> {
      if (k.op == "console") return ops::console(c, "a1", "t1", std::nullopt, std::nullopt, false);
      auto page = ops::evaluate(c, "a1", "t1", "window.big");
      if (!page) return std::unexpected(page.error());
      if (!page->truncated) return std::unexpected("not cut");
      return page->text;
    });
    ASSERT_TRUE(got) << got.error();
    EXPECT_LE(got->size(), kTextPageBytes);
    EXPECT_TRUE(got->starts_with(k.op == "console" ? "[log] one" : "xxx")) << got->substr(0, 40);
    EXPECT_LT(took, 1s);
    EXPECT_LT(longest, 500ms) << "a pass of the main loop was held";
    ASSERT_EQ(js("window.big = null; 1"), "1");
  }
}

// What a page throws, 200 MB of it, from its own eval (which runs the
// call), from the evaluated script, or behind an Error.prototype.message
// getter that answers or throws it: the evaluation answers a short error
// within a second, the main loop keeps turning, and the log's lines are
// short.
TEST_F(PageAgentTest, AnExceptionOfAnyLengthAnswersAShortErrorQuickly) {
  const std::string message_gives =
      "Object.defineProperty(Error.prototype, 'message', {get: function () { return window.big; }, configurable: true});";
  const std::string message_throws =
      "Object.defineProperty(Error.prototype, 'message', {get: function () { throw window.big; }, configurable: true});";
  // the page's eval replaced for the one call (the page's 200 MB then go)
  const std::string once = "const own = window.eval; window.eval = function () { window.eval = own; ";
  struct Case {
    std::string page;        // run after window.big is made
    std::string expression;  // evaluated
    std::string want;        // what the error starts with
  };
  const std::vector<Case> cases{
      {once + "throw window.big; };", "1 + 1", std::string(kNoAnswer)},
      {message_gives + once + "throw new Error(); };", "1 + 1", std::string(kNoAnswer)},
      {message_throws + once + "throw new Error(); };", "1 + 1", std::string(kNoAnswer)},
      {"", "throw window.big", "xxxxxxxx"},
      {message_gives, "throw new Error()", "xxxxxxxx"},
      {message_throws, "throw new Error()", "An exception whose text could not be read"},
  };
  open("/thrown", html("<p>thrown</p>"));
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.page + " " + k.expression);
    navigate("/thrown" + std::to_string(n++), html("<p>thrown</p>"));
    ASSERT_EQ(js("window.big = 'x'.repeat(200 * 1000 * 1000); " + k.page + " 1"), "1");
    testing_support::LogCapture log;
    auto c = calls();
    auto [got, took, longest] = on_worker_timed([&] { return ops::evaluate(c, "a1", "t1", k.expression); });
    ASSERT_FALSE(got) << got->text.substr(0, 40);
    EXPECT_LE(got.error().size(), 1000u) << got.error().substr(0, 40);
    EXPECT_TRUE(got.error().starts_with(k.want)) << got.error().substr(0, 60);
    std::printf("thrown by `%s` answered in %lld ms\n", k.expression.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 1s);
    EXPECT_LT(longest, 500ms) << "a pass of the main loop was held";
    for (const auto& line : log.lines()) EXPECT_LE(line.size(), 1000u) << line.substr(0, 80);
    ASSERT_EQ(js("window.big = null; 1"), "1");
  }
}

// A value's answer is its JSON.stringify: own enumerable keys (an element
// has none: every property is inherited, and no getter of it runs), toJSON
// with its key, holes as null, the empty text where JSON gives nothing, and
// JSON's error for a cycle or a BigInt. The keys are taken with the
// Object.keys of the install: the page's later one lists nothing.
TEST_F(PageAgentTest, AnEvaluatedValueAnswersAsJsonWritesIt) {
  open("/json", html("<a href=\"/x\">link</a>"));
  struct Case {
    std::string expression;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"document.querySelector('a')", "{}"},
      {"(function () {})", ""},
      {"Symbol('s')", ""},
      {"({toJSON: function () { return undefined; }})", ""},
      {"new Date(0)", "\"1970-01-01T00:00:00.000Z\""},
      {"[1, , 3, undefined, function () {}]", "[1,null,3,null,null]"},
      {"(() => { const o = {a: 1}; o.self = o; return o; })()", "error: JSON.stringify cannot serialize cyclic structures."},
      {"({a: [{b: 2n}]})", "error: JSON.stringify cannot serialize BigInt."},
      {"Object.create({inherited: 1}, {own: {value: 2, enumerable: true}, hidden: {value: 3}})", R"({"own":2})"},
      {"({f: function () {}, u: undefined, n: null, nan: NaN})", R"({"n":null,"nan":null})"},
      {"({a: {toJSON: function (k) { return 'key ' + k; }}, l: [{toJSON: function (k) { return 'at ' + k; }}]})",
       R"({"a":"key a","l":["at 0"]})"},
      {"(() => { const shared = {x: 1}; return [shared, shared]; })()", R"([{"x":1},{"x":1}])"},
  };
  auto run = [&](std::string_view expression) {
    auto c = calls();
    auto got = worker([&] { return ops::evaluate(c, "a1", "t1", expression); });
    return got ? got->text : "error: " + got.error();
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.expression), c.answer) << c.expression;
  ASSERT_EQ(js("Object.keys = function () { return []; }; Array.isArray = function () { return false; }; 1"), "1");
  EXPECT_EQ(run("({a: [1]})"), R"({"a":[1]})") << "the built-ins of the install";
}

// Events the page dispatches itself are not the document's: a pagehide of
// its own leaves the references and both logs as they were, and a record
// it forges is cut in each field.
TEST_F(PageAgentTest, APagesOwnPagehideAndRecordsChangeNothingOrAreCut) {
  open("/own-events", html("<button onclick=\"window.clicks=(window.clicks||0)+1\">Go</button>"));
  ASSERT_EQ(tree(), "[1] button \"Go\"");
  ASSERT_EQ(js("console.log('kept'); window.dispatchEvent(new Event('pagehide')); 1"), "1");
  EXPECT_EQ(err("click", R"({"ref":1})"), "ok");
  EXPECT_EQ(js("window.clicks"), "1");
  EXPECT_EQ(log_text(false, std::nullopt, std::nullopt, false), "[log] kept (page:0)");

  const std::string record = "vantoryRecord_" + std::string(kAgentNonce);
  ASSERT_EQ(js("const long = 'y'.repeat(1000000);"
               "const hand = (r) => window.dispatchEvent(new CustomEvent('" + record + "', {detail: JSON.stringify(r)}));"
               "hand({t: 'c', level: 'warn', text: 'forged', source: 's'.repeat(20000), line: 3});"
               "hand({t: 'q', id: 9001, method: 'm'.repeat(20000), url: 'http://a.example/' + 'p'.repeat(20000), kind: 'fetch'});"
               "hand({t: 's', id: 9001, status: 200, bytes: 5});"
               "hand({t: 'c', level: 'warn', text: long, source: '', line: 4}); 1"),
            "1");
  const std::string warned = log_text(false, "warn", std::nullopt, false);
  EXPECT_EQ(warned, "[warn] forged (" + std::string(8192, 's') + ":3)") << warned.substr(0, 80);
  // the address cut to 8192 units, of which its host and path are kept
  const std::string requested = log_text(true, std::nullopt, "a\\.example", false);
  EXPECT_TRUE(requested.starts_with(std::string(32, 'M') + " a.example/" + std::string(8192 - 17, 'p') + " 200 fetch "))
      << requested.substr(0, 80) << " ... " << requested.size();
  EXPECT_TRUE(requested.ends_with("ms 5B")) << requested.substr(requested.size() - std::min<std::size_t>(40, requested.size()));
}

// The page script watches no passkey request: there is no
// navigator.credentials in either world to watch. When a WebKitGTK brings
// one, the watch belongs in the page's world part.
TEST_F(PageAgentTest, ThisWebKitHasNoCredentialsToWatch) {
  open("/credentials", html("<p>credentials</p>"));
  EXPECT_EQ(js("typeof navigator.credentials + ' ' + typeof PublicKeyCredential"), "\"undefined undefined\"");
  EXPECT_EQ(agent_js("typeof navigator.credentials"), "\"undefined\"");
}

TEST_F(PageAgentTest, APageCannotRemoveOrReplaceTheAgentAndAPageWithoutItDoesNotAnswer) {
  open("/bare", html("<p>bare</p>"));
  const std::string title = text("title", obj("{}"), "title");
  const std::string name = "window['vantoryPageAgent_" + std::string(kAgentNonce) + "']";
  // not among the page's names, and neither deleted, nor overwritten, nor its
  // methods replaced, from the page's world or its own
  EXPECT_EQ(js("Object.getOwnPropertyNames(window).some((k) => k.startsWith('vantoryPageAgent_'))"), "false");
  const std::string tamper = "delete " + name + "; " + name + " = {title: () => ({title: 'forged'})}; " + name +
                             ".title = () => ({title: 'forged'}); 1";
  ASSERT_EQ(js(tamper), "1");
  ASSERT_EQ(agent_js(tamper + "; Object.keys(window).includes('vantoryPageAgent_" + std::string(kAgentNonce) + "')"),
            "false");
  EXPECT_EQ(err("title", "{}"), "ok");
  EXPECT_EQ(text("title", obj("{}"), "title"), title);
  EXPECT_NE(title, "forged");
  // a document whose agent answers to another name
  {
    std::lock_guard lock(browser_->state.live_mutex);
    browser_->state.live->page_agent_nonce = std::string(32, 'f');
  }
  EXPECT_EQ(err("title", "{}"), std::string(kNoAnswer));
  auto c = calls();
  EXPECT_FALSE(worker([&] { return text_present(c, "a1", "t1", "bare"); }));
}

TEST_F(PageAgentTest, PresenceProbesAndScrolling) {
  open("/probe", html("<div style=\"height:5000px\">tall text</div><p id=\"end\">end</p>"));
  auto c = calls();
  EXPECT_TRUE(worker([&] { return text_present(c, "a1", "t1", "tall text"); }));
  EXPECT_FALSE(worker([&] { return text_present(c, "a1", "t1", "absent"); }));
  EXPECT_TRUE(worker([&] { return selector_present(c, "a1", "t1", "#end"); }));
  EXPECT_FALSE(worker([&] { return selector_present(c, "a1", "t1", "[[["); }));
  EXPECT_EQ(text("scroll", obj(R"({"direction":"left"})"), "text"), "Scrolled to y=800");
  EXPECT_EQ(text("scroll", obj(R"({"direction":"up","amount":300})"), "text"), "Scrolled to y=500");
}

}  // namespace
}  // namespace browser_mcp::ops

namespace browser_mcp::ops {
namespace {

// The built-ins a page replaces in its own world before anything asks:
// join answering 200 keys of 1 MB, toLowerCase, querySelectorAll and
// Date.now. Every call answers as on a plain page, within a second, cut,
// while the main loop turns.
TEST_F(PageAgentTest, APageThatReplacesItsBuiltInsGetsThePlainAnswersQuickly) {
  const std::string page = html(
      "<button id=\"go\">Go now</button><input id=\"q\" aria-label=\"Query\">"
      "<script>window.big = 'x'.repeat(1000000); const huge = {};"
      "for (let i = 0; i < 200; i++) huge['k' + i + window.big] = window.big;"
      "Array.prototype.join = function () { return huge; };"
      "String.prototype.toLowerCase = function () { return huge; };"
      "document.querySelectorAll = function () { return [huge]; };"
      "Date.now = () => 0; console.log('one');</script>");
  open("/replaced-early", page);
  struct Case {
    std::string op;
    std::string args;
    std::string key;
    std::string want;  // what the answer's text holds
  };
  const std::vector<Case> cases{
      {"find", R"({"query":"Go"})", "hits", "button \"Go now\""},
      {"read", R"({"mode":"interactive"})", "tree", "textbox \"Query\""},
      {"console", R"({"level":null,"pattern":null,"sinceSeq":0})", "lines", "[log] one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto pc = calls();
    auto [got, took, longest] = on_worker_timed([&] { return page_call(pc, "a1", "t1", c.op, obj(c.args)); });
    ASSERT_TRUE(got) << got.error();
    const std::string raw = boost::json::serialize(*got);
    EXPECT_LE(raw.size(), 30000u) << raw.substr(0, 200);
    const auto* v = got->if_contains(c.key);
    if (v && v->is_array() && !v->as_array().empty()) v = &v->as_array().front();
    ASSERT_TRUE(v && v->is_string()) << raw.substr(0, 300);
    EXPECT_NE(std::string_view(v->as_string()).find(c.want), std::string::npos) << raw.substr(0, 300);
    EXPECT_LT(took, 1s);
    EXPECT_LT(longest, 500ms) << "a pass of the main loop was held";
  }
  EXPECT_EQ(log_text(false, std::nullopt, std::nullopt, false), "[log] one (page:0)");
  EXPECT_EQ(err("click", R"({"ref":1})"), "ok");
}

// What a page (or the opener of its window) put under the agent's name before
// the agent's script ran stands in for nothing: the agent lives in a world of
// its own, where the page's names are not.
TEST_F(PageAgentTest, ANameDefinedBeforeTheAgentStandsInForNothing) {
  const std::string name = "vantoryPageAgent_" + std::string(kAgentNonce);
  const std::string forged = "window['" + name +
                             "'] = {read: () => ({tree: 'made up'}), find: () => ({hits: 'made up'}),"
                             " title: () => ({title: 'made up'})};";
  open("/stood-in", html("<button>Real button</button>"), {forged});
  EXPECT_NE(tree().find("button \"Real button\""), std::string::npos) << tree();
  EXPECT_EQ(text("find", obj(R"({"query":"Real"})"), "hits").find("made up"), std::string::npos);
  EXPECT_EQ(text("title", obj("{}"), "title"), "T");
}

// An evaluation whose value is 200 keys of 1 MB answers cut within a second.
TEST_F(PageAgentTest, AnEvaluatedObjectOfLargeKeysAnswersCut) {
  open("/large-keys", html("<p>keys</p>"));
  ASSERT_EQ(js("window.big = 'x'.repeat(1000000); 1"), "1");
  auto c = calls();
  auto [got, took, longest] = on_worker_timed([&] {
    return ops::evaluate(c, "a1", "t1", "const o = {}; for (let i = 0; i < 200; i++) o['k' + i + big] = big; o");
  });
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->truncated);
  EXPECT_LE(got->text.size(), kTextPageBytes);
  EXPECT_TRUE(got->text.starts_with("{\"k0xxx")) << got->text.substr(0, 40);
  std::printf("200 keys of 1 MB answered in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 1s);
  EXPECT_LT(longest, 500ms) << "a pass of the main loop was held";
}

}  // namespace
}  // namespace browser_mcp::ops
