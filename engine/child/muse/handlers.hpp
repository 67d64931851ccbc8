// The Muse driver's handlers of a running session: the turn probe's and the
// usage poll's replies, Muse closing the session, workflow/cancel replies,
// the reconciliation of a turn Muse has silently ended, and the start of a
// session repair when Muse cannot load its journal. Each is called by the
// receipt dispatch with no lock held.
#pragma once

#include <string>
#include <string_view>

#include "engine/child/muse/session.hpp"
#include "json/value.hpp"

namespace child {

// The reply to a TurnProbe session/read: -32024 counts as session/closed;
// an idle session with no activity since the probe went out ends the turn.
void muse_turn_probe_reply(MuseSession& session, const json::Value& reply);

// The reply to a UsagePoll usage/read: remembered in the status snapshot,
// broadcast as vantory/usage only when its windows changed.
void muse_usage_poll_reply(MuseSession& session, const json::Value& reply);

// Ends the turn the engine believes open, if any: a synthetic turn/completed
// carrying `reason` ("host_idle", "session_closed"), then turnIdle.
void muse_reconcile_turn(MuseSession& session, std::string_view reason);

// Muse closed (unloaded) the running session: the next command reloads it.
// Ignored while starting, failed or already unloaded.
void muse_session_closed(MuseSession& session);

// The reply to the workflow/cancel filed under `request_id`.
void muse_workflow_cancel_reply(MuseSession& session, const std::string& request_id, const json::Value& reply);

// For a refused turn/start while no turn was active: when Muse could not load
// the session for a clear-entry mismatch and the journal is found, stops the
// child and starts the repair (session.start_repair). True when the reply
// belongs to a repair and must be withheld.
bool muse_begin_repair(MuseSession& session, const json::Value& reply);

}  // namespace child
