/*
 * Answers MCP requests for agents' browser tools on two roads that meet in handle_rpc. On the HTTP
 * road, McpListeners runs a pool per port, whose connections go through serve_connection to
 * answer_mcp_request, where the agent's token is checked against TokenTables. On the relay road,
 * relay_answer calls handle_rpc without a token lookup and turns every outcome into a JSON-RPC
 * object. A token is first noted for a spawn and counts only once adopt_spawn_token has settled
 * which one the child holds.
 */
#include "agents-plugin/agent_browser/browser_mcp/server.hpp"

#include <thread>
#include <variant>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/mcp_http/check.hpp"
#include "engine/relays/browser_tools.hpp"
#include "engine/relays/mcp_endpoint.hpp"
#include "json/writer.hpp"

namespace browser_mcp {

namespace {

using Clock = std::chrono::steady_clock;

std::string esc(std::string_view text) { return enginelog::value(text); }

}  // namespace

// ---- tokens --------------------------------------------------------------------------

void TokenTables::note_spawn_token(std::string_view agent, std::optional<std::string> token) {
  // Held to the end, so an agent's move between pending_ and tokenless_ is one step for other
  // callers of this method, and the agent ends up in just one of them. The order is pending, then
  // tokenless; the other methods here take these mutexes one after another, never nested.
  std::lock_guard pending(pending_mutex_);
  if (token) {
    {
      std::lock_guard tokenless(tokenless_mutex_);
      if (const auto it = tokenless_.find(agent); it != tokenless_.end()) tokenless_.erase(it);
    }
    // A later note replaces an earlier one. The token in use stays valid in tokens_ until the
    // spawn is adopted.
    pending_.insert_or_assign(std::string(agent), std::move(*token));
  } else {
    if (const auto it = pending_.find(agent); it != pending_.end()) pending_.erase(it);
    std::lock_guard tokenless(tokenless_mutex_);
    tokenless_.insert(std::string(agent));
  }
}

// Settles an agent's token once its child is known. Both notes are used up whatever the outcome,
// so they cannot affect a later spawn. With "tok" pending, a fresh child gets "tok"; a reused
// child that echoes "old" gets "old", and "tok" is dropped.
void TokenTables::adopt_spawn_token(std::string_view agent, bool reused, std::optional<std::string_view> echoed) {
  std::optional<std::string> pending;
  {
    std::lock_guard lock(pending_mutex_);
    if (const auto it = pending_.find(agent); it != pending_.end()) {
      pending = std::move(it->second);
      pending_.erase(it);
    }
  }
  bool was_tokenless = false;
  {
    std::lock_guard lock(tokenless_mutex_);
    if (const auto it = tokenless_.find(agent); it != tokenless_.end()) {
      was_tokenless = true;
      tokenless_.erase(it);
    }
  }
  // Held from the lookup to the change, so token_for sees the table either before or after the
  // decision.
  std::lock_guard lock(tokens_mutex_);
  // A reused child was not started with the pending token, so only its echo counts; a fresh
  // child's echo is ignored.
  const std::optional<std::string> candidate =
      reused ? (echoed ? std::optional<std::string>(std::string(*echoed)) : std::nullopt) : pending;
  if (candidate) {
    if (reused) applog::info("browser.mcp.token_adopted", fmt::format("agent={}", esc(agent)));
    tokens_.insert_or_assign(std::string(agent), *candidate);
    return;
  }
  const auto it = tokens_.find(agent);
  // Without an echo, a token already known stays in force. The warning is for the case where a
  // token was noted but none is known, so the agent's requests cannot be matched to one.
  if (reused) {
    if (pending && it == tokens_.end())
      applog::warn("browser.mcp.token_missing", fmt::format("agent={} reason=reusedWithoutEcho", esc(agent)));
    return;
  }
  // Only a spawn noted as tokenless retires the old token. A fresh child with no note at all
  // leaves it in place.
  if (was_tokenless && it != tokens_.end()) {
    tokens_.erase(it);
    applog::info("browser.mcp.token_retired", fmt::format("agent={} reason=freshChildWithoutAppToken", esc(agent)));
  }
}

// Gives a copy, so the caller can compare it after the lock is released, even if the entry is
// replaced meanwhile.
std::optional<std::string> TokenTables::token_for(std::string_view agent) const {
  std::lock_guard lock(tokens_mutex_);
  const auto it = tokens_.find(agent);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

// Clears the notes as well as the token; a pending token left behind would come into force at the
// next adoption.
void TokenTables::forget(std::string_view agent) {
  {
    std::lock_guard lock(pending_mutex_);
    if (const auto it = pending_.find(agent); it != pending_.end()) pending_.erase(it);
  }
  {
    std::lock_guard lock(tokenless_mutex_);
    if (const auto it = tokenless_.find(agent); it != tokenless_.end()) tokenless_.erase(it);
  }
  std::lock_guard lock(tokens_mutex_);
  if (const auto it = tokens_.find(agent); it != tokens_.end()) tokens_.erase(it);
}

// ---- JSON-RPC ------------------------------------------------------------------------

namespace server {

// A tool that failed is still a JSON-RPC result: the failure shows in isError, not in an error
// member.
json::Object tool_result_json(const tools::ToolResult& result) {
  json::Array content;
  for (const tools::ToolContent& item : result.content) {
    json::Object out;
    if (const auto* text = std::get_if<tools::TextContent>(&item)) {
      out["type"] = "text";
      out["text"] = text->text;
    } else {
      const auto& image = std::get<tools::ImageContent>(item);
      out["type"] = "image";
      out["data"] = image.data;
      out["mimeType"] = image.mime_type;
    }
    content.push_back(std::move(out));
  }
  json::Object out;
  out["content"] = std::move(content);
  out["isError"] = result.is_error;
  return out;
}

RpcAnswer handle_rpc(tools::BrowserOps* ops, const ToolRunner& run, std::string_view agent,
                     const json::Value& request) {
  // Without an object there is no id to answer to, so the result has no body. The HTTP road sends
  // that as an empty 202, while relay_answer catches this case before it calls here.
  if (!request.is_object()) return RpcAnswer{202, std::nullopt};
  const json::Object& body = request.get_object();
  // Everything but a tools/call with an id is settled by this call. The code below depends on
  // that, as at("id") throws when the member is missing.
  const mcp_http::Reply reply = mcp_http::handle_message(body);
  if (const auto* respond = std::get_if<mcp_http::Respond>(&reply))
    return RpcAnswer{static_cast<std::uint16_t>(respond->status), respond->body};

  // tools/call with an id.
  const json::Value& id = body.at("id");
  const json::Value* params = body.if_contains("params");
  const json::Object* params_object = params != nullptr && params->is_object() ? &params->get_object() : nullptr;
  const json::Value* name = params_object ? params_object->if_contains("name") : nullptr;
  const std::string_view tool = name != nullptr && name->is_string() ? std::string_view(name->get_string()) : "";
  // Missing or mistyped params and names arrive here as an empty tool name. A known name can only
  // have come from a params object, so params_object is not null after this check.
  if (!browser_tools::is_known_tool(tool)) return RpcAnswer{200, mcp_http::rpc_error(id, -32602, "unknown tool")};
  const json::Value* arguments = params_object->if_contains("arguments");

  tools::ToolResult result;
  // Tested after the tool name, so an unknown tool is reported as such even without a browser. The
  // missing browser is a tool result with isError, sent with status 200.
  if (ops == nullptr || !run) {
    result = tools::ToolResult{{tools::TextContent{"Browser unavailable"}}, true};
  } else {
    // The call owns copies of the agent, tool and arguments. Arguments that are absent or not an
    // object become an empty object.
    tools::ToolCall call{ops, std::string(agent), std::string(tool),
                         arguments != nullptr && arguments->is_object() ? arguments->get_object() : json::Object(),
                         id};
    result = run(call);
  }
  json::Object out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = tool_result_json(result);
  return RpcAnswer{200, std::move(out)};
}

}  // namespace server

// Gives "-" for a name that is not a known tool, so text chosen by the caller does not reach the
// log. A known name is returned as a view into `request`, which must outlive it.
std::string_view relay_tool_label(const json::Value& request) {
  if (!request.is_object()) return "-";
  const json::Value* params = request.get_object().if_contains("params");
  if (params == nullptr || !params->is_object()) return "-";
  const json::Value* name = params->get_object().if_contains("name");
  if (name && name->is_string() && browser_tools::is_known_tool(name->get_string())) return name->get_string();
  return "-";
}

json::Object relay_answer(tools::BrowserOps* ops, const server::ToolRunner& run, std::string_view agent,
                          const json::Value& request) {
  const auto started = Clock::now();
  // The id is copied out before anything can fail, because each fallback answer below needs it; a
  // request without one gets null.
  const json::Value* id_member = request.is_object() ? request.get_object().if_contains("id") : nullptr;
  const json::Value id = id_member != nullptr ? *id_member : json::Value(nullptr);
  json::Object answer;
  // A relayed request such as [1,2] must still be answered, so it gets error -32600 with a null
  // id.
  if (!request.is_object()) {
    answer = mcp_http::rpc_error(id, -32600, "invalid request");
  } else {
    try {
      server::RpcAnswer rpc = server::handle_rpc(ops, run, agent, request);
      if (rpc.body) {
        answer = std::move(*rpc.body);
      } else {
        // A notification yields no body, but the relay owes the engine a reply, so an empty result
        // stands in for it.
        answer["jsonrpc"] = "2.0";
        answer["id"] = id;
        answer["result"] = json::Object();
      }
    } catch (const std::exception&) {
      // The exception ends here as a plain JSON-RPC error; its text goes neither into the answer
      // nor into the log.
      answer = mcp_http::rpc_error(id, -32603, "internal error");
    }
  }
  const std::string_view tool = relay_tool_label(request);
  // A call counts as failed with an error member (an unknown tool) or with a result whose isError
  // is true (no browser).
  bool failed = answer.contains("error");
  if (const json::Value* result = answer.if_contains("result"); result && result->is_object()) {
    const json::Value* is_error = result->get_object().if_contains("isError");
    failed = failed || (is_error && is_error->is_bool() && is_error->get_bool());
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  applog::info("browser.relay.call", fmt::format("agent={} tool={} outcome={} took_ms={}", esc(agent), tool,
                                                 failed ? "error" : "ok", took));
  return answer;
}

// ---- HTTP layer ----------------------------------------------------------------------

server::HttpResponse answer_mcp_request(const McpEndpoint& endpoint, const server::HttpRequest& request) {
  mcp_http::Request checked{mcp_http::RequestHead{request.method, request.target, request.headers}, request.body,
                            request.body.size()};
  const TokenTables* tokens = endpoint.tokens.get();
  // Without a token table the lookup finds no token for any agent.
  auto accepted = mcp_http::check_request(checked, [tokens](std::string_view agent) -> std::optional<std::string> {
    return tokens ? tokens->token_for(agent) : std::nullopt;
  });
  if (!accepted) {
    const mcp_http::Refusal refusal = accepted.error();
    std::string_view reason;
    if (refusal == mcp_http::Refusal::method_not_allowed) reason = "method";
    if (refusal == mcp_http::Refusal::unauthorized) reason = "badToken";
    if (refusal == mcp_http::Refusal::bad_origin) reason = "badOrigin";
    // Only the three refusals named above are logged; any other is just answered with its status
    // and body.
    if (!reason.empty()) applog::info("browser.mcp.auth", fmt::format("outcome=refused reason={}", reason));
    server::HttpResponse response{static_cast<std::uint16_t>(mcp_http::refusal_status(refusal)), {},
                                  std::string(mcp_http::refusal_body(refusal))};
    if (const std::string_view allow = mcp_http::refusal_allow(refusal); !allow.empty())
      response.headers.emplace_back("Allow", std::string(allow));
    return response;
  }
  // Fetched anew for each request, and the shared pointer is held until the answer is built, since
  // handle_rpc gets only the raw pointer. A null result leads to "Browser unavailable".
  const std::shared_ptr<tools::BrowserOps> ops = endpoint.ops ? endpoint.ops() : nullptr;
  const server::RpcAnswer rpc =
      server::handle_rpc(ops.get(), endpoint.run, accepted->agent, json::Value(std::move(accepted->body)));
  if (rpc.status == 202 || !rpc.body) return server::HttpResponse{202, {}, ""};
  return server::HttpResponse{rpc.status, {}, json::compact(json::Value(*rpc.body))};
}

void serve_connection(const McpEndpoint& endpoint, server::Socket conn) {
  // One deadline covers the reading of the whole request, so a client that sends slowly cannot
  // extend it. Sending gets the full budget again, however long the tool took.
  const auto deadline = Clock::now() + endpoint.budget;
  auto request = server::handle_http_request(conn.fd(), deadline, endpoint.receive_cap);
  server::HttpResponse response;
  if (!request) {
    if (request.error().status == 408) applog::info("browser.mcp.request", "outcome=timedOut");
    // The error is itself a finished HTTP response, so a failed read is answered on the same path
    // as a good one.
    response = std::move(request.error());
  } else {
    response = answer_mcp_request(endpoint, *request);
  }
  (void)server::send_response(conn.fd(), server::response_bytes(response), endpoint.budget);
}

// The handler shares ownership of the endpoint, so connections still running keep it alive.
server::ConnectionHandler connection_handler(std::shared_ptr<const McpEndpoint> endpoint) {
  return std::make_shared<const std::function<void(server::Socket)>>(
      [endpoint = std::move(endpoint)](server::Socket conn) { serve_connection(*endpoint, std::move(conn)); });
}

// ---- listener ------------------------------------------------------------------------

std::optional<server::Socket> retry_bind(const ListenerSettings& settings, const std::atomic<bool>& stop) {
  for (;;) {
    // Checked before each attempt, so a stop request that is already set prevents another bind.
    if (stop.load()) return std::nullopt;
    auto bound = server::bind_loopback(settings.port);
    if (bound) {
      applog::info("browser.mcp.listen", fmt::format("port={} outcome=bound", settings.port));
      return std::move(*bound);
    }
    applog::info("browser.mcp.listen",
                 fmt::format("port={} outcome=failed err={}", settings.port, esc(bound.error().message())));
    // Waits in short sleeps so that a stop is noticed within about one retry_poll. With
    // retry_every at 1 s and retry_poll at 300 ms, it sleeps 300, 300, 300 and about 100 ms.
    const auto until = Clock::now() + settings.retry_every;
    while (Clock::now() < until) {
      if (stop.load()) return std::nullopt;
      std::this_thread::sleep_for(std::min<Clock::duration>(settings.retry_poll, until - Clock::now()));
    }
  }
}

McpListeners::McpListeners(server::ConnectionHandler handler, ListenerSettings settings)
    : handler_(std::move(handler)), settings_(settings) {}

// Registers the agent and makes sure its port has a pool; repeated calls change nothing once the
// pool exists. False means that the port is not bound at the moment: the agent stays registered,
// and the pool may still bind it later.
bool McpListeners::ensure_listener(std::string_view agent) {
  std::lock_guard lock(mutex_);
  PortListener& entry = table_[settings_.port];
  entry.agents.insert(std::string(agent));
  if (!entry.pool) {
    // The first bind runs on the caller's thread, so a free port is reported as bound at once.
    // Only a failure is left to retry_bind in the pool.
    auto first = server::bind_loopback(settings_.port);
    const bool bound = first.has_value();
    server::ListenerSource source;
    if (bound) {
      applog::info("browser.mcp.listen", fmt::format("port={} outcome=bound", settings_.port));
      // Shared ownership lets the source be copied although the socket can only be moved. The
      // source hands the socket over once.
      auto socket = std::make_shared<server::Socket>(std::move(*first));
      source = [socket](const std::atomic<bool>&) -> std::optional<server::Socket> { return std::move(*socket); };
    } else {
      // The settings are copied, so the retry does not depend on this object.
      source = [settings = settings_](const std::atomic<bool>& stop) { return retry_bind(settings, stop); };
    }
    auto pool = server::spawn_pool(fmt::format("browser-mcp-{}", settings_.port), std::move(source), handler_);
    if (!pool) {
      // The entry keeps its agent but has no pool, so the next ensure_listener call tries again.
      applog::warn("browser.mcp.listen",
                   fmt::format("port={} outcome=failed err={}", settings_.port, esc(pool.error().message())));
    } else {
      // Stored here because the socket was bound before the pool existed; the comparison at the
      // end would otherwise depend on the pool's progress.
      if (bound) pool->bound_port->store(settings_.port);
      entry.pool = std::move(*pool);
    }
  }
  return entry.pool && entry.pool->bound_port->load() == settings_.port;
}

// Takes the agent off every port and closes the ports that have no agents left. The mutex is held
// while a pool stops, so other calls can wait up to about stop_wait for each pool.
void McpListeners::retire_agent(std::string_view agent) {
  std::lock_guard lock(mutex_);
  for (auto it = table_.begin(); it != table_.end();) {
    PortListener& entry = it->second;
    if (const auto a = entry.agents.find(agent); a != entry.agents.end()) entry.agents.erase(a);
    if (!entry.agents.empty()) {
      ++it;
      continue;
    }
    if (entry.pool) {
      // Read before the stop, so the log names the port the pool was serving.
      const std::uint16_t port = entry.pool->bound_port->load();
      const bool stopped = server::stop_pool(*entry.pool, settings_.stop_wait);
      applog::info("listener.stop", fmt::format("pool={} port={} outcome={}", entry.pool->name, port,
                                                stopped ? "stopped" : "timedOut"));
    }
    applog::info("browser.mcp.listen", fmt::format("port={} outcome=retired agent={}", it->first, esc(agent)));
    // The entry goes even when the stop timed out, so a later ensure_listener starts with a new
    // pool.
    it = table_.erase(it);
  }
}

}  // namespace browser_mcp
