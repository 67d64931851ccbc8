// Incremental reads of a Muse session journal: each read returns the whole
// lines appended since the last one. Plain blocking file code: callers run
// it on the blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/child/muse/session.hpp"
#include "engine/history/muse_journal.hpp"

namespace child {

// Reads above this many bytes are cut to it.
inline constexpr std::uint64_t kJournalTailReadCap = 8u * 1024u * 1024u;

// A tail positioned at the journal's current end (or at 0 while it is not
// there yet): only lines appended later are read.
JournalTail journal_tail_open(const std::filesystem::path& data_root, const std::string& session_id);

// The complete lines appended since the last read (each with its line feed),
// or "" when there are none. A journal that shrank is read again from its
// new end; a line longer than the read cap is skipped.
std::string journal_tail_read(JournalTail& tail);

// The commentary of the lines appended since the last read, in journal order.
std::vector<muse_journal::Commentary> journal_tail_commentary(JournalTail& tail);

}  // namespace child
