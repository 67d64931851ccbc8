// The Muse receipt dispatch: every JSON value a Muse child writes (and every
// message the journal mirror replays) is classified as a server request, a
// notification or a reply. Server requests get an empty receipt at once and
// are held until resolved; notifications keep the driver's picture of the
// session (turn, workflow, rules, status, mirror, commentary) in step; replies
// go to the handler of the request they answer. Everything the driver has no
// use for reaches the subscribers unchanged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/child/muse/session.hpp"
#include "json/value.hpp"

namespace child {

// Handles one message; never fails. `mirrored`: replayed from the journal by
// the mirror task (such a message never ends the mirror). `raw`, when given,
// is the line's own text, which a forwarded message is relayed as (never
// re-encoded). Called with no lock held.
void muse_dispatch(MuseSession& session, std::shared_ptr<const json::Value> message, bool mirrored,
                   std::shared_ptr<const std::string> raw = nullptr);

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
