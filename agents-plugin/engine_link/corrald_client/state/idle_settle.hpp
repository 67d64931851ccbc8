// The inventory pass's candidates for settling a status that stayed "busy"
// without the engine saying so any more.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"

namespace corrald_client {

// How long a recorded "busy" stands before the pass settles it to "idle".
inline constexpr std::chrono::seconds kIdleSettleAfter{300};

// The agents of `statuses` (agent id -> recorded status) whose status is
// exactly "busy", that are in neither `leave_alone` nor `leave_alone_too`,
// run no workflow, and whose status was recorded (`recorded_at`) at least
// `settle_after` before `now`; an agent without a recorded time is never
// given. In byte order of the ids.
std::vector<std::string> idle_settle_candidates(const IdMap<std::string_view>& statuses, const IdSet& leave_alone,
                                                const std::function<bool(std::string_view)>& workflow_running,
                                                const IdSet& leave_alone_too, const IdMap<Instant>& recorded_at,
                                                Instant now, Clock::duration settle_after = kIdleSettleAfter);

}  // namespace corrald_client
