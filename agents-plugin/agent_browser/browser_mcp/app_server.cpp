#include "agents-plugin/agent_browser/browser_mcp/app_server.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "agents-plugin/agent_browser/browser/hold.hpp"
#include "agents-plugin/agent_browser/browser_mcp/relay_call.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"

namespace browser_mcp {

void takeover_transition(browser::BrowserState& state, std::string_view agent) {
  std::string prefix(agent);
  prefix.push_back('\0');
  std::lock_guard lock(state.taken_over_mutex);
  std::erase_if(state.taken_over, [&](const std::string& key) { return key.starts_with(prefix); });
}

void release_holds_on_turn_end(browser::Browser& browser, std::uint64_t ended, std::string_view agent) {
  {
    std::lock_guard lock(browser.turns_mutex);
    browser::AgentTurns& turns = browser.turns[std::string(agent)];
    if (ended < std::numeric_limits<std::uint64_t>::max()) turns.turn = std::max(turns.turn, ended + 1);
  }
  browser::release_holds_on_turn_end(browser, ended, agent);
}

AppBrowserMcp::AppBrowserMcp(Parts parts)
    : browser_(std::move(parts.browser)), forget_agent_(std::move(parts.forget_agent)) {
  auto endpoint = std::make_shared<McpEndpoint>();
  endpoint->tokens = tokens_;
  endpoint->ops = std::move(parts.ops);
  endpoint->run = [locks = std::move(parts.locks)](const tools::ToolCall& call) { return tools::call_tool(locks, call); };
  endpoint->budget = parts.budget;
  endpoint_ = endpoint;
  listeners_ = std::make_unique<McpListeners>(connection_handler(endpoint_), parts.listener);
}

bool AppBrowserMcp::ensure_listener(std::string_view agent_id) { return listeners_->ensure_listener(agent_id); }

void AppBrowserMcp::note_spawn_token(std::string_view agent_id, std::optional<std::string> token) {
  tokens_->note_spawn_token(agent_id, std::move(token));
}

void AppBrowserMcp::adopt_spawn_token(std::string_view agent_id, bool reused, std::optional<std::string_view> echoed) {
  tokens_->adopt_spawn_token(agent_id, reused, echoed);
}

void AppBrowserMcp::takeover_transition(std::string_view agent_id) {
  if (const auto browser = browser_ ? browser_() : nullptr) browser_mcp::takeover_transition(browser->state, agent_id);
}

void AppBrowserMcp::release_holds(std::uint32_t ended_turn, std::string_view agent_id) {
  if (const auto browser = browser_ ? browser_() : nullptr)
    browser_mcp::release_holds_on_turn_end(*browser, ended_turn, agent_id);
}

void AppBrowserMcp::relay_call(corrald_client::RelayJob job, bool served) {
  RelayedCall call;
  call.answer = [endpoint = endpoint_](std::string_view agent, const json::Value& request) {
    const std::shared_ptr<tools::BrowserOps> ops = endpoint->ops ? endpoint->ops() : nullptr;
    return relay_answer(ops.get(), endpoint->run, agent, request);
  };
  call.served = served;
  call.agent_id = std::move(job.agent_id);
  call.call_id = std::move(job.call_id);
  call.request = std::move(job.request);
  call.reply = [client = std::move(job.client), agent = call.agent_id](protocol::ClientMsg msg) {
    if (client) relay_browser_result(*client, agent, msg);
  };
  browser_mcp::relay_call(std::move(call));
}

void AppBrowserMcp::agent_closed(std::string_view agent_id) {
  tokens_->forget(agent_id);
  if (forget_agent_) forget_agent_(agent_id);
  listeners_->retire_agent(agent_id);
}

}  // namespace browser_mcp
