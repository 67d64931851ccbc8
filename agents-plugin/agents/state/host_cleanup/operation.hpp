// The host cleanup: deleting one footprint on this computer or on a host,
// safely. It records its intent as a marker in the workspace before anything
// goes, takes the host's fence so that a late deleter is locked out, refuses
// while a live instance cleans an overlapping footprint, while anything still
// works in the folders or while a peer does not coordinate, and is taken over
// and finished after a crash.
//
// The world is reached only through `CleanupEnv` (the application's is
// app_env.hpp); the operation owns the markers and decides.
//
// Contract: everything here blocks (the store's lock and saves, the
// environment's commands): plain threads or blocking-pool workers only. The
// store's write lock is taken before the in-flight mutex and never while it
// is held; no environment call but `instance_live` and `in_flight` runs under
// the store's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/removal/cleanup/footprint.hpp"
#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace cleanup {

// Why a host refuses the checks.
enum class PreflightRefusal : std::uint8_t { in_use, scan_incomplete, unsupported, unreachable };

// "inUse", "scanIncomplete", "unsupported", "unreachable".
std::string_view preflight_code(PreflightRefusal refusal);

struct ScanOutcome {
  enum class Kind : std::uint8_t { none, found, refused };
  Kind kind = Kind::none;
  std::uint64_t count = 0;                                // found
  PreflightRefusal refusal = PreflightRefusal::in_use;    // refused

  static ScanOutcome nothing() { return {}; }
  static ScanOutcome found_n(std::uint64_t n) { return {Kind::found, n, PreflightRefusal::in_use}; }
  static ScanOutcome refused_by(PreflightRefusal r) { return {Kind::refused, 0, r}; }
  bool operator==(const ScanOutcome&) const = default;
};

struct Containment {
  enum class Kind : std::uint8_t { contained, escapes, refused };
  Kind kind = Kind::contained;
  PreflightRefusal refusal = PreflightRefusal::in_use;  // refused

  static Containment inside() { return {}; }
  static Containment escaping() { return {Kind::escapes, PreflightRefusal::in_use}; }
  static Containment refused_by(PreflightRefusal r) { return {Kind::refused, r}; }
  bool operator==(const Containment&) const = default;
};

struct WorkersOutcome {
  enum class Kind : std::uint8_t { none, pids, unknown };
  Kind kind = Kind::none;
  std::vector<std::uint32_t> pids;  // pids

  static WorkersOutcome nothing() { return {}; }
  static WorkersOutcome running(std::vector<std::uint32_t> p) { return {Kind::pids, std::move(p)}; }
  static WorkersOutcome not_known() { return {Kind::unknown, {}}; }
  bool operator==(const WorkersOutcome&) const = default;
};

enum class Liveness : std::uint8_t { not_live, live, unknown };

// The operation ids this instance runs now, with the mutex that guards them
// (a leaf: held for one lookup, insertion or removal only).
struct InFlight {
  std::mutex* mutex = nullptr;
  std::set<std::string, std::less<>>* ids = nullptr;
};

// The operation's view of the world, in the order a cleanup asks it.
class CleanupEnv {
 public:
  virtual ~CleanupEnv() = default;
  // 1. This instance's id; none without a valid declaration.
  virtual std::optional<std::string> instance_id() = 0;
  // 2. Whether the instance that owns a marker still runs.
  virtual Liveness instance_live(std::string_view instance_id) = 0;
  // 3. The operations under way in this instance.
  virtual InFlight in_flight() = 0;
  // 4. A reason when some other instance does not coordinate.
  virtual std::optional<std::string> peer_check() = 0;
  // 5. Engine child processes working inside the footprint.
  virtual ScanOutcome daemon_children(const Footprint& footprint) = 0;
  // 6. Processes on the host whose working folder lies in the footprint.
  virtual ScanOutcome host_scan(const Footprint& footprint) = 0;
  // 7. This application works in the footprint (a launch, a session).
  virtual bool app_activity(const Footprint& footprint) = 0;
  // 8. Whether every root lies where cleanups may delete.
  virtual Containment containment(const Footprint& footprint) = 0;
  // 9. Takes the host's fence; the token that proves it, or why not.
  virtual std::expected<std::string, std::string> advance_fence(const Footprint& footprint) = 0;
  // 10. Removal workers of that operation still running on the host.
  virtual WorkersOutcome workers(const Footprint& footprint, std::string_view operation_id) = 0;
  // 11. Ends those workers.
  virtual void stop_workers(const Footprint& footprint, const std::vector<std::uint32_t>& pids) = 0;
  // 12. Ends the strays working in the footprint; how many it signalled.
  virtual std::uint64_t stop_strays(const Footprint& footprint) = 0;
  // 13. Deletes one root while the fence still holds `token`.
  virtual std::expected<void, std::string> remove(const Footprint& footprint, const Root& root,
                                                  std::string_view operation_id, std::string_view token) = 0;
  // 14. Releases the fence; best effort.
  virtual void clear_fence(const Footprint& footprint, std::string_view token) = 0;
};

// Why `begin` or `run` did not (or not fully) delete.
struct CleanupError {
  enum class Kind : std::uint8_t {
    in_progress,              // "cleanupInProgress"
    preflight,                // the refusal's own code
    root_escapes,             // "rootEscapes"
    peer_not_coordinating,    // "peerNotCoordinating"
    instance_uncoordinated,   // "instanceUncoordinated"
    workspace_unavailable,    // "workspaceUnavailable" (detail: the store's text)
    interrupted,              // "interrupted" (detail: the peer's reason or the removal's error)
  };
  Kind kind = Kind::in_progress;
  PreflightRefusal refusal = PreflightRefusal::in_use;  // preflight
  std::string detail;                                   // workspace_unavailable, interrupted

  static CleanupError of(Kind kind, std::string detail = {}) { return {kind, PreflightRefusal::in_use, std::move(detail)}; }
  static CleanupError refused(PreflightRefusal r) { return {Kind::preflight, r, {}}; }
  std::string_view code() const;
  bool operator==(const CleanupError&) const = default;
};

// One operation that passed `begin`. Owned by its caller, not copied;
// `run` consumes it. Going away without a finished run removes its id from
// the in-flight set and clears its marker while that is still "preflight"
// (a "deleting" one stays for a later take-over).
class CleanupOp {
 public:
  CleanupOp(CleanupOp&& other) noexcept;
  CleanupOp& operator=(CleanupOp&&) = delete;
  CleanupOp(const CleanupOp&) = delete;
  CleanupOp& operator=(const CleanupOp&) = delete;
  ~CleanupOp();

  // Moves the marker to "deleting" (unless taken over), then deletes the
  // roots in order, clears the marker and the fence. The operation is done
  // with afterwards, whatever the answer.
  std::expected<void, CleanupError> run() &&;

  const Footprint& footprint() const { return footprint_; }
  const std::string& key() const { return key_; }
  const std::string& operation_id() const { return operation_id_; }
  const std::optional<std::string>& fence_token() const { return fence_token_; }
  bool deleting() const { return deleting_; }

 private:
  friend std::expected<CleanupOp, CleanupError> begin(CleanupEnv& env, store::Backend& store, Footprint footprint);
  CleanupOp(std::unique_ptr<store::Store> store, Footprint footprint, std::string key, std::string operation_id,
            CleanupEnv& env, bool deleting);
  void drop() noexcept;

  std::unique_ptr<store::Store> store_;
  Footprint footprint_;
  std::string key_;
  std::string operation_id_;
  std::optional<std::string> fence_token_;
  CleanupEnv* env_ = nullptr;  // borrowed; null once moved from or dropped
  bool deleting_ = false;
  bool finished_ = false;
};

// Refuses, takes an interrupted operation over or starts a new one, and runs
// the checks; the operation to `run`, or the refusal (logged).
std::expected<CleanupOp, CleanupError> begin(CleanupEnv& env, store::Backend& store, Footprint footprint);

// The host's checks: none when it passed.
std::optional<PreflightRefusal> preflight(CleanupEnv& env, const Footprint& footprint);
// The same, logging a refusal ("cleanup.preflight_refused").
std::optional<PreflightRefusal> preflight_logged(CleanupEnv& env, const Footprint& footprint);

// The workers of every operation id, in order: unknown at the first unknown;
// the ids sorted without duplicates; none when there are none.
WorkersOutcome running_workers(CleanupEnv& env, const Footprint& footprint, const std::vector<std::string>& operation_ids);

// "[vantory] WARN cleanup.preflight_refused host_id=<host> reason=<code>".
void log_preflight_refused(std::string_view host_id, PreflightRefusal refusal);

// Finishes the interrupted ("deleting") cleanups of `host_id`, one after the
// other in stored order; first clears, under the write lock, the host's
// "preflight" markers whose owners are gone. Every outcome is logged.
void resume(CleanupEnv& env, store::Backend& store, std::string_view host_id);

// Whether `resume` of `host_id` has anything to do: a "deleting" marker of
// the host, or a "preflight" one, which may have been left by an instance
// that died during its checks (`resume` asks whether its owner lives).
bool has_marker_to_resume(const Settings& settings, std::string_view host_id);

// "[vantory] INFO cleanup.deferred host_id=<host> entries=<n>".
void log_deferred(std::string_view host_id, std::uint64_t entries);

// Whether the instance that declared itself as `<dir>/<id>.json` still
// holds its declaration's lock: not live for an empty id or one holding
// ".", "/" or "\", and for a missing file; unknown when the file cannot be
// opened or locked for another reason.
Liveness instance_live_in(const std::filesystem::path& instances_dir, std::string_view instance_id);

}  // namespace cleanup
