// Two entry points every engine client relies on from outside its own code:
// the start of its supervisor and peer-retry threads (once in the client's
// life), and the question the engine-retire logic asks when the local
// client's legacy list has just emptied: is the other slot free now, so that
// a client whose slots were exhausted should plan again?
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/engine_services.hpp"
#include "kit/dirs.hpp"

namespace corrald_client {

// Sets the client's `started` flag and, for the first caller only, starts
// the detached threads "vantory-corrald-supervisor-<label>" and
// "vantory-corrald-peer-retry-<label>"; a thread that cannot be started is
// logged and not retried. Both threads hold the client and the services
// until the client is stopped. Any thread may call it.
void ensure_started(const ClientPtr& client, std::shared_ptr<EngineServices> services);

// True when `client` is the local (no `host`), non-legacy client whose slots
// were exhausted, its legacy list is empty, `port` is a slot and the other
// slot is now empty (logged "corrald.slots_freed"). Blocks for one probe of
// the other slot (up to 6.5 s).
bool other_slot_freed(const kit::AppHandle& app, const ClientPtr& client, const std::optional<std::string>& host,
                      std::uint16_t port);

}  // namespace corrald_client
