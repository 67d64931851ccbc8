// Relayed browser calls through the real corrald: fake_claude spawned with
// the browser relay, its MCP endpoint on the engine asked from outside with
// the child's own token, and the engine client's real frame effects handing
// each browserCall to the browser MCP server over stub browser operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser_mcp/app_server.hpp"
#include "agents-plugin/agent_browser/browser_mcp/stub_ops.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/effects_e2e_support.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/effects_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace relay_call_e2e_test {

namespace {

namespace bm = browser_mcp;
namespace cc = corrald_client;

const char* const kRelayFake = VANTORY_FAKE_CLAUDE;

// The application as the relay sees it: the browser MCP server, and the
// agents' hosts as the workspace records them.
class RelayApp final : public fx_test::TestEffectsApp {
 public:
  explicit RelayApp(std::shared_ptr<bm::testing_ops::StubOps> ops) {
    bm::AppBrowserMcp::Parts parts;
    parts.ops = [ops] { return ops; };
    parts.locks = [](std::string_view) { return std::make_shared<std::mutex>(); };
    server = std::make_shared<bm::AppBrowserMcp>(std::move(parts));
  }
  void browser_relay_call(cc::RelayJob job) override {
    const auto host = hosts.find(job.agent_id);
    const bool served = host != hosts.end() && job.client && cc::serves_agent(job.client->endpoint, host->second);
    server->relay_call(std::move(job), served);
  }
  std::shared_ptr<bm::AppBrowserMcp> server;
  std::map<std::string, std::optional<std::string>, std::less<>> hosts;
};

// The value of `name` in the process's environment.
std::string env_of(std::uint32_t pid, std::string_view name) {
  std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = std::string(name) + "=";
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    const std::string_view entry(all.data() + at, (end == std::string::npos ? all.size() : end) - at);
    if (entry.starts_with(key)) return std::string(entry.substr(key.size()));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  return {};
}

// An engine on this computer's loopback port; with `host`, that host's
// engine instead, on a unix socket as its SSH forward's local end is.
std::unique_ptr<e2e::Engine> relay_engine(const std::optional<std::string>& host) {
  e2e::EngineConfig cfg;
  if (host) cfg.listen = e2e::EngineConfig::Listen::socket;
  auto engine = e2e::Engine::start(cfg);
  if (!engine) {
    ADD_FAILURE() << engine.error();
    return nullptr;
  }
  return std::move(*engine);
}

cc::Endpoint relay_endpoint(const e2e::Engine* engine, const std::optional<std::string>& host) {
  if (host) return cc::Endpoint::remote(*host, engine ? engine->endpoint().socket.string() : std::string("/nowhere"));
  return cc::Endpoint::local(engine ? engine->endpoint().port : 1);
}

struct RelayLinked {
  explicit RelayLinked(std::optional<std::string> host = std::nullopt)
      : engine(relay_engine(host)), client(cc::CorraldClient::create(relay_endpoint(engine.get(), host),
                                                                     cc::ClientRole::Primary, app)) {
    app->set_primary(client);
  }
  std::unique_ptr<e2e::Engine> engine;
  std::shared_ptr<bm::testing_ops::StubOps> ops = std::make_shared<bm::testing_ops::StubOps>();
  std::shared_ptr<RelayApp> app = std::make_shared<RelayApp>(ops);
  std::shared_ptr<fx_test::FxServices> services =
      std::make_shared<fx_test::FxServices>(engine ? engine->token() : std::string(), app);
  cc::ClientPtr client;
  std::unique_ptr<cc::Supervision> supervision;
  e2e::Leftovers leftovers;

  ~RelayLinked() {
    for (const auto& [agent, pid] : client->child_pids.copy()) leftovers.add(pid);
    if (supervision) supervision->stop();
  }
  bool start() {
    if (!engine) return false;
    supervision = std::make_unique<cc::Supervision>(client, services);
    return testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait);
  }
  // Spawns the fake with the browser relay; the child's browser token.
  std::string spawn_relayed(std::string_view agent) {
    client->attach_view(agent);
    cc::subscribe(client, agent);
    protocol::Spawn spawn = sv_test::fake_claude_spawn(*engine, kRelayFake);
    spawn.browser_relay = true;
    const auto sent = cc::send_spawn_frame(client, agent, spawn, cc::kBypassFalse);
    EXPECT_TRUE(sent) << sent.error();
    // the child's pid once the engine reported it, and its token once it
    // has been exec'ed (before, it shows the engine's environment)
    std::string token;
    const bool started = testing_support::eventually([&] {
      if (!client->child_live_here(agent)) return false;
      const auto pids = client->child_pids.copy();
      const auto it = pids.find(std::string(agent));
      return it != pids.end() && !(token = env_of(it->second, bm::kTokenVariable)).empty();
    }, e2e::kWait);
    EXPECT_TRUE(started) << agent << ": no child with a browser token";
    if (!started) return {};
    // the engine hands an agent's browser calls to the window that last
    // wrote to it: one user message makes this client that window
    const auto said = cc::send(client, agent, sv_test::user_text("hello", fmt::format("m-{}", agent)));
    EXPECT_TRUE(said) << said.error();
    const std::string probe = R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"browser_tabs","arguments":{}}})";
    EXPECT_TRUE(testing_support::eventually([&] {
      const auto reply = post(agent, token, probe);
      return reply && reply->body.find("no browser attached") == std::string::npos;
    }, e2e::kWait));
    return token;
  }
  // The engine's answer to one MCP POST for `agent`.
  std::optional<e2e::HttpReply> post(std::string_view agent, std::string_view token, std::string_view body) {
    const std::string request = fmt::format(
        "POST /mcp/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
        agent, token, body.size(), body);
    auto exchange = e2e::raw_exchange(engine->endpoint(), request);
    if (!exchange) return std::nullopt;
    return e2e::parse_http_reply(exchange->bytes);
  }
};

// The listener's answer to the same request over the same operations.
std::string loopback_body(const RelayLinked& w, std::string_view agent, const std::string& body) {
  bm::McpEndpoint endpoint = *w.app->server->endpoint();
  auto tokens = std::make_shared<bm::TokenTables>();
  tokens->note_spawn_token(agent, "tok");
  tokens->adopt_spawn_token(agent, false, std::nullopt);
  endpoint.tokens = tokens;
  return bm::answer_mcp_request(endpoint, bm::server::HttpRequest{"POST", fmt::format("/mcp/{}", agent),
                                                                   {{"authorization", "Bearer tok"},
                                                                    {"accept", "application/json"}},
                                                                   body})
      .body;
}

TEST(RelayCallE2e, TheEnginesAgentIsAnsweredAsTheListenerAnswersAndAnotherHostsAgentIsRefused) {
  RelayLinked w;
  ASSERT_TRUE(w.start());
  w.app->hosts = {{"a1", std::nullopt}, {"r1", std::string("h1")}};
  const std::string a1 = w.spawn_relayed("a1");
  const std::string r1 = w.spawn_relayed("r1");
  ASSERT_FALSE(a1.empty());
  ASSERT_FALSE(r1.empty());
  testing_support::LogCapture log;

  const std::string requests[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"browser_navigate","arguments":{"url":"https://example.com/"}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"browser_tabs","arguments":{}}})",
  };
  for (const std::string& request : requests) {
    const auto reply = w.post("a1", a1, request);
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->status, 200) << reply->raw;
    EXPECT_EQ(reply->body, loopback_body(w, "a1", request)) << request;
  }
  // the listener's answers navigated too: once relayed, once here
  EXPECT_EQ(w.ops->navigated().size(), 2u);

  // the local engine relays for r1, an agent of host h1: refused, nothing driven
  const auto refused = w.post("r1", r1, requests[1]);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200) << refused->raw;
  const json::Value answer = boost::json::parse(refused->body);
  EXPECT_EQ(json::compact(answer.at("error")), R"({"code":-32000,"message":"agent not served by this engine"})")
      << refused->body;
  EXPECT_EQ(w.ops->navigated().size(), 2u);
  EXPECT_EQ(log.matching("browser.relay.call agent=a1 tool=browser_navigate outcome=ok").size(), 1u);
  EXPECT_EQ(log.matching("browser.relay.call agent=r1 tool=browser_navigate outcome=refused reason=notServed").size(),
            1u);
}

// The same through a host's engine: its own agent is answered, an agent of
// this computer and one of another host are refused.
TEST(RelayCallE2e, AHostsEngineIsAnsweredOnlyForThatHostsAgents) {
  RelayLinked w(std::string("h1"));
  ASSERT_TRUE(w.start());
  w.app->hosts = {{"r1", std::string("h1")}, {"a1", std::nullopt}, {"r2", std::string("h2")}};
  std::map<std::string, std::string> tokens;
  for (const char* agent : {"r1", "a1", "r2"}) {
    tokens[agent] = w.spawn_relayed(agent);
    ASSERT_FALSE(tokens[agent].empty()) << agent;
  }
  const std::string navigate =
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"browser_navigate","arguments":{"url":"https://example.com/"}}})";
  const auto served = w.post("r1", tokens["r1"], navigate);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, loopback_body(w, "r1", navigate));
  for (const char* agent : {"a1", "r2"}) {
    const auto refused = w.post(agent, tokens[agent], navigate);
    ASSERT_TRUE(refused) << agent;
    EXPECT_EQ(refused->body,
              R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"agent not served by this engine"}})")
        << agent;
  }
  EXPECT_EQ(w.ops->navigated().size(), 2u);  // r1's, relayed and through the listener
}

}  // namespace

}  // namespace relay_call_e2e_test
