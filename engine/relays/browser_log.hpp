// The one INFO line that ends every browser tool call an agent makes through
// the engine's MCP endpoint and that the engine relays to the application:
// "corrald.browser_relay agent=<id> tool=<name> outcome=<word> driver=<label or -> took_ms=<n>".
// Agent id, tool name, outcome and driver label are escaped (server::log_value).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace server {

struct BrowserCallContext {
  std::chrono::steady_clock::time_point started;  // when the endpoint began handling the call
  std::string agent;                              // from the request path
  std::string tool;                               // from the request body
};

// The fields of the line (everything after "corrald.browser_relay "), with
// took_ms measured up to `now`; 0 when `now` is earlier than the start.
std::string browser_relay_fields(const BrowserCallContext& call, std::string_view outcome,
                                 std::optional<std::string_view> driver,
                                 std::chrono::steady_clock::time_point now);

// Writes the line through the engine log, measured up to the current instant.
// Outcome words the endpoint uses: "ok", "timeout", "detached", "noDriver", "unavailable",
// "callerGone" (the MCP client hung up while the call waited for its turn).
void log_browser_relay(const BrowserCallContext& call, std::string_view outcome,
                       std::optional<std::string_view> driver);

}  // namespace server
