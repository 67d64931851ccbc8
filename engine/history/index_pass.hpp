// The index pass: brings the history index up to date with the transcripts
// under the projects root (listing, pruning, unchanged-file skips, reading
// only appended bytes, checkpoint saves), and the indexer thread that runs
// passes on request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "engine/history/index.hpp"
#include "kit/io_error.hpp"

namespace history {

// Longest line handed to a line callback; longer ones are dropped.
inline constexpr std::size_t kMaxLine = 8'388'608;

struct LineScan {
  std::uint64_t consumed = 0;  // bytes up to and including the last line feed
  std::uint64_t read = 0;      // every byte read, an unfinished last line included
  std::uint32_t dropped = 0;   // lines over kMaxLine
};

// Reads `fd` (already positioned; closed here in every case) in reads of
// 65,536 bytes, hands each complete line (without its line feed, a carriage
// return kept) of at most kMaxLine bytes to `on_line`, and the length of each
// scanned piece to `on_bytes`. An unfinished last line is not handed over.
kit::IoResult<LineScan> for_each_line(int fd, const std::function<void(std::uint64_t)>& on_bytes,
                                      const std::function<void(std::string_view)>& on_line);

// Runs one pass over the index (one at a time; others wait). Called by the
// indexer thread; tests call it directly.
void index_pass(HistoryIndex& index);

// The body of the thread "corrald-history": lowers its own priority to nice
// 10, then runs a pass whenever the signal is pending, until the index is gone.
void indexer_loop(std::shared_ptr<RefreshSignal> signal, std::weak_ptr<HistoryIndex> index);

// Whether a file name is a transcript name: 42 bytes, a UUID and ".jsonl".
bool transcript_name(std::string_view name);

}  // namespace history
