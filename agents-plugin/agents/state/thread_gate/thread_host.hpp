// Everything outside their own logic that the agent removal, project
// removal, move, send and permission-mode procedures touch: ownership files,
// peer instances, the engines, tmux, clones, host cleanups, the browser,
// history and Muse. The application's host is built on the command body's
// stack and handed to the procedure as this interface; tests hand in a
// recording one.
//
// Every operation runs on the calling procedure's worker thread while the
// procedure holds the agent's lifecycle lock (removal and move exclusively)
// and may block. Every code comes back as a value: the procedure decides
// whether to refuse, log or go on.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agents-plugin/agents/state/thread_gate/records.hpp"
#include "agents-plugin/clones/removal/cleanup/footprint.hpp"
#include "agents-plugin/engine_link/corrald_client/state/release_wait.hpp"
#include "agents-plugin/workspace_store/workspace/option_names.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace store {
class Backend;
}  // namespace store

namespace thread_gate {

using TextResult = std::expected<void, std::string>;

class ThreadHost {
 public:
  virtual ~ThreadHost() = default;

  // 1. The directory of owner lock files, for the ownership decision.
  virtual std::expected<std::filesystem::path, std::string> owners_dir() = 0;
  // 2, 3. Releases the agent's engine child; anything but released refuses.
  virtual ReleaseOutcome release_for_close(std::string_view agent_id) = 0;
  virtual ReleaseOutcome release_for_move(std::string_view agent_id) = 0;
  // How long the procedure's own releases wait for the engine's confirmation.
  virtual std::chrono::milliseconds release_wait() const { return corrald_client::kReleaseWait; }
  // 4. Live processes of the thread, or a code.
  virtual std::expected<ScanVerdict, std::string> scan_thread(const ScanRequest& request) = 0;
  // 5. A refusal code when peers are not coordinating.
  virtual std::optional<std::string> peer_check() = 0;
  // 6. Ends the agent's tmux sessions and process tree; true when sessions
  // were left to the host's sweep.
  virtual bool end_sessions(const ThreadFacts& facts) = 0;
  // 7. Browser views, port forward, terminal sessions.
  virtual TextResult teardown_rest(const ThreadFacts& facts) = 0;
  // 8. Promotes the relative paths from the clone into the project.
  virtual PromotionOutcome promote(const ThreadFacts& facts, const std::vector<std::string>& rel_paths) = 0;
  // 8a. Promotes the baseline files of a clone on this computer that the
  // agent changed against its fingerprints (a pending baseline applied).
  virtual PromotionOutcome promote_baseline(const ThreadFacts& facts) = 0;
  // 9. The host's cleanup environment; none when this host has none.
  virtual cleanup::CleanupEnv* cleanup_env() = 0;
  // 10. Last step on the clone; never fails (a refusal is left to the
  // sweep): the folder it kept, if any, and why.
  virtual std::optional<KeptClone> delete_clone(std::string_view agent_id, RemovalPlan plan) = 0;
  // 11. After the store update: the seed-plan refresh and the deletion of
  // the removed tasks' attachment files, whose result this is.
  virtual TextResult finish_close(std::string_view project_id, const std::vector<std::string>& attachments) = 0;
  // 12. Asks the engine to refresh history; the result is only logged.
  virtual TextResult history_refresh(const ThreadFacts& facts) = 0;
  // 13. What the project occupies here and on each host.
  virtual std::vector<cleanup::Footprint> project_footprints(std::string_view project_id,
                                                             const workspace::Project& project) = 0;
  // 14. The project's roster as the store holds it on disk.
  virtual Roster roster_on_disk(store::Backend& backend, std::string_view project_id) = 0;
  // 15. The local and remote teardown of a project.
  virtual TextResult remove_project(ProjectFacts facts) = 0;
  // 16. Read only for a move to this machine; this host answers no.
  virtual MoveHint local_move_hint() { return MoveHint::no; }
  // 17. Kills the shell session on the side being left.
  virtual void end_leaving_sessions(std::string_view agent_id, std::string_view project_id, LeavingSide side) = 0;
  // 18. Removes the clone on the side being left; never fails.
  virtual void discard_leaving(std::string_view agent_id, LeavingSide side, RemovalPlan plan) = 0;
  // 19. Gives the moved agent its clone on this machine.
  virtual TextResult provision_local(std::string_view project_id, std::string_view agent_id) = 0;
  // 20 to 30: sending and the permission posture of the agent's child.
  virtual TextResult send_user_message(std::string_view agent_id, std::string_view message,
                                       std::optional<std::string_view> extra) = 0;
  virtual void await_send_engine(std::string_view agent_id) = 0;
  virtual std::optional<std::string> this_pc_refusal(std::string_view agent_id) = 0;
  // Marks the agent busy before its message goes (a turn end that comes back
  // at once must not be overwritten); the previous status word, if any.
  virtual std::optional<std::string> note_sent(std::string_view agent_id) = 0;
  // The message note_sent marked could not be sent: `prior` is put back.
  virtual void unsent(std::string_view agent_id, const std::optional<std::string>& prior) = 0;
  virtual bool own_live_child(std::string_view agent_id) = 0;
  virtual LaunchState launch_state(std::string_view agent_id) = 0;
  virtual ReleaseOutcome retire_for_permission(std::string_view agent_id) = 0;
  virtual TextResult respawn(std::string_view project_id, std::string_view agent_id) = 0;
  virtual void set_live_permission_mode(std::string_view agent_id, workspace::PermissionMode mode) = 0;
  virtual bool turn_busy(std::string_view agent_id) = 0;
  virtual void set_internal_switch(std::string_view agent_id, bool on) = 0;
  // 31, 32. Muse's default permission profile (an empty `profile` removes
  // it): the previous one, if any.
  virtual std::expected<std::optional<std::string>, std::string> write_muse_profile(std::string_view agent_id,
                                                                                    std::string_view profile) = 0;
  virtual TextResult rewrite_muse_session(std::string_view agent_id, std::string_view session_id,
                                          std::string_view profile) = 0;
};

// `look()` looked at again a few times (100, 200, 400 and 800 ms apart)
// while `busy` holds of what it saw: a process just signalled, or a git run
// of an agent's own tools, can take a moment to end. A look that fails (a
// process ending as it is read) keeps what the last one saw.
template <class Look, class Busy>
auto look_settled(Look look, Busy busy) -> decltype(look()) {
  auto seen = look();
  for (auto pause = std::chrono::milliseconds(100); seen && busy(*seen) && pause <= std::chrono::milliseconds(800);
       pause *= 2) {
    std::this_thread::sleep_for(pause);
    auto again = look();
    if (!again) break;
    seen = std::move(again);
  }
  return seen;
}

// The host's scan of the thread, looked at again while it finds processes:
// the released child's can take a moment to end.
inline std::expected<ScanVerdict, std::string> scan_settled(ThreadHost& host, const ScanRequest& request) {
  return look_settled([&] { return host.scan_thread(request); }, [](const ScanVerdict& v) { return !v.clear(); });
}

}  // namespace thread_gate
