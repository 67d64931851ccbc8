// The Muse receipt dispatch: every JSON value a Muse child writes (and every
// message the journal mirror replays) is classified as a server request, a
// notification or a reply. Server requests get an empty receipt at once and
// are held until resolved; notifications keep the driver's picture of the
// session (turn, workflow, rules, status, mirror, commentary) in step; replies
// go to the handler of the request they answer. Everything the driver has no
// use for reaches the subscribers unchanged. The agent message being written
// is kept for a subscriber that joins while it streams (child/in_flight.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/child/in_flight.hpp"
#include "engine/child/muse/session.hpp"
#include "json/value.hpp"

namespace child {

// Handles one message; never fails. `mirrored`: replayed from the journal by
// the mirror task (such a message never ends the mirror). `raw`, when given,
// is the line's own text, which a forwarded message is relayed as (never
// re-encoded). Called with no lock held.
void muse_dispatch(MuseSession& session, std::shared_ptr<const json::Value> message, bool mirrored,
                   std::shared_ptr<const std::string> raw = nullptr);

// What a live notification of `method` does to the reply being written;
// `item_kind` is its params.item.kind, when it has one. An agentMessage
// item's start starts a reply, every item/delta and the agentMessage's
// item/completed are kept; the turn's start and end (turn/completed, whatever
// its terminal) and a userMessage item (the turn's message, a steer) end it.
// What the journal mirror replays is never kept: the journal holds it.
ReplyStep muse_reply_step(std::string_view method, std::optional<std::string_view> item_kind);

// Whether handling the message may touch a file (a journal lookup, a tail
// opened or read): every reply (a session reply opens the journal tail, a
// refused turn looks for the journal to repair), and every message but
// item/delta while a commentary tail or the mirror is there. The stdout seam
// runs such a message's dispatch on the blocking pool.
bool muse_reads_files(const MuseSession& session, const json::Value& message);

// Ends the journal mirror, if one runs, because a live message arrived: its
// tail becomes the commentary tail. `method` names the message, for the log.
void muse_mirror_off(MuseSession& session, std::string_view method);

// Sends, as item/completed events, the commentary lines appended to the
// session journal since the last flush. Reads the journal file (only the
// appended bytes): a blocking read, so the seam calls the dispatch of such a
// message on the blocking pool (muse_reads_files).
void muse_flush_commentary(MuseSession& session);

}  // namespace child
