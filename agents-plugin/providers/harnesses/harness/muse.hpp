// The harness of Muse, the `muse` program. Every Muse session is a GUI
// session of `muse serve`, which the engine speaks to over standard input
// and output (wire kind museMsp).
#pragma once

#include "agents-plugin/providers/harnesses/harness/harness.hpp"

namespace harness::muse {

class MuseHarness final : public Harness {
 public:
  workspace::AgentKind kind() const override;
  std::string_view name() const override;
  std::string_view display_name() const override;
  std::string_view binary() const override;
  std::span<const ModelRow> models() const override;
  std::string_view default_model() const override;
  std::span<const EffortRow> efforts() const override;
  std::string_view default_effort_for(std::string_view model) const override;
  EffortApply effort_apply(std::pair<std::string_view, std::string_view> from,
                           std::pair<std::string_view, std::string_view> to) const override;
  bool direct_model_switch() const override;
  std::span<const ModeRow> permission_modes() const override;
  std::string_view default_permission_mode() const override;
  std::string_view fallback_permission_mode() const override;
  bool permission_relaunch_needed(std::string_view from, std::string_view to) const override;
  bool posture_change_waits_for_turn(std::string_view from, std::string_view to) const override;
  std::string permission_surviving_restart(std::string_view mode) const override;
  bool permission_checks_default() const override;
  LaunchCommand launch(const LaunchInput& input) const override;
  McpRegistration mcp_registration(const McpServer& server, std::string_view mode) const override;
  std::string_view bare_config_dir() const override;
  std::string_view config_dir_env() const override;
  bool gui_only() const override;
  std::optional<std::string_view> wire_kind() const override;
  bool login_gate() const override;
  bool credential_present() const override;
  bool resume_in_argv() const override;
  bool supports_browser_relay() const override;
  std::string_view switch_effort() const override;
  std::string_view daemon_too_old_code() const override;
  bool reasserts_model() const override;
  InstallFacts install_facts() const override;
  std::string permission_wire_mode(std::string_view mode) const override;
  std::string permission_live_payload(std::string_view mode, std::span<const std::string> roots) const override;
  std::string daemon_too_old_log(std::string_view agent, std::string_view host) const override;
};

// The first three arguments of every Muse server command line: "muse",
// "serve", "--trust-workspace".
std::vector<std::string> muse_serve_base_args();

// The version query: `muse --version` with MUSE_NO_AUTO_UPDATE=1, so asking
// for the version never starts Muse's own updater.
std::vector<std::string> version_argv();
EnvPairs version_env();

// Muse's permission profile of a mode (":read-only", ":ask-me",
// ":auto-review", ":unrestricted"); none for a text that is no Muse mode.
std::optional<std::string_view> profile_for_mode(std::string_view mode);

// The model id Muse is given: "muse-spark-1.3-contributor" is
// "muse-spark-1.3", every other text passes unchanged.
std::string_view normalised_model(std::string_view model);

// The reasoning effort Muse is given: the agent's effort when it is one of
// "minimal" to "max", else the model's default.
std::string_view resolve_muse_effort(std::string_view model, std::string_view effort);

}  // namespace harness::muse
