#include "engine/server/lifecycle/shutdown.hpp"

#include <fmt/format.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/keeper/keeper.hpp"
#include "engine/server/lifecycle/shared.hpp"

namespace server {

std::string_view exit_reason_name(ExitReason reason) {
  switch (reason) {
    case ExitReason::retire: return "retire";
    case ExitReason::retire_now: return "retireNow";
    case ExitReason::abandoned: return "abandoned";
    case ExitReason::binary_gone: return "binaryGone";
    case ExitReason::no_launcher: return "noLauncher";
    case ExitReason::signal: return "signal";
  }
  return "retire";
}

bool removes_keeper_entry(ExitReason reason) {
  switch (reason) {
    case ExitReason::retire:
    case ExitReason::retire_now:
    case ExitReason::abandoned:
    case ExitReason::no_launcher: return true;
    case ExitReason::binary_gone:
    case ExitReason::signal: return false;
  }
  return false;
}

bool record_exit_reason(Shared& shared, ExitReason reason) {
  return shared.exit_reason.with([reason](std::optional<ExitReason>& slot) {
    if (slot) return false;
    slot = reason;
    return true;
  });
}

std::optional<ExitReason> recorded_exit_reason(const Shared& shared) { return shared.exit_reason.copy(); }

void on_signal(Shared& shared, std::string_view sig) {
  record_exit_reason(shared, ExitReason::signal);
  if (shared.signalled.exchange(true)) {
    // A repeated signal: exit now, without waiting for the retire.
    enginelog::info("signal", fmt::format("sig={} action=exit", sig));
    raise_shutdown(shared);
    return;
  }
  const bool started = request_retire_now(shared);
  enginelog::info("signal", fmt::format("sig={} action={}", sig, started ? "retire" : "joined"));
}

int exit_with(Shared& shared) {
  const std::optional<ExitReason> reason = recorded_exit_reason(shared);
  if (!reason) {
    enginelog::warn("exit_unexpected", "code=1");
    return 1;
  }
  const std::string_view name = exit_reason_name(*reason);
  if (const keeper::Keeper* entry = keeper_entry(shared); entry != nullptr && removes_keeper_entry(*reason)) {
    const keeper::RemoveOutcome outcome = keeper::remove_entry(*entry);
    enginelog::info("keeper_entry_removed", fmt::format("label={} reason={} plist={} bootout={}", entry->label, name,
                                                        outcome.plist, outcome.bootout));
  }
  enginelog::info("exit_deliberate", fmt::format("reason={} code=0", name));
  return 0;
}

}  // namespace server
