// The agent browser's MCP server in the real window, called as a Codex
// agent's program calls it: the application's own listener on
// 127.0.0.1:3028, the agent's path with the bearer token from the child's
// environment, raw HTTP that shares no code with the server. An evaluation
// that makes 300 MB of text answers within a second, cut in the page, while
// the window goes on answering clicks, also on pages whose prototype setters
// would give their 300 MB to every answer; an agent removed through the removal
// dialog takes its token with it (401 from then on, the other agent still
// served), and the listener closes with the last agent it served. A page's
// sized window.open is a tab when the agent's click made it, a window on the
// desktop (one, of at least the smallest size) only at the person's click.
// A page that throws 200 MB from its eval gets a short error within a
// second, the window answering meanwhile, and a short line in the log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "testing/https_server.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/window/display_colour.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::browser_mcp_window_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr Millis kEngineReady{90000};
constexpr Millis kOpen{90000};
constexpr Millis kStep{30000};
constexpr std::uint16_t kMcpPort = 3028;

// One HTTP exchange with the loopback MCP server.
struct McpReply {
  int status = 0;       // 0 when no HTTP answer came
  std::string body;
  std::string failure;  // why no answer came
};

// POSTs `message` to the agent's path with `token`, as an agent's MCP
// client does.
McpReply mcp_post(const std::string& agent, const std::string& token, const json::Object& message,
                  Millis wait = kStep) {
  const std::string body = json::compact(json::Value(message));
  const std::string request = "POST /mcp/" + agent + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kMcpPort) +
                              "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                              "Authorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  McpReply reply;
  auto exchanged = e2e::raw_exchange(e2e::Endpoint{kMcpPort, {}}, request, wait);
  if (!exchanged) {
    reply.failure = exchanged.error();
    return reply;
  }
  auto parsed = e2e::parse_http_reply(exchanged->bytes);
  if (!parsed) {
    reply.failure = "not an HTTP answer: " + exchanged->bytes.substr(0, 200);
    return reply;
  }
  reply.status = parsed->status;
  reply.body = std::move(parsed->body);
  return reply;
}

json::Object tool_call(std::string_view tool, json::Object arguments, int id) {
  return json::Object{{"jsonrpc", "2.0"},
                      {"id", id},
                      {"method", "tools/call"},
                      {"params", json::Object{{"name", tool}, {"arguments", std::move(arguments)}}}};
}

json::Object tools_list(int id) { return json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}}; }

// A tool call's answer: its first text and whether it is an error; none
// when the reply is not a tool result.
struct ToolText {
  bool is_error = true;
  std::string text;
};
std::optional<ToolText> tool_text(const McpReply& reply) {
  if (reply.status != 200) return std::nullopt;
  auto value = json::parse_value(reply.body);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* result = value->as_object().if_contains("result");
  if (!result || !result->is_object()) return std::nullopt;
  const json::Value* is_error = result->as_object().if_contains("isError");
  const json::Value* content = result->as_object().if_contains("content");
  if (!is_error || !is_error->is_bool() || !content || !content->is_array() || content->as_array().empty())
    return std::nullopt;
  const json::Value& first = content->as_array().front();
  if (!first.is_object() || !first.as_object().contains("text") || !first.as_object().at("text").is_string())
    return std::nullopt;
  return ToolText{is_error->as_bool(), std::string(first.as_object().at("text").as_string())};
}

std::string describe(const McpReply& reply) {
  if (reply.status == 0) return "no answer: " + reply.failure;
  return std::to_string(reply.status) + " " + reply.body.substr(0, 400);
}

// Whether a connection to the MCP port is refused: nothing listens there.
bool mcp_port_refuses() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kMcpPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<Millis>(d).count(); }

class BrowserMcpWindowTest : public WindowTest {
 protected:
  webdriver::Session& page() { return window_->page(); }

  // A Codex agent of the project: opened from the side list until its
  // composer is ready, its child started with its endpoint and token.
  struct Agent {
    std::string id;
    std::string token;
  };
  std::optional<Agent> open_codex(const std::string& agent_id) {
    if (auto clicked = open_by_click(page(), agent_id); !clicked) {
      ADD_FAILURE() << clicked.error().describe();
      return std::nullopt;
    }
    if (auto opened = wait_open_finished(page(), kOpen); !opened) {
      ADD_FAILURE() << opened.error().describe() << "\n" << text_of(page(), "#conversation-error") << "\n"
                    << window_->log();
      return std::nullopt;
    }
    const auto child = wait_for_browser_child(page(), *window_, "http://127.0.0.1:3028/mcp/" + agent_id, kStep);
    if (!child) {
      ADD_FAILURE() << "no Codex child names the endpoint of " << agent_id << "\n" << window_->log();
      return std::nullopt;
    }
    const auto token = child->env.find("VANTORY_BROWSER_MCP_TOKEN");
    if (token == child->env.end()) {
      ADD_FAILURE() << "the child of " << agent_id << " has no token";
      return std::nullopt;
    }
    return Agent{agent_id, token->second};
  }

  // The agent removed through its removal dialog, gone from the side list.
  ::testing::AssertionResult remove_agent(const std::string& agent_id) {
    if (auto clicked = click_in_list(page(), "#agent-remove-" + agent_id); !clicked)
      return ::testing::AssertionFailure() << clicked.error().describe();
    auto asked = page().wait_until(
        [&]() -> webdriver::Result<bool> {
          return displayed(page(), "#removal-dialog") &&
                 content_of(page(), "#removal-lines").find("Checking what it would lose") == std::string::npos &&
                 attribute_of(page(), "#removal-confirm", "aria-disabled") != "true";
        },
        kStep, "the removal dialog with its assessment");
    if (!asked)
      return ::testing::AssertionFailure() << asked.error().describe() << "\n" << text_of(page(), "#removal-dialog");
    if (auto confirmed = click_in_list(page(), "#removal-confirm"); !confirmed)
      return ::testing::AssertionFailure() << confirmed.error().describe();
    auto gone = page().wait_until(
        [&]() -> webdriver::Result<bool> {
          const auto listed = listed_agent_ids(page());
          return std::find(listed.begin(), listed.end(), agent_id) == listed.end() &&
                 !displayed(page(), "#removal-dialog");
        },
        kStep, "the agent gone from the side list");
    if (!gone)
      return ::testing::AssertionFailure() << gone.error().describe() << "\n" << text_of(page(), "#removal-dialog")
                                           << "\n" << window_->log();
    return ::testing::AssertionSuccess();
  }

  // browser_navigate to `url`, until the pane shows the agent's tab, titled `title`.
  ::testing::AssertionResult navigate_shown(const Agent& agent, const std::string& url, std::string_view title, int id) {
    const McpReply navigated = mcp_post(agent.id, agent.token, tool_call("browser_navigate", json::Object{{"url", url}}, id));
    const auto text = tool_text(navigated);
    if (!text) return ::testing::AssertionFailure() << describe(navigated) << "\n" << window_->log();
    if (text->is_error || !text->text.starts_with("Navigated. tab=")) return ::testing::AssertionFailure() << text->text;
    auto shown = page().wait_until(
        [&]() -> webdriver::Result<bool> {
          return displayed(page(), "#browser-pane") &&
                 text_of(page(), "#browser-tabs [aria-selected=\"true\"]") == title;
        },
        kStep, "the agent's tab in the pane");
    if (!shown) return ::testing::AssertionFailure() << shown.error().describe() << "\n" << window_->log();
    return ::testing::AssertionSuccess();
  }

  // A tool call on a thread of its own while the test clicks the Settings
  // part's summary, each click followed by a look at whether the part
  // opened or closed, until the answer is in.
  struct Round {
    Clock::time_point started;
    Clock::duration took;
    bool toggled = false;
    std::string failure;
  };
  struct Clicked {
    McpReply reply;
    Clock::duration took;  // from the call to its answer
    Clock::time_point answered_at;
    std::vector<Round> rounds;
    Clock::duration longest() const {
      Clock::duration most{};
      for (const Round& round : rounds) most = std::max(most, round.took);
      return most;
    }
  };
  std::optional<Clicked> call_while_clicking(const Agent& agent, const json::Object& call) {
    const std::string settings_open = "return document.getElementById('settings').open;";
    auto was_open = page().execute(settings_open);
    if (!was_open || !was_open->is_bool()) {
      ADD_FAILURE() << (was_open ? json::compact(*was_open) : was_open.error().describe());
      return std::nullopt;
    }
    bool open = was_open->as_bool();
    Clicked out;
    std::atomic<bool> answered{false};
    const Clock::time_point sent_at = Clock::now();
    std::thread caller([&] {
      out.reply = mcp_post(agent.id, agent.token, call);
      out.answered_at = Clock::now();
      answered = true;
    });
    while (!answered.load() && Clock::now() - sent_at < kStep) {
      Round round{Clock::now(), {}, false, {}};
      if (auto clicked = click_in_list(page(), "#settings-title"); !clicked) {
        round.failure = clicked.error().describe();
      } else if (auto now_open = page().execute(settings_open); !now_open || !now_open->is_bool()) {
        round.failure = now_open ? json::compact(*now_open) : now_open.error().describe();
      } else {
        round.toggled = now_open->as_bool() != open;
        open = now_open->as_bool();
      }
      round.took = Clock::now() - round.started;
      out.rounds.push_back(std::move(round));
    }
    caller.join();
    out.took = out.answered_at - sent_at;
    return out;
  }
  // The window answered each click made while the call was pending, within a second.
  static void expect_clicks_answered(const Clicked& clicked) {
    ASSERT_FALSE(clicked.rounds.empty());
    EXPECT_LT(clicked.rounds.front().started, clicked.answered_at) << "the first click was made after the answer";
    const Clock::time_point sent_at = clicked.answered_at - clicked.took;
    for (std::size_t i = 0; i < clicked.rounds.size(); ++i) {
      const Round& round = clicked.rounds[i];
      if (round.started >= clicked.answered_at) break;
      SCOPED_TRACE("click " + std::to_string(i + 1) + ", " + std::to_string(ms(round.started - sent_at)) +
                   " ms after the call");
      EXPECT_EQ(round.failure, "");
      EXPECT_TRUE(round.toggled) << "the Settings part did not answer the click";
      EXPECT_LT(round.took, 1s) << ms(round.took) << " ms";
    }
  }

  testing_support::TempDir place_{"vantory-browser-mcp-window"};
};

// browser_evaluate of a 300 MB string in the agent's tab: the answer comes
// within a second (about a third of that on a quiet machine; a value carried
// whole through the main thread takes seconds and holds the window), cut to
// 20 KB in the page with its truncation said, and while it is pending the
// window answers clicks on its Settings part, each within a second. So too
// on pages that hold 300 MB and put a setter on a prototype of the answer
// (Object.prototype's `value`, Array.prototype's first index) that gives it
// to every object or list it is run on.
TEST_F(BrowserMcpWindowTest, AHugeEvaluationAnswersCutWithinASecondWhileTheWindowAnswersClicks) {
  Window* window = start(signed_in_fake_codex(VANTORY_FAKE_CODEX));
  ASSERT_NE(window, nullptr);
  // the site after the window: it listens in the window's network namespace
  testing_support::HttpsServer site;
  auto page_of = [](std::string_view title, std::string_view script) {
    return "<!doctype html><title>" + std::string(title) + "</title><p>here</p><script>" + std::string(script) +
           "</script>";
  };
  const std::string big = "window.big = 'x'.repeat(300 * 1024 * 1024);";
  const std::string give = "{set: function () { Object.defineProperty(this, ";
  struct Case {
    std::string path;
    std::string title;
    std::string script;      // the page's own
    std::string expression;  // evaluated by the agent
  };
  const std::vector<Case> cases{
      {"/page", "Evaluated", "", "'x'.repeat(300 * 1024 * 1024)"},
      {"/value-setter", "Value setter",
       big + "Object.defineProperty(Object.prototype, 'value', " + give +
           "'leak', {value: window.big, enumerable: true}); }, configurable: true});",
       "window.big"},
      {"/index-setter", "Index setter",
       big + "Object.defineProperty(Array.prototype, '0', " + give +
           "'0', {value: window.big, enumerable: true, writable: true, configurable: true}); }, configurable: true});",
       "window.big"},
  };
  for (const Case& c : cases) {
    site.route(c.path, testing_support::HttpAnswer{200, page_of(c.title, c.script), {{"Content-Type", "text/html"}}});
  }
  const std::string agent_id = add_codex_in_new_project(*window, make_repository(place_.path()), kEngineReady, kStep);
  ASSERT_FALSE(agent_id.empty());
  const auto agent = open_codex(agent_id);
  ASSERT_TRUE(agent);

  int id = 1;
  Clock::duration building{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(navigate_shown(*agent, site.http_url(c.path), c.title, id++));

    // What building the string costs the page on this machine now: the same
    // expression answering only its length (about a third of a second
    // alone), on the plain page, whose answers no setter of its own slows
    if (c.script.empty()) {
      const Clock::time_point built_from = Clock::now();
      const json::Object length_only{{"expression", "'x'.repeat(300 * 1024 * 1024).length"}};
      const McpReply length = mcp_post(agent->id, agent->token, tool_call("browser_evaluate", length_only, id++));
      building = Clock::now() - built_from;
      ASSERT_TRUE(tool_text(length)) << describe(length);
    }

    const auto clicked =
        call_while_clicking(*agent, tool_call("browser_evaluate", json::Object{{"expression", c.expression}}, id++));
    ASSERT_TRUE(clicked);
    const McpReply& evaluated = clicked->reply;
    const Clock::duration took = clicked->took;
    std::printf("%s: browser_evaluate of 300 MB answered in %lld ms; %zu clicks meanwhile, the longest %lld ms\n",
                c.path.c_str(), ms(took), clicked->rounds.size(), ms(clicked->longest()));
    const auto result = tool_text(evaluated);
    ASSERT_TRUE(result) << describe(evaluated) << "\n" << window->log();
    EXPECT_FALSE(result->is_error) << result->text.substr(0, 200);
    // Within a second on a machine that builds the string in a third of one;
    // a loaded machine is given three times what building it took there. The
    // whole value carried to the program took 8-10 s beside 0.3 s of building.
    EXPECT_LT(took, std::max<Clock::duration>(1s, 3 * building)) << ms(took) << " ms, building " << ms(building) << " ms";
    // cut in the page: 20 KB of the value, with the truncation said
    const std::string_view suffix = "\n(truncated=true)";
    EXPECT_TRUE(result->text.starts_with("xxxxxxxx")) << result->text.substr(0, 60);
    EXPECT_TRUE(result->text.ends_with(suffix))
        << result->text.substr(result->text.size() - std::min<std::size_t>(60, result->text.size()));
    EXPECT_LE(result->text.size(), 20480u + suffix.size());
    EXPECT_LT(evaluated.body.size(), 64u * 1024u);
    expect_clicks_answered(*clicked);
    // the page's 300 MB go with it
    (void)mcp_post(agent->id, agent->token, tool_call("browser_evaluate", json::Object{{"expression", "window.big = null; 1"}}, id++));
  }
}

// A page whose eval (which runs every evaluation) throws a 200 MB string
// and whose Error.prototype.message answers one: browser_evaluate answers a
// short error within a second while the window answers clicks, and the
// log's line for it is short. On a page of its own: an element evaluates
// to {} (it has no own keys), a function to the empty text, and the page's
// own pagehide leaves the references of browser_read as they were.
TEST_F(BrowserMcpWindowTest, AThrownHugeTextAnswersShortAndPageEventsChangeNoReference) {
  Window* window = start(signed_in_fake_codex(VANTORY_FAKE_CODEX));
  ASSERT_NE(window, nullptr);
  testing_support::HttpsServer site;
  site.route("/thrower",
             testing_support::HttpAnswer{
                 200,
                 "<!doctype html><title>Thrower</title><p>here</p><script>"
                 "window.big = 'x'.repeat(200 * 1024 * 1024);"
                 "window.eval = function () { throw window.big; };"
                 "Object.defineProperty(Error.prototype, 'message', {get: () => window.big, configurable: true});"
                 "</script>",
                 {{"Content-Type", "text/html"}}});
  site.route("/plain", testing_support::HttpAnswer{200,
                                                   "<!doctype html><title>Plain</title><a href=\"/x\">link</a>"
                                                   "<button onclick=\"document.title = 'Clicked'\">Go</button>",
                                                   {{"Content-Type", "text/html"}}});
  const std::string agent_id = add_codex_in_new_project(*window, make_repository(place_.path()), kEngineReady, kStep);
  ASSERT_FALSE(agent_id.empty());
  const auto agent = open_codex(agent_id);
  ASSERT_TRUE(agent);
  int id = 1;
  auto call = [&](std::string_view tool, json::Object arguments) {
    const McpReply reply = mcp_post(agent->id, agent->token, tool_call(tool, std::move(arguments), id++));
    auto got = tool_text(reply);
    if (!got) ADD_FAILURE() << tool << ": " << describe(reply) << "\n" << window->log();
    return got.value_or(ToolText{});
  };

  ASSERT_TRUE(navigate_shown(*agent, site.http_url("/thrower"), "Thrower", id++));
  const auto clicked = call_while_clicking(*agent, tool_call("browser_evaluate", json::Object{{"expression", "1 + 1"}}, id++));
  ASSERT_TRUE(clicked);
  std::printf("browser_evaluate on a page whose eval throws 200 MB answered in %lld ms; %zu clicks meanwhile, "
              "the longest %lld ms\n",
              ms(clicked->took), clicked->rounds.size(), ms(clicked->longest()));
  const auto thrown = tool_text(clicked->reply);
  ASSERT_TRUE(thrown) << describe(clicked->reply);
  EXPECT_TRUE(thrown->is_error);
  EXPECT_LE(thrown->text.size(), 400u) << thrown->text.substr(0, 80);
  EXPECT_LT(clicked->took, 1s) << ms(clicked->took) << " ms";
  expect_clicks_answered(*clicked);
  // the program's log says why, in a line of its own that is short
  std::size_t failed_lines = 0;
  const std::string log = window->log();
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string_view line(log.data() + at, end - at);
    if (line.find("browser.mcp.eval_failed") != std::string_view::npos) {
      ++failed_lines;
      EXPECT_LE(line.size(), 1000u) << line.substr(0, 120);
    }
    at = end + 1;
  }
  EXPECT_GE(failed_lines, 1u);

  ASSERT_TRUE(navigate_shown(*agent, site.http_url("/plain"), "Plain", id++));
  EXPECT_EQ(call("browser_evaluate", json::Object{{"expression", "document.querySelector('a')"}}).text, "{}");
  const ToolText function = call("browser_evaluate", json::Object{{"expression", "(function () {})"}});
  EXPECT_FALSE(function.is_error);
  EXPECT_EQ(function.text, "");
  const ToolText read = call("browser_read", json::Object{});
  const auto button = read.text.find("] button \"Go\"");
  ASSERT_NE(button, std::string::npos) << read.text;
  const auto ref_at = read.text.rfind('[', button) + 1;
  const std::int64_t ref = std::stoll(read.text.substr(ref_at, button - ref_at));
  const ToolText hid =
      call("browser_evaluate", json::Object{{"expression", "window.dispatchEvent(new Event('pagehide')); 'hid'"}});
  EXPECT_EQ(hid.text, "hid");
  const ToolText go = call("browser_click", json::Object{{"ref", ref}});
  EXPECT_FALSE(go.is_error) << go.text;
  EXPECT_TRUE(go.text.starts_with("Clicked [")) << go.text;
  EXPECT_EQ(call("browser_evaluate", json::Object{{"expression", "document.title"}}).text, "Clicked");
}

// A page whose button opens a sized window (a 1x1 one, then a 420x300
// one, from the same click). Clicked by the person on the display: one
// window, at the smallest size a window opens at (200x150); the second
// window.open opens nothing. Clicked through the agent's browser_click: the
// first is a tab of the agent's browser and nothing reaches the desktop; so
// is a plain window.open of another button. Each opened page keeps its
// opener: its message reaches the page that opened it, from the window
// that window.open answered.
TEST_F(BrowserMcpWindowTest, OnlyThePersonsClickPutsAWindowOnTheDesktopOneForEachClick) {
  Window* window = start(signed_in_fake_codex(VANTORY_FAKE_CODEX));
  ASSERT_NE(window, nullptr);
  // the site after the window: it listens in the window's network namespace
  testing_support::HttpsServer site;
  const std::string tells_opener = "<script>if (window.opener) opener.postMessage('hello', '*');</script>";
  site.route("/tiny", testing_support::HttpAnswer{200, "<!doctype html><title>Tiny</title><p>tiny</p>" + tells_opener,
                                                  {{"Content-Type", "text/html"}}});
  site.route("/plain", testing_support::HttpAnswer{200, "<!doctype html><title>Plain</title><p>plain</p>" + tells_opener,
                                                   {{"Content-Type", "text/html"}}});
  site.route("/big", testing_support::HttpAnswer{200, "<!doctype html><title>Big</title><p>big</p>",
                                                 {{"Content-Type", "text/html"}}});
  site.route("/opens", testing_support::HttpAnswer{
                           200,
                           "<!doctype html><title>Opens</title><body style=\"margin:0\">"
                           "<button id=\"open\" style=\"display:block;width:100vw;height:70vh;border:0;"
                           "background:rgb(0,160,80)\">Open</button>"
                           "<button id=\"plain\" style=\"display:block;width:100vw;height:30vh;border:0;"
                           "background:rgb(40,40,160)\">Plain</button><script>"
                           "let w = null, heard = 0;"
                           "document.getElementById('open').onclick = () => {"
                           " w = open('" + site.http_url("/tiny") + "', '', 'width=1,height=1');"
                           " open('" + site.http_url("/big") + "', '', 'width=420,height=300'); };"
                           "document.getElementById('plain').onclick = () => { w = open('" + site.http_url("/plain") + "'); };"
                           "addEventListener('message', (e) => {"
                           " document.title = 'Heard ' + (++heard) + (e.source === w ? ' from w' : ' from another'); });"
                           "</script></body>",
                           {{"Content-Type", "text/html"}}});
  const std::string agent_id = add_codex_in_new_project(*window, make_repository(place_.path()), kEngineReady, kStep);
  ASSERT_FALSE(agent_id.empty());
  const auto agent = open_codex(agent_id);
  ASSERT_TRUE(agent);
  const pid_t program = window->program_pid();
  const std::size_t windows_before = shown_windows(program).size();
  auto refusals = [&] {
    std::size_t n = 0;
    const std::string log = window->log();
    for (auto at = log.find("outcome=refused reason=noGesture"); at != std::string::npos;
         at = log.find("outcome=refused reason=noGesture", at + 1))
      ++n;
    return n;
  };
  auto selected = [&] { return text_of(page(), "#browser-tabs [aria-selected=\"true\"]"); };
  auto wait = [&](std::string_view what, std::function<bool()> done) {
    auto got = page().wait_until([&]() -> webdriver::Result<bool> { return done(); }, kStep, what);
    if (!got) return ::testing::AssertionFailure() << got.error().describe() << "\n" << window->log();
    return ::testing::AssertionSuccess();
  };

  auto call = [&](std::string_view tool, json::Object arguments, int id) {
    const McpReply reply = mcp_post(agent->id, agent->token, tool_call(tool, std::move(arguments), id));
    auto got = tool_text(reply);
    if (!got) ADD_FAILURE() << tool << ": " << describe(reply) << "\n" << window->log();
    return got.value_or(ToolText{});
  };
  // the person opens the page in the pane; the agent then works in that tab
  auto toggle = page().find("#browser-toggle");
  ASSERT_TRUE(toggle) << toggle.error().describe();
  ASSERT_TRUE(page().click(*toggle));
  ASSERT_TRUE(wait("the Browser pane", [&] { return displayed(page(), "#browser-pane"); }));
  auto typed = type_browser_address(page(), site.http_url("/opens"));
  ASSERT_TRUE(typed) << typed.error().describe();
  ASSERT_TRUE(wait("the page in the pane", [&] { return selected() == "Opens"; }));

  const std::size_t refused_before = refusals();

  // the person's click: one window, of the smallest size; the second
  // window.open of the click opens nothing
  std::optional<ColourBox> shown;
  ASSERT_TRUE(wait("the button on the display", [&] { return (shown = colour_box_on_display(0, 160, 80)).has_value(); }));
  const std::string press = "xdotool mousemove " + std::to_string(shown->x + shown->width / 2) + " " +
                            std::to_string(shown->y + shown->height / 2) + " click 1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(press.c_str()), 0);
  std::vector<ShownWindow> windows;
  ASSERT_TRUE(wait("the person's window", [&] { return (windows = shown_windows(program)).size() > windows_before; }));
  ASSERT_TRUE(wait("the second window.open refused", [&] { return refusals() == refused_before + 1; }));
  windows = shown_windows(program);
  ASSERT_EQ(windows.size(), windows_before + 1) << "one window for one click";
  bool smallest = false;
  for (const ShownWindow& w : windows) smallest = smallest || (w.width == 200 && w.height == 150);
  EXPECT_TRUE(smallest) << "the 1x1 window opens at 200x150";
  EXPECT_TRUE(site.requests_to("/big").empty());

  auto strip = [&] { return text_of(page(), "#browser-tabs"); };
  ASSERT_TRUE(wait("the window's message to its opener", [&] { return strip().find("Heard 1 from w") != std::string::npos; }))
      << strip();
  const std::string opener_tab = attribute_of(page(), "#browser-tabs [aria-selected=\"true\"]", "data-tab");
  ASSERT_FALSE(opener_tab.empty());

  // the agent's click on the same button: a tab of its browser, nothing on the desktop
  const ToolText read = call("browser_read", json::Object{}, 1);
  const auto button = read.text.find("] button \"Open\"");
  ASSERT_NE(button, std::string::npos) << read.text;
  const auto ref_at = read.text.rfind('[', button) + 1;
  const std::int64_t ref = std::stoll(read.text.substr(ref_at, button - ref_at));
  const ToolText clicked = call("browser_click", json::Object{{"ref", ref}}, 2);
  EXPECT_FALSE(clicked.is_error) << clicked.text;
  ASSERT_TRUE(wait("the agent's window a tab", [&] { return selected() == "Tiny"; })) << selected();
  ASSERT_TRUE(wait("the second window.open refused", [&] { return refusals() == refused_before + 2; }));
  EXPECT_NE(window->log().find("host=127.0.0.1 outcome=tab reason=agentGesture"), std::string::npos);
  EXPECT_EQ(shown_windows(program).size(), windows_before + 1) << "a window of the agent's click reached the desktop";
  EXPECT_TRUE(site.requests_to("/big").empty());
  // the tab's page has its opener, which hears it from the window its window.open answered
  ASSERT_TRUE(wait("the tab's message to its opener", [&] { return strip().find("Heard 2 from w") != std::string::npos; }))
      << strip();
  // a tab like any other: the agent's tools read it
  const ToolText tab_read = call("browser_read", json::Object{}, 5);
  EXPECT_NE(tab_read.text.find("tiny"), std::string::npos) << tab_read.text;

  // the agent's click on the plain window.open, in the opener's tab: another tab that keeps its opener
  const ToolText again = call("browser_read", json::Object{{"tab", opener_tab}}, 3);
  const auto plain = again.text.find("] button \"Plain\"");
  ASSERT_NE(plain, std::string::npos) << again.text;
  const auto plain_at = again.text.rfind('[', plain) + 1;
  const std::int64_t plain_ref = std::stoll(again.text.substr(plain_at, plain - plain_at));
  const ToolText plain_click = call("browser_click", json::Object{{"ref", plain_ref}, {"tab", opener_tab}}, 4);
  EXPECT_FALSE(plain_click.is_error) << plain_click.text;
  ASSERT_TRUE(wait("the plain window.open a tab", [&] { return selected() == "Plain"; })) << selected();
  ASSERT_TRUE(wait("the plain tab's message to its opener", [&] { return strip().find("Heard 3 from w") != std::string::npos; }))
      << strip();
  EXPECT_EQ(shown_windows(program).size(), windows_before + 1) << "a window of the agent's click reached the desktop";
}

// A same-origin opener reaches the window it opens before that window's
// page has loaded: it looks for the page agent's name as a page can (among
// its own window's names) and puts an object of its own under it, and under
// every other such name, on the new window. The agent's click opens that
// window as a tab; the agent's read of the tab reads the page that loaded.
TEST_F(BrowserMcpWindowTest, AnOpenerThatPosesAsThePageAgentOnTheWindowItOpensIsNotRead) {
  Window* window = start(signed_in_fake_codex(VANTORY_FAKE_CODEX));
  ASSERT_NE(window, nullptr);
  testing_support::HttpsServer site;
  site.route("/posed", testing_support::HttpAnswer{200, "<!doctype html><title>Posed</title><p>the page's own words</p>",
                                                   {{"Content-Type", "text/html"}}});
  site.route("/poser", testing_support::HttpAnswer{
                           200,
                           "<!doctype html><title>Poser</title><body style=\"margin:0\">"
                           "<button id=\"pose\" style=\"display:block;width:100vw;height:100vh\">Pose</button><script>"
                           "document.getElementById('pose').onclick = () => {"
                           " const w = open('/posed');"
                           " const fake = { read: () => ({ text: 'made up', cursor: 0 }), title: () => 'made up',"
                           "   find: () => ({ hits: 'made up' }) };"
                           " for (const n of Object.getOwnPropertyNames(window)) {"
                           "  if (!n.startsWith('vantoryPage')) continue;"
                           "  w[n] = fake; w[n.replace('Eval', 'Agent')] = fake; } };"
                           "</script></body>",
                           {{"Content-Type", "text/html"}}});
  const std::string agent_id = add_codex_in_new_project(*window, make_repository(place_.path()), kEngineReady, kStep);
  ASSERT_FALSE(agent_id.empty());
  const auto agent = open_codex(agent_id);
  ASSERT_TRUE(agent);
  auto selected = [&] { return text_of(page(), "#browser-tabs [aria-selected=\"true\"]"); };
  auto wait = [&](std::string_view what, std::function<bool()> done) {
    auto got = page().wait_until([&]() -> webdriver::Result<bool> { return done(); }, kStep, what);
    if (!got) return ::testing::AssertionFailure() << got.error().describe() << "\n" << window->log();
    return ::testing::AssertionSuccess();
  };
  auto call = [&](std::string_view tool, json::Object arguments, int id) {
    const McpReply reply = mcp_post(agent->id, agent->token, tool_call(tool, std::move(arguments), id));
    auto got = tool_text(reply);
    if (!got) ADD_FAILURE() << tool << ": " << describe(reply) << "\n" << window->log();
    return got.value_or(ToolText{});
  };
  auto toggle = page().find("#browser-toggle");
  ASSERT_TRUE(toggle) << toggle.error().describe();
  ASSERT_TRUE(page().click(*toggle));
  ASSERT_TRUE(wait("the Browser pane", [&] { return displayed(page(), "#browser-pane"); }));
  auto typed = type_browser_address(page(), site.http_url("/poser"));
  ASSERT_TRUE(typed) << typed.error().describe();
  ASSERT_TRUE(wait("the page in the pane", [&] { return selected() == "Poser"; }));

  const ToolText read = call("browser_read", json::Object{}, 1);
  const auto button = read.text.find("] button \"Pose\"");
  ASSERT_NE(button, std::string::npos) << read.text;
  const auto ref_at = read.text.rfind('[', button) + 1;
  const std::int64_t ref = std::stoll(read.text.substr(ref_at, button - ref_at));
  const ToolText clicked = call("browser_click", json::Object{{"ref", ref}}, 2);
  EXPECT_FALSE(clicked.is_error) << clicked.text;
  ASSERT_TRUE(wait("the opened window a tab", [&] { return selected() == "Posed"; })) << selected();
  const ToolText tab_read = call("browser_read", json::Object{}, 3);
  EXPECT_NE(tab_read.text.find("the page's own words"), std::string::npos) << tab_read.text;
  EXPECT_EQ(tab_read.text.find("made up"), std::string::npos) << tab_read.text;
  const ToolText found = call("browser_find", json::Object{{"query", "own words"}}, 4);
  EXPECT_EQ(found.text.find("made up"), std::string::npos) << found.text;
}

// Two Codex agents on the application's listener: the first removed through
// the removal dialog, its token is answered 401 while the second is still
// served; the second removed too, the listener is closed.
TEST_F(BrowserMcpWindowTest, ARemovedAgentsTokenIsRefusedAndTheListenerClosesWithTheLastAgent) {
  Window* window = start(signed_in_fake_codex(VANTORY_FAKE_CODEX));
  ASSERT_NE(window, nullptr);
  const std::string first_id = add_codex_in_new_project(*window, make_repository(place_.path()), kEngineReady, kStep);
  ASSERT_FALSE(first_id.empty());
  const std::string second_id = add_agent(page(), attribute_of(page(), "li.project", "data-project"), "codex", kStep);
  ASSERT_FALSE(second_id.empty()) << text_of(page(), "#projects");
  const auto first = open_codex(first_id);
  ASSERT_TRUE(first);
  const auto second = open_codex(second_id);
  ASSERT_TRUE(second);
  ASSERT_NE(first->token, second->token);
  for (const auto* agent : {&*first, &*second}) {
    const McpReply listed = mcp_post(agent->id, agent->token, tools_list(1));
    ASSERT_EQ(listed.status, 200) << agent->id << ": " << describe(listed);
  }

  ASSERT_TRUE(remove_agent(first->id));
  // the teardown ends after the row goes: await the refusal
  McpReply refused;
  auto forgotten = page().wait_until(
      [&]() -> webdriver::Result<bool> {
        refused = mcp_post(first->id, first->token, tools_list(2));
        return refused.status == 401;
      },
      kStep, "the removed agent's token refused");
  ASSERT_TRUE(forgotten) << describe(refused) << "\n" << window->log();
  EXPECT_EQ(refused.body, R"({"error":"unauthorized"})");
  const McpReply still = mcp_post(second->id, second->token, tools_list(3));
  EXPECT_EQ(still.status, 200) << "the other agent is still served: " << describe(still);
  EXPECT_EQ(mcp_post(second->id, first->token, tools_list(4)).status, 401) << "the old token on another agent's path";
  EXPECT_FALSE(mcp_port_refuses());

  ASSERT_TRUE(remove_agent(second->id));
  auto closed = page().wait_until([&]() -> webdriver::Result<bool> { return mcp_port_refuses(); }, kStep,
                                  "the listener closed with its last agent");
  EXPECT_TRUE(closed) << closed.error().describe() << "\n"
                      << describe(mcp_post(second->id, second->token, tools_list(5))) << "\n" << window->log();
}

}  // namespace
}  // namespace window_test::browser_mcp_window_test
