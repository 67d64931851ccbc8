/*
 * Ends an agent's subscription on the legacy clients, the peer clients and the given client, then
 * sends Unsubscribe through those that had one.
 */
#include "agents-plugin/agents/state/thread_gate/subscriptions.hpp"

#include <vector>

#include "engine/protocol/client_msg.hpp"

namespace thread_gate {

namespace cc = corrald_client;

void unsubscribe_everywhere(const cc::ClientPtr& client, std::string_view agent_id) {
  // Collected first, so every local subscription is dropped before the first message goes out.
  std::vector<cc::ClientPtr> had;
  for (const cc::ClientPtr& other : client->legacy_clients()) {
    if (other->drop_subscription(agent_id)) had.push_back(other);
  }
  for (const cc::ClientPtr& other : client->peer_clients()) {
    if (other->drop_subscription(agent_id)) had.push_back(other);
  }
  if (client->drop_subscription(agent_id)) had.push_back(client);
  // The send result is ignored: one failed send does not keep the others from being tried.
  for (const cc::ClientPtr& other : had) (void)other->send_here(agent_id, protocol::ClientMsg{protocol::Unsubscribe{}});
}

}  // namespace thread_gate
