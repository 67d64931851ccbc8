/*
 * Stands in for the services a launch preparation calls, keeping a record of the calls for later
 * reading. The slot reserver does real work on the store, while the others answer from values set
 * beforehand. Records are appended under each object's own mutex, and the readers return copies,
 * so a caller can walk a list while other threads add to it.
 */
#include "agents-plugin/agents/creation/launch_prep/recording_services.hpp"

#include <set>
#include <utility>

namespace launch_prep_testing {

std::expected<launch_prep::Reservation, std::string> RecordingSlotReserver::reserve_session_slot(
    agents_plugin::AppState&, store::Store& store, std::string_view project_id, std::string_view agent_id,
    bool mark_pending) {
  Call call{std::string(project_id), std::string(agent_id), mark_pending, std::nullopt};
  // Every return below passes through here, so refusals are recorded too, with `answer` left
  // empty. Past the store lock this runs with the write guard still held, so mutex_ is taken
  // inside it.
  auto note = [&](std::expected<launch_prep::Reservation, std::string> answer) {
    if (answer) call.answer = *answer;
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    return answer;
  };
  // Refuses before the store is locked, so the workspace stays untouched.
  if (fail_with) return note(std::unexpected(*fail_with));

  auto guard = store.lock_for_write();
  if (!guard) return note(std::unexpected(guard.error().message));
  workspace::Workspace& ws = guard->workspace();
  workspace::Agent* agent = nullptr;
  // Slots are unique across the whole workspace, so the scan covers every project and does not
  // stop once the agent is found.
  std::set<std::uint32_t> held;
  for (workspace::Project& p : ws.projects) {
    for (workspace::Agent& a : p.agents) {
      if (a.port_slot) held.insert(*a.port_slot);
      if (p.id == project_id && a.id == agent_id) agent = &a;
    }
  }
  if (agent == nullptr) return note(std::unexpected(std::string("agentNotFound")));
  // The false says nothing new was reserved; `mark_pending` has no effect on this path and nothing
  // is saved.
  if (agent->port_slot) return note(launch_prep::Reservation{*agent->port_slot, false});

  // Takes the lowest gap: with 0, 1 and 3 held the result is 2, and with none held it is 0.
  std::uint32_t slot = 0;
  while (held.contains(slot)) ++slot;
  // Copied before both edits, so a failed save puts back the slot and `preparation` together.
  const workspace::Agent before = *agent;
  agent->port_slot = slot;
  if (mark_pending) agent->preparation = "pending";
  if (auto saved = store::save(*guard); !saved) {
    *agent = before;
    return note(std::unexpected(saved.error().message));
  }
  return note(launch_prep::Reservation{slot, true});
}

std::vector<RecordingSlotReserver::Call> RecordingSlotReserver::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::expected<void, std::string> RecordingTrust::trust_folder(const std::filesystem::path& folder) {
  {
    // Noted before the outcome is chosen, so failed requests are listed as well.
    std::lock_guard lock(mutex_);
    folders_.push_back(folder);
  }
  if (succeed_) return {};
  return std::unexpected(std::string("claude_trust: write ~/.claude.json: Permission denied"));
}

std::vector<std::filesystem::path> RecordingTrust::folders() const {
  std::lock_guard lock(mutex_);
  return folders_;
}

std::expected<std::filesystem::path, std::string> RecordingHooks::install_local() {
  {
    std::lock_guard lock(mutex_);
    ++calls_;
  }
  if (settings_) return *settings_;
  return std::unexpected(std::string("install hooks script: write <data dir>/hooks: Read-only file system"));
}

int RecordingHooks::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool RecordingResume::has_continuable_transcript(const std::filesystem::path&, const std::filesystem::path& cwd) {
  std::lock_guard lock(mutex_);
  questions_.push_back("continuable " + cwd.string());
  return continuable;
}

bool RecordingResume::transcript_exists(const std::filesystem::path&, std::string_view session_id,
                                        const std::filesystem::path& cwd) {
  std::lock_guard lock(mutex_);
  questions_.push_back("exists " + std::string(session_id) + " " + cwd.string());
  return exists;
}

std::optional<std::string> RecordingResume::adopt_session(const std::filesystem::path&, std::string_view agent_id,
                                                          std::int64_t, const std::filesystem::path& cwd) {
  std::lock_guard lock(mutex_);
  questions_.push_back("adopt " + std::string(agent_id) + " " + cwd.string());
  return adoptable;
}

std::vector<std::string> RecordingResume::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

std::expected<void, std::string> RecordingSettle::spawn_settle(agents_plugin::AppState&, launch_prep::SettleJob job) {
  // A refused job is neither settled nor recorded.
  if (refuse) return std::unexpected(std::string("failed to spawn thread"));
  // Runs before mutex_ is taken, so code reacting to the latch can call jobs() without blocking
  // here, though this job may not be listed yet.
  if (settle_now && job.latch) job.latch->settle();
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  return {};
}

std::vector<launch_prep::SettleJob> RecordingSettle::jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

}  // namespace launch_prep_testing
