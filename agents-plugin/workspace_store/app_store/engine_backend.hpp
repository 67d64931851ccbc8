// The engine backend as the store handle sees it: the user's workspace kept in
// the local engine's store. Only the interface lives here; the engine link,
// its commit and its follow loop implement it elsewhere. The store handle
// reaches it only through the engine slot of `store::StoreShared`, selected
// when the slot is filled and the detached mark clear.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace store::engine_backend {

// One write through an engine guard: the base snapshot the read step returned
// and the two flags of the commit.
struct WriteSession {
  std::mutex mutex;                // taken by save, after the in-memory workspace mutex
  workspace::Workspace base;       // guarded by mutex
  bool stale = false;              // a commit had to retry after a conflict
  bool base_unknown = false;       // the base could not be established
};

class EngineBackend {
 public:
  virtual ~EngineBackend() = default;

  // With the in-memory workspace mutex held: brings `memory` up to the
  // engine's state and returns the base snapshot of a write.
  virtual std::expected<workspace::Workspace, std::string> read_step(workspace::Workspace& memory) = 0;
  // The workspace as the engine holds it; the in-memory copy is not touched.
  virtual std::expected<workspace::Workspace, std::string> plain_read() = 0;
  // Commits `current` against the session (its mutex held by the caller).
  virtual std::expected<void, std::string> commit(WriteSession& session, const workspace::Workspace& current) = 0;
  // The catch-up after a stale session, with the in-memory workspace mutex
  // held: replaces `memory` with the engine's state (or forgets the known
  // revision on failure) and announces.
  virtual void catch_up(workspace::Workspace& memory) = 0;
};

}  // namespace store::engine_backend
