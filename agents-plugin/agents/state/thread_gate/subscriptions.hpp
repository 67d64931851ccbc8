// Taking an agent out of an engine client's subscriptions wherever it is
// subscribed: the client's own, its legacy engines' and its peers'.
#pragma once

#include <string_view>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"

namespace thread_gate {

// Takes the agent out of the subscriptions of the client, its legacy and its
// peer clients, and sends `unsubscribe` to each that had it (send errors are
// ignored).
void unsubscribe_everywhere(const corrald_client::ClientPtr& client, std::string_view agent_id);

}  // namespace thread_gate
