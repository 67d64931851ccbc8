// The harness of Codex, the `codex` program. Every Codex session is a GUI
// session of `codex app-server`, which the engine speaks to in JSON-RPC
// (wire kind codexAppServer); the permission fields of its spawn come from
// the posture of the agent's mode.
#pragma once

#include "agents-plugin/harness/harness.hpp"

namespace harness::codex {

// Declares Codex's answers to the questions the Harness interface asks: which models, efforts and
// permission modes it offers, how a change from one to another is applied, and how a session is
// launched. The class adds no data members and its methods are const, so whatever differs between
// agents or hosts comes in as an argument. Results of type string_view and span only point at
// their text and rows, so that storage has to outlive the caller's use of them, while std::string
// and vector results belong to the caller.
class CodexHarness final : public Harness {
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
  std::string permission_live_payload(std::string_view mode, std::span<const std::string> roots) const override;
  // The owned strings returned here convert to the span that permission_live_payload takes as
  // `roots`; a caller passing them on keeps the vector alive for that call.
  std::vector<std::string> permission_live_roots(std::string_view mode, const std::filesystem::path& clone,
                                                 std::optional<transport::PathStyle> host) const override;
  Credential credential_in_home(const std::filesystem::path& home) const override;
};

}  // namespace harness::codex
