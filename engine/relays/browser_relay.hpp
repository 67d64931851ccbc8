// The browser relay: carries one agent's browser tool call (a JSON-RPC
// `tools/call` that reached the MCP endpoint) to the application window that
// drives the agent as `browserCall`, waits for that window's `browserResult`
// and turns it into the JSON-RPC answer; and delivers every `browserResult`
// to the call waiting for it. The state lives in relay_state.hpp.
//
// Includes Asio's awaitable: include it from .cpp files of server code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/relays/relay_state.hpp"
#include "json/value.hpp"

namespace server {
class Shared;
struct ClientSummary;
}  // namespace server

namespace browser_relay {

// The refusals of the driver choice, as the agent's CLI reads them.
inline constexpr std::string_view kNoBrowserAttached = "no browser attached";
inline constexpr std::string_view kBrowserDetached = "browser detached";
inline constexpr std::string_view kCallTimedOut = "browser call timed out";
inline constexpr std::string_view kResultInvalid = "browser result invalid";
// The answer to a call whose caller hung up before its turn came (nobody reads it).
inline constexpr std::string_view kCallerGone = "browser call abandoned by its caller";
// The label of a window whose hello gave no clientLabel.
inline constexpr std::string_view kAnotherWindow = "another window";

// The driving window among `clients` for the agent's two window keys (the
// first when present, else the second): among windows with that key that
// can run browser tools, the largest connection number; otherwise the
// message "no browser attached", "browser unavailable: <label> cannot run
// browser tools (update it)" or "browser detached".
std::variant<std::uint64_t, std::string> choose_driver(const std::optional<std::string>& first,
                                                       const std::optional<std::string>& second,
                                                       const std::vector<server::ClientSummary>& clients);

// The tool label of a request: params.name when it is one of the browser
// tools, else "unknown".
std::string tool_label(const json::Object& request);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}.
json::Value rpc_error_value(const json::Value& id, int code, std::string_view message);

// Whether the caller of a relayed call has gone (its HTTP peer hung up).
using CallerGone = std::function<bool()>;

// Relays one `tools/call` of `agent` and gives the JSON-RPC answer the
// endpoint sends with status 200: the window's response object as it came,
// or a JSON-RPC error (-32000 for refusals, detach, time-out and a caller
// that went away, -32603 for an answer that is not an object). Calls of one
// agent go one at a time in arrival order. Both waits are counted from the
// call's start: the wait for the agent's call lock ends at half the call
// time-out (a call whose turn comes later is never sent: outcome "timeout",
// driver "-"), the wait for the answer at the whole time-out, so a silent
// window never holds a request longer than that and a call that waited for
// its turn does not outlive its caller. When `caller_gone` (if set) says so
// once the turn has come, the call is not sent to the window (outcome
// "callerGone"). Writes the
// "browser_relay" line of the call. Runs on the MCP request's task; never
// throws except on cancellation. `caller_gone` is only called on that task.
boost::asio::awaitable<json::Value> relay_call(std::shared_ptr<server::Shared> shared, std::string agent,
                                               json::Object request, CallerGone caller_gone);
// relay_call without a caller check.
boost::asio::awaitable<json::Value> relay_call(std::shared_ptr<server::Shared> shared, std::string agent,
                                               json::Object request);

// The dispatcher's handling of a `browserResult` from connection `conn_id`:
// complete_call, then the WARN notDriver or INFO lateResult line.
void deliver_result(server::Shared& shared, std::uint64_t conn_id, const std::string& call_id,
                    json::Value response);

}  // namespace browser_relay
