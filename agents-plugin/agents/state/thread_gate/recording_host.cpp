/*
 * Records what a procedure asks of its host and plays back prepared answers. Each operation turns
 * its arguments into one line, hands it to note(), and only then reads its field of `answers`,
 * which is why the on_call hook can still change the reply to the very call it sees. The mutex
 * covers the recorded lines alone; `answers`, `on_call` and `run_cleanups` are read without it.
 * Tests compare the lines literally, so changing a format string here changes what they must
 * expect.
 */
#include "agents-plugin/agents/state/thread_gate/recording_host.hpp"

#include "agents-plugin/agents/state/host_cleanup/operation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

namespace thread_gate {

namespace {

std::string_view tg_side(LeavingSide side) { return side == LeavingSide::host ? "host" : "this-machine"; }

// Project first, then agent: project "p1" and agent "a1" give "p1/a1".
std::string tg_facts(const ThreadFacts& facts) { return fmt::format("{}/{}", facts.project_id, facts.agent_id); }

// Tells only whether the plan holds an operation, not which one.
std::string_view tg_has_cleanup(const RemovalPlan& plan) { return plan.cleanup ? "cleanup" : "no-cleanup"; }

}  // namespace

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<std::string> RecordingThreadHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Appends the line, then runs the hook on the calling thread. With several threads the hooks may
// overlap, and may run in another order than the lines were stored.
void RecordingThreadHost::note(std::string line) {
  {
    // The inner block ends the lock before on_call runs. The mutex is not recursive, so a hook
    // that reads calls() or calls another host operation would otherwise lock it twice on one
    // thread.
    std::lock_guard lock(mutex_);
    // Copied, not moved, because the hook below still needs the text.
    calls_.push_back(line);
  }
  if (on_call) on_call(line);
}

std::expected<std::filesystem::path, std::string> RecordingThreadHost::owners_dir() {
  note("owners_dir");
  // Answers are copied out and stay in place, so a repeated call gets the same reply until
  // something changes the field.
  return answers.owners_dir;
}
ReleaseOutcome RecordingThreadHost::release_for_close(std::string_view agent_id) {
  note(fmt::format("release_for_close {}", agent_id));
  return answers.release_for_close;
}
ReleaseOutcome RecordingThreadHost::release_for_move(std::string_view agent_id) {
  note(fmt::format("release_for_move {}", agent_id));
  return answers.release_for_move;
}
// Notes the agent id alone; the clone path, host and flags of the request leave no trace in the
// line.
std::expected<ScanVerdict, std::string> RecordingThreadHost::scan_thread(const ScanRequest& request) {
  note(fmt::format("scan_thread {}", request.agent_id));
  return answers.scan_thread;
}
std::optional<std::string> RecordingThreadHost::peer_check() {
  note("peer_check");
  return answers.peer_check;
}
bool RecordingThreadHost::end_sessions(const ThreadFacts& facts) {
  note(fmt::format("end_sessions {}", tg_facts(facts)));
  return answers.end_sessions;
}
TextResult RecordingThreadHost::teardown_rest(const ThreadFacts& facts) {
  note(fmt::format("teardown_rest {}", tg_facts(facts)));
  return answers.teardown_rest;
}
// An empty path list leaves a trailing space, as in "promote p1/a1 ". Paths are joined unescaped,
// so one path "a,b" reads the same as the two paths "a" and "b".
PromotionOutcome RecordingThreadHost::promote(const ThreadFacts& facts, const std::vector<std::string>& rel_paths) {
  note(fmt::format("promote {} {}", tg_facts(facts), fmt::join(rel_paths, ",")));
  return answers.promote;
}
PromotionOutcome RecordingThreadHost::promote_baseline(const ThreadFacts& facts) {
  note(fmt::format("promote_baseline {}", tg_facts(facts)));
  return answers.promote_baseline;
}
// Hands out the raw pointer the test set, null by default; the test keeps ownership and must keep
// the object alive while the procedure uses it.
cleanup::CleanupEnv* RecordingThreadHost::cleanup_env() {
  note("cleanup_env");
  return answers.cleanup_env;
}
std::optional<KeptClone> RecordingThreadHost::delete_clone(std::string_view agent_id, RemovalPlan plan) {
  note(fmt::format("delete_clone {} {}", agent_id, tg_has_cleanup(plan)));
  // Runs after the line is noted and the hook has returned, with the mutex free. run() is called
  // on the operation as an rvalue, yet the object is shared: another holder of the pointer sees
  // the same, already run operation. Its result is discarded, so a failed cleanup shows up in the
  // reply only if the test sets answers.delete_clone to say so.
  if (run_cleanups && plan.cleanup) (void)std::move(*plan.cleanup).run();
  return answers.delete_clone;
}
TextResult RecordingThreadHost::finish_close(std::string_view project_id, const std::vector<std::string>& attachments) {
  note(fmt::format("finish_close {} {}", project_id, fmt::join(attachments, ",")));
  return answers.finish_close;
}
TextResult RecordingThreadHost::history_refresh(const ThreadFacts& facts) {
  note(fmt::format("history_refresh {}", tg_facts(facts)));
  return answers.history_refresh;
}
// The project record is ignored; only its id reaches the line.
std::vector<cleanup::Footprint> RecordingThreadHost::project_footprints(std::string_view project_id,
                                                                        const workspace::Project&) {
  note(fmt::format("project_footprints {}", project_id));
  return answers.project_footprints;
}
// The backend is never read. Unless the test sets a roster, the reply has kind `missing` and no
// agents.
Roster RecordingThreadHost::roster_on_disk(store::Backend&, std::string_view project_id) {
  note(fmt::format("roster_on_disk {}", project_id));
  return answers.roster_on_disk;
}
// Notes how many agents were passed, not which. The admitted cleanups are not run here even when
// run_cleanups is set; this call's references to them end with `facts`.
TextResult RecordingThreadHost::remove_project(ProjectFacts facts) {
  note(fmt::format("remove_project {} agents={}", facts.project_id, facts.agents.size()));
  return answers.remove_project;
}
MoveHint RecordingThreadHost::local_move_hint() {
  note("local_move_hint");
  return answers.local_move_hint;
}
void RecordingThreadHost::end_leaving_sessions(std::string_view agent_id, std::string_view project_id,
                                               LeavingSide side) {
  // The line puts the project before the agent, the reverse of the parameter order.
  note(fmt::format("end_leaving_sessions {}/{} {}", project_id, agent_id, tg_side(side)));
}
void RecordingThreadHost::discard_leaving(std::string_view agent_id, LeavingSide side, RemovalPlan plan) {
  note(fmt::format("discard_leaving {} {} {}", agent_id, tg_side(side), tg_has_cleanup(plan)));
  // Same rule as in delete_clone, but with no answer to return, the hook and the noted line are
  // all a test can observe.
  if (run_cleanups && plan.cleanup) (void)std::move(*plan.cleanup).run();
}
TextResult RecordingThreadHost::provision_local(std::string_view project_id, std::string_view agent_id) {
  note(fmt::format("provision_local {}/{}", project_id, agent_id));
  return answers.provision_local;
}
TextResult RecordingThreadHost::send_user_message(std::string_view agent_id, std::string_view message,
                                                  std::optional<std::string_view> extra) {
  // An absent extra adds nothing, while a present but empty one still adds " extra=", so the two
  // can be told apart. The message goes in verbatim, quotes included.
  note(fmt::format("send_user_message {} {}{}", agent_id, message, extra ? fmt::format(" extra={}", *extra) : ""));
  return answers.send_user_message;
}
void RecordingThreadHost::await_send_engine(std::string_view agent_id) {
  note(fmt::format("await_send_engine {}", agent_id));
}
std::optional<std::string> RecordingThreadHost::this_pc_refusal(std::string_view agent_id) {
  note(fmt::format("this_pc_refusal {}", agent_id));
  return answers.this_pc_refusal;
}
std::optional<std::string> RecordingThreadHost::note_sent(std::string_view agent_id) {
  note(fmt::format("note_sent {}", agent_id));
  return answers.note_sent;
}
void RecordingThreadHost::unsent(std::string_view agent_id, const std::optional<std::string>& prior) {
  // "-" stands for no prior value; a prior that is itself "-" gives the same line.
  note(fmt::format("unsent {} prior={}", agent_id, prior.value_or("-")));
}
bool RecordingThreadHost::own_live_child(std::string_view agent_id) {
  note(fmt::format("own_live_child {}", agent_id));
  return answers.own_live_child;
}
LaunchState RecordingThreadHost::launch_state(std::string_view agent_id) {
  note(fmt::format("launch_state {}", agent_id));
  return answers.launch_state;
}
ReleaseOutcome RecordingThreadHost::retire_for_permission(std::string_view agent_id) {
  note(fmt::format("retire_for_permission {}", agent_id));
  return answers.retire_for_permission;
}
TextResult RecordingThreadHost::respawn(std::string_view project_id, std::string_view agent_id) {
  note(fmt::format("respawn {}/{}", project_id, agent_id));
  return answers.respawn;
}
void RecordingThreadHost::set_live_permission_mode(std::string_view agent_id, workspace::PermissionMode mode) {
  // A mode without a name is noted as "unknown" instead of failing.
  note(fmt::format("set_live_permission_mode {} {}", agent_id, workspace::name(mode).value_or("unknown")));
}
bool RecordingThreadHost::turn_busy(std::string_view agent_id) {
  note(fmt::format("turn_busy {}", agent_id));
  return answers.turn_busy;
}
void RecordingThreadHost::set_internal_switch(std::string_view agent_id, bool on) {
  note(fmt::format("set_internal_switch {} {}", agent_id, on ? "on" : "off"));
}
// The reply has three forms: an error, success with a text, and success with none. The default is
// the last.
std::expected<std::optional<std::string>, std::string> RecordingThreadHost::write_muse_profile(
    std::string_view agent_id, std::string_view profile) {
  note(fmt::format("write_muse_profile {} {}", agent_id, profile));
  return answers.write_muse_profile;
}
TextResult RecordingThreadHost::rewrite_muse_session(std::string_view agent_id, std::string_view session_id,
                                                     std::string_view profile) {
  note(fmt::format("rewrite_muse_session {} {} {}", agent_id, session_id, profile));
  return answers.rewrite_muse_session;
}

}  // namespace thread_gate
