// The slow end of an engine update, on threads of its own: waiting until the
// old local engine is gone (and stopping it through its keeper when it stays),
// waiting until a remote host runs a current engine, and continuing the
// sessions the update interrupted once it has landed.
//
// Contract: the bodies block for their whole run (bounded by the timings) and
// read the clients only through their accessors. They never stop early on a
// client stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"

namespace corrald_client {

// What the update-now operation recorded of the engine it replaces.
struct OldEngineIdentity {
  struct Uptime {
    std::uint64_t seconds = 0;
    Instant read_at{};  // when that uptime was read
  };
  std::optional<Uptime> uptime;
  std::optional<std::string> build_id;
};

// The keeper side the local thread stops an engine with; given by the
// install side at construction.
class KeeperOps {
 public:
  virtual ~KeeperOps() = default;
  // The keeper mode of the environment is launchd.
  virtual bool launchd_mode() = 0;
  // "channels", or "dev-" and a number.
  virtual std::string channel() = 0;
  virtual std::vector<std::string> own_labels() = 0;
  // launchctl bootout gui/<uid>/<label>; its result is ignored.
  virtual void launchctl_bootout(const std::string& label) = 0;
  virtual std::filesystem::path launch_agents_dir() = 0;
  // The application's tmux server and the session that keeps the slot's engine.
  virtual std::string tmux_socket() = 0;
  virtual std::string slot_session(std::uint16_t port) = 0;
  // tmux kill-session: whether a session was killed, or the error.
  virtual std::expected<bool, std::string> kill_tmux_session(const std::string& socket, const std::string& session) = 0;
};

struct UpdateTimings {
  std::chrono::milliseconds poll{250};             // engine replacement and legacy drop checks
  std::chrono::milliseconds keeper_wait{3000};     // after the keeper stop
  std::chrono::milliseconds legacy_wait{10000};    // for the legacy client to be dropped
  std::chrono::milliseconds health_timeout{1000};  // each /health poll
  std::chrono::milliseconds remote_limit{120000};
  std::chrono::milliseconds remote_poll{500};
  std::chrono::milliseconds continue_limit{180000};
  std::chrono::milliseconds continue_poll{500};
  std::chrono::milliseconds waiting_limit{5000};  // "waiting" or "manual" before giving up
};

// Polls /health on the port until the engine there is not the recorded one
// (no answer, another build id, or a younger uptime); false at the deadline.
bool wait_engine_replaced(std::uint16_t port, const std::optional<OldEngineIdentity>& identity, Instant deadline,
                          const UpdateTimings& timings);

struct LocalUpdateJob {
  std::optional<OldEngineIdentity> identity;
  std::chrono::milliseconds grace{0};
  ClientPtr primary;
  ClientPtr legacy;               // the client that now holds the old engine (may be null)
  std::uint16_t port = 0;         // the old engine's port
  bool release_all_then_kill = false;
  bool wait_legacy_drop = false;
};

// Body of "vantory-corrald-update-now": "retired", "killed" or "failed".
std::string_view run_local_update(const LocalUpdateJob& job, KeeperOps& keeper, const UpdateTimings& timings);

// Body of "vantory-corrald-update-now-remote": "retired" or "failed".
std::string_view retire_remote_now(const ClientPtr& client, const UpdateTimings& timings);

// One session the update interrupted.
struct ContinueEntry {
  std::string agent_id;
  std::string prompt;
  std::uint64_t workflow_runs = 0;
};

// Body of "vantory-corrald-continue-after-update": waits until the local
// primary's update state shows the update landed, then restarts each entry's
// session and sends its prompt.
void continue_after_update(const std::vector<ContinueEntry>& entries, const std::shared_ptr<EffectsApp>& app,
                           const UpdateTimings& timings);

}  // namespace corrald_client
