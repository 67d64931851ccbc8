#include "engine/relays/browser_relay.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/child/events.hpp"
#include "engine/child/handle.hpp"
#include "engine/child/queries.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/relays/browser_tools.hpp"
#include "engine/relays/call_lock.hpp"
#include "engine/relays/mcp_endpoint.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/server/conn/out_queue.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/relays/browser_log.hpp"
#include "engine/relays/relay_shared.hpp"
#include "runtime/async.hpp"

namespace browser_relay {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The outcome word of a refused driver choice.
std::string_view refusal_outcome(std::string_view message) {
  if (message == kNoBrowserAttached) return "noDriver";
  if (message == kBrowserDetached) return "detached";
  return "unavailable";
}

// An answered call counts as an error when it carries `error`, or a `result`
// whose `isError` is the boolean true.
bool answered_with_error(const json::Object& response) {
  if (response.contains("error")) return true;
  const json::Value* result = response.if_contains("result");
  if (result == nullptr || !result->is_object()) return false;
  const json::Value* is_error = result->get_object().if_contains("isError");
  return is_error != nullptr && is_error->is_bool() && is_error->get_bool();
}

// The live child's run identity: the generation of the token minted for this
// very child, so a respawn that reuses a pid still counts as a new run; the
// pid when no token names it.
std::optional<std::uint64_t> run_identity(const BrowserRelay& relay, const child::ChildHandle& child) {
  if (const std::optional<TokenEntry> entry = relay.token_entry(child.agent_id); entry && entry->pid == child.pid)
    return entry->generation;
  return static_cast<std::uint64_t>(child.pid);
}

// The line of an answer that is no JSON object: "outcome=error reason=invalidResult".
void log_invalid_result(const server::BrowserCallContext& call, std::string_view driver) {
  const Clock::time_point now = Clock::now();
  const auto took =
      now > call.started ? std::chrono::duration_cast<std::chrono::milliseconds>(now - call.started).count() : 0;
  enginelog::info("browser_relay",
                  fmt::format("agent={} tool={} outcome=error reason=invalidResult driver={} took_ms={}",
                              enginelog::value(call.agent), enginelog::value(call.tool), enginelog::value(driver),
                              took));
}

enum class WaitEnd : std::uint8_t { answered, detached, timed_out };

}  // namespace

std::variant<std::uint64_t, std::string> choose_driver(const std::optional<std::string>& first,
                                                       const std::optional<std::string>& second,
                                                       const std::vector<server::ClientSummary>& clients) {
  const std::optional<std::string>& wanted = first ? first : second;
  if (!wanted) return std::string(kNoBrowserAttached);
  const server::ClientSummary* capable = nullptr;
  const server::ClientSummary* any = nullptr;
  for (const server::ClientSummary& client : clients) {
    if (client.key != *wanted) continue;
    // The later of two equal numbers wins, as the later entry of the list.
    if (any == nullptr || client.conn_id >= any->conn_id) any = &client;
    if (client.browser_relay && (capable == nullptr || client.conn_id >= capable->conn_id)) capable = &client;
  }
  if (capable != nullptr) return capable->conn_id;
  if (any != nullptr) {
    return fmt::format("browser unavailable: {} cannot run browser tools (update it)",
                       any->label ? std::string_view(*any->label) : kAnotherWindow);
  }
  return std::string(kBrowserDetached);
}

std::string tool_label(const json::Object& request) {
  const json::Value* params = request.if_contains("params");
  if (params != nullptr && params->is_object()) {
    const json::Value* name = params->get_object().if_contains("name");
    if (name != nullptr && name->is_string() && browser_tools::is_known_tool(name->get_string()))
      return std::string(name->get_string());
  }
  return "unknown";
}

json::Value rpc_error_value(const json::Value& id, int code, std::string_view message) {
  return mcp_http::rpc_error(id, code, message);
}

asio::awaitable<json::Value> relay_call(std::shared_ptr<server::Shared> shared, std::string agent,
                                        json::Object request) {
  CallerGone unchecked;
  return relay_call(std::move(shared), std::move(agent), std::move(request), std::move(unchecked));
}

asio::awaitable<json::Value> relay_call(std::shared_ptr<server::Shared> shared, std::string agent,
                                        json::Object request, CallerGone caller_gone) {
  using namespace asio::experimental::awaitable_operators;
  BrowserRelay& relay = relay_of(*shared);
  const json::Value id = request.contains("id") ? request.at("id") : json::Value(nullptr);
  const server::BrowserCallContext call{Clock::now(), agent, tool_label(request)};
  const std::chrono::milliseconds timeout = relay.call_timeout();

  // One call at a time per agent. The turn must come within the first half
  // of the call's time-out: a silent window must not let the calls queued
  // behind it hold their permits for the sum of all their time-outs, and a
  // call sent later would leave the window less time than it already
  // waited, so that the window would likely act after the caller was told
  // the call failed (and again when the agent retries).
  std::shared_ptr<CallLock> lock = relay.call_lock(agent);
  std::optional<CallLock::Guard> turn = co_await lock->lock_until(call.started + timeout / 2);
  if (!turn) {
    server::log_browser_relay(call, "timeout", std::nullopt);
    co_return rpc_error_value(id, -32000, kCallTimedOut);
  }

  std::optional<std::string> first;
  std::optional<std::string> second;
  std::optional<std::uint64_t> run;
  const server::ChildPtr child = server::lookup_agent(*shared, agent);
  const bool live = child && child->alive && child->alive->load();
  if (live) {
    first = child::last_user_sender(*child);
    second = child->last_sender->copy();
    run = run_identity(relay, *child);
  }

  const std::variant<std::uint64_t, std::string> choice =
      choose_driver(first, second, server::client_summaries(*shared));
  if (const std::string* message = std::get_if<std::string>(&choice)) {
    server::log_browser_relay(call, refusal_outcome(*message), std::nullopt);
    co_return rpc_error_value(id, -32000, *message);
  }
  const std::uint64_t conn_id = std::get<std::uint64_t>(choice);
  std::optional<server::ClientHandles> window = server::client_handles(*shared, conn_id);
  if (!window || window->conn->is_closed()) {
    server::log_browser_relay(call, "detached", std::nullopt);
    co_return rpc_error_value(id, -32000, kBrowserDetached);
  }
  const std::string driver = window->label ? *window->label : std::string(kAnotherWindow);
  // A caller that hung up while the call waited for its turn has been told
  // it failed (or gave up itself): the window must not act in its name.
  if (caller_gone && caller_gone()) {
    server::log_browser_relay(call, "callerGone", std::nullopt);
    co_return rpc_error_value(id, -32000, kCallerGone);
  }

  if (live && relay.note_driver(agent, run, conn_id) && child->events)
    child::emit(*child->events, protocol::BrowserDriver{agent, driver});

  // Subscribed before the call is sent, so no end of the window goes unseen.
  runtime::WatchReceiver<bool> closed = window->conn->closed_receiver();
  runtime::WatchReceiver<bool> teardown = window->conn->teardown_receiver();
  std::pair<std::string, AnswerReceiver> registered = relay.register_call(agent, call.tool, conn_id);
  const std::string call_id = std::move(registered.first);
  AnswerReceiver answer = std::move(registered.second);
  protocol::BrowserCall message{call_id, agent, json::Value(request)};
  const server::SendOutcome sent = co_await server::send_to_conn(std::move(message), window->conn, agent);
  window.reset();

  WaitEnd end = WaitEnd::detached;
  std::optional<json::Value> response;
  if (sent == server::SendOutcome::sent) {
    // The same deadline as the wait for the turn: the caller's time-out runs
    // from the call's start, not from the moment the window got the call.
    asio::steady_timer timer(co_await asio::this_coro::executor, call.started + timeout);
    const Clock::time_point expiry = timer.expiry();
    for (;;) {
      // Checked in this order on every wake-up: an answer that is there
      // beats an end of the window and the time-out.
      if (answer.has_changed()) {
        response = answer.get_and_mark();
        if (response) {
          end = WaitEnd::answered;
          break;
        }
      }
      if (answer.closed() || closed.get() || closed.closed() || teardown.get() || teardown.closed()) {
        end = WaitEnd::detached;
        break;
      }
      if (Clock::now() >= expiry) {
        end = WaitEnd::timed_out;
        break;
      }
      // The answer is awaited through a copy of its receiver: a value that
      // comes while another wait wins the race stays unseen for the check above.
      AnswerReceiver probe = answer.clone();
      co_await (runtime::next_change(probe) || runtime::next_change(closed) || runtime::next_change(teardown) ||
                timer.async_wait(asio::use_awaitable));
    }
  }

  if (end != WaitEnd::answered) {
    relay.finish_call(call_id, end == WaitEnd::timed_out);
    // An answer delivered while the call was being ended still wins: it
    // was taken from the pending table, so nobody else will see it.
    if (answer.has_changed()) {
      if (std::optional<json::Value> late = answer.get_and_mark()) {
        response = std::move(late);
        end = WaitEnd::answered;
      }
    }
  }
  if (end == WaitEnd::detached) {
    server::log_browser_relay(call, "detached", driver);
    co_return rpc_error_value(id, -32000, kBrowserDetached);
  }
  if (end == WaitEnd::timed_out) {
    server::log_browser_relay(call, "timeout", driver);
    co_return rpc_error_value(id, -32000, kCallTimedOut);
  }
  if (!response->is_object()) {
    log_invalid_result(call, driver);
    co_return rpc_error_value(id, -32603, kResultInvalid);
  }
  server::log_browser_relay(call, answered_with_error(response->get_object()) ? "error" : "ok", driver);
  co_return std::move(*response);
}

void deliver_result(server::Shared& shared, std::uint64_t conn_id, const std::string& call_id,
                    json::Value response) {
  const Completion done = relay_of(shared).complete_call(conn_id, call_id, std::move(response));
  if (const auto* wrong = std::get_if<NotDriver>(&done)) {
    enginelog::warn("browser_relay", fmt::format("agent={} tool={} outcome=error reason=notDriver",
                                                 enginelog::value(wrong->agent), enginelog::value(wrong->tool)));
  } else if (const auto* late = std::get_if<Late>(&done)) {
    enginelog::info("browser_relay", fmt::format("agent={} tool={} outcome=lateResult",
                                                 late->agent ? enginelog::value(*late->agent) : std::string("-"),
                                                 late->tool ? enginelog::value(*late->tool) : std::string("-")));
  }
}

}  // namespace browser_relay
