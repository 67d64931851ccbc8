// Moving an agent to another provider (`gui_set_harness`): the checks that
// the agent may change provider, its ownership claim, the release of its
// running child and the rewrite of its record for the new harness (model,
// effort, permission mode, no session). The next send or spawn starts the
// new provider.
//
// Every outside effect goes through `HarnessSwitchHost`; the application's
// is `AppSwitchHost`. The store's write guard is held only inside
// `harness_change_apply`. Every call blocks (claim files, a release wait of
// up to 15 s): run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace agents_plugin {
class AppState;
}
namespace store {
class Backend;
}

namespace gui {

class HarnessSwitchHost {
 public:
  virtual ~HarnessSwitchHost() = default;
  // Called before the checks.
  virtual void prepare() {}
  // Takes the agent's ownership claim: whether this instance held it already.
  virtual std::expected<bool, std::string> claim(std::string_view agent_id) = 0;
  // Gives back a claim `claim` took.
  virtual void give_back(std::string_view agent_id) = 0;
  // 0 nothing was running, 1 released, 2 not confirmed.
  virtual std::uint8_t release_including_pending_spawn(std::string_view agent_id) = 0;
  // Where Claude Code keeps its transcripts; none when unknown.
  virtual std::optional<std::filesystem::path> transcripts_root() = 0;
  virtual void log(std::string_view line) = 0;
};

// The application's host over the plug-in's state: the ownership registry
// and the engine client of the agent's machine (none: nothing to release).
class AppSwitchHost final : public HarnessSwitchHost {
 public:
  AppSwitchHost(agents_plugin::AppState& state, corrald_client::ClientPtr client,
                std::chrono::milliseconds release_wait = std::chrono::milliseconds(15'000))
      : state_(state), client_(std::move(client)), release_wait_(release_wait) {}
  std::expected<bool, std::string> claim(std::string_view agent_id) override;
  void give_back(std::string_view agent_id) override;
  std::uint8_t release_including_pending_spawn(std::string_view agent_id) override;
  // $HOME/.claude/projects; none without HOME.
  std::optional<std::filesystem::path> transcripts_root() override;
  void log(std::string_view line) override;

 private:
  agents_plugin::AppState& state_;  // outlives the host
  corrald_client::ClientPtr client_;
  std::chrono::milliseconds release_wait_;
};

// The harness of `target_kind` (0 Claude Code, 1 Muse, 2 Codex), with
// `model` when given ("harnessInvalidValue" for another kind or a model the
// target does not list). Refusals are logged gui.harness_refused.
std::expected<workspace::Agent, std::string> set_harness_in(HarnessSwitchHost& host, store::Backend& store,
                                                            std::string_view project_id, std::string_view agent_id,
                                                            std::uint8_t target_kind,
                                                            const std::optional<std::string>& model);

// Rewrites the agent's record for `target`: its default model and effort (or
// `model` with the defaults' effort for it), its full-autonomy mode, not
// bare, no session.
std::expected<workspace::Agent, std::string> harness_change_apply(store::Backend& store, std::string_view project_id,
                                                                  std::string_view agent_id,
                                                                  workspace::AgentKind target,
                                                                  const std::optional<std::string>& model,
                                                                  const workspace::AgentDefaults& defaults);

// Logs the refusal, gives a claim taken for this switch back, and answers `error`.
std::string refuse_harness_switch(HarnessSwitchHost& host, std::string_view agent_id, bool claim_held_before,
                                  std::string error);

}  // namespace gui
