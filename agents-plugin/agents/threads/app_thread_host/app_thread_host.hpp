// The application's thread host: what agent removal, project removal, a
// move between this computer and a host, a send and a permission-mode change
// touch outside their own logic, over the plug-in's state. A command body
// builds one on its stack and hands it to its procedure as a ThreadHost.
//
// The engine client of an agent is the one registered for its machine
// (`gui::existing_corrald_for_agent`); only the close release gets or makes
// one. The cleanup operations use the embedded application cleanup
// environment.
//
// A few steps belong to subsystems this room may not include (the browser,
// the attachment files) or to the removal procedures (the project teardown
// and its roster, the this-PC clone removal, the orphaned-session record);
// they come through `HostRoutines`, registered as `state.services.thread_host`.
// An operation whose routine is not registered answers "notBuilt".
//
// Every operation may block (engine replies, release waits up to 15 s,
// scans, tmux, ssh); call it from the blocking pool. Thread-safe: it keeps
// no state of its own.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/hosts/app_cleanup_env/app_env.hpp"
#include "agents-plugin/agents/state/thread_gate/thread_host.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace agents_plugin {
class AppState;
}

namespace thread_gate {

// The remote process scan's limit, and its limit per output stream.
inline constexpr std::chrono::milliseconds kRemoteScanLimit{8000};
inline constexpr std::size_t kRemoteScanOutputLimit = 8u << 20;

inline constexpr std::string_view kHostNotBuilt = "notBuilt";

// The steps the host hands to their owners. Each may block; each is called
// on the operation's thread.
struct HostRoutines {
  // Unloads the agent's live browser views for `reason`.
  std::function<void(std::string_view agent_id, std::string_view reason)> unload_live;
  // Deletes the removed tasks' attachment files.
  std::function<void(std::span<const std::string> paths)> delete_attachments;
  // The project's roster as the store holds it on disk.
  std::function<Roster(store::Backend& backend, std::string_view project_id)> roster_on_disk;
  // The local and remote teardown of a project.
  std::function<TextResult(ProjectFacts facts)> teardown_project;
  // Removes a this-PC clone inside the distribution; `label` names the caller
  // in its log lines. Never fails.
  std::function<void(std::string_view agent_id, const std::filesystem::path& clone, std::string_view label)>
      remove_this_pc_clone;
  // Records a session of a host that could not be ended, for its later sweep.
  std::function<void(std::string_view host_id, std::string_view session)> mark_session_orphaned;
};

// Released (none), or "peerHeld" (a peer engine holds the child; nothing is
// sent), "sendFailed", "timeout", "notCapable" (the engine released without
// confirming the child's exit). A child running here or on a legacy engine
// gets `interrupt` {cancelQueued: close} first (a send failure is ignored);
// then the release on the engine that runs it (the client's own, unless only
// a legacy engine does) and on each legacy engine running it, all against one
// deadline `wait` from now. Released at once when no child is known anywhere
// and the client has no link.
ReleaseOutcome release_engine_child(const corrald_client::ClientPtr& client, std::string_view agent_id, bool close,
                                    std::chrono::milliseconds wait = corrald_client::kReleaseWait);

// The processes of the agent on `box`, by the fleet's process scan script:
// "noTransport" (the transport cannot run commands), "unreachable" (no start,
// or past `limit`), "scanFailed" (a non-zero exit), else the thread's verdict
// (or its code).
std::expected<ScanVerdict, std::string> scan_remote_thread(const transport::Transport& box, std::string_view agent_id,
                                                           const std::optional<std::string>& clone_path,
                                                           std::chrono::milliseconds limit = kRemoteScanLimit);

// Whether the host's connection record can be built (the record is dropped).
bool host_has_connection(const workspace::Host& host);

// Sets Muse's default permission profile on the agent's machine (none
// removes it): this computer's settings, or the host's through its box
// ("muse" when the host has no recorded program). The profile it replaced.
std::expected<std::optional<std::string>, std::string> write_muse_default_profile(
    agents_plugin::AppState& state, std::string_view agent_id, const std::optional<std::string>& profile);

class AppThreadHost final : public ThreadHost {
 public:
  explicit AppThreadHost(agents_plugin::AppState& state, std::chrono::milliseconds release_wait = corrald_client::kReleaseWait,
                         std::chrono::milliseconds children_bound = cleanup::kChildrenBound)
      : state_(state), release_wait_(release_wait), cleanup_env_(state, children_bound) {}

  // The engine client registered for the agent's machine: the local one for
  // an agent of this computer or an unknown id, its host's otherwise; none
  // when that host has no client.
  corrald_client::ClientPtr client_for(std::string_view agent_id);

  // Removal and move.
  std::expected<std::filesystem::path, std::string> owners_dir() override;
  ReleaseOutcome release_for_close(std::string_view agent_id) override;
  ReleaseOutcome release_for_move(std::string_view agent_id) override;
  std::chrono::milliseconds release_wait() const override { return release_wait_; }
  std::expected<ScanVerdict, std::string> scan_thread(const ScanRequest& request) override;
  std::optional<std::string> peer_check() override;
  bool end_sessions(const ThreadFacts& facts) override;
  TextResult teardown_rest(const ThreadFacts& facts) override;
  PromotionOutcome promote(const ThreadFacts& facts, const std::vector<std::string>& rel_paths) override;
  PromotionOutcome promote_baseline(const ThreadFacts& facts) override;
  cleanup::CleanupEnv* cleanup_env() override;
  std::optional<KeptClone> delete_clone(std::string_view agent_id, RemovalPlan plan) override;
  TextResult finish_close(std::string_view project_id, const std::vector<std::string>& attachments) override;
  // Starts the "history-refresh" thread on the agent's engine client;
  // "noDaemon" when it has none.
  TextResult history_refresh(const ThreadFacts& facts) override;
  std::vector<cleanup::Footprint> project_footprints(std::string_view project_id,
                                                     const workspace::Project& project) override;
  Roster roster_on_disk(store::Backend& backend, std::string_view project_id) override;
  TextResult remove_project(ProjectFacts facts) override;
  void end_leaving_sessions(std::string_view agent_id, std::string_view project_id, LeavingSide side) override;
  void discard_leaving(std::string_view agent_id, LeavingSide side, RemovalPlan plan) override;
  TextResult provision_local(std::string_view project_id, std::string_view agent_id) override;

  // Sending and the permission posture.
  TextResult send_user_message(std::string_view agent_id, std::string_view message,
                               std::optional<std::string_view> extra) override;
  void await_send_engine(std::string_view agent_id) override;
  std::optional<std::string> this_pc_refusal(std::string_view agent_id) override;
  std::optional<std::string> note_sent(std::string_view agent_id) override;
  void unsent(std::string_view agent_id, const std::optional<std::string>& prior) override;
  bool own_live_child(std::string_view agent_id) override;
  LaunchState launch_state(std::string_view agent_id) override;
  ReleaseOutcome retire_for_permission(std::string_view agent_id) override;
  TextResult respawn(std::string_view project_id, std::string_view agent_id) override;
  void set_live_permission_mode(std::string_view agent_id, workspace::PermissionMode mode) override;
  bool turn_busy(std::string_view agent_id) override;
  void set_internal_switch(std::string_view agent_id, bool on) override;

  // Muse's default permission profile on the agent's machine, and the
  // session rewrite that makes the running session take it: "noWorkspace",
  // "noJournal", "journalUnreadable", "harnessNotInstalled", or the text of
  // a settings, target or runner error.
  std::expected<std::optional<std::string>, std::string> write_muse_profile(std::string_view agent_id,
                                                                            std::string_view profile) override;
  TextResult rewrite_muse_session(std::string_view agent_id, std::string_view session_id,
                                  std::string_view profile) override;

 private:
  // The released child of `client`, logged as `event`; "noDaemon" without a client.
  ReleaseOutcome release_logged(const corrald_client::ClientPtr& client, std::string_view agent_id, bool close,
                                std::string_view event);
  // The registered routines; none when nothing registered them.
  const HostRoutines* routines() const;
  // The agent's clone guard, held from the start of a clone's removal to its
  // end; the agent's pending spare reset and eager clone are dropped once it
  // is held, so neither makes the clone again.
  struct CloneHold {
    std::shared_ptr<std::mutex> guard;
    std::unique_lock<std::mutex> held;
  };
  CloneHold hold_clone(std::string_view agent_id);
  // Runs the plan's cleanup; when it is interrupted, logs the warning `label`
  // with the text `interrupted` gives for its reason and leaves a clone inside
  // its host's clones folder to the host's deferred cleanup. True when the
  // cleanup ran to its end; otherwise the stop (the cleanup's code and
  // detail, the clone's path).
  std::optional<KeptClone> run_plan_cleanup(RemovalPlan& plan, std::string_view label,
                        const std::function<std::string(std::string_view reason)>& interrupted);
  // The processes working in the request's clone, by the cleanup
  // environment's scan of its folder (counted; their ids are not kept). A
  // clear marked scan is followed by it: a process that carries no agent
  // identity but works in the clone keeps the clone too.
  std::expected<ScanVerdict, std::string> scan_footprint(const ScanRequest& request);

  agents_plugin::AppState& state_;  // outlives the host
  std::chrono::milliseconds release_wait_;
  cleanup::AppCleanupEnv cleanup_env_;  // over state_
};

}  // namespace thread_gate
