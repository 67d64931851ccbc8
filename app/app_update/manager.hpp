// The update manager: the one record of where the self-update stands (status,
// the pending release and its verified archive), the loop that starts a
// check a minute after start and every four hours after, and the bodies of
// shell_update_state, shell_update_check and shell_update_restart. The feed,
// the installer and the clock are the updater component's (component.hpp),
// so tests replace them.
//
// Threads: the loop's own, the page-call thread, and the check task on the
// application's runtime. Every read or change is under mutex_, and
// transition is only called with it held, so log lines, statuses and emitted
// events come in one order. mutex_ is never held across I/O or a wait.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/api/app.hpp"
#include "app/app_update/component.hpp"
#include "app/app_update/status.hpp"

namespace app_update {

class UpdateManager : public std::enable_shared_from_this<UpdateManager> {
 public:
  // Idle when `enabled`, else disabled for good. `app` must outlive every use
  // made while its presence holds (the loop and the tasks check it).
  UpdateManager(api::App& app, std::shared_ptr<UpdaterComponent> component, std::string current, bool enabled);
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  UpdateStatus status_snapshot() const;
  // The loop's step: starts a check when one is due; answers whether it did.
  bool tick();
  // shell_update_check: starts a check when the status allows it; answers
  // the status after that decision.
  UpdateStatus check_now();
  // shell_update_restart: installs the ready release on the blocking pool and
  // restarts; answers `call` only on failure ("no update is ready", or the
  // install's text).
  void restart(api::Resolver resolver);
  // Starts the loop thread (detached; it ends once the application has).
  void spawn_update_loop();

  // For the check task: applies an event under the mutex.
  void report(UpdateEvent event);
  // Drops the pending release, then reports the failure.
  void fail(event::Failed failed);
  // Keeps the release the check found, then reports that it is available.
  void available(ReleaseRecord release, event::Available event);

  api::App& app() { return app_; }
  const UpdaterComponent& component() const { return *component_; }

 private:
  // Under mutex_: CheckStarted, and the check task spawned.
  void start_check_locked();
  void transition_locked(UpdateEvent event);

  api::App& app_;
  const std::shared_ptr<const api::AppPresence> presence_;  // app_ may be reached only while it holds
  const std::shared_ptr<UpdaterComponent> component_;

  mutable std::mutex mutex_;  // guards every member below; taken alone
  UpdateStatus status_;
  std::optional<ReleaseRecord> pending_update_;
  std::optional<std::vector<std::uint8_t>> pending_archive_;
  const std::chrono::steady_clock::time_point created_;
  std::optional<std::chrono::steady_clock::time_point> last_check_;
  api::Resolver restart_call_;  // the restart's call, kept unanswered while the application ends
};

}  // namespace app_update
