// The agents' browser tools end to end: the real corrald spawns the fake
// claude with the browser relay; the fake follows its --mcp-config as Claude
// Code does and makes the MCP calls its user messages ask for; a fake window
// (a WebSocket client announcing browserRelay) answers the relayed calls; and
// the test's own HTTP requests check the tokens from outside.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/process.hpp"
#include "tests/e2e/agent_session.hpp"
#include "tests/e2e/harness.hpp"

namespace e2e_relay_test {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using e2e::App;
using e2e::Engine;
using e2e::EngineConfig;
using e2e::is;
using e2e::is_record;
using e2e::json_string;
using e2e::Leftovers;
using e2e::msg_of;
using e2e::payload_of;
using e2e::pid_of;
using e2e::text_at;
using e2e::user_msg;
using testing_support::eventually;
using testing_support::slurp;

const std::string_view kFake{VANTORY_FAKE_CLAUDE};

// An engine on a loopback port whose temporary directory (where the
// configuration files go without an engine directory) is `tmp`.
EngineConfig port_engine(const fs::path& tmp) {
  EngineConfig cfg;
  cfg.env.emplace_back("TMPDIR", tmp.string());
  return cfg;
}

// Subscribes `ws` to the agent, then spawns it there.
void subscribe_and_spawn(e2e::WsClient& ws, std::string_view agent, const std::string& spawn) {
  e2e::send_msg(ws, R"({"type":"subscribe"})", agent);
  e2e::send_msg(ws, spawn, agent);
}

// A Claude spawn of the fake with the browser relay asked for (or not).
std::string relay_spawn(const Engine& e, bool relay, std::string_view program = kFake) {
  bj::object extra;
  extra["browserRelay"] = relay;
  return e2e::spawn_msg(e,
                        {std::string(program), "-p", "--verbose", "--input-format", "stream-json", "--output-format",
                         "stream-json", "--replay-user-messages"},
                        bj::object{{"kind", "claudeStreamJson"}}, {}, extra);
}

// A window that can run browser tools: its hello names a run id, a label
// and the browserRelay capability.
std::optional<e2e::WsClient> window(const Engine& e, std::string_view run_id, std::string_view label) {
  auto ws = e2e::WsClient::connect(e.endpoint(), e.token());
  if (!ws) {
    ADD_FAILURE() << ws.error();
    return std::nullopt;
  }
  auto welcome = ws->hello(fmt::format(R"(,"clientRunId":{},"clientLabel":{},"capabilities":["browserRelay"])",
                                       json_string(run_id), json_string(label)));
  if (!welcome) {
    ADD_FAILURE() << welcome.error();
    return std::nullopt;
  }
  return std::move(*ws);
}

// The JSON report the fake answered a turn with.
bj::object report_of(std::string_view result_event) {
  const bj::object payload = payload_of(result_event);
  std::error_code ec;
  const bj::value v = bj::parse(text_at(payload, "result"), ec);
  return !ec && v.is_object() ? v.get_object() : bj::object{};
}

// Asks the fake (through `ws`) for `text` and gives its report.
bj::object ask(e2e::WsClient& ws, std::string_view agent, std::string_view text, std::string_view id) {
  e2e::send_msg(ws, user_msg(text, id), agent);
  return report_of(e2e::read_until(ws, is_record("result"), fmt::format("the result of {}", text)));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The configuration files in the engine's temporary configuration directory.
std::vector<fs::path> config_files(const fs::path& tmp) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(tmp, ec)) {
    if (!dir.path().filename().string().starts_with("browser-mcp-")) continue;
    for (const auto& f : fs::directory_iterator(dir.path(), ec)) out.push_back(f.path());
  }
  return out;
}

// One MCP POST from outside, with `token` as the bearer.
std::optional<e2e::HttpReply> mcp_post(const Engine& e, std::string_view agent, std::string_view token,
                                       std::string_view body) {
  const std::string request = fmt::format(
      "POST /mcp/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
      agent, token, body.size(), body);
  auto exchange = e2e::raw_exchange(e.endpoint(), request);
  if (!exchange) return std::nullopt;
  return e2e::parse_http_reply(exchange->bytes);
}

constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";

TEST(RelayConfig, GrantedChildGetsFileAndTokenOthersNothing) {
  e2e::ScratchDir tmp;
  START_ENGINE(e, port_engine(tmp.path()));
  Leftovers left;
  std::optional<e2e::WsClient> ws = window(e, "run-a", "Window A");
  ASSERT_TRUE(ws);

  subscribe_and_spawn(*ws, "a7", relay_spawn(e, true));
  left.add(pid_of(e2e::read_until(*ws, is("spawned"), "spawned a7")));
  subscribe_and_spawn(*ws, "plain", relay_spawn(e, false));
  left.add(pid_of(e2e::read_until(*ws, is("spawned"), "spawned plain")));

  const bj::object info = ask(*ws, "a7", "mcp-info", "m1");
  ASSERT_TRUE(info.contains("config")) << bj::serialize(info);
  const fs::path config = text_at(info, "config");
  const std::string token = text_at(info, "token");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  EXPECT_EQ(text_at(info, "url"), fmt::format("http://127.0.0.1:{}/mcp/a7", e.endpoint().port));
  EXPECT_EQ(text_at(info, "authorization"), "Bearer " + token);

  // The file: byte-exact, private, in a private directory, without the token.
  EXPECT_EQ(config.parent_path().parent_path(), tmp.path());
  EXPECT_TRUE(std::regex_match(config.parent_path().filename().string(), std::regex("browser-mcp-[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(config.filename().string(), std::regex("a7-[0-9a-f]{32}\\.json")));
  EXPECT_EQ(slurp(config), fmt::format(R"({{"mcpServers":{{"vantory-browser":{{"type":"http","url":)"
                                       R"("http://127.0.0.1:{}/mcp/a7","headers":{{"Authorization":)"
                                       R"("Bearer ${{VANTORY_BROWSER_MCP_TOKEN}}"}}}}}}}})",
                                       e.endpoint().port));
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(mode_of(config.parent_path()), 0700u);
  EXPECT_TRUE(e.wait_for_log("browser_relay_token agent=a7 outcome=minted"));

  // The token is good for this agent's endpoint from outside too.
  const auto ok = mcp_post(e, "a7", token, kPing);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->raw;
  const auto other = mcp_post(e, "plain", token, kPing);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401) << other->raw;

  // A spawn without the relay: no flag, no file, no variable.
  const bj::object plain = ask(*ws, "plain", "mcp-info", "m2");
  EXPECT_TRUE(plain.at("config").is_null()) << bj::serialize(plain);
  EXPECT_TRUE(plain.at("token").is_null()) << bj::serialize(plain);
  EXPECT_EQ(config_files(tmp.path()).size(), 1u);
}

// The fake's own MCP call through its configuration reaches the window that
// drives the agent, and the window's answer comes back as the HTTP answer.
TEST(RelayConfig, ChildCallsThroughItsConfigurationReachTheWindow) {
  e2e::ScratchDir tmp;
  START_ENGINE(e, port_engine(tmp.path()));
  Leftovers left;
  std::optional<e2e::WsClient> ws = window(e, "run-a", "Window A");
  ASSERT_TRUE(ws);
  subscribe_and_spawn(*ws, "a7", relay_spawn(e, true));
  left.add(pid_of(e2e::read_until(*ws, is("spawned"), "spawned")));

  std::vector<std::string> call_ids;
  for (int i = 1; i <= 2; ++i) {
    const std::string call = fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"browser_read","arguments":{{}}}}}})",
        i);
    e2e::send_msg(*ws, user_msg("mcp " + call, fmt::format("m{}", i)), "a7");
    const bj::object relayed = msg_of(e2e::read_until(*ws, is("browserCall"), "the relayed call"));
    call_ids.push_back(text_at(relayed, "callId"));
    EXPECT_EQ(text_at(relayed, "agentId"), "a7");
    e2e::send_msg(*ws, fmt::format(R"({{"type":"browserResult","callId":{},"response":{{"content":)"
                                   R"([{{"type":"text","text":"page {}"}}]}}}})",
                                   json_string(call_ids.back()), i));
    const bj::object report = report_of(e2e::read_until(*ws, is_record("result"), "the fake's report"));
    const bj::array* calls = report.contains("calls") ? report.at("calls").if_array() : nullptr;
    ASSERT_TRUE(calls != nullptr && calls->size() == 1) << bj::serialize(report);
    const bj::object& answer = calls->at(0).as_object();
    EXPECT_EQ(answer.at("status").to_number<int>(), 200) << bj::serialize(answer);
    EXPECT_NE(text_at(answer, "body").find(fmt::format("page {}", i)), std::string::npos) << bj::serialize(answer);
  }
  ASSERT_EQ(call_ids.size(), 2u);
  EXPECT_TRUE(call_ids[0].starts_with("bc-1-")) << call_ids[0];
  EXPECT_TRUE(call_ids[1].starts_with("bc-2-")) << call_ids[1];
}

// An exit drops the token and the file; the agent's next child gets a new
// token and file, and the old token is refused.
TEST(RelayConfig, ExitDropsTokenAndFileAndRespawnGrantsAnew) {
  e2e::ScratchDir tmp;
  START_ENGINE(e, port_engine(tmp.path()));
  Leftovers left;
  std::optional<e2e::WsClient> ws = window(e, "run-a", "Window A");
  ASSERT_TRUE(ws);

  subscribe_and_spawn(*ws, "a7", relay_spawn(e, true));
  const std::uint64_t first_pid = pid_of(e2e::read_until(*ws, is("spawned"), "first spawn"));
  left.add(first_pid);
  const bj::object first = ask(*ws, "a7", "mcp-info", "m1");
  const fs::path first_file = text_at(first, "config");
  const std::string first_token = text_at(first, "token");
  ASSERT_TRUE(fs::exists(first_file));

  ASSERT_EQ(::kill(static_cast<pid_t>(first_pid), SIGKILL), 0);
  EXPECT_TRUE(e.wait_for_log("browser_relay_token agent=a7 outcome=dropped"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(first_file); })) << first_file;
  const auto gone = mcp_post(e, "a7", first_token, kPing);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 401) << gone->raw;

  subscribe_and_spawn(*ws, "a7", relay_spawn(e, true));
  left.add(pid_of(e2e::read_until(*ws, is("spawned"), "second spawn")));
  const bj::object second = ask(*ws, "a7", "mcp-info", "m2");
  const std::string second_token = text_at(second, "token");
  EXPECT_NE(second_token, first_token);
  EXPECT_NE(text_at(second, "config"), first_file.string());
  EXPECT_EQ(config_files(tmp.path()), std::vector<fs::path>{fs::path(text_at(second, "config"))});
  const auto stale = mcp_post(e, "a7", first_token, kPing);
  const auto fresh = mcp_post(e, "a7", second_token, kPing);
  ASSERT_TRUE(stale && fresh);
  EXPECT_EQ(stale->status, 401) << stale->raw;
  EXPECT_EQ(fresh->status, 200) << fresh->raw;
}

TEST(RelayConfig, FailedSpawnLeavesNoFileAndNoToken) {
  e2e::ScratchDir tmp;
  START_ENGINE(e, port_engine(tmp.path()));
  std::optional<e2e::WsClient> ws = window(e, "run-a", "Window A");
  ASSERT_TRUE(ws);
  subscribe_and_spawn(*ws, "a7", relay_spawn(e, true, (tmp.path() / "no-such-claude").string()));
  const bj::object error = msg_of(e2e::read_until(*ws, is("error"), "the spawn's error"));
  EXPECT_EQ(text_at(error, "code"), "spawnFailed");
  EXPECT_TRUE(e.wait_for_log("spawn_failed agent=a7"));
  EXPECT_TRUE(config_files(tmp.path()).empty());
  EXPECT_EQ(e.stderr_text().find("outcome=minted"), std::string::npos);
}

}  // namespace

namespace {

// Agent ids that a raw URL would send elsewhere still reach their own
// endpoint: the configuration percent-encodes them and the endpoint decodes.
TEST(RelayConfig, UnusualAgentIdsReachTheirOwnEndpoint) {
  e2e::ScratchDir tmp;
  START_ENGINE(e, port_engine(tmp.path()));
  Leftovers left;
  std::optional<e2e::WsClient> ws = window(e, "run-a", "Window A");
  ASSERT_TRUE(ws);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x/y z", "x%2Fy%20z"}, {"a?b#c%d", "a%3Fb%23c%25d"}, {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"}};
  for (const auto& [agent, segment] : cases) {
    SCOPED_TRACE(agent);
    subscribe_and_spawn(*ws, agent, relay_spawn(e, true));
    left.add(pid_of(e2e::read_until(*ws, is("spawned"), "spawned")));
    const bj::object info = ask(*ws, agent, "mcp-info", "m-info-" + segment);
    EXPECT_EQ(text_at(info, "url"), fmt::format("http://127.0.0.1:{}/mcp/{}", e.endpoint().port, segment));
    const bj::object report = ask(*ws, agent, "mcp " + std::string(kPing), "m-ping-" + segment);
    const bj::array* calls = report.contains("calls") ? report.at("calls").if_array() : nullptr;
    ASSERT_TRUE(calls != nullptr && calls->size() == 1) << bj::serialize(report);
    EXPECT_EQ(calls->at(0).as_object().at("status").to_number<int>(), 200) << bj::serialize(report);
  }
}

}  // namespace

// ---- relayed calls: driver choice, answers, ends, order and admission ---------------

namespace {

using e2e::agent_of;
using e2e::type_of;
using Reply = std::optional<e2e::HttpReply>;
using Clock = std::chrono::steady_clock;

// How a window says hello: its run id, its label and whether it can run
// browser tools (nothing leaves the member out of the hello).
struct WindowSpec {
  std::optional<std::string> run_id;
  std::optional<std::string> label;
  bool relay = true;
};

std::optional<e2e::WsClient> open_window(const Engine& e, const WindowSpec& spec) {
  auto ws = e2e::WsClient::connect(e.endpoint(), e.token());
  if (!ws) {
    ADD_FAILURE() << ws.error();
    return std::nullopt;
  }
  std::string extra;
  if (spec.run_id) extra += fmt::format(R"(,"clientRunId":{})", json_string(*spec.run_id));
  if (spec.label) extra += fmt::format(R"(,"clientLabel":{})", json_string(*spec.label));
  if (spec.relay) extra += R"(,"capabilities":["browserRelay"])";
  auto welcome = ws->hello(extra);
  if (!welcome) {
    ADD_FAILURE() << welcome.error();
    return std::nullopt;
  }
  return std::move(*ws);
}

std::string tools_call(int id, std::string_view tool = "browser_read") {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":{},"arguments":{{}}}}}})",
                     id, json_string(tool));
}

std::string text_answer(int id, std::string_view text) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"content":[{{"type":"text","text":{}}}]}}}})", id,
                     json_string(text));
}

std::string rpc_error(int id, int code, std::string_view message) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":{}}}}})", id, code,
                     json_string(message));
}

e2e::Predicate call_for(std::string agent) {
  return [agent = std::move(agent)](std::string_view t) {
    return type_of(t) == "browserCall" && text_at(msg_of(t), "agentId") == agent;
  };
}

e2e::Predicate result_of(std::string agent) {
  return [agent = std::move(agent), record = is_record("result")](std::string_view t) {
    return agent_of(t) == agent && record(t);
  };
}

e2e::Predicate spawned_of(std::string agent) {
  return [agent = std::move(agent)](std::string_view t) { return type_of(t) == "spawned" && agent_of(t) == agent; };
}

void send_result(e2e::WsClient& ws, std::string_view call_id, std::string_view response) {
  e2e::send_msg(ws, fmt::format(R"({{"type":"browserResult","callId":{},"response":{}}})", json_string(call_id),
                                response));
}

// True when nothing the engine sent `ws` up to now is a browserCall.
bool no_call_reached(e2e::WsClient& ws) {
  for (const std::string& m : e2e::drain(ws))
    if (type_of(m) == "browserCall") return false;
  return true;
}

std::size_t count_of(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The fake's report of one turn for `agent`, read on `ws`.
bj::object report_on(e2e::WsClient& ws, const std::string& agent, std::vector<std::string>* passed = nullptr,
                     e2e::Millis timeout = e2e::kWait) {
  return report_of(e2e::read_until(ws, result_of(agent), "the fake's report for " + agent, passed, timeout));
}

// The calls of a report (empty when it has none).
bj::array calls_of(const bj::object& report) {
  const bj::value* calls = report.if_contains("calls");
  return calls != nullptr && calls->is_array() ? calls->get_array() : bj::array{};
}

// One engine shared by the tests of a suite (a sanitizer-built engine takes
// seconds to start); each test keeps to agents and windows of its own.
// A positive `kTimeoutMs` is the engine's browser call time-out.
template <int kTimeoutMs>
class SharedEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<e2e::ScratchDir>();
    EngineConfig cfg = port_engine(tmp_->path());
    if (kTimeoutMs > 0) cfg.env.emplace_back("VANTORY_CORRALD_BROWSER_CALL_TIMEOUT_MS", std::to_string(kTimeoutMs));
    auto started = Engine::start(std::move(cfg));
    if (started) {
      engine_ = std::move(*started);
    } else {
      error_ = started.error();
    }
  }
  static void TearDownTestSuite() {
    engine_.reset();
    tmp_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(engine_) << error_;
    log_.emplace(*engine_);
  }
  void TearDown() override { log_.reset(); }

  Engine& e() { return *engine_; }
  const fs::path& tmp() { return tmp_->path(); }

  // Spawns `agent` with the relay from `ws`, which subscribes to it, and
  // gives the child's pid and token (asking the child sets `ws` as the sender).
  struct Started {
    std::string token;
    std::uint64_t pid = 0;
  };
  Started start_agent(e2e::WsClient& ws, const std::string& agent, Leftovers& left,
                          const std::map<std::string, std::string>& env = {}) {
    bj::object extra;
    extra["browserRelay"] = true;
    const std::string spawn =
        e2e::spawn_msg(e(),
                       {std::string(kFake), "-p", "--verbose", "--input-format", "stream-json", "--output-format",
                        "stream-json", "--replay-user-messages"},
                       bj::object{{"kind", "claudeStreamJson"}}, env, extra);
    subscribe_and_spawn(ws, agent, spawn);
    const std::uint64_t pid = pid_of(e2e::read_until(ws, spawned_of(agent), "the spawn of " + agent));
    left.add(pid);
    return {text_at(ask_agent(ws, agent, "mcp-info"), "token"), pid};
  }

  // Sends `text` to `agent` from `ws` and gives the fake's report, read on `ws`.
  bj::object ask_agent(e2e::WsClient& ws, const std::string& agent, std::string_view text) {
    e2e::send_msg(ws, user_msg(text, fmt::format("u{}", ++messages_)), agent);
    return report_on(ws, agent);
  }

  // A tools/call POSTed from outside, answered later.
  std::future<Reply> post_later(const std::string& agent, const std::string& token, std::string body) {
    const Engine* engine = &e();
    return std::async(std::launch::async,
                      [engine, agent, token, body = std::move(body)] { return mcp_post(*engine, agent, token, body); });
  }

  static Reply await_reply(std::future<Reply>& reply, std::string_view what) {
    if (reply.wait_for(e2e::kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no HTTP answer for " << what;
      return std::nullopt;
    }
    Reply got = reply.get();
    if (!got) ADD_FAILURE() << "no HTTP reply for " << what;
    return got;
  }

 private:
  static inline std::unique_ptr<e2e::ScratchDir> tmp_;
  static inline std::unique_ptr<Engine> engine_;
  static inline std::string error_;
  std::optional<e2e::LogOnFailure> log_;
  int messages_ = 0;
};

class RelayCalls : public SharedEngine<0> {};

// Which window a call goes to: the one whose key the agent's last user
// message carried, the newest connection of that key that can run browser
// tools; refusals name what is wrong.
TEST_F(RelayCalls, DriverChoiceTable) {
  struct Case {
    std::string name;
    std::vector<WindowSpec> windows;  // connected in this order
    std::size_t sender;               // sends the agent's last user message
    bool sender_leaves;               // and disconnects before the call
    std::optional<std::size_t> driver;
    std::string refusal;  // the -32000 message when no window drives
    std::string logged;   // " outcome=… driver=…" (or only the outcome) of the relay line
  };
  const std::vector<Case> cases = {
      {"the sender's window drives, not a later one",
       {{"dc-1a", "WinA1"}, {"dc-1b", "WinB1"}}, 0, false, 0, "", " outcome=ok driver=WinA1"},
      {"the newest connection of the key drives",
       {{"dc-2", "Older2"}, {"dc-2", "Newer2"}}, 0, false, 1, "", " outcome=ok driver=Newer2"},
      {"a window without browserRelay is never chosen",
       {{"dc-3", "Capable3"}, {"dc-3", "Legacy3", false}}, 1, false, 0, "", " outcome=ok driver=Capable3"},
      {"a window without a run id is keyed by its connection",
       {{std::nullopt, "Conn4a"}, {std::nullopt, "Conn4b"}}, 0, false, 0, "", " outcome=ok driver=Conn4a"},
      {"only a window without browserRelay: unavailable, with its label",
       {{"dc-5", "Legacy5", false}}, 0, false, std::nullopt,
       "browser unavailable: Legacy5 cannot run browser tools (update it)", " outcome=unavailable driver=-"},
      {"only a window without browserRelay nor label: unavailable, another window",
       {{"dc-6", std::nullopt, false}}, 0, false, std::nullopt,
       "browser unavailable: another window cannot run browser tools (update it)", " outcome=unavailable driver=-"},
      {"the sender's window gone: detached, the other key is not taken",
       {{"dc-7a", "Gone7"}, {"dc-7b", "Other7"}}, 0, true, std::nullopt, "browser detached", " outcome=detached"},
  };
  Leftovers left;
  App observer(e(), "Observer");
  ASSERT_TRUE(observer.ws());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string agent = fmt::format("dc{}", i);
    const std::string token = start_agent(*observer.ws(), agent, left).token;
    std::vector<std::optional<e2e::WsClient>> windows;
    for (const WindowSpec& spec : c.windows) {
      windows.push_back(open_window(e(), spec));
      ASSERT_TRUE(windows.back());
    }
    e2e::send_msg(*windows[c.sender], user_msg("hello", fmt::format("hello-{}", i)), agent);
    report_on(*observer.ws(), agent);
    if (c.sender_leaves) windows[c.sender]->close();

    const int id = static_cast<int>(i) + 1;
    std::future<Reply> reply = post_later(agent, token, tools_call(id));
    std::string expected = rpc_error(id, -32000, c.refusal);
    if (c.driver) {
      e2e::WsClient& driver = *windows[*c.driver];
      const bj::object call = msg_of(e2e::read_until(driver, call_for(agent), "the call at the driver"));
      expected = text_answer(id, fmt::format("from window {}", *c.driver));
      send_result(driver, text_at(call, "callId"), expected);
    }
    const Reply got = await_reply(reply, c.name);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << got->raw;
    EXPECT_EQ(got->body, expected);
    for (std::size_t w = 0; w < windows.size(); ++w) {
      if (w == c.driver || !windows[w]->is_open()) continue;
      EXPECT_TRUE(no_call_reached(*windows[w])) << "window " << w;
    }
    EXPECT_TRUE(e().wait_for_log(fmt::format("browser_relay agent={} tool=browser_read{}", agent, c.logged)));
  }
}

// browserDriver goes to the agent's windows on the first call of a run and
// whenever another window drives, and not for a call like the one before.
TEST_F(RelayCalls, BrowserDriverOnlyForANewRunOrWindow) {
  Leftovers left;
  std::optional<e2e::WsClient> a = open_window(e(), {"an-a", "WinA"});
  std::optional<e2e::WsClient> b = open_window(e(), {"an-b", "WinB"});
  ASSERT_TRUE(a && b);
  const std::string agent = "an";
  const Started first = start_agent(*a, agent, left);
  e2e::send_msg(*b, R"({"type":"subscribe"})", agent);
  int n = 0;
  // One call through the fake, sent by `sender` and driven by `driver`; the
  // labels of the browserDriver messages window A saw meanwhile.
  const auto call_from = [&](e2e::WsClient& sender, e2e::WsClient& driver) {
    ++n;
    e2e::send_msg(sender, user_msg("mcp " + tools_call(n), fmt::format("an-{}", n)), agent);
    std::vector<std::string> seen;
    const bj::object call = msg_of(e2e::read_until(driver, call_for(agent), "the call", &driver == &*a ? &seen : nullptr));
    send_result(driver, text_at(call, "callId"), text_answer(n, "done"));
    const bj::array calls = calls_of(report_on(*a, agent, &seen));
    EXPECT_EQ(calls.size(), 1u);
    if (!calls.empty()) {
      EXPECT_EQ(calls[0].as_object().at("status").to_number<int>(), 200) << bj::serialize(calls);
    }
    std::vector<std::string> labels;
    for (const std::string& m : seen)
      if (type_of(m) == "browserDriver") labels.push_back(text_at(msg_of(m), "label"));
    return labels;
  };
  using Labels = std::vector<std::string>;
  EXPECT_EQ(call_from(*a, *a), Labels{"WinA"}) << "the first call of the run";
  EXPECT_EQ(call_from(*a, *a), Labels{}) << "the same window again";
  EXPECT_EQ(call_from(*b, *b), Labels{"WinB"}) << "another window drives";
  EXPECT_EQ(call_from(*b, *b), Labels{}) << "that window again";

  // A new child of the agent is a new run, driven by the same window.
  ASSERT_EQ(::kill(static_cast<pid_t>(first.pid), SIGKILL), 0);
  ASSERT_TRUE(e().wait_for_log(fmt::format("browser_relay_token agent={} outcome=dropped", agent)));
  start_agent(*a, agent, left);
  EXPECT_EQ(call_from(*b, *b), Labels{"WinB"}) << "the same window for a new run";
}


// The window's answer comes back as it came; an answer that is no JSON
// object becomes -32603; the relay line tells ok from error.
TEST_F(RelayCalls, AnswersOkErrorAndInvalid) {
  Leftovers left;
  std::optional<e2e::WsClient> w = open_window(e(), {"ans", "WinAns"});
  ASSERT_TRUE(w);
  const std::string agent = "ans";
  const std::string token = start_agent(*w, agent, left).token;
  struct Case {
    std::string tool;
    std::string answer;
    std::string expected;  // empty: the answer itself
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"browser_scroll", text_answer(1, "fine"), "", "tool=browser_scroll outcome=ok"},
      {"browser_click", R"({"jsonrpc":"2.0","id":2,"result":{"content":[],"isError":true}})", "",
       "tool=browser_click outcome=error"},
      {"browser_navigate", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32001,"message":"no tab"}})", "",
       "tool=browser_navigate outcome=error"},
      {"browser_type", R"("just text")", rpc_error(4, -32603, "browser result invalid"),
       "tool=browser_type outcome=error reason=invalidResult"},
      {"no_such_tool", R"([1,2])", rpc_error(5, -32603, "browser result invalid"),
       "tool=unknown outcome=error reason=invalidResult"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.answer);
    const int id = static_cast<int>(i) + 1;
    std::future<Reply> reply = post_later(agent, token, tools_call(id, c.tool));
    const bj::object call = msg_of(e2e::read_until(*w, call_for(agent), "the call"));
    // The whole request goes to the window as the agent sent it.
    EXPECT_EQ(bj::serialize(call.at("request")), bj::serialize(bj::parse(tools_call(id, c.tool))));
    send_result(*w, text_at(call, "callId"), c.answer);
    const Reply got = await_reply(reply, c.answer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << got->raw;
    EXPECT_EQ(got->body, c.expected.empty() ? c.answer : c.expected);
    EXPECT_TRUE(e().wait_for_log(fmt::format("browser_relay agent={} {} driver=WinAns took_ms=", agent, c.logged)));
  }
}

// A driver that disconnects ends its call at once with "browser detached";
// its answer coming later on another connection is late and matches nothing.
TEST_F(RelayCalls, DisconnectDetachesAtOnceAndALaterAnswerIsLate) {
  Leftovers left;
  std::optional<e2e::WsClient> w = open_window(e(), {"det", "WinDet"});
  std::optional<e2e::WsClient> other = open_window(e(), {"det-other", "WinOther"});
  ASSERT_TRUE(w && other);
  const std::string agent = "det";
  const std::string token = start_agent(*w, agent, left).token;
  std::future<Reply> reply = post_later(agent, token, tools_call(9));
  const std::string call_id = text_at(msg_of(e2e::read_until(*w, call_for(agent), "the call")), "callId");
  const Clock::time_point left_at = Clock::now();
  w->close();
  const Reply got = await_reply(reply, "the detached call");
  ASSERT_TRUE(got);
  // At once: the call time-out is two minutes here.
  EXPECT_LT(Clock::now() - left_at, std::chrono::seconds(10));
  EXPECT_EQ(got->status, 200) << got->raw;
  EXPECT_EQ(got->body, rpc_error(9, -32000, "browser detached"));
  EXPECT_TRUE(e().wait_for_log("browser_relay agent=det tool=browser_read outcome=detached driver=WinDet"));

  send_result(*other, call_id, text_answer(9, "too late"));
  EXPECT_TRUE(e().wait_for_log("browser_relay agent=- tool=- outcome=lateResult"));
}

// An answer from a window the call was not sent to is refused with a
// warning; the call goes on waiting and takes its own window's answer.
TEST_F(RelayCalls, NotDriverAnswerIsRefusedThenTheDriversAnswerDelivered) {
  Leftovers left;
  std::optional<e2e::WsClient> driver = open_window(e(), {"nd-a", "WinNd"});
  std::optional<e2e::WsClient> intruder = open_window(e(), {"nd-b", "WinIntruder"});
  ASSERT_TRUE(driver && intruder);
  const std::string agent = "nd";
  const std::string token = start_agent(*driver, agent, left).token;
  std::future<Reply> reply = post_later(agent, token, tools_call(3, "browser_read"));
  const std::string call_id = text_at(msg_of(e2e::read_until(*driver, call_for(agent), "the call")), "callId");
  send_result(*intruder, call_id, text_answer(3, "from the intruder"));
  ASSERT_TRUE(e().wait_for_log("WARN corrald.browser_relay agent=nd tool=browser_read outcome=error reason=notDriver"));
  EXPECT_EQ(reply.wait_for(e2e::Millis{0}), std::future_status::timeout) << "the intruder's answer ended the call";

  send_result(*driver, call_id, text_answer(3, "from the driver"));
  const Reply got = await_reply(reply, "the call");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, text_answer(3, "from the driver"));
  EXPECT_TRUE(e().wait_for_log("browser_relay agent=nd tool=browser_read outcome=ok driver=WinNd"));
}

// One agent's calls reach the window one at a time; another agent's call
// goes past them.
TEST_F(RelayCalls, OneAgentsCallsInTurnTwoAgentsSideBySide) {
  Leftovers left;
  std::optional<e2e::WsClient> w = open_window(e(), {"ord", "WinOrd"});
  ASSERT_TRUE(w);
  const std::string token1 = start_agent(*w, "o1", left).token;
  const std::string token2 = start_agent(*w, "o2", left).token;

  std::future<Reply> first = post_later("o1", token1, tools_call(1));
  const bj::object call1 = msg_of(e2e::read_until(*w, call_for("o1"), "o1's first call"));
  std::future<Reply> second = post_later("o1", token1, tools_call(2));
  std::future<Reply> other = post_later("o2", token2, tools_call(1));
  std::vector<std::string> passed;
  const bj::object call_o2 = msg_of(e2e::read_until(*w, call_for("o2"), "o2's call while o1's waits", &passed));
  for (const std::string& m : passed) EXPECT_NE(type_of(m), "browserCall") << m;
  EXPECT_TRUE(no_call_reached(*w)) << "o1's second call came before its first was answered";

  send_result(*w, text_at(call_o2, "callId"), text_answer(1, "o2 done"));
  const Reply got_other = await_reply(other, "o2's call");
  ASSERT_TRUE(got_other);
  EXPECT_EQ(got_other->body, text_answer(1, "o2 done"));
  EXPECT_EQ(first.wait_for(e2e::Millis{0}), std::future_status::timeout);

  send_result(*w, text_at(call1, "callId"), text_answer(1, "o1 first"));
  const bj::object call2 = msg_of(e2e::read_until(*w, call_for("o1"), "o1's second call"));
  EXPECT_EQ(call2.at("request").at("id").to_number<int>(), 2);
  send_result(*w, text_at(call2, "callId"), text_answer(2, "o1 second"));
  const Reply got_first = await_reply(first, "o1's first call");
  const Reply got_second = await_reply(second, "o1's second call");
  ASSERT_TRUE(got_first && got_second);
  EXPECT_EQ(got_first->body, text_answer(1, "o1 first"));
  EXPECT_EQ(got_second->body, text_answer(2, "o1 second"));

  // Call ids count up across agents.
  const auto number = [](const bj::object& call) {
    const std::string id = text_at(call, "callId");
    std::smatch m;
    return std::regex_match(id, m, std::regex("bc-([0-9]+)-[0-9a-f]{8}")) ? std::stoull(m[1]) : 0ull;
  };
  EXPECT_GT(number(call_o2), number(call1));
  EXPECT_GT(number(call2), number(call_o2));
}

// With every permit held by calls waiting at a silent window, the next
// request gets the bare 503; the refusals are counted in the log on the
// first and the hundredth. The fake sends 33 calls at once, so the one that
// comes last is the first refusal, and no probe of ours can take a permit
// from the calls while they arrive.
TEST_F(RelayCalls, ThirtyTwoWaitingCallsThenTheBare503) {
  constexpr std::string_view kOverflow =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  Leftovers left;
  std::optional<e2e::WsClient> silent = open_window(e(), {"ov", "WinSilent"});
  std::optional<e2e::WsClient> observer = open_window(e(), {"ov-obs", "WinObs", false});
  ASSERT_TRUE(silent && observer);
  const std::string agent = "ov";
  const std::string token = start_agent(*observer, agent, left).token;
  bj::array many;
  for (int i = 1; i <= 33; ++i) many.push_back(bj::parse(tools_call(i)));
  e2e::send_msg(*silent, user_msg("mcp " + bj::serialize(many), "ov-many"), agent);
  e2e::read_until(*silent, call_for(agent), "the first of the 33 calls");
  // One of the 33 was refused: the other 32 hold every permit until the
  // window answers, which it never does.
  ASSERT_TRUE(e().wait_for_log("WARN corrald.browser_mcp_overflow dropped_total=1"));

  const std::string ping = fmt::format(
      "POST /mcp/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
      agent, token, kPing.size(), kPing);
  const auto exchange = [&] {
    auto got = e2e::raw_exchange(e().endpoint(), ping);
    return got ? got->bytes : std::string("(no exchange: " + got.error() + ")");
  };
  for (int i = 2; i <= 100; ++i) {
    const std::string reply = exchange();
    ASSERT_EQ(reply, kOverflow) << "refusal " << i;
  }
  EXPECT_TRUE(e().wait_for_log("WARN corrald.browser_mcp_overflow dropped_total=100"));
  EXPECT_EQ(count_of(e().stderr_text(), "corrald.browser_mcp_overflow"), 2u);

  // The window goes: every waiting call ends detached, and the permits come back.
  silent->close();
  const bj::array calls = calls_of(report_on(*observer, agent));
  ASSERT_EQ(calls.size(), 33u);
  int refused = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const bj::object& c = calls[i].as_object();
    if (c.at("status").to_number<int>() == 503) {
      ++refused;
      EXPECT_EQ(text_at(c, "body"), "") << bj::serialize(c);
      continue;
    }
    EXPECT_EQ(text_at(c, "body"), rpc_error(static_cast<int>(i) + 1, -32000, "browser detached")) << bj::serialize(c);
  }
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(exchange().starts_with("HTTP/1.1 200 "));
}

// A release followed at once by a spawn of the same agent: the new child has
// a token and file of its own, and the old child's end takes neither away.
// (The spawn waits for the release, so the old child is gone before the new
// token is minted; a drop arriving after a new mint is the relay's unit test.)
TEST_F(RelayCalls, ReleaseThenSpawnReplacesTokenAndFile) {
  Leftovers left;
  std::optional<e2e::WsClient> w = open_window(e(), {"rs", "WinRs"});
  ASSERT_TRUE(w);
  const std::string agent = "rs";
  const Started old = start_agent(*w, agent, left);
  const fs::path old_file = text_at(ask_agent(*w, agent, "mcp-info"), "config");
  ASSERT_TRUE(fs::exists(old_file));

  e2e::send_msg(*w, R"({"type":"release"})", agent);
  e2e::send_msg(*w, relay_spawn(e(), true), agent);
  const std::uint64_t pid = pid_of(e2e::read_until(*w, spawned_of(agent), "the new child"));
  left.add(pid);
  EXPECT_NE(pid, old.pid);
  EXPECT_TRUE(e().wait_for_log("browser_relay_token agent=rs outcome=minted", e2e::kWait, 2));
  EXPECT_TRUE(e().wait_for_log("browser_relay_token agent=rs outcome=dropped"));
  const bj::object info = ask_agent(*w, agent, "mcp-info");
  const std::string token = text_at(info, "token");
  const fs::path file = text_at(info, "config");
  EXPECT_NE(token, old.token);
  EXPECT_NE(file, old_file);
  EXPECT_TRUE(eventually([&] { return !fs::exists(old_file); })) << old_file;

  // After the old child's end (its process is gone: the spawn waited for
  // it), the new token and file stand and the old token is refused.
  EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(old.pid), 0) != 0; }));
  const auto fresh = mcp_post(e(), agent, token, kPing);
  const auto stale = mcp_post(e(), agent, old.token, kPing);
  ASSERT_TRUE(fresh && stale);
  EXPECT_EQ(fresh->status, 200) << fresh->raw;
  EXPECT_EQ(stale->status, 401) << stale->raw;
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(count_of(e().stderr_text(), "browser_relay_token agent=rs outcome=dropped"), 1u);
}

class RelayTimeouts : public SharedEngine<1000> {};

// A window that never answers: the call times out, and its answer coming
// afterwards is logged late with the call's agent and tool.
TEST_F(RelayTimeouts, SilentWindowTimesOutThenItsAnswerIsLate) {
  Leftovers left;
  std::optional<e2e::WsClient> w = open_window(e(), {"to", "WinSlow"});
  ASSERT_TRUE(w);
  const std::string agent = "to";
  const std::string token = start_agent(*w, agent, left).token;
  std::future<Reply> reply = post_later(agent, token, tools_call(4, "browser_tabs"));
  const std::string call_id = text_at(msg_of(e2e::read_until(*w, call_for(agent), "the call")), "callId");
  const Reply got = await_reply(reply, "the call");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->raw;
  EXPECT_EQ(got->body, rpc_error(4, -32000, "browser call timed out"));
  EXPECT_TRUE(e().wait_for_log("browser_relay agent=to tool=browser_tabs outcome=timeout driver=WinSlow"));

  send_result(*w, call_id, text_answer(4, "late"));
  EXPECT_TRUE(e().wait_for_log("browser_relay agent=to tool=browser_tabs outcome=lateResult"));
}

// One agent's 32 calls at a silent window: the calls queued behind the first
// give up unsent once half their own time-out has passed instead of waiting
// for all those before them, so all of them end within one time-out (well
// within two) and another agent gets through.
TEST_F(RelayTimeouts, ThirtyTwoCallsAtASilentWindowEndWithinTwoTimeOuts) {
  constexpr auto kTimeOut = std::chrono::milliseconds(1000);
  // Scheduling room for a sanitizer build on a loaded machine. No call waits
  // longer than the time-out counted from its start, the first one included.
  constexpr auto kSlack = std::chrono::milliseconds(750);
  Leftovers left;
  std::optional<e2e::WsClient> mute = open_window(e(), {"st", "WinMute"});
  ASSERT_TRUE(mute);
  start_agent(*mute, "st1", left);
  const std::string other_token = start_agent(*mute, "st2", left).token;

  bj::array many;
  for (int i = 1; i <= 32; ++i) many.push_back(bj::parse(tools_call(i)));
  e2e::send_msg(*mute, user_msg("mcp " + bj::serialize(many), "st-many"), "st1");
  e2e::read_until(*mute, call_for("st1"), "the first of the 32 calls");
  // Another agent's ping is let in once the queued calls give their permits
  // back. It waits for the first of them to time out: a ping sent while the
  // fake's calls are still connecting could take a permit one of them needs,
  // and that call would be refused.
  ASSERT_TRUE(e().wait_for_log("browser_relay agent=st1 tool=browser_read outcome=timeout driver=- took_ms="));
  std::optional<e2e::HttpReply> ping;
  EXPECT_TRUE(eventually(
      [&] {
        ping = mcp_post(e(), "st2", other_token, kPing);
        return ping && ping->status == 200;
      },
      e2e::kWait))
      << (ping ? ping->raw : "no reply");

  const bj::array calls = calls_of(report_on(*mute, "st1"));
  ASSERT_EQ(calls.size(), 32u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const bj::object& c = calls[i].as_object();
    EXPECT_EQ(text_at(c, "body"), rpc_error(static_cast<int>(i) + 1, -32000, "browser call timed out"))
        << bj::serialize(c);
    EXPECT_LE(c.at("ms").to_number<std::int64_t>(), (kTimeOut + kSlack).count()) << bj::serialize(c);
  }
}


// On a unix socket the child's configuration runs the engine's mcp-bridge:
// its calls go as lines through the bridge and reach the window all the same.
TEST(RelayBridge, CallsThroughTheBridgeReachTheWindow) {
  EngineConfig cfg;
  cfg.listen = EngineConfig::Listen::socket;
  START_ENGINE(e, cfg);
  Leftovers left;
  std::optional<e2e::WsClient> ws = open_window(e, {"br", "WinBr"});
  ASSERT_TRUE(ws);
  const std::string agent = "b1";
  subscribe_and_spawn(*ws, agent, relay_spawn(e, true));
  left.add(pid_of(e2e::read_until(*ws, spawned_of(agent), "spawned")));
  e2e::send_msg(*ws, user_msg("mcp-info", "b-info"), agent);
  const bj::object info = report_on(*ws, agent);
  ASSERT_EQ(text_at(info, "form"), "bridge") << bj::serialize(info);

  const std::vector<std::pair<std::string, std::string>> answers = {
      {text_answer(1, "through the bridge"), text_answer(1, "through the bridge")},
      {R"({"jsonrpc":"2.0","id":2,"result":{"content":[],"isError":true}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"content":[],"isError":true}})"},
      {R"("just text")", rpc_error(3, -32603, "browser result invalid")},
  };
  std::vector<std::string> call_ids;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const int id = static_cast<int>(i) + 1;
    e2e::send_msg(*ws, user_msg("mcp " + tools_call(id), fmt::format("b-{}", id)), agent);
    const bj::object call = msg_of(e2e::read_until(*ws, call_for(agent), "the call through the bridge"));
    call_ids.push_back(text_at(call, "callId"));
    send_result(*ws, call_ids.back(), answers[i].first);
    const bj::array calls = calls_of(report_on(*ws, agent));
    ASSERT_EQ(calls.size(), 1u);
    const bj::object& c = calls[0].as_object();
    EXPECT_EQ(text_at(c, "line"), answers[i].second) << bj::serialize(c);
    EXPECT_EQ(c.at("exit").to_number<int>(), 0) << bj::serialize(c);
  }
  EXPECT_TRUE(call_ids[0].starts_with("bc-1-")) << call_ids[0];
  EXPECT_TRUE(call_ids[1].starts_with("bc-2-")) << call_ids[1];
  EXPECT_TRUE(e.wait_for_log("browser_relay agent=b1 tool=browser_read outcome=ok driver=WinBr"));
}
}  // namespace

}  // namespace e2e_relay_test
