#include "agents-plugin/shell_events/shell_events.hpp"

namespace shell_events {

std::expected<void, std::string> Emitter::emit(std::string_view event, std::optional<std::string> payload) {
  if (payload) return app_.emit(event, std::string_view(*payload));
  return app_.emit(event, std::nullopt);
}

std::expected<void, std::string> ClientApp::emit(std::string_view event, std::string_view payload_json) {
  return app_.emit(event, payload_json);
}

}  // namespace shell_events
