// Everything the engine needs to start an agent's provider program for a GUI
// session: the working directory, the command line, the environment and the
// provider part of the spawn, with the agent's browser wired either through
// the engine's relay or through the application's own browser MCP server.
//
// Runs on the launch's blocking thread under the caller's lifecycle lock and
// spawn guard; the only lock taken here is the mutex of the remembered
// browser MCP folder (a leaf).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "engine/protocol/client_msg.hpp"

namespace codex_models {
class CodexCatalog;
}

namespace gui {

// How the agent's browser reaches it: through the engine's relay, through
// the application's browser MCP server, or not at all; `reason` is written
// into the "browser.relay.wired" line for App and None.
enum class BrowserRoute : std::uint8_t { Engine = 0, App = 1, None = 2 };
struct BrowserRelayDecision {
  BrowserRoute route = BrowserRoute::None;
  std::string reason = {};
};

// What the launch core gives the plan besides the agent record.
struct LaunchPlanInputs {
  std::string project_id = {};
  std::filesystem::path project_path = {};
  std::uint16_t port_base = 0;
  std::optional<std::filesystem::path> hooks_settings = {};  // Claude Code's --settings file
  bool dark = false;
  std::optional<std::filesystem::path> bare_home = {};
  std::optional<std::string> resume_session_id = {};
  bool chrome = false;
  std::optional<std::string> remote_host_name = {};  // present for an agent on a host
  std::optional<std::filesystem::path> mod_status_dir = {};
  BrowserRelayDecision browser = {};
  bool listener_up = false;  // the browser MCP listener runs
  // The Codex model catalog of the agent's machine; none: no slug is found.
  const codex_models::CodexCatalog* codex_catalog = nullptr;
};

struct LaunchPlan {
  std::string agent_id;
  std::string project_id;
  std::filesystem::path cwd;
  std::vector<std::string> argv;  // the harness's, then browser, then plugin arguments
  std::optional<std::string> resume_session_id;  // as given, even where the CLI resumes through argv
  std::optional<std::string> browser_mcp_token;  // only when the browser MCP server was registered
  protocol::WireSpawn provider;
  std::map<std::string, std::string> env;
  bool bare = false;
  bool browser_relay = false;  // the engine relays the browser
};

// The plan for `agent`. Errors: those of spawn_cwd_for, "bare config dir
// unavailable" (a bare agent without a bare home), "browser MCP config
// unwritable: <cause>". Unknown model, effort or permission mode only log
// "harness.invalid_value".
std::expected<LaunchPlan, std::string> build_launch_plan_wired(const workspace::Agent& agent,
                                                               const LaunchPlanInputs& inputs);

// The variables of every agent session, in order: VANTORY_AGENT_ID,
// VANTORY_PORT_BASE, VANTORY_PROJECT_ID, LANG and LC_CTYPE (one UTF-8
// locale), VANTORY_THEME ("dark" or "light") and COLORFGBG ("15;0" or
// "0;15").
std::vector<std::pair<std::string, std::string>> session_env(std::string_view agent_id, std::string_view project_id,
                                                             std::uint16_t port_base, bool dark);

// The UTF-8 locale of agent sessions: `lang` when it names an installed
// UTF-8 locale (or nothing is listed), else C.UTF-8 or en_US.UTF-8 when
// installed, else the first installed UTF-8 locale; else "en_US.UTF-8"
// after "locale_env.choose outcome=noUtf8Installed".
std::string choose_utf8_locale(std::optional<std::string_view> lang, const std::vector<std::string>& installed);

// A project mod of a working tree: a folder of <cwd>/.claude/skills holding a
// regular file hooks/hooks.json and a .claude-plugin/plugin.json whose
// "name" is a text; in name order, the first of equal names kept (as the
// mod statuses list them), unreadable entries skipped.
struct ProjectMod {
  std::string name;
  std::filesystem::path dir;
};
std::vector<ProjectMod> project_mods(const std::filesystem::path& cwd);

// Text of a path for the engine and the provider: invalid UTF-8 sequences
// become U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace gui
