// A ThreadHost that touches nothing (unless asked to run the cleanups of the
// removal plans it is given): it notes every call in order, one line
// each ("<operation> <arguments>"), and answers what the test set in
// `answers`. For the tests of the procedures written against ThreadHost.
//
// Calls may come from several threads; set `answers` before the procedure
// runs and read `calls()` after.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agents-plugin/agents/state/thread_gate/thread_host.hpp"

namespace thread_gate {

class RecordingThreadHost final : public ThreadHost {
 public:
  // What each operation answers; the defaults let every procedure through.
  struct Answers {
    std::expected<std::filesystem::path, std::string> owners_dir = std::filesystem::path();
    ReleaseOutcome release_for_close;
    ReleaseOutcome release_for_move;
    std::expected<ScanVerdict, std::string> scan_thread = ScanVerdict{};
    std::optional<std::string> peer_check;
    bool end_sessions = false;
    TextResult teardown_rest;
    PromotionOutcome promote;
    PromotionOutcome promote_baseline;
    cleanup::CleanupEnv* cleanup_env = nullptr;  // not owned
    std::optional<KeptClone> delete_clone;
    TextResult finish_close;
    TextResult history_refresh;
    std::vector<cleanup::Footprint> project_footprints;
    Roster roster_on_disk;
    TextResult remove_project;
    MoveHint local_move_hint = MoveHint::no;
    TextResult provision_local;
    TextResult send_user_message;
    std::optional<std::string> this_pc_refusal;
    std::optional<std::string> note_sent;
    bool own_live_child = false;
    LaunchState launch_state = LaunchState::no_relaunch;
    ReleaseOutcome retire_for_permission;
    TextResult respawn;
    bool turn_busy = false;
    std::expected<std::optional<std::string>, std::string> write_muse_profile = std::optional<std::string>();
    TextResult rewrite_muse_session;
  };
  Answers answers;
  // Runs on each call, after it is noted and before the answer is read: a
  // test may change `answers` there, or the world, for one call.
  std::function<void(const std::string& call)> on_call;
  // delete_clone and discard_leaving run the plan's cleanup (else they drop it).
  bool run_cleanups = false;

  // The calls so far, in the order they came.
  std::vector<std::string> calls() const;

  std::expected<std::filesystem::path, std::string> owners_dir() override;
  ReleaseOutcome release_for_close(std::string_view agent_id) override;
  ReleaseOutcome release_for_move(std::string_view agent_id) override;
  std::expected<ScanVerdict, std::string> scan_thread(const ScanRequest& request) override;
  std::optional<std::string> peer_check() override;
  bool end_sessions(const ThreadFacts& facts) override;
  TextResult teardown_rest(const ThreadFacts& facts) override;
  PromotionOutcome promote(const ThreadFacts& facts, const std::vector<std::string>& rel_paths) override;
  PromotionOutcome promote_baseline(const ThreadFacts& facts) override;
  cleanup::CleanupEnv* cleanup_env() override;
  std::optional<KeptClone> delete_clone(std::string_view agent_id, RemovalPlan plan) override;
  TextResult finish_close(std::string_view project_id, const std::vector<std::string>& attachments) override;
  TextResult history_refresh(const ThreadFacts& facts) override;
  std::vector<cleanup::Footprint> project_footprints(std::string_view project_id,
                                                     const workspace::Project& project) override;
  Roster roster_on_disk(store::Backend& backend, std::string_view project_id) override;
  TextResult remove_project(ProjectFacts facts) override;
  MoveHint local_move_hint() override;
  void end_leaving_sessions(std::string_view agent_id, std::string_view project_id, LeavingSide side) override;
  void discard_leaving(std::string_view agent_id, LeavingSide side, RemovalPlan plan) override;
  TextResult provision_local(std::string_view project_id, std::string_view agent_id) override;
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
  std::expected<std::optional<std::string>, std::string> write_muse_profile(std::string_view agent_id,
                                                                            std::string_view profile) override;
  TextResult rewrite_muse_session(std::string_view agent_id, std::string_view session_id,
                                  std::string_view profile) override;

 private:
  void note(std::string line);

  mutable std::mutex mutex_;  // a leaf; guards calls_
  std::vector<std::string> calls_;
};

}  // namespace thread_gate
