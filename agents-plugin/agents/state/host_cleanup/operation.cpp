/*
 * Runs one cleanup of a host's folders as an operation that survives the death of its process.
 * `begin` records a marker in the workspace under the write lock, then makes its checks outside
 * it; `run` turns the marker to deleting, removes the roots in order and clears the marker. A
 * marker left in the preflight phase may be dropped as stale, while one in the deleting phase has
 * to be taken over and finished. The in-flight set, shared through CleanupEnv, tells an instance
 * which of its own markers still belong to a running operation.
 */
#include "agents-plugin/agents/state/host_cleanup/operation.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/removal/cleanup/footprint_tests.hpp"
#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/workspace_store/cleanup_admission/clear_marker.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/path_within.hpp"
#include "kit/uuid.hpp"

namespace cleanup {
namespace {

std::string host_field(std::string_view host) { return "host_id=" + enginelog::value(host); }

void log_info(std::string_view event, std::string_view host, std::string_view rest = {}) {
  std::string fields = host_field(host);
  if (!rest.empty()) fields += " " + std::string(rest);
  applog::info(event, fields);
}

void log_warn(std::string_view event, std::string_view host, std::string_view rest = {}) {
  std::string fields = host_field(host);
  if (!rest.empty()) fields += " " + std::string(rest);
  applog::warn(event, fields);
}

bool same_path(std::string_view a, std::string_view b) {
  return kit::same_path_as_written(a, b);
}

// Equal member by member, paths compared component by component.
bool same_footprint(const Footprint& a, const Footprint& b) {
  // Roots and siblings are compared by position, so the same folders in another order make a
  // different footprint. `begin` depends on this when it decides whether it may take a marker
  // over.
  if (a.host != b.host || a.project != b.project) return false;
  if (a.roots.size() != b.roots.size() || a.siblings.size() != b.siblings.size()) return false;
  for (std::size_t i = 0; i < a.roots.size(); ++i) {
    if (a.roots[i].if_empty != b.roots[i].if_empty || !same_path(a.roots[i].path, b.roots[i].path)) return false;
  }
  for (std::size_t i = 0; i < a.siblings.size(); ++i) {
    if (a.siblings[i].prefix != b.siblings[i].prefix || !same_path(a.siblings[i].dir, b.siblings[i].dir)) return false;
  }
  return true;
}

bool in_flight_has(CleanupEnv& env, std::string_view id) {
  // The set is shared by the operations of this instance, so each access holds its mutex, and just
  // for the one lookup or change.
  const InFlight set = env.in_flight();
  std::lock_guard lock(*set.mutex);
  return set.ids->contains(id);
}

void in_flight_insert(CleanupEnv& env, const std::string& id) {
  const InFlight set = env.in_flight();
  std::lock_guard lock(*set.mutex);
  set.ids->insert(id);
}

void in_flight_erase(CleanupEnv& env, std::string_view id) {
  const InFlight set = env.in_flight();
  std::lock_guard lock(*set.mutex);
  if (const auto it = set.ids->find(id); it != set.ids->end()) set.ids->erase(it);
}

std::string_view live_word(Liveness l) {
  switch (l) {
    case Liveness::live: return "true";
    case Liveness::not_live: return "false";
    case Liveness::unknown: break;
  }
  // Outside the switch, so that any value without a case of its own also reads as unknown.
  return "unknown";
}

std::expected<std::string, CleanupError> new_operation_id() {
  auto id = kit::random_uuid_v4();
  if (!id) {
    // A failed random source is reported under the kind that also covers an unreadable or unsaved
    // workspace; the detail text carries the errno.
    return std::unexpected(CleanupError::of(CleanupError::Kind::workspace_unavailable,
                                            "random source failed errno=" + std::to_string(id.error())));
  }
  return *id;
}

}  // namespace

std::string_view preflight_code(PreflightRefusal refusal) {
  switch (refusal) {
    case PreflightRefusal::in_use: return "inUse";
    case PreflightRefusal::scan_incomplete: return "scanIncomplete";
    case PreflightRefusal::unsupported: return "unsupported";
    case PreflightRefusal::unreachable: break;
  }
  return "unreachable";
}

std::string_view CleanupError::code() const {
  switch (kind) {
    case Kind::in_progress: return "cleanupInProgress";
    case Kind::preflight: return preflight_code(refusal);
    case Kind::root_escapes: return "rootEscapes";
    case Kind::peer_not_coordinating: return "peerNotCoordinating";
    case Kind::instance_uncoordinated: return "instanceUncoordinated";
    case Kind::workspace_unavailable: return "workspaceUnavailable";
    case Kind::interrupted: break;
  }
  return "interrupted";
}

void log_preflight_refused(std::string_view host_id, PreflightRefusal refusal) {
  log_warn("cleanup.preflight_refused", host_id, "reason=" + std::string(preflight_code(refusal)));
}

void log_deferred(std::string_view host_id, std::uint64_t entries) {
  log_info("cleanup.deferred", host_id, "entries=" + std::to_string(entries));
}

// ---- the operation ----------------------------------------------------------

CleanupOp::CleanupOp(std::unique_ptr<store::Store> store, Footprint footprint, std::string key,
                     std::string operation_id, CleanupEnv& env, bool deleting)
    : store_(std::move(store)),
      footprint_(std::move(footprint)),
      key_(std::move(key)),
      operation_id_(std::move(operation_id)),
      env_(&env),
      deleting_(deleting) {}

// Empties the source's env_, which makes its destructor do nothing. Without that, the moved-from
// object would take the operation out of the in-flight set while the new one still runs.
CleanupOp::CleanupOp(CleanupOp&& other) noexcept
    : store_(std::move(other.store_)),
      footprint_(std::move(other.footprint_)),
      key_(std::move(other.key_)),
      operation_id_(std::move(other.operation_id_)),
      fence_token_(std::move(other.fence_token_)),
      env_(std::exchange(other.env_, nullptr)),
      deleting_(other.deleting_),
      finished_(other.finished_) {}

CleanupOp::~CleanupOp() { drop(); }

// Ends the operation once, however often it is called, because env_ is emptied first. Both the
// destructor and the end of `run` come through here.
void CleanupOp::drop() noexcept {
  if (!env_) return;
  CleanupEnv& env = *std::exchange(env_, nullptr);
  try {
    in_flight_erase(env, operation_id_);
    // Only an operation that never reached deleting takes its marker back. After that point
    // folders may be half removed, so the marker has to stay for a later `begin` to take over.
    if (!finished_ && !deleting_ && store_) {
      if (!clear_marker(*store_, key_, operation_id_)) log_warn("cleanup.clear_failed", footprint_.host);
    }
  } catch (...) {
    // a drop never throws; the marker stays for the stale rule
  }
}

// Consumes the operation: fences and marks it if `begin` has not already, then removes the roots.
// Failing before the deleting phase is saved removes nothing; failing later leaves the marker and
// the roots not yet removed.
std::expected<void, CleanupError> CleanupOp::run() && {
  // Whatever happens below, the operation is done with when this returns.
  struct Dropper {
    CleanupOp& op;
    ~Dropper() { op.drop(); }
  } dropper{*this};
  // env_ is null after a move or an earlier run, and nothing below could work without it.
  if (!env_) return std::unexpected(CleanupError::of(CleanupError::Kind::interrupted, "operation already run"));
  CleanupEnv& env = *env_;
  const std::string& host = footprint_.host;

  // An operation taken over in `begin` is already in the deleting phase and got its fence token
  // there, so it skips this part.
  if (!deleting_) {
    auto token = env.advance_fence(footprint_);
    if (!token) {
      log_preflight_refused(host, PreflightRefusal::unreachable);
      return std::unexpected(CleanupError::refused(PreflightRefusal::unreachable));
    }
    fence_token_ = std::move(*token);

    auto guard = store_->lock_for_write();
    if (!guard) return std::unexpected(CleanupError::of(CleanupError::Kind::workspace_unavailable, guard.error().text()));
    // The change is made on a copy, and the guarded workspace is replaced only once the copy is
    // saved, so a failed save leaves the state in memory as it was.
    workspace::Workspace edited = guard->workspace();
    Settings& settings = edited.settings.extra;
    std::optional<CleanupMarker> next;
    bool overlapped = false;
    // Looks for this operation's own marker by key and id. Overlap with others matters only when
    // that marker is missing, since while it stands it keeps overlapping cleanups out.
    for (KeyedMarker& m : read_markers(settings)) {
      if (m.key == key_ && m.marker.operation_id == operation_id_) next = std::move(m.marker);
      else overlapped = overlapped || footprints_overlap(m.marker.footprint, footprint_);
    }
    if (!next) {
      // Its marker went meanwhile: written again unless another cleanup overlaps now.
      if (overlapped) return std::unexpected(CleanupError::of(CleanupError::Kind::in_progress));
      auto id = env.instance_id();
      if (!id) return std::unexpected(CleanupError::of(CleanupError::Kind::instance_uncoordinated));
      log_warn("cleanup.marker_not_persisted", host);
      next = CleanupMarker{std::move(*id), operation_id_, Phase::deleting, footprint_, {}};
    }
    // The phase must be saved before the first removal: a process that dies after that is then
    // found as deleting, not as a preflight marker that can simply be dropped.
    next->phase = Phase::deleting;
    write_marker(settings, key_, *next);
    if (auto saved = store::save_copy(*guard, edited); !saved) {
      return std::unexpected(CleanupError::of(CleanupError::Kind::workspace_unavailable, saved.error().text()));
    }
    guard->workspace() = std::move(edited);
    // From here `drop` leaves the marker in place.
    deleting_ = true;
  }

  const std::string token = fence_token_.value_or(std::string());
  for (const Root& root : footprint_.roots) {
    // Asked again before each root, not just once, so a peer that stops coordinating midway keeps
    // the remaining roots from being removed.
    if (auto reason = env.peer_check()) {
      log_warn("cleanup.interrupted", host, "reason=" + enginelog::value(*reason));
      return std::unexpected(CleanupError::of(CleanupError::Kind::interrupted, *reason));
    }
    // After a takeover the list starts from the first root again, so `remove` has to succeed for a
    // root that is already gone.
    if (auto removed = env.remove(footprint_, root, operation_id_, token); !removed) {
      log_warn("cleanup.interrupted", host, "reason=removeFailed err=" + enginelog::value(removed.error()));
      return std::unexpected(CleanupError::of(CleanupError::Kind::interrupted, removed.error()));
    }
  }
  // A marker that cannot be cleared does not fail the run, as every root has been removed by now;
  // it is only logged.
  if (!clear_marker(*store_, key_, operation_id_)) log_warn("cleanup.clear_failed", host);
  env.clear_fence(footprint_, token);
  finished_ = true;
  log_info("cleanup.completed", host, "roots=" + std::to_string(footprint_.roots.size()));
  return {};
}

// ---- begin ------------------------------------------------------------------

std::expected<CleanupOp, CleanupError> begin(CleanupEnv& env, store::Backend& store, Footprint footprint) {
  const auto self = env.instance_id();
  // Without an instance id the marker would have no owner whose liveness others could check.
  if (!self) {
    log_warn("cleanup.refused", footprint.host, "reason=instanceUncoordinated");
    return std::unexpected(CleanupError::of(CleanupError::Kind::instance_uncoordinated));
  }
  // Computed here because the footprint is moved into the operation further down.
  std::string key = marker_key(footprint);
  std::string operation_id;
  bool deleting = false;
  std::vector<std::string> inherited;
  {
    // The lock is held from reading the markers until the new one is saved and registered in
    // flight, so two cleanups cannot both find the way free. The slower checks come after it is
    // released.
    auto guard = store.lock_for_write();
    if (!guard) return std::unexpected(CleanupError::of(CleanupError::Kind::workspace_unavailable, guard.error().text()));
    workspace::Workspace edited = guard->workspace();
    Settings& settings = edited.settings.extra;

    std::vector<std::string> stale;
    std::optional<CleanupMarker> taken;  // the marker taken over
    bool taken_own = false;
    for (KeyedMarker& m : read_markers(settings)) {
      // Cleanups of separate folders do not block each other.
      if (!footprints_overlap(m.marker.footprint, footprint)) continue;
      const bool own = m.marker.owner_instance == *self;
      const Liveness live = own ? Liveness::live : env.instance_live(m.marker.owner_instance);
      // Only a marker with the same key and an equal footprint can be continued, and at most one
      // is taken over.
      const bool same = m.key == key && same_footprint(m.marker.footprint, footprint) && !taken;
      const bool deleting_marker = m.marker.phase == Phase::deleting;
      auto refuse = [&](Liveness word) {
        log_info("cleanup.in_progress", footprint.host, "owner_live=" + std::string(live_word(word)));
        return std::unexpected(CleanupError::of(CleanupError::Kind::in_progress));
      };
      if (!own) {
        // An owner whose liveness is unknown is treated as alive, so its marker is neither cleared
        // nor taken.
        if (live != Liveness::not_live) return refuse(live);
        if (!deleting_marker) {
          // The owner died during its checks, before any removal, so its marker can go without
          // further work.
          stale.push_back(m.key);
        } else if (same) {
          taken = std::move(m.marker);
          taken_own = false;
        } else {
          // A dead owner's unfinished deletion of a different footprint refuses this one. For
          // example, a marker for a1 and a2 stops a request for a1 alone until the first has been
          // finished.
          return refuse(Liveness::not_live);
        }
        continue;
      }
      // For this instance's own markers, liveness says nothing about the operation; membership in
      // the in-flight set tells whether one is still running.
      const bool flying = in_flight_has(env, m.marker.operation_id);
      if (!deleting_marker) {
        if (flying) return refuse(Liveness::live);
        stale.push_back(m.key);
      } else if (same && !flying) {
        // An earlier run of this instance was interrupted while deleting and has been dropped; it
        // is continued here.
        taken = std::move(m.marker);
        taken_own = true;
      } else {
        return refuse(Liveness::live);
      }
    }

    // Removed from the copy only. A refusal in the loop above returns before this, and a failed
    // save below discards it.
    for (const std::string& k : stale) remove_marker(settings, k);
    if (!stale.empty()) log_info("cleanup.stale_cleared", footprint.host, "markers=" + std::to_string(stale.size()));

    CleanupMarker next{*self, {}, Phase::preflight, footprint, {}};
    if (!taken) {
      auto id = new_operation_id();
      if (!id) return std::unexpected(id.error());
      next.operation_id = std::move(*id);
    } else if (!taken_own) {
      auto id = new_operation_id();
      if (!id) return std::unexpected(id.error());
      next.operation_id = std::move(*id);
      // The chain keeps the id of every earlier operation whose workers may still run. If op1 dies
      // and op2 takes over, op2 inherits [op1]; if op2 dies too, its successor inherits [op1,
      // op2].
      next.inherited_operations = std::move(taken->inherited_operations);
      if (std::find(next.inherited_operations.begin(), next.inherited_operations.end(), taken->operation_id) ==
          next.inherited_operations.end()) {
        next.inherited_operations.push_back(taken->operation_id);
      }
      next.phase = Phase::deleting;
    } else {
      // Continuing its own operation keeps the id, so the chain does not grow.
      next.operation_id = taken->operation_id;
      next.inherited_operations = std::move(taken->inherited_operations);
      next.phase = Phase::deleting;
    }
    write_marker(settings, key, next);
    if (auto saved = store::save_copy(*guard, edited); !saved) {
      return std::unexpected(CleanupError::of(CleanupError::Kind::workspace_unavailable, saved.error().text()));
    }
    guard->workspace() = std::move(edited);
    operation_id = next.operation_id;
    deleting = next.phase == Phase::deleting;
    inherited = next.inherited_operations;
    // Registered before the lock goes, so that no other cleanup of this
    // instance sees its own fresh marker out of flight and takes it for stale.
    in_flight_insert(env, operation_id);
  }
  // From here on every refusal drops the operation.
  CleanupOp op(store.to_store(), std::move(footprint), std::move(key), operation_id, env, deleting);
  // The local footprint has been moved from; only the operation's copy may be used below, and the
  // reference is valid as long as `op` is.
  const Footprint& fp = op.footprint();

  // Checked before anything on the host is fenced, stopped or scanned.
  const Containment contained = env.containment(fp);
  if (contained.kind == Containment::Kind::escapes) {
    log_warn("cleanup.root_escapes", fp.host);
    return std::unexpected(CleanupError::of(CleanupError::Kind::root_escapes));
  }
  if (contained.kind == Containment::Kind::refused) {
    log_preflight_refused(fp.host, contained.refusal);
    return std::unexpected(CleanupError::refused(contained.refusal));
  }

  // A takeover must make sure that the earlier owner's workers no longer delete: it advances the
  // fence first, then looks for workers of every operation in the chain, its own id last.
  if (deleting) {
    log_info("cleanup.recover", fp.host, "inherited=" + std::to_string(inherited.size()));
    auto token = env.advance_fence(fp);
    if (!token) {
      log_preflight_refused(fp.host, PreflightRefusal::unreachable);
      return std::unexpected(CleanupError::refused(PreflightRefusal::unreachable));
    }
    op.fence_token_ = std::move(*token);
    std::vector<std::string> chain = inherited;
    chain.push_back(operation_id);
    WorkersOutcome workers = running_workers(env, fp, chain);
    if (workers.kind == WorkersOutcome::Kind::pids) {
      log_warn("cleanup.workers_running", fp.host, "count=" + std::to_string(workers.pids.size()));
      env.stop_workers(fp, workers.pids);
      // Asks again instead of relying on the stop: workers still listed, or a list that cannot be
      // had, refuse the operation below.
      workers = running_workers(env, fp, chain);
    }
    if (workers.kind != WorkersOutcome::Kind::none) {
      log_preflight_refused(fp.host, PreflightRefusal::scan_incomplete);
      return std::unexpected(CleanupError::refused(PreflightRefusal::scan_incomplete));
    }
  }

  if (auto reason = env.peer_check()) {
    log_warn("cleanup.peer_refused", fp.host, "reason=" + enginelog::value(*reason));
    return std::unexpected(CleanupError::of(CleanupError::Kind::peer_not_coordinating));
  }
  // Runs for a takeover as well, since the folders may have come into use after the earlier owner
  // died. A refusal then keeps the deleting marker, while a fresh operation's marker is cleared by
  // the drop.
  if (auto refusal = preflight_logged(env, fp)) return std::unexpected(CleanupError::refused(*refusal));
  return op;
}

// ---- the checks ---------------------------------------------------------------

std::optional<PreflightRefusal> preflight(CleanupEnv& env, const Footprint& footprint) {
  using K = ScanOutcome::Kind;
  if (env.app_activity(footprint)) return PreflightRefusal::in_use;
  if (const ScanOutcome d = env.daemon_children(footprint); d.kind != K::none) {
    // Something found means in use; a scan that could not be made passes on its own reason.
    return d.kind == K::found ? PreflightRefusal::in_use : d.refusal;
  }
  const ScanOutcome h = env.host_scan(footprint);
  if (h.kind == K::none) return std::nullopt;
  if (h.kind == K::refused) return h.refusal;
  // Reached only when the host scan found processes. They are stopped once, and every check is
  // then repeated, because the earlier answers may no longer hold.
  const std::uint64_t stopped = env.stop_strays(footprint);
  log_info("cleanup.strays_stopped", footprint.host, "stopped=" + std::to_string(stopped));
  // With nothing stopped, what the scan found is still there, so a second round is pointless.
  if (stopped == 0) return PreflightRefusal::in_use;
  if (env.app_activity(footprint)) return PreflightRefusal::in_use;
  if (const ScanOutcome d = env.daemon_children(footprint); d.kind != K::none) {
    return d.kind == K::found ? PreflightRefusal::in_use : d.refusal;
  }
  const ScanOutcome again = env.host_scan(footprint);
  if (again.kind == K::none) return std::nullopt;
  // There is no further attempt: processes still found after one stop count as in use.
  return again.kind == K::found ? PreflightRefusal::in_use : again.refusal;
}

std::optional<PreflightRefusal> preflight_logged(CleanupEnv& env, const Footprint& footprint) {
  auto refusal = preflight(env, footprint);
  if (refusal) log_preflight_refused(footprint.host, *refusal);
  return refusal;
}

WorkersOutcome running_workers(CleanupEnv& env, const Footprint& footprint,
                               const std::vector<std::string>& operation_ids) {
  std::vector<std::uint32_t> pids;
  for (const std::string& id : operation_ids) {
    WorkersOutcome w = env.workers(footprint, id);
    // One operation without an answer makes the whole result unknown, even if others gave pids, so
    // a partial list is never taken for a full one.
    if (w.kind == WorkersOutcome::Kind::unknown) return WorkersOutcome::not_known();
    pids.insert(pids.end(), w.pids.begin(), w.pids.end());
  }
  if (pids.empty()) return WorkersOutcome::nothing();
  std::sort(pids.begin(), pids.end());
  // `unique` drops only neighbouring duplicates, hence the sort: {7, 3} and {7} from two
  // operations become {3, 7}, and the logged count is 2.
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return WorkersOutcome::running(std::move(pids));
}

}  // namespace cleanup
