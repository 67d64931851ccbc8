#include "engine/relays/relay_shared.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <utility>

#include <fmt/format.h>

#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/lifecycle/wait_watch.hpp"
#include "runtime/watch.hpp"

namespace server {

// ---- The client table ------------------------------------------------------------------

std::vector<ClientSummary> client_summaries(const Shared& shared) {
  return shared.clients.with([](const auto& clients) {
    std::vector<ClientSummary> out;
    out.reserve(clients.size());
    for (const auto& [id, info] : clients) {
      const ConnHandle conn = info.connection.lock();
      // Torn down: gone already, or closing.
      if (!conn || conn->is_closed()) continue;
      ClientSummary summary;
      std::optional<std::string> run_id = conn->run_id();
      summary.key = run_id ? std::move(*run_id) : fmt::format("conn:{}", id);
      summary.label = info.label;
      summary.conn_id = id;
      for (const std::string& cap : info.capabilities) {
        if (cap == "browserRelay") summary.browser_relay = true;
      }
      out.push_back(std::move(summary));
    }
    return out;
  });
}

std::optional<ClientHandles> client_handles(const Shared& shared, std::uint64_t conn_id) {
  return shared.clients.with([conn_id](const auto& clients) -> std::optional<ClientHandles> {
    const auto it = clients.find(conn_id);
    if (it == clients.end()) return std::nullopt;
    ConnHandle conn = it->second.connection.lock();
    if (!conn) return std::nullopt;
    return ClientHandles{std::move(conn), it->second.label, conn_id};
  });
}

// ---- Relay token drop ---------------------------------------------------------------------

namespace {

// Once the child is gone, or its record went without the flag ever turning true.
boost::asio::awaitable<void> token_drop_task(runtime::WatchReceiver<bool> gone,
                                             std::move_only_function<void()> drop) {
  co_await wait_watch(std::move(gone));
  drop();
}

}  // namespace

void start_token_drop(Shared& shared, child::GoneWatch gone, std::move_only_function<void()> drop) {
  // Only the receiver is kept: the task must not hold the watch open itself.
  runtime::WatchReceiver<bool> rx = gone->subscribe();
  gone.reset();
  boost::asio::io_context* const* io = shared.io.get();
  if (io == nullptr || *io == nullptr || rx.get()) {
    // Nowhere to wait (or nothing to wait for): a token that cannot be
    // guarded is dropped rather than left to outlive its child.
    drop();
    return;
  }
  boost::asio::co_spawn(**io, token_drop_task(std::move(rx), std::move(drop)), boost::asio::detached);
}

}  // namespace server
