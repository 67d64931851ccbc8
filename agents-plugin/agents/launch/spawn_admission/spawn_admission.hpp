// Whether an agent's GUI session may start now, and the guarded start: the
// body of `gui_spawn`, also reached through the thread host's respawn, the
// settle thread, the thread-requests watcher and the engine client's
// continue-after-update step.
//
// The admission runs twice: first without any lock (the cheap refusals, the
// CLI checks and the Muse profile seeding, which may call other programs),
// then again under the agent's lifecycle lock (shared), its launch-in-flight
// mark and its spawn guard, where the launch itself runs.
//
// Lock order: lifecycle lock (shared) -> launch-in-flight count (briefly) ->
// spawn guard; the workspace mutex and the store's mutex are taken alone for
// short copies. Every call blocks; run it on the blocking pool or a plain
// thread. Every refusal is one short text, logged "gui.spawn_refused".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/agent_ownership/launches.hpp"
#include "agents-plugin/agents/creation/harness_gate/harness_probe.hpp"
#include "agents-plugin/agents/state/session_services/services.hpp"
#include "agents-plugin/agents/launch/session_launch/session_launch.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "app/api/app.hpp"
#include "kit/dirs.hpp"

namespace agents_plugin {
class AppState;
}
namespace muse_box {
class BoxShell;
}
namespace muse_permission {
class VerdictCache;
}

namespace gui {

// ---- the launch-in-flight marks ----------------------------------------------

// Counts the guarded spawns running per agent; the cleanup passes leave an
// agent alone while its count is above zero.
class LaunchInFlight {
 public:
  virtual ~LaunchInFlight() = default;
  virtual void enter(std::string_view agent_id) = 0;
  // One `enter` undone; at zero the agent's entry goes.
  virtual void leave(std::string_view agent_id) = 0;
};

// The marks in a map of counts of their own (its mutex is a leaf); the
// application counts in its state's `launches` instead (tests use this).
class LaunchCounts final : public LaunchInFlight {
 public:
  void enter(std::string_view agent_id) override;
  void leave(std::string_view agent_id) override;
  // The agent's count, 0 without an entry.
  std::uint32_t count(std::string_view agent_id) const;
  bool has_entry(std::string_view agent_id) const;

 private:
  cleanup::LaunchesInFlight counts_;
};

// ---- Muse profile seeding ------------------------------------------------------

// Where an agent's Muse keeps its settings: this computer's, a box reached
// through a shell (with the Muse program's path when known), or no answer.
// The application's settings also carry the box's host and shell and the
// state's auto-review verdicts here.
struct MuseTarget {
  enum class Kind : std::uint8_t { local, box, failed };
  Kind kind = Kind::local;
  std::optional<std::string> muse_path;                // a box's Muse program
  std::string error;                                   // why there is no answer (failed)
  std::string host_id{};                               // a box's host
  std::shared_ptr<const muse_box::BoxShell> shell{};   // a box's shell
  muse_permission::VerdictCache* verdicts = nullptr;   // the state's verdicts; outlives the target
};

// The Muse settings the seeding reads and writes. Profile names are stored
// names (":ask-me" and the like); errors are their texts.
class MuseSettings {
 public:
  virtual ~MuseSettings() = default;
  virtual MuseTarget target_for(agents_plugin::AppState& state, const AgentSnapshot& snapshot) = 0;
  // The stored default profile, none without one.
  virtual std::expected<std::optional<std::string>, std::string> read_profile(const MuseTarget& target) = 0;
  // Whether Muse's auto-review can run on the target.
  virtual bool auto_review(const MuseTarget& target) = 0;
  virtual std::expected<void, std::string> write_profile(const MuseTarget& target, std::string_view profile) = 0;
};

// Muse posture of a permission mode: "auto", "askMe", "readOnly",
// "unrestricted"; anything else (or empty) is "askMe".
std::string_view muse_posture_of(std::string_view permission_mode);
// The stored profile name of a posture (":auto-review", ":ask-me",
// ":read-only", ":unrestricted").
std::string_view muse_profile_of(std::string_view posture);
// A stored profile name back as a posture; none for a name outside the four.
std::optional<std::string_view> muse_posture_from_profile(std::string_view profile);

// A stored-profile read turned into a posture: none stays none, an unknown
// name is "museSettingsProfile", an error stays its text.
std::expected<std::optional<std::string>, std::string> muse_posture_read(
    std::expected<std::optional<std::string>, std::string> profile_read);

// A box's read: the Muse settings codes stay errors, any other error is
// "unjudged".
std::expected<std::optional<std::string>, std::string> judge_box_settings_read(
    std::expected<std::optional<std::string>, std::string> read);

// What the seeding does: nothing (none), write this posture, or refuse with
// the error text. `current` is the read current posture.
std::expected<std::optional<std::string>, std::string> muse_seed_decision(
    const AgentSnapshot& snapshot, const std::expected<std::optional<std::string>, std::string>& current,
    bool auto_review_available);

// ---- checks ----------------------------------------------------------------------

// Hands one log line (without its line feed) somewhere.
using LineSink = std::function<void(std::string_view)>;
// Writes the line to standard error followed by a line feed.
void stderr_line(std::string_view line);

// The provider CLI check of harnesses that need one (Codex, Muse): applies to
// a local agent, or to a remote one with a remote probe. "harnessNotInstalled"
// or "harnessLoginRequired" after handing the sink its line; none otherwise.
std::optional<std::string> check_harness_cli(const AgentSnapshot& snapshot, const HarnessProbe& probe,
                                             const LineSink& sink);

// A copy of the host record `host_id`, none when unknown.
std::optional<workspace::Host> host_record_of(agents_plugin::AppState& state, std::string_view host_id);

// <application-private dir "agents">/<dir_name>, not created; none when the
// private directory cannot be determined.
std::optional<std::filesystem::path> bare_home_path(const kit::AppHandle& app, std::string_view dir_name);

// True for a local agent; for a remote one, true when its host record has a
// remote base root, its platform can be probed and this application has an
// engine build for it. Blocks for the host's probe (up to 60 s).
bool remote_engine_ready(api::App& app, agents_plugin::AppState& state, const AgentSnapshot& snapshot);

// ---- the spawn ---------------------------------------------------------------------

// What the admission reaches beyond its own code; tests replace any of it.
struct SpawnSeams {
  using Launch = std::function<std::expected<SpawnReply, std::string>(
      api::App&, agents_plugin::AppState&, std::string_view project_id, std::string_view agent_id, AgentSnapshot)>;
  using RemoteReady = std::function<bool(api::App&, agents_plugin::AppState&, const AgentSnapshot&)>;
  using MachineProbeFor =
      std::function<std::unique_ptr<HarnessProbe>(std::optional<std::filesystem::path> bare_home)>;

  Launch launch;                               // required
  std::shared_ptr<LaunchInFlight> in_flight;   // none: counted in the state's `launches`
  std::shared_ptr<MuseSettings> muse;          // none: Muse agents are spawned unseeded, after a warning
  RemoteReady remote_ready = &remote_engine_ready;
  MachineProbeFor machine_probe = [](std::optional<std::filesystem::path> home) -> std::unique_ptr<HarnessProbe> {
    return std::make_unique<MachineProbe>(std::move(home));
  };
};

// The spawn context of the guarded spawn.
struct SpawnContext {
  api::App& app;
  agents_plugin::AppState& state;
  std::string project_id;
  std::string agent_id;
  const SpawnSeams& seams;
};

// Takes the agent's lifecycle lock (shared), the launch-in-flight mark and
// the spawn guard, checks the agent again and runs the launch; all three are
// released on every path (guard, mark, lock).
std::expected<SpawnReply, std::string> guarded_spawn(agents_plugin::AppState& state, std::string_view project_id,
                                                     std::string_view agent_id, const SpawnContext& context);

// The admission, then the guarded spawn.
std::expected<SpawnReply, std::string> gui_spawn_blocking(api::App& app, agents_plugin::AppState& state,
                                                          std::string project_id, std::string agent_id,
                                                          const SpawnSeams& seams);

// The plug-in's launch wiring: the session launch, the state's own counts
// (no `in_flight`) and the application's Muse settings. Defined beside the launch's wiring.
const SpawnSeams& plugin_spawn_seams();
std::expected<SpawnReply, std::string> gui_spawn_blocking(api::App& app, agents_plugin::AppState& state,
                                                          std::string project_id, std::string agent_id);

// `gui_spawn`'s answer of a launch's summary.
SpawnOutcome spawn_outcome_of(const SpawnReply& reply);

}  // namespace gui
