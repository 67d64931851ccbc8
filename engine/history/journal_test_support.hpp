// Muse session journals for the tests: one session's journal file written
// under a data root, where the journal lookup looks for it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "engine/history/muse_journal.hpp"
#include "testing/files.hpp"

namespace journal_test {

// A session id whose journal day is 2024-05-06 UTC.
inline constexpr std::string_view kSessionId = "018f4df7-3e00-7abc-8def-0123456789ab";

// Writes `bytes` as the journal of `session_id` under candidate `which` (0: its
// own day, 1: the day before, 2: the day after) and gives its path.
inline std::filesystem::path write_journal(const std::filesystem::path& root, std::string_view bytes,
                                           std::string_view session_id = kSessionId, std::size_t which = 0) {
  const std::filesystem::path path = root / muse_journal::session_journal_candidates(session_id)->at(which);
  std::filesystem::create_directories(path.parent_path());
  testing_support::spill(path, bytes);
  return path;
}

}  // namespace journal_test
