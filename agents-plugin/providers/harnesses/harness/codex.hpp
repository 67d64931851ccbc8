// The harness of Codex, the `codex` program. Every Codex session is a GUI
// session of `codex app-server`, which the engine speaks to in JSON-RPC
// (wire kind codexAppServer); the permission fields of its spawn come from
// the posture of the agent's mode.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/providers/harnesses/harness/probe_caches.hpp"

namespace harness::codex {

// The Codex side of a permission mode: what Codex is told to ask and where
// its sandbox lets it write.
struct CodexPosture {
  std::optional<std::string_view> reviewer;  // approvalsReviewer
  std::string_view id;
  std::string_view approval_policy;  // "on-request", "never"
  std::string_view sandbox_mode;     // the command-line form ("workspace-write")
  std::string_view sandbox_type;     // the JSON form ("workspaceWrite")
  bool network_access = false;
  bool clone_roots = false;  // the clone's extra writable roots apply
};

// The rows ask, autoReview, fullAccess, autonomous, in that order.
std::span<const CodexPosture> postures();
// The row of `mode` by exact id; any other text ("plan", "") is "ask"'s.
const CodexPosture& posture_of(std::string_view mode);

// The variables the credential check reads, taken from this process.
struct CredentialEnv {
  std::optional<std::string> codex_home;  // CODEX_HOME
  std::optional<std::string> home;        // HOME
};
CredentialEnv credential_env();
// CODEX_HOME when set and not empty, else <HOME>/.codex; none without either.
std::optional<std::filesystem::path> codex_home(const CredentialEnv& env);

// The shell line that prints a remote clone's git common directory.
std::string git_common_dir_command(std::string_view clone);

inline constexpr std::string_view kSandboxUnavailable = "codexSandboxUnavailable";
inline constexpr std::string_view kSandboxMarker = "VANTORY_CODEX_SANDBOX_EXIT";
// Each of the probe's two remote commands.
inline constexpr std::chrono::seconds kSandboxProbeDeadline{20};

// What a host's sandbox probe found: "ok", "unavailable" or "unknown".
enum class SandboxVerdict { Ok, Unavailable, Unknown };

// The verdict of the probe's output: the line that begins with the marker and
// "=" gives "ok" for the trimmed value "0", "unavailable" for any other; no
// such line is "unknown".
SandboxVerdict sandbox_verdict(std::string_view output);

// Before a Codex session starts on a host: whether Codex's sandbox works
// there for `mode` (fullAccess needs none). Reads the version ("{path}
// --version"), answers a cached verdict, else runs "{path} sandbox -- true"
// and keeps a proven verdict. Answers "codexSandboxUnavailable" only for a
// proven failing sandbox; an unreachable host is "unknown", not cached, and
// lets the spawn go on. Logs "[vantory] INFO codex.sandbox_probe host_id=
// version= verdict=". Blocks for up to 40 s: call it on the blocking pool.
std::optional<std::string> sandbox_probe(const transport::Transport& host, std::string_view host_id,
                                         std::string_view codex_path, std::string_view mode, SandboxCache& cache);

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
  std::vector<std::string> permission_live_roots(std::string_view mode, const std::filesystem::path& clone,
                                                 std::optional<transport::PathStyle> host) const override;
  Credential credential_in_home(const std::filesystem::path& home) const override;
};

}  // namespace harness::codex
