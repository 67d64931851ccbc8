#include "agents-plugin/engine_link/engine_status/commands.hpp"

#include <exception>
#include <utility>

#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "runtime/blocking.hpp"

namespace engine_status {

EngineStatusView gather_engine_status(const corrald_client::ClientPtr& client, KeeperLookup& lookup) {
  const corrald_client::CorraldStatus status = client ? client->status_now() : corrald_client::CorraldStatus{};
  const std::optional<std::uint16_t> port = client ? client->port.copy() : std::nullopt;
  std::optional<json::Value> health;
  if (port) health = corrald_client::probe_health_json(*port);
  const KeeperNote note = keeper_note(port.has_value(), port.value_or(0), lookup);
  return engine_status(status, note, health);
}

boost::asio::awaitable<CommandAnswer> gui_engine_status(std::function<EngineStatusView()> body) {
  std::optional<EngineStatusView> view;
  try {
    auto job = [body = std::move(body)] { return body(); };
    view = co_await runtime::blocking(std::move(job));
  } catch (...) {
    view.reset();
  }
  if (!view) co_return CommandAnswer(std::unexpected(std::string("failed")));
  co_return CommandAnswer(view->to_json());
}

boost::asio::awaitable<CommandAnswer> gui_corrald_update_now(std::function<std::expected<void, std::string>()> body) {
  std::optional<std::expected<void, std::string>> result;
  try {
    auto job = [body = std::move(body)] { return body(); };
    result = co_await runtime::blocking(std::move(job));
  } catch (...) {
    result.reset();
  }
  if (!result) co_return CommandAnswer(std::unexpected(std::string("failed")));
  if (!*result) co_return CommandAnswer(std::unexpected(result->error()));
  co_return CommandAnswer(std::string("null"));
}

boost::asio::awaitable<CommandAnswer> gui_engine_keeper_stop() {
  co_return CommandAnswer(std::unexpected(std::string("unsupportedPlatform")));
}

}  // namespace engine_status
