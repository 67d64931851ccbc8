/*
 * Writes the in-memory workspace to the local engine's store and to the engines of hosts that own
 * some of its threads, and reads it back. A read step adopts a snapshot and keeps its document; a
 * session's first commit binds that document as its base. Each commit diffs against the base,
 * writes the hosts first and the local engine last, then replays its operations onto the base for
 * the next commit. The known revision, the base, the host registry and the sync locks each have
 * their own mutex.
 */
#include "agents-plugin/workspace_store/app_store/engine_backend_store.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/app_store/engine_view.hpp"
#include "agents-plugin/workspace_store/app_store/handoff.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/protocol/store_op.hpp"
#include "engine/store_core/apply.hpp"
#include "engine/store_core/codec.hpp"
#include "engine/store_core/hlc.hpp"

namespace store::engine_backend {

namespace {

using Steady = std::chrono::steady_clock;

// A system clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t eb_wall_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t eb_took(Steady::time_point start) {
  const auto d = Steady::now() - start;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Writes the one result line of a commit. The tail is appended as it is, so it must bring its own
// leading space, as the text from start_host_handoffs does.
void eb_line_c(std::size_t ops, std::string_view outcome, std::string_view reason, Steady::time_point start,
               std::string_view tail = {}) {
  applog::info("store.apply", fmt::format("ops={} outcome={} reason={} took_ms={}{}", ops, outcome,
                                          enginelog::value(reason.empty() ? "-" : reason), eb_took(start), tail));
}

// Keeps the session set of explicit permission modes, clears the rest of the
// runtime part, lowers modes and marks availability.
void eb_adopt(workspace::Workspace& memory, workspace::Workspace fresh, const workspace::ModeAfterRestart& rule) {
  // The set is moved out first because the next line overwrites the whole workspace, and it is
  // back in place before the modes are lowered.
  auto exempt = std::move(memory.permission_decay.exempt);
  memory = std::move(fresh);
  memory.permission_decay = {};
  memory.permission_decay.exempt = std::move(exempt);
  workspace::decay_permission_modes(memory, rule);
  workspace::mark_availability(memory);
}

std::string eb_wire_text(const ApplyError& e) {
  switch (e.kind) {
    case ApplyError::Kind::conflict: return "conflict";
    case ApplyError::Kind::op_invalid: return "opInvalid:" + e.text;
    case ApplyError::Kind::other: return e.text;
  }
  return e.text;
}

// Both maps go from host id to the operations for that host's engine. A failure in owner stops the
// commit; a failure in stray is only logged.
struct EbRouted {
  std::map<std::string, WireOps> owner;
  std::map<std::string, WireOps> stray;
};

// Picks the thread operations that a host must also receive, judged by the owner in the base and
// not by the new one. A label patch for a thread cached from h1 goes to owner["h1"]. While the
// thread is still pendingHandoff the patch goes to no host, but its deletion goes to stray. The
// local engine gets the full list in either case.
EbRouted eb_route(const StoreDoc& base, const WireOps& ops) {
  namespace op = protocol::store_op;
  EbRouted routed;
  for (const auto& wire : ops) {
    auto parsed = protocol::StoreOp::from_wire(wire);
    if (!parsed) continue;
    std::string id;
    json::Value forward;
    bool forward_flag = false;
    if (auto* up = std::get_if<op::ThreadUpsert>(&*parsed)) {
      // An upsert has no id of its own beside the record, so the id is read from there.
      const json::Value* rid = up->record.is_object() ? up->record.get_object().if_contains("id") : nullptr;
      if (rid == nullptr || !rid->is_string()) continue;
      id = std::string(rid->get_string());
      forward = wire;
    } else if (auto* patch = std::get_if<op::ThreadPatch>(&*parsed)) {
      id = patch->id;
      forward = wire;
    } else if (auto* del = std::get_if<op::ThreadDelete>(&*parsed)) {
      id = del->id;
      forward = wire;
      forward_flag = true;
    } else if (auto* owner = std::get_if<op::OwnerSet>(&*parsed)) {
      const auto it = base.threads.find(owner->id);
      if (it == base.threads.end()) continue;
      const auto read = read_owner(owner->owner);
      // The same state and host mean that nothing moves, so the host needs no word of it.
      if (read && read->state == it->second.owner.state && read->host_id == it->second.owner.host_id) continue;
      id = owner->id;
      // For the old host, a change of owner means that the thread leaves it, so it receives a
      // delete in place of the ownerSet.
      forward = protocol::StoreOp::to_wire(op::ThreadDelete{id});
      forward_flag = true;
    } else {
      continue;
    }
    const auto it = base.threads.find(id);
    // Threads that are new or have no host concern the local engine alone.
    if (it == base.threads.end() || !it->second.owner.host_id) continue;
    const auto& host = *it->second.owner.host_id;
    if (it->second.owner.state == "cached")
      routed.owner[host].push_back(std::move(forward));
    else if (it->second.owner.state == "pendingHandoff" && forward_flag)
      routed.stray[host].push_back(protocol::StoreOp::to_wire(op::ThreadDelete{id}));
  }
  return routed;
}

}  // namespace

std::optional<std::uint64_t> EngineStoreBackend::known_revision() const {
  std::lock_guard lock(revision_mutex_);
  return known_;
}

// Only ever raises the value: with 12 known, a late 10 changes nothing. Going back takes
// forget_revision.
void EngineStoreBackend::note_revision(std::uint64_t revision) {
  std::lock_guard lock(revision_mutex_);
  if (!known_ || *known_ < revision) known_ = revision;
}

void EngineStoreBackend::forget_revision() {
  std::lock_guard lock(revision_mutex_);
  known_.reset();
}

// On failure, memory and the stored base stay as they were; the caller gets one general word and
// the cause goes to the log.
std::expected<StoreDoc, std::string> EngineStoreBackend::read_step_doc(workspace::Workspace& memory) {
  auto view = view_of(link_->snapshot());
  if (!view) {
    applog::warn("store.read", "outcome=failed reason=" + enginelog::value(view.error()));
    return std::unexpected(std::string("storeUnavailable"));
  }
  eb_adopt(memory, std::move(view->workspace), mode_after_restart_);
  std::optional<std::uint64_t> previous;
  {
    std::lock_guard lock(revision_mutex_);
    // The old value is copied out so that the announcement below can be decided and made without
    // holding the lock.
    previous = known_;
    if (!known_ || *known_ < view->doc.revision) known_ = view->doc.revision;
  }
  {
    std::lock_guard lock(base_mutex_);
    last_read_ = view->doc;
    // Sessions are told apart by address. Clearing the binding keeps a new session at a reused
    // address from inheriting an old base, and makes the next commit bind to this document.
    bound_ = nullptr;
    bound_base_.reset();
  }
  // Announces on the first read, after forget_revision, and whenever the revision differs from the
  // known one.
  if ((!previous || *previous != view->doc.revision) && hook_) hook_->workspace_changed();
  return std::move(view->doc);
}

std::expected<workspace::Workspace, std::string> EngineStoreBackend::read_step(workspace::Workspace& memory) {
  auto doc = read_step_doc(memory);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // This is a copy of the adopted workspace, so it already has the lowered modes and the
  // availability marks.
  return memory;
}

// Leaves the known revision and the base alone, so it can run between a read step and its commit
// without affecting either.
std::expected<workspace::Workspace, std::string> EngineStoreBackend::plain_read() {
  auto view = view_of(link_->snapshot());
  if (!view) {
    applog::warn("store.read", "outcome=failed reason=" + enginelog::value(view.error()));
    return std::unexpected(std::string("storeUnavailable"));
  }
  return std::move(view->workspace);
}

void EngineStoreBackend::catch_up(workspace::Workspace& memory) {
  auto view = view_of(link_->snapshot());
  if (!view) {
    applog::warn("store.catch_up", "outcome=failed reason=" + enginelog::value(view.error()));
    // With no known revision, the next read step that succeeds will announce.
    forget_revision();
    return;
  }
  eb_adopt(memory, std::move(view->workspace), mode_after_restart_);
  note_revision(view->doc.revision);
  applog::info("store.catch_up", fmt::format("outcome=ok revision={}", view->doc.revision));
  if (hook_) hook_->workspace_changed();
}

// Gives a copy: the session's own base once it has committed, otherwise the last document read.
std::optional<StoreDoc> EngineStoreBackend::base_of(const WriteSession& session) const {
  std::lock_guard lock(base_mutex_);
  if (bound_ == &session) return bound_base_;
  return last_read_;
}

std::expected<void, std::string> EngineStoreBackend::commit(WriteSession& session,
                                                            const workspace::Workspace& current) {
  const auto start = Steady::now();
  // Once set, the flag makes each later commit of this session fail at once; diffing against a
  // doubtful base could undo changes made by others.
  if (session.base_unknown) {
    applog::warn("store.apply", "ops=- outcome=failed reason=baseUnknown took_ms=0");
    return std::unexpected(std::string("storeUnavailable"));
  }
  // The session's base document: bound at its first commit.
  StoreDoc base;
  {
    std::lock_guard lock(base_mutex_);
    // Later commits of the same session skip this and go on from the base that replay_base left.
    if (bound_ != &session) {
      if (!last_read_) {
        session.base_unknown = true;
        applog::warn("store.apply", "ops=- outcome=failed reason=baseUnknown took_ms=0");
        return std::unexpected(std::string("storeUnavailable"));
      }
      bound_ = &session;
      bound_base_ = last_read_;
    }
    // Copied so that the mutex is not held during the calls to the engines.
    base = *bound_base_;
  }
  auto diffed = diff_ops(base, current);
  if (!diffed) {
    applog::warn("store.apply", "ops=- outcome=failed reason=" + enginelog::value(diffed.error()) + " took_ms=0");
    return std::unexpected("storeOpInvalid reason=" + diffed.error());
  }
  WireOps ops = std::move(*diffed);
  // Nothing changed, so no engine is called and the revision stays.
  if (ops.empty()) return {};

  const auto routed = eb_route(base, ops);
  // Hosts whose engine took their part: a refusal from here on leaves them
  // ahead of the local engine.
  std::vector<std::string> written;
  // Hosts come before the local engine, so that a host's refusal leaves the local store unwritten.
  for (const auto& [host, batch] : routed.owner) {
    const auto entry = host_engine(host);
    std::optional<std::string> refusal;
    std::string error;
    if (!entry) {
      refusal = "ownerEngineOffline";
      error = "ownerEngineOffline:" + host;
    } else if (auto applied = entry->link->apply(std::nullopt, batch); !applied) {
      // An invalid operation is reported with the host's own word. Other failures, conflicts
      // included, reach the caller as ownerEngineOffline with the host, and their cause only goes
      // to the log.
      if (applied.error().kind == ApplyError::Kind::op_invalid) {
        refusal = applied.error().text;
        error = "storeOpInvalid reason=" + applied.error().text;
      } else {
        const std::string word = applied.error().kind == ApplyError::Kind::conflict
                                     ? std::string("conflict")
                                     : first_word(applied.error().text, "-");
        applog::warn("store.host_write",
                     "host=" + enginelog::value(host) + " outcome=failed reason=" + enginelog::value(word));
        refusal = "ownerEngineOffline";
        error = "ownerEngineOffline:" + host;
      }
    }
    // If h1 took its part and h2 is offline, the commit ends here with "ownerEngineOffline:h2",
    // and a handoff is started for h1, which is now ahead.
    if (refusal) {
      eb_line_c(ops.size(), "refused", *refusal, start, start_host_handoffs(written));
      return std::unexpected(std::move(error));
    }
    written.push_back(host);
  }
  for (const auto& [host, batch] : routed.stray) {
    const auto entry = host_engine(host);
    // These deletes are best effort: a host that is not registered is passed over and the commit
    // goes on.
    if (!entry) continue;
    if (auto applied = entry->link->apply(std::nullopt, batch); !applied) {
      const auto& e = applied.error();
      const std::string reason = e.kind == ApplyError::Kind::other ? first_word(e.text, "-") : eb_wire_text(e);
      applog::warn("store.host_write", "host=" + enginelog::value(host) + " outcome=failed reason=" +
                                           enginelog::value(reason.empty() ? "-" : reason) + " kind=strayDrop");
    } else if (std::find(written.begin(), written.end(), host) == written.end()) {
      // The host may be listed already for its owner batch; it is kept once so that only one
      // handoff starts for it.
      written.push_back(host);
    }
  }

  // Counts conflicts and the resend after an unknown kind together.
  std::uint32_t attempts = 0;
  bool retried = false;
  // The first attempt demands the revision that was diffed, so the engine can tell when someone
  // else has written since.
  std::optional<std::uint64_t> expected = base.revision;
  for (;;) {
    auto applied = link_->apply(expected, ops);
    if (applied) {
      note_revision(*applied);
      // After a conflict the operations went on top of another writer's changes, which the
      // replayed base does not contain; the flag tells the caller to catch up.
      if (retried) session.stale = true;
      replay_base(session, base, ops, *applied);
      eb_line_c(ops.size(), retried ? "conflictRetried" : "ok", "-", start);
      return {};
    }
    const ApplyError& e = applied.error();
    if (e.kind == ApplyError::Kind::conflict) {
      // Five retries are allowed, so the sixth conflict in a row ends the commit.
      if (attempts == 5) {
        eb_line_c(ops.size(), "failed", "conflictRetriesExhausted", start, start_host_handoffs(written));
        return std::unexpected(std::string("storeUnavailable"));
      }
      // The same operations are sent again at the newer revision, without a new diff. The snapshot
      // is taken only when the conflict does not name the current revision.
      if (e.current) {
        expected = *e.current;
      } else {
        auto snap = link_->snapshot();
        if (!snap) {
          eb_line_c(ops.size(), "failed", snap.error(), start, start_host_handoffs(written));
          return std::unexpected(std::string("storeUnavailable"));
        }
        expected = snap->revision;
      }
      retried = true;
      ++attempts;
      continue;
    }
    // The engine may not know the kind "workspace". Those operations are dropped and the rest is
    // sent again.
    if (e.kind == ApplyError::Kind::op_invalid && e.text == "unknownKind") {
      WireOps kept;
      for (auto& o : ops) {
        const auto& obj = o.as_object();
        const json::Value* opname = obj.if_contains("op");
        const json::Value* kind = obj.if_contains("kind");
        const bool workspace_key = opname && opname->is_string() && opname->get_string() == "catalogSet" && kind &&
                                   kind->is_string() && kind->get_string() == "workspace";
        // The operation is moved only after the test, as opname and kind point into it.
        if (!workspace_key) kept.push_back(std::move(o));
      }
      // Nothing was dropped, so some other kind is unknown and sending again would meet the same
      // refusal.
      if (kept.size() == ops.size()) {
        ops = std::move(kept);
        eb_line_c(ops.size(), "failed", "unknownKind", start, start_host_handoffs(written));
        return std::unexpected(std::string("storeOpInvalid reason=unknownKind"));
      }
      ops = std::move(kept);
      applog::warn("store.workspace_keys_unsupported", fmt::format("ops_left={}", ops.size()));
      if (ops.empty()) return {};
      ++attempts;
      if (attempts >= 6) {
        eb_line_c(ops.size(), "failed", "conflictRetriesExhausted", start, start_host_handoffs(written));
        return std::unexpected(std::string("storeUnavailable"));
      }
      continue;
    }
    if (e.kind == ApplyError::Kind::op_invalid) {
      eb_line_c(ops.size(), "failed", e.text, start, start_host_handoffs(written));
      return std::unexpected("storeOpInvalid reason=" + e.text);
    }
    eb_line_c(ops.size(), "failed", e.text, start, start_host_handoffs(written));
    return std::unexpected(std::string("storeUnavailable"));
  }
}

// Brings the session's base to the state after the commit by applying the same operations to it,
// which saves a snapshot when it works. The work is done on a copy, so a refused replay does not
// leave a half-changed base.
void EngineStoreBackend::replay_base(WriteSession& session, StoreDoc& base, const WireOps& ops,
                                     std::uint64_t revision) {
  StoreDoc copy = base;
  std::optional<std::pair<std::string, std::size_t>> refused;
  if (replay_step_) {
    refused = replay_step_(copy, ops);
  } else {
    hlc::Clock clock{std::nullopt, hlc::node_of(copy.engine_id)};
    // The clock first sees the stamps already in the catalog, so that the ones it gives out now
    // come after them.
    for (auto text : copy.catalog.stamps())
      if (auto stamp = hlc::parse_stamp(text)) hlc::observe(clock, *stamp);
    if (const auto r = apply_ops(copy, clock, ops, eb_wall_ms())) refused.emplace(std::string(r->first), r->second);
  }
  std::optional<StoreDoc> next;
  if (refused) {
    applog::warn("store.base_replay", fmt::format("outcome=failed index={} reason={}", refused->second,
                                                  enginelog::value(refused->first)));
    auto snap = link_->snapshot();
    // The snapshot serves only at exactly the committed revision. If the commit gave 41 and the
    // snapshot is at 42, it holds changes the workspace lacks, and the next diff would undo them.
    if (snap && snap->revision == revision) {
      next = std::move(*snap);
    } else {
      session.stale = true;
      session.base_unknown = true;
    }
  } else {
    // The next commit sends this as its expected revision.
    copy.revision = revision;
    next = std::move(copy);
  }
  if (!next) return;
  std::lock_guard lock(base_mutex_);
  // A read step may have cleared the binding in the meantime; its newer document must not be
  // overwritten.
  if (bound_ == &session) bound_base_ = std::move(*next);
}

// Returns the tail for the result line, empty when no host was written. It says "started" only if
// every host's handoff did.
std::string EngineStoreBackend::start_host_handoffs(const std::vector<std::string>& hosts) {
  if (hosts.empty()) return {};
  bool all = true;
  std::string ids;
  for (const auto& host : hosts) {
    bool started = false;
    if (host_handoff_start_) {
      // When set, host_handoff_start_ takes the place of the resync. Otherwise a shared pointer to
      // this object is passed on; if none can be had, the host counts as failed.
      started = host_handoff_start_(host);
    } else if (auto self = weak_from_this().lock()) {
      started = handoff::start_resync(std::move(self), host);
    }
    all = all && started;
    if (!ids.empty()) ids += ',';
    ids += host;
  }
  return fmt::format(" host_handoff={} host={}", all ? "started" : "failed", enginelog::value(ids));
}

void EngineStoreBackend::register_host_engine(const std::string& host_id, std::shared_ptr<EngineLink> link,
                                              std::string engine_id) {
  std::lock_guard lock(registry_mutex_);
  auto it = hosts_.find(host_id);
  // Worked out before the entry is replaced. A host already known with an engine id gets its new
  // link without another log line.
  const bool announce = it == hosts_.end() || !it->second.engine_id;
  hosts_[host_id] = handoff::HostEngine{std::move(engine_id), std::move(link)};
  if (announce) applog::info("store.host_engine", "host=" + enginelog::value(host_id) + " state=online");
}

bool EngineStoreBackend::forget_host_engine(const std::string& host_id) {
  std::lock_guard lock(registry_mutex_);
  auto it = hosts_.find(host_id);
  if (it == hosts_.end()) return false;
  // Read before the erase, which invalidates the iterator. The result tells whether the forgotten
  // host had an engine id.
  const bool had_id = it->second.engine_id.has_value();
  hosts_.erase(it);
  return had_id;
}

std::optional<handoff::HostEngine> EngineStoreBackend::host_engine(const std::string& host_id) const {
  std::lock_guard lock(registry_mutex_);
  auto it = hosts_.find(host_id);
  if (it == hosts_.end()) return std::nullopt;
  // The copy shares ownership of the link, so the caller can use it without the lock even if the
  // host is forgotten meanwhile.
  return it->second;
}

// Callers with the same host id get the same mutex, made at first use. Shared ownership keeps it
// alive for its holders, and forget_host_engine leaves it in place.
std::shared_ptr<std::mutex> EngineStoreBackend::host_sync_lock(const std::string& host_id) {
  std::lock_guard lock(sync_locks_mutex_);
  auto& entry = sync_locks_[host_id];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

}  // namespace store::engine_backend
