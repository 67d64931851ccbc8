/*
 * Formats the log line for one relayed browser call: log_browser_relay reads the clock and passes
 * that instant to browser_relay_fields, which works from its arguments alone.
 */
#include "engine/relays/browser_log.hpp"

#include <fmt/format.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/server_text/text.hpp"

namespace server {

std::string browser_relay_fields(const BrowserCallContext& call, std::string_view outcome,
                                 std::optional<std::string_view> driver,
                                 std::chrono::steady_clock::time_point now) {
  // A start later than now gives 0, not a negative figure. The cast truncates, so 999 microseconds
  // also logs as 0.
  const auto took = now > call.started
                        ? std::chrono::duration_cast<std::chrono::milliseconds>(now - call.started).count()
                        : 0;
  // A missing driver becomes a bare dash.
  return fmt::format("agent={} tool={} outcome={} driver={} took_ms={}", log_value(call.agent),
                     log_value(call.tool), log_value(outcome), driver ? log_value(*driver) : std::string("-"),
                     took);
}

void log_browser_relay(const BrowserCallContext& call, std::string_view outcome,
                       std::optional<std::string_view> driver) {
  enginelog::info("browser_relay",
                  browser_relay_fields(call, outcome, driver, std::chrono::steady_clock::now()));
}

}  // namespace server
