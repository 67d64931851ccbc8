// The orphan sweep, once at every start: deletes saved task images (names of
// 32 lowercase hexadecimal digits and ".png", directly in an attachment root)
// that no task references, that no installation holds, and that were
// modified more than an hour before the start. When what is referenced or
// held cannot be established, nothing is deleted. Blocking: it runs on a
// thread of its own.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/history_and_disk/attachments/holds.hpp"
#include "agents-plugin/history_and_disk/attachments/roots.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace attachments {

// Ends the freeze when it goes.
using FreezeGuard = std::shared_ptr<void>;

// What the sweep may not delete, learnt under a freeze of the references' store.
class AttachmentReferences {
 public:
  virtual ~AttachmentReferences() = default;
  virtual std::expected<FreezeGuard, std::string> freeze() = 0;
  virtual std::expected<std::set<std::string>, std::string> live() = 0;
};

// The references of the file backend: the workspace file, frozen by its lock
// file ("<file>.lock", the store's write lock), then the held set and every
// installation's holds.
class WorkspaceReferences final : public AttachmentReferences {
 public:
  WorkspaceReferences(std::filesystem::path workspace_file, std::filesystem::path holds_dir,
                      std::vector<std::string> peers, HoldsRegistry& holds)
      : file_(std::move(workspace_file)), holds_dir_(std::move(holds_dir)), peers_(std::move(peers)), holds_(holds) {}
  std::expected<FreezeGuard, std::string> freeze() override;
  std::expected<std::set<std::string>, std::string> live() override;

 private:
  std::filesystem::path file_;
  std::filesystem::path holds_dir_;
  std::vector<std::string> peers_;
  HoldsRegistry& holds_;
};

// The references of the engine backend: nothing to freeze (a new image is
// held before it is written, and young files are spared); the engine's copy of
// the workspace (its read's error, "storeUnavailable" when unreachable).
class EngineReferences final : public AttachmentReferences {
 public:
  using Read = std::function<std::expected<workspace::Workspace, std::string>()>;
  EngineReferences(Read read, std::filesystem::path holds_dir, std::vector<std::string> peers, HoldsRegistry& holds)
      : read_(std::move(read)), holds_dir_(std::move(holds_dir)), peers_(std::move(peers)), holds_(holds) {}
  std::expected<FreezeGuard, std::string> freeze() override { return FreezeGuard{}; }
  std::expected<std::set<std::string>, std::string> live() override;

 private:
  Read read_;
  std::filesystem::path holds_dir_;
  std::vector<std::string> peers_;
  HoldsRegistry& holds_;
};

// A saved image's name: 32 of [0-9a-f] and ".png".
bool is_candidate_name(std::string_view name);

// Steps from the publish of this run's holds on: freeze, live set, the walk of
// the roots, "[vantory] INFO attachments.sweep_done deleted=<n> too_young=<n>".
void sweep_orphans(const AttachmentRoots& roots, AttachmentReferences& references, HoldsRegistry& holds,
                   std::chrono::system_clock::time_point started);

// The whole sweep of this installation: its roots, its workspace file, its
// peers and its store's backend at this moment.
void run_orphan_sweep(agents_plugin::AppState& state, std::chrono::system_clock::time_point started);

}  // namespace attachments
