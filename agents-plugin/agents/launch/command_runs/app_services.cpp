/*
 * Gives the command runs their access to the application's state. A start goes through `admit`,
 * which takes the agent's lifecycle lock shared, counts the launch, claims ownership and checks
 * that the agent is listed, in that order. The result is an opaque handle: the lock and the count
 * last as long as it does, while the ownership claim outlives it. The other methods look up
 * records and names, or take the shell's spawn guard, which is likewise let go with its handle.
 */
#include "agents-plugin/agents/launch/command_runs/app_services.hpp"

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agents-plugin/agents/state/agent_ownership/launches.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/agents/state/thread_gate/listed.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/routines.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/start_deadline.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/enginelog/escape.hpp"

namespace agents_plugin::command_run {

namespace {

// The gates a starting run holds, let go in the reverse order.
class ArHeld {
 public:
  // The caller must already hold `lock` shared, since the destructor unlocks it without asking.
  ArHeld(std::shared_ptr<thread_gate::LifecycleLock> lock, std::shared_ptr<gui::LaunchInFlight> in_flight,
         AppState& state, std::string agent_id)
      : lock_(std::move(lock)), in_flight_(std::move(in_flight)), agent_id_(std::move(agent_id)) {
    // Exactly one of the two counters is used, and the destructor has to undo the same one.
    if (in_flight_)
      in_flight_->enter(agent_id_);
    else
      counted_.emplace(cleanup::LaunchInFlight::enter(state, agent_id_));
  }
  // A copy would leave the count and unlock the lock a second time.
  ArHeld(const ArHeld&) = delete;
  ArHeld& operator=(const ArHeld&) = delete;
  ~ArHeld() {
    if (in_flight_) in_flight_->leave(agent_id_);
    // Reset by hand because members are destroyed only after the destructor's body, which would be
    // after the unlock. This way, whoever then takes the lock exclusively finds this launch no
    // longer counted.
    counted_.reset();
    lock_->unlock_shared();
  }

 private:
  std::shared_ptr<thread_gate::LifecycleLock> lock_;  // held shared
  std::shared_ptr<gui::LaunchInFlight> in_flight_;    // none: the state's launches count it
  std::string agent_id_;
  std::optional<cleanup::LaunchInFlight> counted_;
};

}  // namespace

AppRunServices::AppRunServices(std::shared_ptr<AppState> state, std::shared_ptr<CommandRuns> runs,
                               std::shared_ptr<gui::ShellDock> dock, std::shared_ptr<gui::LaunchInFlight> in_flight,
                               ::command_run::Timing timing)
    : state_(std::move(state)),
      runs_(std::move(runs)),
      dock_(std::move(dock)),
      in_flight_(std::move(in_flight)),
      timing_(timing) {
  // Uses `state_`, as the parameter has been moved from. The emitter is fetched once, here; if
  // there is none, each event yields an error instead of a crash.
  events_ = [events = state_->events()](std::string_view event,
                                        std::string_view payload) -> std::expected<void, std::string> {
    if (!events) return std::unexpected(std::string("no event emitter"));
    return events->emit(event, std::string(payload));
  };
}

std::expected<std::shared_ptr<void>, std::string> AppRunServices::admit(std::string_view project_id,
                                                                        std::string_view agent_id,
                                                                        const ::command_run::StartBudget& budget) {
  // A failed directory lookup doesn't end the admission here; the error travels in `dir` and
  // `decide_claim` judges it.
  agent_ownership::OwnersDir dir;
  if (auto found = workspace_lock::owners_dir(state_->dirs()))
    dir = *found;
  else
    dir = std::unexpected(found.error().text());

  const auto lock = thread_gate::lifecycle_lock(state_->gates, agent_id);
  // The lock is tried before the budget is looked at, so a free lock is taken even when the
  // deadline has passed. Polling, unlike a blocking wait, lets a cancel or the deadline end the
  // wait.
  while (!lock->try_lock_shared()) {
    if (auto ok = ::command_run::start_deadline_check(budget.cancelled(), budget.deadline(), "permit"); !ok)
      return std::unexpected(std::move(ok.error()));
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(budget.deadline() - std::chrono::steady_clock::now());
    // Sleeps the shorter of the poll interval and the time left, but at least 1 ms: with 3 ms left
    // and a 20 ms poll it sleeps 3 ms. The lower bound covers a deadline that passes just after
    // the check.
    std::this_thread::sleep_for(std::max(std::chrono::milliseconds(1), std::min(left, timing_.gate_poll)));
  }
  // From here on the lock and the count belong to `held`, so each early return below lets them go.
  auto held = std::make_shared<ArHeld>(lock, in_flight_, *state_, std::string(agent_id));

  agent_ownership::Owners& owners = state_->ownership.owners;
  // Must be read before the claim, which would make it true in any case.
  const bool held_before = owners.holds(agent_id);
  const auto claim = owners.decide_claim(dir, agent_id, agent_ownership::ClaimMode::Own);
  if (auto refused = agent_ownership::claim_outcome_error(claim)) return std::unexpected(std::move(*refused));
  if (!state_->life_cycle.cleanup) return std::unexpected(std::string("cleanupUnavailable"));
  if (auto listed =
          thread_gate::listed_for_app(*state_, state_->store(), *state_->life_cycle.cleanup, project_id, agent_id);
      !listed) {
    // Gives back only a claim gained by this call; one held from an earlier run or launch stays.
    if (!held_before) owners.release(agent_id);
    const std::string& error = listed.error();
    // Logs the error up to its first colon, so "x: details" gives "x"; without a colon `find`
    // returns npos and the whole text is logged.
    applog::info("thread.launch_abandoned",
                 fmt::format("agent={} reason={}", enginelog::value(agent_id),
                             enginelog::value(std::string_view(error).substr(0, error.find(':')))));
    return std::unexpected(error);
  }
  return std::shared_ptr<void>(std::move(held));
}

std::expected<std::shared_ptr<const gui::AgentSnapshot>, std::string> AppRunServices::snapshot(
    std::string_view project_id, std::string_view agent_id) {
  auto snap = gui::snapshot_agent(*state_, project_id, agent_id);
  if (!snap) return std::unexpected(std::move(snap.error()));
  return std::make_shared<const gui::AgentSnapshot>(std::move(*snap));
}

std::optional<std::string> AppRunServices::host_label(std::string_view host_id) {
  return ::command_run::host_label_for(state_->store().workspace, host_id);
}

std::string AppRunServices::shell_session_name(std::string_view project_id, std::string_view agent_id) {
  return workspace::shell_session_name(project_id, agent_id);
}

std::shared_ptr<void> AppRunServices::try_shell_guard(std::string_view agent_id) {
  // The prefix gives the shell a guard of its own, apart from one keyed by the bare agent id.
  auto guard = thread_gate::spawn_guard_for(state_->gates, fmt::format("gui-shell:{}", agent_id));
  if (!guard->try_lock()) return nullptr;
  // Read before the move below: within one call, the order in which the arguments are evaluated is
  // not fixed.
  thread_gate::Guard* raw = guard.get();
  // The deleter owns the guard and unlocks it when the last copy of the handle goes, so the guard
  // can't die while locked.
  return std::shared_ptr<void>(raw, [keep = std::move(guard)](void*) { keep->unlock(); });
}

// Searches every project, as the caller has only the agent's id, and keeps the workspace locked
// during the scan.
bool AppRunServices::agent_exists(std::string_view agent_id) {
  const auto ws = state_->store().workspace.lock();
  for (const auto& project : ws->projects) {
    for (const auto& agent : project.agents) {
      if (agent.id == agent_id) return true;
    }
  }
  return false;
}

}  // namespace agents_plugin::command_run
