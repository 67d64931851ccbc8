// History searches over the index: sessions under working-directory prefixes
// matching the words of a query, newest first, with snippets of the matching
// prompts. Reads memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/history/index.hpp"
#include "engine/protocol/server_msg.hpp"

namespace history {

struct SearchResult {
  std::vector<protocol::HistorySession> sessions;
  HistoryProgress progress;  // as it was when the search began
};

// Blocking (holds the files lock shared for the scan); never fails. `limit`
// is clamped to 1..200; no prefixes give no rows.
SearchResult search(const HistoryIndex& index, std::string_view query, std::span<const std::string> cwd_prefixes,
                    std::uint32_t limit);

// At most 160 characters of `text` starting 39 characters before the byte
// position `pos` (or at the start), control characters as spaces.
std::string snippet(std::string_view text, std::size_t pos);

// Whether the lower-case `token` occurs in `text` at byte `offset`, ASCII
// letters compared without case.
bool find_ascii_ci(std::string_view text, std::string_view token, std::size_t offset);

}  // namespace history
