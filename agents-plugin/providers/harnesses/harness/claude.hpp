// The harness of Claude Code, the `claude` program. GUI sessions speak Claude
// Code's stream-json protocol over the child's standard input and output;
// terminal sessions run the same program interactively. The base of the
// command line and the environment come from workspace::launch_argv and
// workspace::launch_env; the harness adds the house rules and its own start
// flags.
#pragma once

#include "agents-plugin/providers/harnesses/harness/harness.hpp"

namespace harness::claude {

class ClaudeHarness final : public Harness {
 public:
  workspace::AgentKind kind() const override;
  std::string_view name() const override;
  std::string_view display_name() const override;
  std::string_view binary() const override;
  std::span<const ModelRow> models() const override;
  std::string_view default_model() const override;
  std::span<const EffortRow> efforts() const override;
  // "medium" for opus and sonnet, "high" for fable and any other text.
  std::string_view default_effort_for(std::string_view model) const override;
  EffortApply effort_apply(std::pair<std::string_view, std::string_view> from,
                           std::pair<std::string_view, std::string_view> to) const override;
  bool direct_model_switch() const override;
  std::span<const ModeRow> permission_modes() const override;
  std::string_view default_permission_mode() const override;
  std::string_view fallback_permission_mode() const override;
  // True exactly when one side is "bypassPermissions" and the other is not.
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
};

}  // namespace harness::claude
