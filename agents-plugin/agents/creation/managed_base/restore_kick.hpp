// The body of the thread a deferred-restore kick starts: it settles what to
// restore when the kicker left that open, takes the clone's restore claim,
// restores, and lets go of the claims it holds. Blocks its thread (walks,
// git, copies); runs once on an unnamed thread of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/clones/seeding/deferred_folders/deferred.hpp"
#include "agents-plugin/clones/paths/seed_types/seed_types.hpp"

namespace managed_base {

struct DeferredRestoreKick {
  std::vector<std::filesystem::path> fallbacks;  // other folders deferred folders may come from
  std::filesystem::path clone;                   // the clone to fill
  std::filesystem::path project;                 // whose deferred folders the clone should have
  std::vector<agents::clone::SeededDir> plan;    // what to restore, unless resolve_here
  std::string key;                               // the clone's name in both claim sets
  thread_gate::KeySet restores;                  // restores running, one per key
  thread_gate::KeySet pending;                   // keys whose plan a kick thread settles
  bool resolve_here = false;                     // the kicker claimed `key` in `pending` and left the plan open
  agents::clone::RestorePauses pauses;
};

// What a restore came to, as the kick's claims see it.
enum class RestoreResult : std::uint8_t {
  Nothing,  // nothing to do, or the clone vanished during the restore
  Done,     // everything restored, the clone was gone before it began, or nothing failed
  Partial,  // some folder failed
};

// Runs the kick. With resolve_here: the plan is the project's deferred
// folders with every fallback as a source, made only when some fallback's own
// deferred folders are missing in the clone; otherwise empty. An empty plan
// ends it and keeps `pending`. A busy restore claim is not retried; in
// resolve mode it, or a restore that is Done, lets go of `pending`.
void run_deferred_restore_kick(DeferredRestoreKick kick);

// The restore of a non-empty plan under the kick's rules for the result.
RestoreResult restore_plan(const std::vector<agents::clone::SeededDir>& plan, const std::filesystem::path& clone,
                           const agents::clone::RestorePauses& pauses);

}  // namespace managed_base
