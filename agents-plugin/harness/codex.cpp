#include "agents-plugin/harness/codex.hpp"

#include <array>

namespace harness::codex {

namespace {

constexpr std::array<ModelRow, 4> kModels{{
    {"sol", "Sol", "Latest workhorse for coding and everyday work"},
    {"luna", "Luna", "Fast and affordable for easier tasks"},
    {"astra", "Astra", "Frontier intelligence for the most demanding work"},
    {"terra", "Terra", "Balanced model for straightforward work"},
}};

constexpr std::array<EffortRow, 6> kEfforts{{
    {"low", "Low", "Fast"},
    {"medium", "Medium", "Balanced"},
    {"high", "High", "More thorough"},
    {"xhigh", "Extra high", "Slower, very thorough"},
    {"max", "Max", "Slower, exhaustive"},
    {"ultra", "Ultra", "Slowest, exhaustive"},
}};

constexpr std::array<ModeRow, 4> kModes{{
    {"1", std::nullopt, "ask", "Ask for approval",
     "Read and edit workspace files and run commands, with approval required for internet access or edits "
     "outside the workspace",
     false, false, false},
    {"2", std::nullopt, "autoReview", "Approve for me", "Only ask for actions detected as potentially unsafe", false,
     false, false},
    {"3", std::nullopt, "fullAccess", "Full Access",
     "Use with caution: Codex can edit files outside this workspace and access the internet without approval", false,
     true, false},
    {"4", std::nullopt, "autonomous", "Autonomous", "Edits this clone and uses the network without asking. Sandboxed.",
     false, false, false},
}};

}  // namespace

workspace::AgentKind CodexHarness::kind() const { return workspace::AgentKind::codex; }
std::string_view CodexHarness::name() const { return "codex"; }
std::string_view CodexHarness::display_name() const { return "Codex"; }
std::string_view CodexHarness::binary() const { return "codex"; }
std::span<const ModelRow> CodexHarness::models() const { return kModels; }
std::string_view CodexHarness::default_model() const { return "sol"; }
std::span<const EffortRow> CodexHarness::efforts() const { return kEfforts; }
std::string_view CodexHarness::default_effort_for(std::string_view model) const {
  return model == "luna" ? "max" : "high";
}
EffortApply CodexHarness::effort_apply(std::pair<std::string_view, std::string_view> from,
                                       std::pair<std::string_view, std::string_view> to) const {
  return from == to ? EffortApply::Unchanged : EffortApply::Live;
}
bool CodexHarness::direct_model_switch() const { return false; }
std::span<const ModeRow> CodexHarness::permission_modes() const { return kModes; }
std::string_view CodexHarness::default_permission_mode() const { return "autonomous"; }
std::string_view CodexHarness::fallback_permission_mode() const { return "ask"; }

// Placeholder rule bodies: the posture table lands with the Codex launch.
bool CodexHarness::permission_relaunch_needed(std::string_view, std::string_view) const { return false; }
bool CodexHarness::posture_change_waits_for_turn(std::string_view from, std::string_view to) const {
  return permission_relaunch_needed(from, to);
}
std::string CodexHarness::permission_surviving_restart(std::string_view mode) const {
  if (mode == "autoReview" || mode == "fullAccess" || mode == "autonomous") return std::string(mode);
  return "ask";
}
std::string CodexHarness::permission_live_payload(std::string_view mode, std::span<const std::string>) const {
  return std::string(mode);
}
std::vector<std::string> CodexHarness::permission_live_roots(std::string_view, const std::filesystem::path&,
                                                             std::optional<transport::PathStyle>) const {
  return {};
}
bool CodexHarness::permission_checks_default() const { return false; }
LaunchCommand CodexHarness::launch(const LaunchInput&) const {
  return {.argv = {"codex", "app-server"}, .env = {}, .wire = protocol::CodexWireSpawn{}};
}
McpRegistration CodexHarness::mcp_registration(const McpServer&, std::string_view) const { return McpOverrides{}; }
Credential CodexHarness::credential_in_home(const std::filesystem::path&) const { return Credential::no; }
bool CodexHarness::credential_present() const { return false; }

std::string_view CodexHarness::bare_config_dir() const { return "bare-codex"; }
std::string_view CodexHarness::config_dir_env() const { return "CODEX_HOME"; }
bool CodexHarness::gui_only() const { return true; }
std::optional<std::string_view> CodexHarness::wire_kind() const { return "codexAppServer"; }
bool CodexHarness::login_gate() const { return true; }
bool CodexHarness::resume_in_argv() const { return false; }
bool CodexHarness::supports_browser_relay() const { return false; }
std::string_view CodexHarness::switch_effort() const { return "high"; }
std::string_view CodexHarness::daemon_too_old_code() const { return "harnessDaemonTooOld"; }
bool CodexHarness::reasserts_model() const { return false; }

InstallFacts CodexHarness::install_facts() const {
  return {
      .name = "codex",
      .display_name = "Codex",
      .release_source = kCodexReleaseSource,
      .install_script_url = kCodexInstallScript,
      .install_shell = "sh",
      .update_command = "codex update",
      .autoupdate_switch = std::nullopt,
      .pinned_install = false,
  };
}

const Harness& instance() {
  static const CodexHarness harness;
  return harness;
}

}  // namespace harness::codex
