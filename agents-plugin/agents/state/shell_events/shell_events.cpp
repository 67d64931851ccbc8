/*
 * Both emit methods funnel into one helper, which calls the application only inside
 * `presence.with`, so the held reference is not used outside that callback.
 */
#include "agents-plugin/agents/state/shell_events/shell_events.hpp"

namespace shell_events {

namespace {

// The application's emit while it is whole; "the shell is not running" after.
std::expected<void, std::string> emit_while_present(const api::AppPresence& presence, api::App& app,
                                                    std::string_view event, std::optional<std::string_view> payload) {
  // The error stands unless the callback runs and overwrites it.
  std::expected<void, std::string> out = std::unexpected(std::string("the shell is not running"));
  presence.with([&] { out = app.emit(event, payload); });
  return out;
}

}  // namespace

std::expected<void, std::string> Emitter::emit(std::string_view event, std::optional<std::string> payload) {
  // The view borrows from `payload`, which lives until this call returns; an absent payload stays
  // absent, not empty.
  return emit_while_present(*presence_, app_, event,
                            payload ? std::optional<std::string_view>(*payload) : std::nullopt);
}

std::expected<void, std::string> ClientApp::emit(std::string_view event, std::string_view payload_json) {
  return emit_while_present(*presence_, app_, event, payload_json);
}

}  // namespace shell_events
