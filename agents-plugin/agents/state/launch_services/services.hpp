// What agent creation and launch preparation hand to other owners, one
// interface per owner: the port-slot reservation and the settle thread of a
// GUI launch (agent session control), the folder trust and the hooks of
// Claude Code (provider settings), the session to resume (history), and the
// spares kept warm for a project (spares and teardown), and whether a host
// cleanup lets a new thread start (cleanup), and the launch of a remote
// agent (hosts). The plug-in's state
// holds one `Services` (`AppState::life_cycle`); an owner not in this build
// leaves its slot empty and the step that needs it does what its failure
// would (see each member). Tests put versions of their own there.
//
// Contract: every member may block (store writes, files, git); callers run
// them on plain threads or the blocking pool, never on a runtime thread, and
// hold no guard of the life cycle unless the member says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/launch_services/types.hpp"
#include "agents-plugin/agents/state/new_thread/settle.hpp"
#include "agents-plugin/agents/state/thread_gate/listed.hpp"
#include "agents-plugin/clones/bootstrap/clone_create/create.hpp"
#include "agents-plugin/clones/seeding/deferred_folders/deferred.hpp"
#include "agents-plugin/clones/bootstrap/clone_bootstrap/fetch.hpp"
#include "agents-plugin/clones/seeding/clone_jobs/jobs.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace agents_plugin {
class AppState;
}

namespace launch_prep {

// A slot picked for an agent: `newly` when this call reserved it (it wrote
// the agent's `portSlot`, and "pending" when asked), else the agent's own.
struct Reservation {
  std::uint32_t slot = 0;
  bool newly = false;
};

// The agent's launch slot. The send and launch road owns the real one.
class SlotReserver {
 public:
  virtual ~SlotReserver() = default;
  // Reserves a slot for the agent through `store` (under its write lock),
  // writing `preparation` "pending" too when `mark_pending`; the error's
  // display text on failure.
  virtual std::expected<Reservation, std::string> reserve_session_slot(agents_plugin::AppState& state,
                                                                       store::Store& store,
                                                                       std::string_view project_id,
                                                                       std::string_view agent_id,
                                                                       bool mark_pending) = 0;
};

// What the settle thread of a GUI launch receives.
struct SettleJob {
  std::string agent_id;
  std::string project_id;
  std::filesystem::path project_folder;
  std::filesystem::path working_dir;
  std::vector<std::filesystem::path> sibling_clone_paths;
  std::vector<std::string> baseline_globs;
  std::shared_ptr<std::mutex> clone_guard;
  std::shared_ptr<new_thread::Latch> latch;  // set when the thread settled
};

// Starts the settle thread of a GUI launch ("failed to spawn thread" when it
// cannot start). The send and launch road owns it.
class SettleStarter {
 public:
  virtual ~SettleStarter() = default;
  virtual std::expected<void, std::string> spawn_settle(agents_plugin::AppState& state, SettleJob job) = 0;
};

// Claude Code's trust of a folder (no first-run question there).
class FolderTrust {
 public:
  virtual ~FolderTrust() = default;
  // The failure with its chain of causes ("outer: inner").
  virtual std::expected<void, std::string> trust_folder(const std::filesystem::path& folder) = 0;
};

// Claude Code's hooks for local terminal agents.
class HooksInstaller {
 public:
  virtual ~HooksInstaller() = default;
  // The hooks settings file to launch with, or the failure with its chain.
  virtual std::expected<std::filesystem::path, std::string> install_local() = 0;
};

// Which Claude Code session a terminal launch resumes, read from the
// transcripts under `home`.
class SessionResume {
 public:
  virtual ~SessionResume() = default;
  // A transcript in `cwd`'s project directory that `claude --continue` takes.
  virtual bool has_continuable_transcript(const std::filesystem::path& home, const std::filesystem::path& cwd) = 0;
  // Whether the session's transcript exists for `cwd`.
  virtual bool transcript_exists(const std::filesystem::path& home, std::string_view session_id,
                                 const std::filesystem::path& cwd) = 0;
  // A session of this agent (started in `cwd` after `created_at`) to adopt.
  virtual std::optional<std::string> adopt_session(const std::filesystem::path& home, std::string_view agent_id,
                                                   std::int64_t created_at, const std::filesystem::path& cwd) = 0;
};

// The project's next spare clone, on this computer and on hosts.
class Spares {
 public:
  virtual ~Spares() = default;
  virtual void maybe_build_spare_at(bool managed_base, std::string_view project_id,
                                    const std::filesystem::path& project_folder,
                                    const std::optional<std::filesystem::path>& spare_dir) = 0;
  virtual void remote_spare_pass(std::string_view host_id, std::string_view project_id) = 0;
};

// The preparation of a remote agent's launch (its folder on the host, the
// remote command line). The hosts work owns it.
class RemoteLaunchPrep {
 public:
  virtual ~RemoteLaunchPrep() = default;
  // The prepared launch, or the error text to refuse with.
  virtual std::expected<PreparedLaunch, std::string> prepare_remote_launch(agents_plugin::AppState& state,
                                                                           std::string_view agent_id,
                                                                           const AttachMeta& meta,
                                                                           const HostConnection& host,
                                                                           const RemoteLaunchAsks& asks) = 0;
};

// The waits and budgets of creation and preparation (tests shorten them):
// the eager clone's creation and restore pauses (a restore waits out a cold
// build for up to 30 s), the managed base's fetch (10 s) and the launch's
// clone creation.
struct Timings {
  agents::clone::EagerJobOptions eager;
  agents::clone::GitTiming base_git;
  agents::clone::CreateOptions create;
};

struct Services {
  std::shared_ptr<SlotReserver> slots;      // empty: a launch that needs a new slot fails "notBuilt"
  std::shared_ptr<SettleStarter> settle;    // empty: a GUI launch's settle fails "notBuilt"
  std::shared_ptr<FolderTrust> trust;       // empty: every trust fails (logged, the launch goes on)
  std::shared_ptr<HooksInstaller> hooks;    // empty: the hooks fail (logged, launched without a settings file)
  std::shared_ptr<SessionResume> resume;    // empty: nothing is resumed or adopted
  std::shared_ptr<Spares> spares;           // empty: no spare is built
  std::shared_ptr<thread_gate::CleanupAdmission> cleanup;  // empty: every new thread is admitted
  std::shared_ptr<RemoteLaunchPrep> remote;  // empty: a remote agent's launch fails "notBuilt"
  Timings timings;
};

}  // namespace launch_prep
