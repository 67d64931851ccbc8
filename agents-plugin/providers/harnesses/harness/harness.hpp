// A harness is the application's description of one provider program: Claude
// Code (`claude`), Codex (`codex`) or Muse (`muse`). Everything that differs
// between them reaches the rest of the application through `Harness`: which
// program to run and how (command line, environment and the engine-side wire
// description), which models, efforts and permission modes it offers and
// which are default, how a change of model, effort or mode reaches a running
// session (nothing, a live message or a relaunch), where the provider keeps
// its configuration and credentials, what an engine must support before it
// can run the provider, and how the program is installed.
//
// The three implementations (claude.hpp, codex.hpp, muse.hpp) carry no state:
// each is one static instance for the whole run, reached through `claude::instance()`,
// `codex::instance()`, `muse::instance()`, `for_kind` or `for_name` and called through this
// interface from any thread. Every table is static and in offer order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "engine/protocol/client_msg.hpp"

namespace harness {

// One model a harness offers. `id` travels on the wire and is stored in the
// agent record; `tag` tells apart rows with the same label.
struct ModelRow {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::optional<std::string_view> tag = {};

  bool operator==(const ModelRow&) const = default;
};

// One effort level a harness offers ("default" is valid for every harness
// without being a row).
struct EffortRow {
  std::string_view id;
  std::string_view label;
  std::string_view description;

  bool operator==(const EffortRow&) const = default;
};

// One permission mode a harness offers. `relaunch`: entering or leaving the
// mode needs a new process (read by the Muse rule); `caution`: the
// description warns of access without sandbox or prompts; `launch_flag`: the
// mode is given to the program as a start flag (Claude's bypassPermissions).
struct ModeRow {
  std::optional<std::string_view> shortcut;
  std::optional<std::string_view> badge;
  std::string_view id;
  std::string_view label;
  std::string_view description;
  bool relaunch = false;
  bool caution = false;
  bool launch_flag = false;

  bool operator==(const ModeRow&) const = default;
};

// An environment variable and the value that turns the program's own
// updater off.
struct AutoupdateSwitch {
  std::string_view name;
  std::string_view value;

  bool operator==(const AutoupdateSwitch&) const = default;
};

// How the program is installed and where its newest version is read.
// `release_source` is the address of a release document, "github:" and a
// repository, or "installer:" and an install script whose installed result
// is read back. `pinned_install`: the script takes the target version as its
// argument.
struct InstallFacts {
  std::string_view name;
  std::string_view display_name;
  std::string_view release_source;
  std::string_view install_script_url;
  std::string_view install_shell;
  std::optional<std::string_view> update_command = {};
  std::optional<AutoupdateSwitch> autoupdate_switch = {};
  bool pinned_install = false;

  bool operator==(const InstallFacts&) const = default;
};

// What the session layer knows of the session being started. Absent optional
// values are none, never empty texts.
struct LaunchInput {
  std::string agent_id = {};
  std::string project_id = {};
  std::string model = {};
  std::string effort = {};
  std::string permission_mode = {};
  std::optional<std::string> settings_file = {};  // path bytes; left out unless valid UTF-8
  std::optional<std::string> remote_host = {};    // label of the remote host the agent runs on
  std::optional<std::string> resume_session_id = {};
  std::uint16_t port_base = 0;
  bool isolated = false;       // the agent works in its own clone
  bool continue_last = false;  // continue the most recent conversation (terminal sessions)
  bool stream = false;         // true: a GUI session in the provider's stream protocol; false: a terminal
  bool chrome = false;         // the user opted in to the provider's browser integration
};

using EnvPairs = workspace::EnvPairs;

// The child to start. argv[0] is the bare program name, which the caller
// replaces with the resolved program path; `env` is added to the child's
// environment; `wire` tells the engine how to speak to it.
struct LaunchCommand {
  std::vector<std::string> argv;
  EnvPairs env;
  protocol::WireSpawn wire;
};

// The browser MCP server an agent is pointed at: its address, the name it is
// registered under, and the environment variable that carries its token.
struct McpServer {
  std::string url;
  std::string name;
  std::string token_env;
};

// The registration as the program takes it: a JSON configuration document
// (Claude, Muse; passed with "--mcp-config") or configuration override
// arguments appended to the command line (Codex).
struct McpDocument {
  std::string json;
  bool operator==(const McpDocument&) const = default;
};
struct McpOverrides {
  std::vector<std::string> args;
  bool operator==(const McpOverrides&) const = default;
};
using McpRegistration = std::variant<McpDocument, McpOverrides>;

// How an effort (or model) change reaches a running session.
enum class EffortApply : std::uint8_t {
  Unchanged = 0,
  Live = 1,  // sent to the running session when the engine can switch it live; else relaunched
  Relaunch = 2,
};

// Whether a configuration home holds the provider's credential.
enum class Credential : std::uint8_t { no = 0, yes = 1, unknown = 2 };

class Harness {
 public:
  virtual ~Harness() = default;

  // 0 Claude, 1 Muse, 2 Codex.
  virtual workspace::AgentKind kind() const = 0;
  // The harness's key: per-harness default maps, "harness=" log fields, the
  // support matrix, for_name.
  virtual std::string_view name() const = 0;
  virtual std::string_view display_name() const = 0;
  // The program that must be installed on the machine running the agent.
  virtual std::string_view binary() const = 0;

  virtual std::span<const ModelRow> models() const = 0;
  virtual std::string_view default_model() const = 0;
  virtual std::span<const EffortRow> efforts() const = 0;
  virtual std::string_view default_effort_for(std::string_view model) const = 0;
  // Old and new are (model, effort).
  virtual EffortApply effort_apply(std::pair<std::string_view, std::string_view> from,
                                   std::pair<std::string_view, std::string_view> to) const = 0;
  // True: the set-model command checks and applies a model itself; false: it
  // goes through the shared model-and-effort switch with the Codex catalog.
  virtual bool direct_model_switch() const = 0;

  virtual std::span<const ModeRow> permission_modes() const = 0;
  virtual std::string_view default_permission_mode() const = 0;
  virtual std::string_view fallback_permission_mode() const = 0;
  virtual bool permission_relaunch_needed(std::string_view from, std::string_view to) const = 0;
  // True: the change waits for the running turn to end before it is applied.
  virtual bool posture_change_waits_for_turn(std::string_view from, std::string_view to) const = 0;
  // What a stored mode is recorded as when the workspace is read back.
  virtual std::string permission_surviving_restart(std::string_view mode) const = 0;
  // The form in which a mode is named to the engine (default: unchanged).
  virtual std::string permission_wire_mode(std::string_view mode) const;
  // What a running session receives for a live mode change (default: the
  // mode unchanged).
  virtual std::string permission_live_payload(std::string_view mode, std::span<const std::string> roots) const;
  // The extra writable roots of a live change: `host` is the path style of
  // the remote host the clone is on, none for this computer (default: none).
  virtual std::vector<std::string> permission_live_roots(std::string_view mode, const std::filesystem::path& clone,
                                                         std::optional<transport::PathStyle> host) const;
  // True (Claude only): modes are measured against default_permission_mode.
  virtual bool permission_checks_default() const = 0;

  virtual LaunchCommand launch(const LaunchInput& input) const = 0;
  virtual McpRegistration mcp_registration(const McpServer& server, std::string_view mode) const = 0;

  // The private configuration folder of a bare agent and the variable that
  // points the program at it.
  virtual std::string_view bare_config_dir() const = 0;
  virtual std::string_view config_dir_env() const = 0;
  // Whether the configuration home `home` holds a credential (default:
  // unknown).
  virtual Credential credential_in_home(const std::filesystem::path& home) const;
  // A terminal session of such a harness is refused.
  virtual bool gui_only() const = 0;
  // The engine feature the harness's wire needs, none for Claude's.
  virtual std::optional<std::string_view> wire_kind() const = 0;
  // A spawn first checks that the program is installed and signed in.
  virtual bool login_gate() const = 0;
  // The signed-in check on this computer.
  virtual bool credential_present() const = 0;
  // The resume id travels in the command line (else through the protocol).
  virtual bool resume_in_argv() const = 0;
  virtual bool supports_browser_relay() const = 0;
  // The effort an agent gets when it switches to this harness.
  virtual std::string_view switch_effort() const = 0;
  virtual std::string_view daemon_too_old_code() const = 0;
  // Default: "[vantory] WARN gui.harness_daemon_too_old agent={} host={} harness={}".
  virtual std::string daemon_too_old_log(std::string_view agent, std::string_view host) const;
  // A resumed session gets the agent's model sent again after the spawn.
  virtual bool reasserts_model() const = 0;
  virtual InstallFacts install_facts() const = 0;
};

// Where the programs and their newest versions come from (install facts).
inline constexpr std::string_view kClaudeReleaseFeed =
    "https://storage.googleapis.com/claude-code-dist/claude-code-releases/latest";
inline constexpr std::string_view kClaudeInstallScript = "https://claude.ai/install.sh";
inline constexpr std::string_view kCodexReleaseSource = "github:openai/codex";
inline constexpr std::string_view kCodexInstallScript = "https://github.com/openai/codex/releases/latest/download/install.sh";
// No Muse install script address is known to this build: the install of
// Muse is left to the user (an installer given none reports it unavailable),
// rather than piping an unverified address into a shell.
inline constexpr std::string_view kMuseInstallScript = "";
inline constexpr std::string_view kMuseReleaseSource = "installer:";

// The three built-in harnesses, one static instance each (defined beside
// each implementation).
namespace claude {
const Harness& instance();
}
namespace codex {
const Harness& instance();
}
namespace muse {
const Harness& instance();
}

// Muse for kind 1, Codex for kind 2, Claude for every other kind.
const Harness& for_kind(workspace::AgentKind kind);

// "claude", "codex" and "muse" (exact, case-sensitive); none for any other
// text.
const Harness* for_name(std::string_view name);

// Whether `mode` is one of the harness's permission-mode ids.
bool is_listed_mode(const Harness& harness, std::string_view mode);

// True when `effort` is "default" or one of the harness's effort ids.
bool effort_is_listed(const Harness& harness, std::string_view effort);

// The defaults' effort for the harness and model; for one of the three
// harness names a result that is neither "default" nor one of that harness's
// effort ids becomes "default"; for any other name it is returned as given.
std::string effort_for_model(std::string_view harness_name, std::string_view model,
                             const workspace::AgentDefaults& defaults);

// The effort row id equal to `effort`, else the model's default effort.
std::string listed_effort_or_default(const Harness& harness, std::string_view model, std::string_view effort);

// The mode id equal to `mode`, else the harness's fallback mode.
std::string listed_mode_or_fallback(const Harness& harness, std::string_view mode);

// The extra system instructions every agent receives (Claude:
// "--append-system-prompt"; Codex and Muse: the wire's houseRules).
std::string house_rules(const LaunchInput& input);

}  // namespace harness
