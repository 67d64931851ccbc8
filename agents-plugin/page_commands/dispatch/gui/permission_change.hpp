// Changing an agent's permission mode (`gui_set_permission_mode`'s body):
// stored only, applied live to the running child, or applied by releasing the
// child and starting it again. Claude Code takes the direct road here; Codex
// and Muse the switch road (`permission_mode_switch`).
//
// The whole change holds the agent's permission gate, so no message reaches
// the agent's engine between a release and its respawn; the turn wait comes
// before the gate. Lock order: the gate -> the workspace mutex (briefly, the
// runtime bypass sets and snapshots) -> the store's write guard. Every call
// blocks (turn wait up to `TurnWait::limit`, a release wait, a respawn, a
// Muse session rewrite): run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/thread_gate/records.hpp"
#include "agents-plugin/agents/state/thread_gate/thread_host.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace agents_plugin {
class AppState;
}
namespace store {
class Backend;
}

namespace gui {

namespace permission_text {
inline constexpr std::string_view kUnknownValue = "unknownValue";
inline constexpr std::string_view kHarnessInvalidValue = "harnessInvalidValue";
inline constexpr std::string_view kChildReleaseUnconfirmed = "childReleaseUnconfirmed";
inline constexpr std::string_view kMuseSwitchFailed = "musePermissionSwitchFailed";
}  // namespace permission_text

// How long a change that waits for the agent's turn waits, and how often it asks.
struct TurnWait {
  std::chrono::milliseconds limit{600'000};
  std::chrono::milliseconds poll{250};
};

// What a permission change does to the agent's child and its Muse settings.
// The application's is `AppPermissionHost`; every operation may block.
class PermissionHost {
 public:
  virtual ~PermissionHost() = default;
  virtual bool turn_busy(std::string_view agent_id) = 0;
  virtual bool own_live_child(std::string_view agent_id) = 0;
  virtual thread_gate::LaunchState launch_state(std::string_view agent_id) = 0;
  // None: released (or nothing ran); else the failure text.
  virtual thread_gate::ReleaseOutcome retire_for_permission(std::string_view agent_id) = 0;
  virtual thread_gate::TextResult respawn(std::string_view project_id, std::string_view agent_id) = 0;
  // Sends the harness's live payload (Claude: the mode id; Codex: its JSON
  // posture; Muse: its approval word). A failure is only logged.
  virtual void set_live_permission_mode(std::string_view agent_id, std::string_view payload) = 0;
  virtual void set_internal_switch(std::string_view agent_id, bool on) = 0;
  // Writes Muse's default profile on the agent's machine (none: removes it)
  // and answers the one it replaced.
  virtual std::expected<std::optional<std::string>, std::string> write_muse_profile(
      std::string_view agent_id, const std::optional<std::string>& profile) = 0;
  // Reopens the agent's Muse session with `profile`; the session's profile
  // epoch afterwards.
  virtual std::expected<std::uint64_t, std::string> rewrite_muse_session(std::string_view agent_id,
                                                                         std::string_view session_id,
                                                                         std::string_view profile) = 0;
};

// Whether `mode` is listed by the harness of `kind` and changing to it from
// the harness's full-autonomy mode needs a relaunch (Claude: bypassPermissions).
bool in_relaunch_class(workspace::AgentKind kind, std::string_view mode);

// The Muse profile of a Muse mode: ":auto-review", ":ask-me", ":unrestricted",
// ":read-only"; none for any other id.
std::optional<std::string_view> muse_profile_for_mode(std::string_view mode);

// The mode a profile Muse committed to the session maps to, when it differs
// from `current`; none otherwise (and for no or an unknown profile).
std::optional<std::string> committed_posture_to_adopt(std::string_view current,
                                                      const std::optional<std::string>& committed_profile);

// The command's body: the agent record as read back after the change.
std::expected<workspace::Agent, std::string> set_permission_mode_blocking(PermissionHost& host,
                                                                          agents_plugin::AppState& state,
                                                                          store::Backend& store,
                                                                          std::string_view project_id,
                                                                          std::string_view agent_id,
                                                                          std::string_view mode,
                                                                          const TurnWait& wait = {});

// Leaving the relaunch class: release, store, respawn. The gate is held by the caller.
std::expected<workspace::Agent, std::string> permission_relaunch_in(PermissionHost& host,
                                                                    agents_plugin::AppState& state,
                                                                    store::Backend& store,
                                                                    std::string_view project_id,
                                                                    std::string_view agent_id, std::string_view mode);

// The switch road (Codex, Muse). The gate is held by the caller.
std::expected<workspace::Agent, std::string> permission_mode_switch(PermissionHost& host,
                                                                    agents_plugin::AppState& state,
                                                                    store::Backend& store,
                                                                    std::string_view project_id,
                                                                    std::string_view agent_id, std::string_view mode);

// The application's host: the child operations and Muse's default profile go
// through `thread_gate::AppThreadHost` (the engine client of the agent's
// machine, the session services' respawn, the profile of the agent's Muse); a
// session rewrite reopens the session in Muse where the agent runs, on this
// computer or in a terminal over SSH on its host.
class AppPermissionHost final : public PermissionHost {
 public:
  explicit AppPermissionHost(agents_plugin::AppState& state, std::chrono::milliseconds retire_wait = std::chrono::milliseconds(15'000));
  ~AppPermissionHost() override;

  bool turn_busy(std::string_view agent_id) override;
  bool own_live_child(std::string_view agent_id) override;
  thread_gate::LaunchState launch_state(std::string_view agent_id) override;
  thread_gate::ReleaseOutcome retire_for_permission(std::string_view agent_id) override;
  thread_gate::TextResult respawn(std::string_view project_id, std::string_view agent_id) override;
  void set_live_permission_mode(std::string_view agent_id, std::string_view payload) override;
  void set_internal_switch(std::string_view agent_id, bool on) override;
  std::expected<std::optional<std::string>, std::string> write_muse_profile(
      std::string_view agent_id, const std::optional<std::string>& profile) override;
  std::expected<std::uint64_t, std::string> rewrite_muse_session(std::string_view agent_id,
                                                                 std::string_view session_id,
                                                                 std::string_view profile) override;

 private:
  struct Impl;
  agents_plugin::AppState& state_;  // outlives the host
  std::unique_ptr<Impl> impl_;
};

}  // namespace gui
