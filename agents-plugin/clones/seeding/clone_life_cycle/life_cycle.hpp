// What the clone jobs use of the agent life cycle: the guard of an agent's
// clone, the sets of agents with a pending eager clone or spare reset, the
// project's managed base, the cold-build marks, the restore claims and the
// project's spare, on this computer and on hosts. The life cycle owns all of
// them; the clone code reaches them only through this interface, which the
// life cycle implements over its application state.
//
// Every call blocks its thread for as long as the work it names takes
// (materialising a base, building a spare, a pass over SSH); none fails.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

class LifeCycle {
 public:
  // Something that lasts while the object lives (a cold-build mark).
  class Held {
   public:
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    virtual ~Held() = default;
  };

  LifeCycle() = default;
  LifeCycle(const LifeCycle&) = delete;
  LifeCycle& operator=(const LifeCycle&) = delete;
  virtual ~LifeCycle() = default;

  // The mutex that serialises work on the agent's clone (one per agent,
  // made on first use).
  virtual std::shared_ptr<std::mutex> clone_guard(std::string_view agent_id) = 0;

  // Takes the agent out of the set of agents whose eager clone is pending:
  // yes when it was in it (no: it was removed before its clone was published).
  virtual bool take_pending_eager_clone(std::string_view agent_id) = 0;

  // Takes the agent out of the pending spare resets: yes when it was there.
  virtual bool take_pending_spare_reset(std::string_view agent_id) = 0;

  // Materialises the project's managed base checkout when needed, under the
  // project folder's base guard.
  virtual void seed_managed_base_if_needed(bool managed_base, bool clone_missing,
                                           const std::filesystem::path& project_folder,
                                           const std::vector<std::filesystem::path>& sibling_clone_paths) = 0;

  // Marks a cold clone build of the project as running until the result goes.
  virtual std::unique_ptr<Held> cold_build(std::string_view project_id) = 0;

  // Yes when `key` was newly claimed for a restore of deferred folders;
  // release_restore gives the claim up.
  virtual bool try_claim_restore(std::string_view key) = 0;
  virtual void release_restore(std::string_view key) = 0;

  // Builds or warms the project's spare clone on this computer when one is
  // needed.
  virtual void maybe_build_spare_at(bool managed_base, std::string_view project_id,
                                    const std::filesystem::path& project_folder,
                                    const std::optional<std::filesystem::path>& clone_parent) = 0;

  // Seeds or refreshes the project's spare clone on the host when the project
  // is still on a host that keeps a spare (logs "remote_spare.refresh").
  virtual void remote_spare_pass(std::string_view host_id, std::string_view project_id) = 0;
};

}  // namespace agents::clone
