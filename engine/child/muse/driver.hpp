// The Muse driver: takes a `muse serve` child from its initialize reply to a
// running session (schema gate, initialized, session/start or session/resume,
// the retries without the permission profile or with a fresh session),
// decides on the journal mirror, publishes the session, drains the commands
// queued while it started and asks for the model list and the usage figures.
//
// The reply handlers run on the child's stdout task (or the mirror task, for
// replayed messages) and are entered without the driver lock; they broadcast
// only after releasing it.
#pragma once

#include "engine/child/muse/session.hpp"
#include "engine/child/pending_kind.hpp"
#include "json/value.hpp"

namespace child {

// The spawn's first line: under the driver lock, draws "vantory-<n>", records
// it as Initialize and queues `initialize` without the budgets. False (and
// the record removed, DEBUG child_initialize_unsent ... wire=muse) when the
// line could not be queued.
bool muse_send_initialize(MuseSession& session);

// The reply to `initialize`: a refusal (an error with a string message) or a
// schema version other than 1 fails the hand-shake; otherwise `initialized`
// and the session request go out.
void muse_initialize_reply(MuseSession& session, const json::Value& reply);

// Sends session/start with a fresh session id (kept as start_session_id), the
// permission profile left out once it was refused.
void muse_start_session(MuseSession& session);

// kind: ThreadStart (session/start) or ThreadResume (session/resume, also the
// reload's). Any `error` object is a refusal (one without a string message is
// named by its JSON text). The phase leaves Starting in the same hold of the
// driver lock that tests it, so a reply that finds the phase Failed is only
// logged and a failure never follows an announced session.
void muse_session_reply(MuseSession& session, PendingKind::Tag kind, const json::Value& reply);

}  // namespace child
