/*
 * Retires the engine once its launcher has been missing for at least kLauncherGoneMs and no agent
 * is busy. It relies on repeated calls: the first one to miss the launcher stores its time by way
 * of the keeper's engine_dir, and later ones measure the age from that mark. Without a keeper
 * entry nothing happens.
 */
#include "engine/server/lifecycle/keeper_check.hpp"

#include <algorithm>
#include <string>

#include "engine/child/queries.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/keeper/keeper.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/lifecycle/shutdown.hpp"

namespace keeper {
namespace {

// An agent mid-turn, or a live child with work left, keeps the engine.
bool engine_busy(const server::Shared& shared) {
  if (server::busy_agent_count(shared) > 0) return true;
  const auto children = server::children_snapshot(shared);
  return std::any_of(children.begin(), children.end(), [](const server::ChildPtr& child) {
    return child && child->alive->load() && child::is_busy(*child);
  });
}

void log_waiting(const Keeper& keeper, std::string_view reason) {
  enginelog::info("keeper_self_remove", "outcome=waiting label=" + keeper.label + " reason=" + std::string(reason));
}

}  // namespace

void self_remove_check(server::Shared& shared, std::uint64_t now_ms) {
  const Keeper* keeper = server::keeper_entry(shared);
  if (keeper == nullptr) return;

  const bool present = launcher_present(keeper->engine_dir, shared.launcher);
  const auto since = read_missing_since(keeper->engine_dir);

  if (present) {
    // Dropping the mark makes a later absence start its wait from zero.
    if (since) {
      clear_missing_since(keeper->engine_dir);
      enginelog::info("keeper_self_remove", "outcome=cleared label=" + keeper->label + " reason=launcherPresent");
    }
    return;
  }

  if (!since) {
    // If the mark cannot be written, the next check finds none and tries again, so the wait has
    // not begun.
    if (auto marked = mark_missing_since(keeper->engine_dir, now_ms); !marked) {
      enginelog::warn("keeper_self_remove_mark", "err=" + std::string(kit::kind_description(marked.error().kind)));
    }
    log_waiting(*keeper, "firstMissing");
    return;
  }

  // The subtraction is unsigned: with now_ms 5000 and a mark of 8000 it would wrap to a huge age,
  // so a clock set back gives 0.
  const std::uint64_t age = now_ms > *since ? now_ms - *since : 0;
  if (age < kLauncherGoneMs) {
    log_waiting(*keeper, "tooSoon");
    return;
  }
  // The mark stays while busy, so the first idle check after that retires without a new wait.
  if (engine_busy(shared)) {
    log_waiting(*keeper, "busy");
    return;
  }
  enginelog::warn("keeper_self_remove", "outcome=removed label=" + keeper->label + " reason=noLauncher");
  clear_missing_since(keeper->engine_dir);
  server::record_exit_reason(shared, server::ExitReason::no_launcher);
  server::request_retire_when_idle(shared);
}

}  // namespace keeper
