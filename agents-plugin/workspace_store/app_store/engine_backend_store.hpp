// The engine backend over a link to the local engine's store: the read step
// that brings the in-memory workspace up to the engine, the commit of a
// change as one storeApply of the fewest operations (thread changes of remote
// hosts' threads written to the host's engine first, conflicts retried; when
// the local engine then refuses, the hosts already written get their
// hand-off pass at once), the catch-up after a retried commit, and the host
// engine registry of the per-host hand-off.
//
// Every operation blocks on the link (10 s per reply): never on an Asio
// thread. Lock order: the in-memory workspace mutex (held by the caller) and
// the write session's, then any one of this object's mutexes, each a leaf.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents-plugin/workspace_store/app_store/diff.hpp"
#include "agents-plugin/workspace_store/app_store/engine_backend.hpp"
#include "agents-plugin/workspace_store/app_store/engine_link.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/store_core/doc.hpp"

namespace store::handoff {

// A registered host engine: its store's engine id and the link to it.
struct HostEngine {
  std::optional<std::string> engine_id;
  std::shared_ptr<engine_backend::EngineLink> link;
};

}  // namespace store::handoff

namespace store::engine_backend {

// Made with std::make_shared: a commit that leaves a host ahead of the local
// engine starts that host's hand-off pass on a thread holding the backend.
class EngineStoreBackend final : public EngineBackend, public std::enable_shared_from_this<EngineStoreBackend> {
 public:
  explicit EngineStoreBackend(std::shared_ptr<EngineLink> link) : link_(std::move(link)) {}

  // The change announcer; set before the backend is shared.
  void set_change_hook(std::shared_ptr<workspace_lock::Announce> hook) { hook_ = std::move(hook); }
  // The permission decay of every workspace read from the engine (the store
  // state's rule); set before the backend is shared. Empty: none.
  void set_mode_after_restart(workspace::ModeAfterRestart rule) { mode_after_restart_ = std::move(rule); }

  // Replays a committed batch onto a copy of the session's base: the refusal
  // word and the operation's index when it fails. The default applies the
  // batch as the engine does; tests replace it (before the backend is shared)
  // to reach the repair of a failed replay.
  using ReplayStep = std::function<std::optional<std::pair<std::string, std::size_t>>(StoreDoc& copy, const WireOps& ops)>;
  void set_replay_step(ReplayStep step) { replay_step_ = std::move(step); }

  // Starts the hand-off pass of a host whose engine took a commit's thread
  // operations when the local engine then refused the rest, so the two are
  // reconciled at once: true when it started. The default runs
  // handoff::resync on a "store-handoff" thread; tests replace it (before the
  // backend is shared). Called with the caller's mutexes held: it must only
  // start the pass, never wait for it.
  using HostHandoffStart = std::function<bool(const std::string& host_id)>;
  void set_host_handoff_start(HostHandoffStart start) { host_handoff_start_ = std::move(start); }
  const std::shared_ptr<EngineLink>& link() const { return link_; }

  std::expected<workspace::Workspace, std::string> read_step(workspace::Workspace& memory) override;
  std::expected<workspace::Workspace, std::string> plain_read() override;
  std::expected<void, std::string> commit(WriteSession& session, const workspace::Workspace& current) override;
  void catch_up(workspace::Workspace& memory) override;

  // The read step, giving the snapshot document.
  std::expected<StoreDoc, std::string> read_step_doc(workspace::Workspace& memory);

  std::optional<std::uint64_t> known_revision() const;
  void note_revision(std::uint64_t revision);
  void forget_revision();

  // The base of the write session `session` (bound at its first commit to the
  // document of the read step that made it).
  std::optional<StoreDoc> base_of(const WriteSession& session) const;

  // Host engine registry (each call holds the registry mutex throughout).
  void register_host_engine(const std::string& host_id, std::shared_ptr<EngineLink> link, std::string engine_id);
  bool forget_host_engine(const std::string& host_id);
  std::optional<handoff::HostEngine> host_engine(const std::string& host_id) const;
  // The host's sync lock, made on first use and never removed.
  std::shared_ptr<std::mutex> host_sync_lock(const std::string& host_id);

 private:
  void replay_base(WriteSession& session, StoreDoc& base, const WireOps& ops, std::uint64_t revision);
  // Starts the passes of `hosts` (written, then left ahead by a refusal) and
  // gives the failure line's tail: "" for none, else
  // " host_handoff=started host=<ids>" (or "=failed" when one did not start).
  std::string start_host_handoffs(const std::vector<std::string>& hosts);

  std::shared_ptr<EngineLink> link_;                   // the local engine's store
  std::shared_ptr<workspace_lock::Announce> hook_;     // told workspace_changed on a new revision
  workspace::ModeAfterRestart mode_after_restart_;     // none: modes are adopted as read
  ReplayStep replay_step_;                             // none: the engine's own apply
  HostHandoffStart host_handoff_start_;                // none: handoff::resync on a thread of its own

  mutable std::mutex revision_mutex_;                  // a leaf; guards known_
  std::optional<std::uint64_t> known_;

  mutable std::mutex base_mutex_;                      // a leaf; guards the next three
  std::optional<StoreDoc> last_read_;                  // the document of the last read step
  const WriteSession* bound_ = nullptr;                // the session bound_base_ belongs to
  std::optional<StoreDoc> bound_base_;

  mutable std::mutex registry_mutex_;                  // a leaf; guards hosts_
  std::map<std::string, handoff::HostEngine> hosts_;

  std::mutex sync_locks_mutex_;                        // a leaf, held only to find or make an entry
  std::map<std::string, std::shared_ptr<std::mutex>> sync_locks_;
};

}  // namespace store::engine_backend
