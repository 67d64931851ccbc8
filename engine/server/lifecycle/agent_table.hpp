// The agent table's upkeep: the live child lookup, the unregistration of a
// child, what is remembered of a departed child, and the unconfirmed list's
// take.
//
// Contract: synchronous; the server locks are taken in the record's order
// (agents -> releases_in_flight -> unconfirmed_releases) and never across an
// await. The departed child is remembered, and owner claims released, only
// after every lock is let go.
#pragma once

#include <string>
#include <string_view>

#include "engine/server/lifecycle/shared.hpp"

namespace server {

// The agent's child when it is alive; a dead entry is unregistered on the way.
ChildPtr live_child(Shared& shared, const std::string& agent_id);
// Removes this very child (handle identity) from the agent table; with
// `unconfirmed` it is also listed as unconfirmed. True when it was removed
// (then remembered and the owner claim offered back on the owner reconcile
// thread, so an io thread never makes the lock-file calls). A newer child of
// the agent stays: "child_retire_skipped agent= reason=replaced".
bool unregister_child(Shared& shared, const ChildPtr& child, bool unconfirmed);
// Keeps the provider (last_driver) and the session id (last_session) of a
// child that left the agent table. Called with no server lock held.
void remember_departed_child(Shared& shared, const ChildPtr& child);
// Takes the agent's first child off the unconfirmed list. Called with agents
// and releases_in_flight held (it takes unconfirmed_releases last).
ChildPtr take_unconfirmed(Shared& shared, std::string_view agent_id);

}  // namespace server
