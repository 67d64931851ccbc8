// Two steps of a cloned agent's first launch that the launch preparation,
// the eager clone and the settle of a GUI launch share: giving a managed
// base (a project folder whose working tree the application makes from its
// origin) its branch and working tree before the agent's clone is built from
// it, and starting the restore of the deferred folders (dependencies and
// other heavy folders) a clone still lacks.
//
// Both block their thread for git and file reads; call them from plain
// threads or the blocking pool, holding the agent's clone guard (never the
// store's write lock).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/paths/seed_types/seed_types.hpp"

namespace agents_plugin {
class AppState;
}

namespace managed_base {

// Nothing unless `managed_base` and `first_launch`. Under `base_guard` for
// the whole operation: a folder without .git is left alone; one without an
// origin takes the first sibling clone's; a HEAD that verifies is left
// alone; otherwise origin is fetched (the state's base fetch budget, 10 s),
// its HEAD set, and the default branch checked out from origin
// ("INFO base_materialize project= branch= dur_ms="). Every skip and failure
// is a WARN line; nothing fails towards the caller.
void seed_managed_base_if_needed(agents_plugin::AppState& state, const std::shared_ptr<std::mutex>& base_guard,
                                 bool managed_base, bool first_launch, const std::filesystem::path& project_folder,
                                 const std::vector<std::filesystem::path>& sibling_clone_paths);

// Starts a detached restore of the deferred folders the clone lacks: `dirs`
// when `dirs_valid`, else the project folder's own list; with none resolved
// and siblings at hand, one sibling search per agent (the restore-pending
// mark stays). Yes when a thread was started, no when nothing is missing;
// "failed to spawn thread" when it could not start.
std::expected<bool, std::string> maybe_kick_deferred_restore(
    agents_plugin::AppState& state, std::string_view agent_id, const std::filesystem::path& project_folder,
    const std::filesystem::path& clone_dir, const std::vector<std::filesystem::path>& sibling_clone_paths,
    const std::vector<agents::clone::SeededDir>& dirs, bool dirs_valid);

}  // namespace managed_base
