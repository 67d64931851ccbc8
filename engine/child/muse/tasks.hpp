// The Muse driver's background tasks, four per child, all started by the spawn
// right after the child and its session exist: the hand-shake deadline, the
// turn probe (asks a silent session whether its turn has really ended), the
// usage poll (reads usage while a workflow runs) and the journal mirror
// (feeds the dispatcher what Muse wrote to its journal while the session's
// view is unavailable); and the usage/read sender that the usage poll and
// the driver share.
//
// The deadline holds the session for its one wait; the three periodic tasks
// hold it weakly and end once it is gone or the child has been reaped. Each
// period is a sleep started after the previous pass finished. None of them
// reports an error to the application or ever stops the child itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "engine/child/commands.hpp"
#include "engine/child/muse/session.hpp"
#include "engine/child/pending_kind.hpp"

namespace boost::asio {
class io_context;
}

namespace child {

// Sends {"jsonrpc":"2.0","id":"vantory-<n>","method":"usage/read","params":{}}
// filed under `kind`, outside the stdin budgets. The caller holds the driver
// lock (`state` is its value). A closed queue leaves no filed entry behind and
// is the error "child stdin is closed".
CommandResult<void> muse_usage_read(MuseSession& session, MuseState& state, PendingKind::Tag kind);

// One wait of `deadline`; then, when the hand-shake is still starting, it is
// failed with "museHandshakeFailed" "muse serve did not start a session
// within <s> s" (whole seconds). The failure tests the phase again in the
// hold of the driver lock that fails it, so a session reply racing it wins or
// loses as a whole; a session that ran and is being reloaded is left alone.
void muse_start_deadline(boost::asio::io_context& io, MuseSessionPtr session, std::chrono::milliseconds deadline);

// Every `tick`: while a turn is in flight on a loaded session and the child
// has written nothing for `silence`, one session/read (kind TurnProbe) at a
// time, so that a turn whose end Muse never announced is closed.
void muse_turn_probe(boost::asio::io_context& io, std::weak_ptr<MuseSession> session, std::chrono::milliseconds tick,
                     std::chrono::milliseconds silence);

// Every `interval`: while a workflow runs, one usage/read (kind UsagePoll) at
// a time.
void muse_usage_poll(boost::asio::io_context& io, std::weak_ptr<MuseSession> session,
                     std::chrono::milliseconds interval);

// Every `period`: while the session has a mirror state, the journal's new
// whole lines (read on the blocking pool) translated into the messages the
// child would have written, handed to the dispatcher in journal order as
// mirrored, the output clock moved to now.
void muse_mirror(boost::asio::io_context& io, std::weak_ptr<MuseSession> session, std::chrono::milliseconds period);

// The four tasks with the session's own timings, in the spawn's order:
// deadline, usage poll, turn probe, mirror.
void muse_start_tasks(boost::asio::io_context& io, const MuseSessionPtr& session);

// The mirror's read: under the mirror lock, the journal's new whole lines
// translated into messages (none while the session has no mirror state).
// Blocks on the journal: the task runs it on the blocking pool.
std::vector<json::Value> muse_mirror_read(MuseSession& session);
// The mirror's hand-off, without any lock held: moves the output clock to now
// and hands each message, in order, to the dispatcher as mirrored.
void muse_mirror_deliver(MuseSession& session, std::vector<json::Value> messages);

}  // namespace child
