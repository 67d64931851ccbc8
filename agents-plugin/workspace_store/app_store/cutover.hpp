// The backend decision with the local engine in the picture: the run (the
// readiness wait, the engine's facts, the cut-over of agents.json into the
// engine's store), applying its outcome to the store (attach the engine
// backend, keep the file, or make the workspace read-only), the re-decision
// when the engine becomes ready later, and following the engine store.
//
// Everything blocks (the readiness wait up to 20 s, each link reply up to
// 10 s): run it on the store's own threads, never on an Asio thread.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agents-plugin/workspace_store/app_store/decision.hpp"
#include "agents-plugin/workspace_store/app_store/engine_backend_store.hpp"
#include "agents-plugin/workspace_store/app_store/engine_link.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace store::cutover {

struct DecisionOutcome {
  enum class Kind { engine, file, read_only };
  Kind kind = Kind::file;
  std::string reason;
  // file: agents.json was just brought home from a kept copy (revert or
  // rehome); applying it also clears the read-only reason, reloads the
  // in-memory workspace from the file and announces the compatibility state.
  bool brought_home = false;
};

// What the decision needs of the local engine client.
class EngineStatus {
 public:
  virtual ~EngineStatus() = default;
  virtual bool is_ready() const = 0;
  virtual std::optional<std::vector<std::string>> features() const = 0;
};

// The follow loops that applied outcomes started. Ending the set (or
// destroying it) stops and joins them, so whatever their callbacks and
// endpoints reach must outlive that.
class FollowerSet {
 public:
  FollowerSet() = default;
  FollowerSet(const FollowerSet&) = delete;
  FollowerSet& operator=(const FollowerSet&) = delete;
  ~FollowerSet();
  // A loop added after end() is asked to stop at once and joined when the set goes.
  void add(std::shared_ptr<engine_backend::FollowStop> stop, std::thread thread);
  // Stops and joins the loops added so far; once called, later loops are stopped as they come.
  void end();

 private:
  std::mutex mutex_;  // a leaf; guards running_ and ended_, never held over a join
  std::vector<std::pair<std::shared_ptr<engine_backend::FollowStop>, std::thread>> running_;
  bool ended_ = false;
};

// The decision state the store keeps beside its shared state. Each field
// under its own lock (leaves). It outlives every thread the decision starts:
// the follow loops, and the re-decision threads (at most one runs at a time,
// which the in-flight flag tracks), which it keeps and joins when it goes.
// Their owner asks the decisions to stop (`CutoverEnv::stop`) first, or the
// join waits for a running re-decision's readiness wait.
struct CutoverState {
  CutoverState() = default;
  CutoverState(const CutoverState&) = delete;
  CutoverState& operator=(const CutoverState&) = delete;
  ~CutoverState() { join_redecisions(); }

  // Joins the re-decision threads started so far.
  void join_redecisions();
  // The state's end: joins the re-decisions, then stops and joins the follow
  // loops (a loop a later outcome starts is stopped as it comes).
  void end();

  std::mutex outcome_mutex;
  std::optional<DecisionOutcome> last_outcome;
  std::mutex fingerprint_mutex;
  std::optional<workspace_lock::Fingerprint> fingerprint;
  std::atomic<bool> redecide_in_flight{false};
  std::mutex redecisions_mutex;         // a leaf; guards redecisions, never held over a join
  std::vector<std::thread> redecisions;  // the latest re-decision thread, ended or not
  FollowerSet followers;  // the engine store's follow loops
};

// Everything a run and an outcome touch.
struct CutoverEnv {
  AppHandle* app = nullptr;  // its state() is the store's state
  CutoverState* state = nullptr;
  std::shared_ptr<EngineStatus> engine;
  engine_backend::EndpointFn endpoint;     // the local engine's store
  std::filesystem::path workspace;         // agents.json; empty when it could not be resolved
  std::optional<std::filesystem::path> engine_dir;  // the local engine's directory (its store hold)
  std::chrono::milliseconds ready_wait{20'000};
  engine_backend::LinkLimits link{};
  // Asked when the application goes: the readiness wait gives up at once
  // (the decision then goes on as with no engine).
  std::stop_token stop;
};

// The decision with engine contact and, for "cutover", the cut-over; for
// "revert" and "rehome" the bring-home from kept copies first.
DecisionOutcome run(const CutoverEnv& env, DecisionFacts facts);

// The readiness wait: tests the engine every 50 ms until it is ready,
// `env.ready_wait` has passed or `env.stop` is requested; true when ready.
bool wait_engine_ready(const CutoverEnv& env);

// The workspace file's directory made (the kit's "agents" directory); false
// when the path is unknown or the directory cannot be made.
bool resolve_workspace(const CutoverEnv& env);

// The `store-cutover` thread: runs the decision on the start-up facts and
// applies its outcome; a start that found no engine although it is ready by
// now re-decides at once. The caller detaches or joins the thread.
std::expected<std::thread, std::system_error> spawn_decision(CutoverEnv env, DecisionFacts facts);

// Applies an outcome to the store.
void apply_outcome(const CutoverEnv& env, const DecisionOutcome& outcome, bool stamp_changed);

// A re-decision on a thread of its own, at most one at a time, kept by
// `env.state` (which joins it when it goes); the engine-ready trigger runs one
// after a start that found no engine.
bool decide_off_thread(const CutoverEnv& env, const char* thread_name,
                       std::function<void(const DecisionOutcome&)> completion);
void redecide_on_engine_ready(const CutoverEnv& env);

// The watcher's stamp check after a change of agents.json: only while the
// file backend is in effect (no engine selected) and the decision gate is
// not pending; when the file carries a cut-over stamp and its fingerprint
// differs from the one the last decision saw, a re-decision on `store-stamp`
// applies its outcome with stamp changed set. It shares the in-flight flag
// with `store-redecide`. True when a re-decision started.
bool redecide_on_stamp(const CutoverEnv& env);

// The read-only reason of keeping the file backend over `workspace`: the file
// backend refuses every save over an agents.json of version 2, so such a
// file is read-only. A stamped file kept on the file (a rollback that
// stopped after its hold, a resumed cut-over that failed) gives `reason`, the
// decision's; a version 2 without a stamp, which the cut-over refuses as
// already migrated, gives "unstampedVersion2"; a file that is there but
// cannot be read (a folder at the path, EIO, no permission), whose every save
// is refused, gives kWorkspaceUnreadable; a missing file whose backup, then
// the only copy, is there but cannot be read or decoded gives
// kBackupUnreadable. None for a file that can be written, or that does not
// exist (its backup usable or missing).
std::optional<std::string> kept_read_only(const std::filesystem::path& workspace, std::string_view reason);

using store::kBackupUnreadable;
using store::kWorkspaceUnreadable;

// The facts that need no engine contact (an empty `workspace`: unreadable).
DecisionFacts local_facts(const std::filesystem::path& workspace, std::optional<std::filesystem::path> engine_dir);

// Follows the engine store: every change it reports past the known revision
// runs a read step into the in-memory workspace. The thread ends with `stop`.
std::expected<std::thread, std::system_error> follow_engine(
    AppHandle& app, std::shared_ptr<engine_backend::EngineStoreBackend> backend,
    std::shared_ptr<engine_backend::WsLink> link, std::shared_ptr<engine_backend::FollowStop> stop);

// Follows `backend` on a link of its own; the loop is kept in the state's
// followers. A loop that cannot start is logged.
void start_following(const CutoverEnv& env, std::shared_ptr<engine_backend::EngineStoreBackend> backend);

// "agents:workspace-compat" for the store's state.
void announce_compat(AppHandle& app);

// The text the file backend decodes: the read-only view in place of a
// stamped file while a view is set, else the file's own text.
std::string substitute_view(std::string text);

}  // namespace store::cutover

namespace store {

// The engine store's change callback of `cutover::follow_engine`, for an
// announced `revision`: nothing while the plug-in is stopping or the file is
// authoritative; otherwise, under the in-memory workspace mutex (held until
// the read has replaced the workspace), a read through `backend` when it
// knows no revision or one below `revision` (a failed read is logged by the
// read and dropped here).
void engine_follow(AppHandle& app, engine_backend::EngineStoreBackend& backend, std::uint64_t revision);
// The same with the handle's state (none: nothing happens).
void engine_follow(AppState* state, engine_backend::EngineStoreBackend& backend, std::uint64_t revision);

}  // namespace store

namespace store::rehome {

// After the engine's distribution is gone: the file backend from now on
// (detached mark), the last outcome "file distroRemoved", no read-only
// reason, the in-memory workspace reloaded from the file, and the
// compatibility state announced.
void after_remove(const cutover::CutoverEnv& env);

}  // namespace store::rehome
