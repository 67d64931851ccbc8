/*
 * Starts a client's background threads and answers whether a client that ran out of slots may plan
 * again. The start is guarded by the client's atomic `started` flag, and each thread body holds
 * its own shared pointers, so neither depends on the caller staying around. The slot question
 * reads flags that the planning cycle leaves on the client and goes to the network only when all
 * of them allow it.
 */
#include "agents-plugin/engine_link/corrald_client/local/ensure_started.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <utility>

#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "agents-plugin/engine_link/engine_install/install.hpp"
#include "agents-plugin/engine_link/engine_install/slot_plan.hpp"
#include "agents-plugin/engine_link/keeper/local_start.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"

namespace corrald_client {
namespace {

// Starts `body` on a detached thread named `name`; the error's text when the
// system refused the thread.
std::optional<std::string> es_start_detached(std::string name, std::function<void()> body) {
  try {
    // Nobody joins the thread after this, so `body` must own whatever it uses.
    start_named_thread(std::move(name), std::move(body)).detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

void ensure_started(const ClientPtr& client, std::shared_ptr<EngineServices> services) {
  // The exchange lets exactly one of several racing callers through. The flag stays set even if a
  // thread is refused below.
  if (client->started.exchange(true)) return;
  const std::string label = client->endpoint.label();
  if (auto failed = es_start_detached("vantory-corrald-supervisor-" + label,
                                      [client, services] { run_supervisor(client, *services); })) {
    enginelog::warn("supervisor_spawn_failed", fmt::format("err={}", enginelog::quoted(*failed)));
  }
  if (auto failed = es_start_detached("vantory-corrald-peer-retry-" + label,
                                      [client, services] { run_peer_retry(client, *services); })) {
    enginelog::warn("peer_retry_spawn_failed", fmt::format("err={}", enginelog::quoted(*failed)));
  }
}

bool other_slot_freed(const kit::AppHandle& app, const ClientPtr& client, const std::optional<std::string>& host,
                      std::uint16_t port) {
  if (client->role == ClientRole::Legacy || host || !client->slots_exhausted.load()) return false;
  if (port != kSlotPortA && port != kSlotPortB) return false;
  // With slots 3044 and 3045, a `port` of 3044 makes 3045 the slot to look at, and the reverse.
  const std::uint16_t other = port == kSlotPortA ? kSlotPortB : kSlotPortA;
  // The list is locked just for this check, not during the blocking probe below.
  if (!client->legacy.with([](const std::vector<ClientPtr>& list) { return list.empty(); })) return false;
  const SlotState state = classify_slot(other, true, probe_port(other), engine_binary_path(app, std::nullopt), false);
  if (state.kind != SlotState::Kind::Empty) return false;
  enginelog::info("slots_freed", fmt::format("port={} — re-planning so the superseded daemon migrates", other));
  return true;
}

}  // namespace corrald_client
