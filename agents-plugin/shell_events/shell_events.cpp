/*
 * Hands events to the shell's application from inside a presence callback; the result starts as
 * the error "the shell is not running", so that is what the caller gets when the callback is not
 * run.
 */
#include "agents-plugin/shell_events/shell_events.hpp"

namespace shell_events {

namespace {

constexpr std::string_view kGone = "the shell is not running";

}  // namespace

std::expected<void, std::string> Emitter::emit(std::string_view event, std::optional<std::string> payload) {
  std::expected<void, std::string> out = std::unexpected(std::string(kGone));
  presence_->with([&] {
    out = payload ? app_.emit(event, std::string_view(*payload)) : app_.emit(event, std::nullopt);
  });
  return out;
}

std::expected<void, std::string> ClientApp::emit(std::string_view event, std::string_view payload_json) {
  std::expected<void, std::string> out = std::unexpected(std::string(kGone));
  presence_->with([&] { out = app_.emit(event, payload_json); });
  return out;
}

}  // namespace shell_events
