/*
 * Settles a plan, claims the clone's key in `restores`, copies, and releases the claim. Claiming
 * does not wait, so a second thread for the same key leaves at once. A search mark that stays in
 * `pending` holds off later searches for that key.
 */
#include "agents-plugin/agents/creation/managed_base/restore_kick.hpp"

#include <system_error>

namespace managed_base {
namespace {

namespace clone = agents::clone;

std::vector<clone::SeededDir> rk_settle_plan(const DeferredRestoreKick& kick) {
  if (!kick.resolve_here) return kick.plan;
  for (const std::filesystem::path& fallback : kick.fallbacks) {
    // The empty source list asks for the fallback's own folders; the first fallback with one
    // missing settles the matter.
    if (clone::any_deferred_dir_missing(clone::resolve_deferred_dirs(fallback, {}), kick.clone))
      return clone::resolve_deferred_dirs(kick.project, kick.fallbacks);
  }
  return {};
}

bool rk_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // With the error code a failed lookup reads as absent instead of throwing.
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

RestoreResult restore_plan(const std::vector<clone::SeededDir>& plan, const std::filesystem::path& clone_dir,
                           const clone::RestorePauses& pauses) {
  if (plan.empty()) return RestoreResult::Nothing;
  // A clone removed before the restore has nothing left to fill.
  if (!rk_exists(clone_dir)) return RestoreResult::Done;
  const clone::RestoreOutcome outcome = clone::restore_deferred_dirs(plan, clone_dir, nullptr, {}, pauses);
  if (outcome == clone::RestoreOutcome::Failed) return RestoreResult::Partial;
  // Looked at again, so that a clone deleted during the copy does not count as Done.
  return rk_exists(clone_dir) ? RestoreResult::Done : RestoreResult::Nothing;
}

void run_deferred_restore_kick(DeferredRestoreKick kick) {
  const std::vector<clone::SeededDir> plan = rk_settle_plan(kick);
  if (plan.empty()) return;
  if (!thread_gate::try_claim_restore(kick.restores, kick.key)) {
    if (kick.resolve_here) thread_gate::release_restore(kick.pending, kick.key);
    return;
  }
  const RestoreResult result = restore_plan(plan, kick.clone, kick.pauses);
  thread_gate::release_restore(kick.restores, kick.key);
  if (kick.resolve_here && result == RestoreResult::Done) thread_gate::release_restore(kick.pending, kick.key);
}

}  // namespace managed_base
