// The plug-in's thread host for the send road: the operations a send and a
// permission relaunch need (the owners folder, the engine client that runs
// the agent's child, the sent turn, the child's launch posture, retiring the
// child, the respawn), over the plug-in's state. The respawn is the session
// services' `spawn_blocking` (tests put a version of their own there).
//
// The host cleanups get the application's cleanup environment. The move's
// operations (release, scan, peer check, the old place's shell and clone,
// the clone here) are in move_host.cpp. The removal and Muse operations are
// not this host's: they answer "notBuilt" (or do nothing) and must not be
// reached through it, but for the history refresh after a removal, which
// starts the "history-refresh" thread on the agent's engine client.
//
// Every operation may block (engine replies, the release wait); call it from
// the blocking pool. Thread-safe: it keeps no state of its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "agents-plugin/agents/host_cleanup/app_env.hpp"
#include "agents-plugin/agents/thread_gate/thread_host.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// How long a permission relaunch waits for the engine to confirm the release.
inline constexpr std::chrono::milliseconds kRetireWait{15000};

class AppSendHost final : public thread_gate::ThreadHost {
 public:
  using TextResult = thread_gate::TextResult;

  explicit AppSendHost(agents_plugin::AppState& state, std::chrono::milliseconds retire_wait = kRetireWait)
      : state_(state), retire_wait_(retire_wait), cleanup_env_(state) {}

  // The engine client registered for the agent's machine (existing_corrald_for_agent):
  // the local one for an agent of this computer or an unknown id, its host's
  // otherwise; none when that host has no client.
  corrald_client::ClientPtr client_for(std::string_view agent_id);

  std::expected<std::filesystem::path, std::string> owners_dir() override;
  TextResult send_user_message(std::string_view agent_id, std::string_view message,
                               std::optional<std::string_view> extra) override;
  void await_send_engine(std::string_view agent_id) override;
  std::optional<std::string> this_pc_refusal(std::string_view agent_id) override;
  std::optional<std::string> note_sent(std::string_view agent_id) override;
  void unsent(std::string_view agent_id, const std::optional<std::string>& prior) override;
  bool own_live_child(std::string_view agent_id) override;
  thread_gate::LaunchState launch_state(std::string_view agent_id) override;
  thread_gate::ReleaseOutcome retire_for_permission(std::string_view agent_id) override;
  TextResult respawn(std::string_view project_id, std::string_view agent_id) override;
  void set_live_permission_mode(std::string_view agent_id, workspace::PermissionMode mode) override;
  bool turn_busy(std::string_view agent_id) override;
  void set_internal_switch(std::string_view agent_id, bool on) override;

  // A move's: the child's release ("noDaemon", "peerHeld", "timeout"), the
  // processes working in the old folder (counted), the peer instances, the
  // old side's shell, the cleanup run of its clone and the clone here.
  thread_gate::ReleaseOutcome release_for_move(std::string_view agent_id) override;
  std::expected<thread_gate::ScanVerdict, std::string> scan_thread(const thread_gate::ScanRequest& request) override;
  std::optional<std::string> peer_check() override;
  void end_leaving_sessions(std::string_view agent_id, std::string_view project_id,
                            thread_gate::LeavingSide side) override;
  void discard_leaving(std::string_view agent_id, thread_gate::LeavingSide side,
                       thread_gate::RemovalPlan plan) override;
  TextResult provision_local(std::string_view project_id, std::string_view agent_id) override;

  // Not this host's.
  thread_gate::ReleaseOutcome release_for_close(std::string_view agent_id) override;
  bool end_sessions(const thread_gate::ThreadFacts& facts) override;
  TextResult teardown_rest(const thread_gate::ThreadFacts& facts) override;
  thread_gate::PromotionOutcome promote(const thread_gate::ThreadFacts& facts,
                                        const std::vector<std::string>& rel_paths) override;
  cleanup::CleanupEnv* cleanup_env() override;
  void delete_clone(std::string_view agent_id, thread_gate::RemovalPlan plan) override;
  TextResult finish_close(std::string_view project_id, const std::vector<std::string>& attachments) override;
  TextResult history_refresh(const thread_gate::ThreadFacts& facts) override;
  std::vector<cleanup::Footprint> project_footprints(std::string_view project_id,
                                                     const workspace::Project& project) override;
  thread_gate::Roster roster_on_disk(store::Backend& backend, std::string_view project_id) override;
  TextResult remove_project(thread_gate::ProjectFacts facts) override;
  std::expected<std::optional<std::string>, std::string> write_muse_profile(std::string_view agent_id,
                                                                            std::string_view profile) override;
  TextResult rewrite_muse_session(std::string_view agent_id, std::string_view session_id,
                                  std::string_view profile) override;

 private:
  // The agent's child released by its engine ("noDaemon", "peerHeld",
  // "timeout" otherwise), the outcome logged as `event`.
  thread_gate::ReleaseOutcome release_logged(std::string_view agent_id, std::string_view event);

  agents_plugin::AppState& state_;  // outlives the host
  std::chrono::milliseconds retire_wait_;
  cleanup::AppCleanupEnv cleanup_env_;  // over state_
};

}  // namespace gui
