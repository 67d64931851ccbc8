// The journal repair with pauses before its commit, so that tests can change
// the journal between the repair's read and its check, or between the check
// and the rename. The engine calls
// muse_journal::repair_cleared_tool_result (muse_journal.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "engine/history/muse_journal.hpp"

namespace muse_journal {

// repair_cleared_tool_result, waiting at most `lock_wait` for the lock and
// running `before_commit` (when set) with the lock held, after the temporary
// file is written and before the journal is checked for changes and replaced.
RepairResult repair_cleared_tool_result_with(const std::filesystem::path& journal, std::uint64_t sequence,
                                             std::string_view call_id, std::string_view tag,
                                             std::chrono::milliseconds lock_wait,
                                             const std::function<void()>& before_commit);
// The same, with `before_rename` (when set) run after the check for changes
// and right before the rename.
RepairResult repair_cleared_tool_result_with(const std::filesystem::path& journal, std::uint64_t sequence,
                                             std::string_view call_id, std::string_view tag,
                                             std::chrono::milliseconds lock_wait,
                                             const std::function<void()>& before_commit,
                                             const std::function<void()>& before_rename);

}  // namespace muse_journal
