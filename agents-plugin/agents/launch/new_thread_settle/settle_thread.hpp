// The settle thread of an agent's first GUI launch: while the session already
// runs, it brings the fresh clone's branch up to date with origin (a
// fast-forward only), seeds the files git does not carry, captures the
// baseline, stores the results on the agent and its project, relaunches the
// agent when the catch-up changed the provider's instructions or MCP
// settings, releases the agent's settle latch and kicks the restore of the
// deferred folders.
//
// One plain thread per job, never joined. It holds the agent's clone guard
// for the git, seed and baseline work only, then the store's write guard
// briefly; it never takes the agent's lifecycle lock or spawn guard (the
// relaunch's spawn takes them itself).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/agents/state/launch_services/services.hpp"
#include "agents-plugin/agents/state/new_thread/settle.hpp"
#include "agents-plugin/agents/state/session_services/services.hpp"
#include "agents-plugin/clones/bootstrap/clone_bootstrap/fetch.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"

namespace agents_plugin {
class AppState;
}

namespace new_thread {

// What the catch-up did to the clone's branch.
struct CatchUp {
  enum class Kind : std::uint8_t { current, advanced, skipped };
  Kind kind = Kind::current;
  std::vector<std::string> changed;  // advanced: the paths that changed (every tracked path after a bootstrap)
  std::string reason;                // skipped: "reopened-branch", "git-not-contained", "not-a-repo",
                                     // "no-head", "diverged", "ff-refused", "no-default-branch"

  // "current", "advanced:<number of changed paths>", "skipped:<reason>".
  std::string log_form() const;
};

// Brings the clone's checked-out branch up to date with origin's default
// branch when that is a fast-forward; never resets, never merges. A clone
// without a branch to follow is bootstrapped. The caller holds the clone
// guard.
CatchUp catch_up_clone(const std::filesystem::path& clone, const agents::clone::GitTiming& timing = {});

// Whether a changed path configures the provider, so the running session
// must be relaunched: a "CLAUDE.md" or "CLAUDE.local.md" anywhere, the root
// ".mcp.json", anything under the root ".claude/".
bool path_triggers_relaunch(std::string_view path);

// The latch release of a settle job: the agent's latch is set when the
// ticket goes, whichever way the job ends (a thread that never started
// included), and the agent's entry in the registry goes with it unless a
// later launch registered a newer latch. The registry must outlive the
// ticket (it is the plug-in state's).
class SettleTicket {
 public:
  SettleTicket(SettleLatches* latches, std::string agent_id, std::shared_ptr<Latch> latch)
      : latches_(latches), agent_id_(std::move(agent_id)), latch_(std::move(latch)) {}
  SettleTicket(SettleTicket&& other) noexcept
      : latches_(std::exchange(other.latches_, nullptr)),
        agent_id_(std::move(other.agent_id_)),
        latch_(std::move(other.latch_)) {
    other.latch_.reset();
  }
  SettleTicket& operator=(SettleTicket&&) = delete;
  SettleTicket(const SettleTicket&) = delete;
  SettleTicket& operator=(const SettleTicket&) = delete;
  ~SettleTicket() { release(); }
  // Takes the entry out and sets the latch now (once).
  void release() noexcept;

 private:
  SettleLatches* latches_;          // the registry the latch was issued from; none: no entry to take out
  std::string agent_id_;            // the agent whose entry the latch is
  std::shared_ptr<Latch> latch_;    // the very latch of this ticket; none once released
};

// The outside effects of the relaunch, replaceable by tests.
struct SettleSeams {
  // Lets the engine release the agent's running (or still spawning) child:
  // none when the agent's host has no engine client yet (no relaunch).
  using Release = std::function<std::optional<corrald_client::ReleaseOutcome>(
      agents_plugin::AppState& state, std::string_view agent_id, std::chrono::milliseconds wait)>;
  // Starts the agent's session again through the spawn road.
  using Respawn = std::function<std::expected<void, std::string>(agents_plugin::AppState& state,
                                                                 std::string_view project_id,
                                                                 std::string_view agent_id)>;
  Release release;  // empty: the engine client's release
  Respawn respawn;  // empty: gui_spawn_blocking with the plug-in's wiring
  std::chrono::milliseconds release_wait{corrald_client::kReleaseWait};
  agents::clone::GitTiming git;
};

// The thread body: every step in order; results are logged and stored.
void run_settle(agents_plugin::AppState& state, launch_prep::SettleJob job, const SettleSeams& seams = {});

// The plug-in's settle starter: one detached thread per job, holding the
// state until it ends. "failed to spawn thread" when the thread cannot start
// (the job's latch is released then).
class SettleThreads final : public launch_prep::SettleStarter {
 public:
  explicit SettleThreads(SettleSeams seams = {}) : seams_(std::move(seams)) {}
  std::expected<void, std::string> spawn_settle(agents_plugin::AppState& state, launch_prep::SettleJob job) override;

 private:
  SettleSeams seams_;
};

// The state's settle latches as `gui_await_settled` waits on them.
class StateSettleLatches final : public gui::SettleLatches {
 public:
  explicit StateSettleLatches(std::weak_ptr<agents_plugin::AppState> state) : state_(std::move(state)) {}
  gui::SettleWait wait(std::string_view agent_id, std::chrono::milliseconds limit) override;

 private:
  std::weak_ptr<agents_plugin::AppState> state_;
};

}  // namespace new_thread
