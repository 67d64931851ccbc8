/*
 * Turns an agent record and the launch's inputs into a LaunchPlan. build_launch_plan_wired settles
 * the working directory, lets the harness build the command, then adds the paths and model slug of
 * the wire part, the session environment, the browser and the project mods. Later steps overwrite
 * environment entries of earlier ones and append to argv, so their order decides what the program
 * sees. A missing bare home, token or browser file ends the launch, while invalid options, an
 * unresolved model or a stopped listener are only logged.
 */
#include "agents-plugin/agents/creation/launch_plan/launch_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <variant>

#include "agents-plugin/agents/creation/launch_plan/browser_mcp_config.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/lazy/values.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_helpers.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/codeset.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/providers/codex/codex_models/catalog.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/providers/harnesses/harness/matrix.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace gui {
namespace {

// The browser MCP listener of the application (loopback).
constexpr std::uint16_t kBrowserMcpPort = 3028;
constexpr std::string_view kBrowserMcpServer = "vantory-browser";
constexpr std::string_view kBrowserTokenVar = "VANTORY_BROWSER_MCP_TOKEN";
// A wedged git must not hold the launch.
constexpr std::chrono::seconds kLpGitDeadline{10};

std::string lp_v(std::string_view text) { return enginelog::value(text); }

// Both sides are normalised, so a LANG of "de_DE.UTF-8" matches an installed "de_DE.utf8".
bool lp_installed(std::string_view name, const std::vector<std::string>& installed) {
  const std::string key = command_run::normalize_codeset(name);
  return std::any_of(installed.begin(), installed.end(),
                     [&](const std::string& have) { return command_run::normalize_codeset(have) == key; });
}

// Serves models, efforts and permission modes alike, as it asks nothing of a row but an `id`.
template <class Rows>
bool lp_has_id(const Rows& rows, std::string_view id) {
  return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.id == id; });
}

// The mode an unknown permission mode counts as: it is named in the warning, and lp_fix_codex
// decides the writable roots by it.
std::string_view lp_asking_mode(const harness::Harness& h) {
  switch (h.kind()) {
    case workspace::AgentKind::codex:
      return "ask";
    case workspace::AgentKind::muse:
      return "askMe";
    default:
      return "auto";
  }
}

// The git common directory of a local tree, none when git cannot say.
std::optional<std::string> lp_git_common_dir(const std::filesystem::path& cwd) {
  spawn_gate::Command git = spawn_gate::command("git");
  // Without --path-format=absolute git may answer ".git", which means nothing outside `cwd`. In a
  // linked worktree the answer is the main clone's .git, not a path below `cwd`.
  git.args({"-C", cwd.string(), "rev-parse", "--path-format=absolute", "--git-common-dir"});
  subprocess::CaptureBudget budget;
  budget.timeout = kLpGitDeadline;
  auto ran = subprocess::capture_until(git, std::nullopt, budget);
  // Output that was cut off or is not UTF-8 would give a wrong path, so it counts as no answer,
  // just like a timeout or a failed git.
  if (!ran || !ran->status.success() || ran->stdout_truncated || !kit::valid_utf8(ran->stdout_bytes))
    return std::nullopt;
  const std::string_view dir = kit::trim_white_space(ran->stdout_bytes);
  if (dir.empty()) return std::nullopt;
  return std::string(dir);
}

void lp_fix_codex(protocol::CodexWireSpawn& codex, const harness::Harness& h, const workspace::Agent& agent,
                  const LaunchPlanInputs& in, const std::filesystem::path& cwd, const std::string& cwd_text) {
  // Runs after the harness has filled `codex`, so each assignment here replaces the harness's
  // value. The writable roots are replaced in autonomous mode only; in other modes they stay as
  // launched.
  codex.cwd = cwd_text;
  const std::string_view mode =
      lp_has_id(h.permission_modes(), agent.permission_mode) ? std::string_view(agent.permission_mode) : lp_asking_mode(h);
  if (mode == "autonomous") {
    // `cwd` then names a folder on the host, where a git run here would find nothing, so the
    // harness derives the roots from the path alone, by POSIX rules.
    if (in.remote_host_name) {
      codex.writable_roots = h.permission_live_roots(mode, cwd, transport::PathStyle::Posix);
    } else {
      std::vector<std::string> roots;
      // A commit in a linked worktree writes to the main clone's .git, which lies outside `cwd`
      // and so has to be a root of its own. When git gives no answer the launch goes on with the
      // two roots below.
      if (std::optional<std::string> git_dir = lp_git_common_dir(cwd)) {
        roots.push_back(std::move(*git_dir));
      } else {
        applog::warn("codex.git_dir_unresolved", "agent=" + lp_v(agent.id));
      }
      roots.push_back(lossy_path_text(cwd / ".agents"));
      roots.push_back(lossy_path_text(cwd / ".codex"));
      codex.writable_roots = std::move(roots);
    }
  }
  std::optional<std::string> slug;
  // Without a catalog `slug` stays empty and the model ends up unset.
  if (in.codex_catalog != nullptr) slug = codex_models::resolve_slug(*in.codex_catalog, agent.host_id.has_value(), agent.model);
  if (slug) {
    applog::info("codex.model_resolved",
                 fmt::format("agent={} family={} slug={}", lp_v(agent.id), lp_v(agent.model), lp_v(*slug)));
    codex.model = std::move(*slug);
  } else {
    applog::info("codex.model_unresolved", fmt::format("agent={} family={}", lp_v(agent.id), lp_v(agent.model)));
    // agent.model is a family such as "sol", while this field takes a slug such as "gpt-9-sol"; an
    // unresolved family is cleared so that it is not sent as if it were one.
    codex.model.reset();
  }
}

void lp_relay_line(std::string_view agent, std::string_view via, std::optional<std::string_view> reason) {
  std::string fields = fmt::format("agent={} via={}", lp_v(agent), via);
  // An absent reason leaves the field out; an empty one still writes "reason=".
  if (reason) fields += " reason=" + lp_v(*reason);
  applog::info("browser.relay.wired", fields);
}

}  // namespace

std::string lossy_path_text(const std::filesystem::path& path) { return kit::lossy_utf8(path.native()); }

std::string choose_utf8_locale(std::optional<std::string_view> lang, const std::vector<std::string>& installed) {
  // An empty `installed` means that the list is unknown, not that no locale exists, so a UTF-8
  // `lang` is then taken at its word.
  if (lang && !lang->empty() && command_run::codeset_is_utf8(*lang) &&
      (installed.empty() || lp_installed(*lang, installed)))
    return std::string(*lang);
  for (std::string_view preferred : {std::string_view("C.UTF-8"), std::string_view("en_US.UTF-8")}) {
    // Returns the preferred spelling, not the listed one: an installed "C.utf8" gives "C.UTF-8".
    // The loop below returns the name as listed.
    if (lp_installed(preferred, installed)) return std::string(preferred);
  }
  for (const std::string& name : installed) {
    if (command_run::codeset_is_utf8(name)) return name;
  }
  applog::warn("locale_env.choose", "outcome=noUtf8Installed");
  return "en_US.UTF-8";
}

std::vector<std::pair<std::string, std::string>> session_env(std::string_view agent_id, std::string_view project_id,
                                                             std::uint16_t port_base, bool dark) {
  std::optional<std::string> lang;
  {
    // getenv points into the environment, which a setenv on another thread may change, so the text
    // is copied while the lock is held.
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* v = std::getenv("LANG")) lang = v;
  }
  std::optional<std::string_view> own;
  // `own` is a view into `lang`, which therefore has to live until the locale is chosen.
  if (lang) own = std::string_view(*lang);
  const std::string locale = choose_utf8_locale(own, lazy::installed_locales());
  return {
      {"VANTORY_AGENT_ID", std::string(agent_id)},
      {"VANTORY_PORT_BASE", std::to_string(port_base)},
      {"VANTORY_PROJECT_ID", std::string(project_id)},
      {"LANG", locale},
      {"LC_CTYPE", locale},
      {"VANTORY_THEME", dark ? "dark" : "light"},
      {"COLORFGBG", dark ? "15;0" : "0;15"},
  };
}

std::vector<ProjectMod> project_mods(const std::filesystem::path& cwd) {
  std::vector<ProjectMod> mods;
  for (auto& [name, dir] : corrald_client::list_plugins_with_hooks(cwd)) mods.push_back({std::move(name), std::move(dir)});
  return mods;
}

std::expected<LaunchPlan, std::string> build_launch_plan_wired(const workspace::Agent& agent,
                                                               const LaunchPlanInputs& in) {
  auto cwd = spawn_cwd_for(agent, in.project_path);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  const std::string cwd_text = lossy_path_text(*cwd);
  const harness::Harness& h = harness::for_kind(agent.kind);

  // Unknown options only warn; each harness applies its own fallback.
  std::vector<std::string> invalid;
  // Only collects lines; they are logged after all three checks, in the order model, effort,
  // permission mode. The agent's values reach the harness unchanged.
  auto note_invalid = [&](std::string_view field, std::string_view value, std::string_view fallback) {
    invalid.push_back(fmt::format("agent={} field={} value={} fallback={}", lp_v(agent.id), field, lp_v(value),
                                  lp_v(fallback)));
  };
  if (!lp_has_id(h.models(), agent.model)) note_invalid("model", agent.model, "none");
  // "default" is accepted for each harness, even one whose efforts() has no such row.
  if (agent.effort != "default" && !lp_has_id(h.efforts(), agent.effort))
    note_invalid("effort", agent.effort, h.default_effort_for(agent.model));
  if (!lp_has_id(h.permission_modes(), agent.permission_mode))
    note_invalid("permissionMode", agent.permission_mode, lp_asking_mode(h));
  for (const std::string& line : invalid) applog::warn("harness.invalid_value", line);

  harness::LaunchInput input;
  input.agent_id = agent.id;
  input.project_id = in.project_id;
  input.model = agent.model;
  input.effort = agent.effort;
  input.permission_mode = agent.permission_mode;
  // A path that is not UTF-8 is left out: replacing its bad bytes would name a different file.
  if (in.hooks_settings && kit::valid_utf8(in.hooks_settings->native())) input.settings_file = in.hooks_settings->native();
  input.remote_host = in.remote_host_name;
  input.resume_session_id = in.resume_session_id;
  input.port_base = in.port_base;
  input.isolated = !agent.in_place;
  input.continue_last = false;
  input.stream = true;
  input.chrome = in.chrome;
  harness::LaunchCommand launched = h.launch(input);

  // `input` carries no working directory, so the wire forms that need one get it here. Other wire
  // forms stay as the harness made them.
  if (auto* muse = std::get_if<protocol::MuseMsp>(&launched.wire)) {
    muse->workspace_root = cwd_text;
  } else if (auto* codex = std::get_if<protocol::CodexWireSpawn>(&launched.wire)) {
    lp_fix_codex(*codex, h, agent, in, *cwd, cwd_text);
  }

  LaunchPlan plan;
  plan.agent_id = agent.id;
  plan.project_id = in.project_id;
  // The path keeps its exact bytes here, while cwd_text may hold U+FFFD in place of invalid ones.
  plan.cwd = *cwd;
  plan.argv = std::move(launched.argv);
  plan.resume_session_id = in.resume_session_id;
  plan.provider = std::move(launched.wire);
  plan.bare = agent.bare;

  auto session = session_env(agent.id, in.project_id, in.port_base, in.dark);
  std::stable_sort(session.begin(), session.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, value] : session) plan.env.insert_or_assign(std::move(name), std::move(value));
  // Comes after the session's variables, so the harness wins where both set a name; the bare
  // config directory below wins over both.
  for (const auto& [name, value] : launched.env) plan.env.insert_or_assign(std::string(name), std::string(value));
  if (agent.bare) {
    // Checked ahead of the browser part, so no token is drawn and no file written for a launch
    // that cannot go on.
    if (!in.bare_home) return std::unexpected(std::string("bare config dir unavailable"));
    plan.env.insert_or_assign(std::string(h.config_dir_env()), lossy_path_text(*in.bare_home));
  }

  // The browser: through the engine's relay, or the application's own MCP server.
  BrowserRoute route = in.browser.route;
  std::string reason = in.browser.reason;
  // Has to precede the choice below, so that the new route passes the App checks too: a local
  // Codex agent ends up with a token, one on a host with "none".
  if (route == BrowserRoute::Engine && !h.supports_browser_relay()) {
    route = BrowserRoute::App;
    reason = "harnessWithoutRelay";
  }
  if (harness::matrix::is_supported(agent.kind, "browserDockMcp")) {
    if (route == BrowserRoute::Engine) {
      lp_relay_line(agent.id, "engine", std::nullopt);
      plan.browser_relay = true;
    } else if (agent.host_id || route == BrowserRoute::None) {
      // The application's server listens on this machine's loopback address, which a program on a
      // host cannot reach, so App on a host counts as no browser.
      lp_relay_line(agent.id, "none", reason);
    } else if (!in.listener_up) {
      // A stopped listener does not fail the launch; the agent starts without a browser.
      applog::warn("browser.mcp.unregistered", "agent=" + lp_v(agent.id) + " reason=listenerDown");
    } else {
      auto drawn = new_browser_mcp_token();
      if (!drawn) {
        applog::warn("browser.mcp.token_failed",
                     fmt::format("agent={} kind={}", lp_v(agent.id), kit::kind_name(kit::full_kind(drawn.error()))));
        return std::unexpected("browser MCP token unavailable: " + kit::describe(drawn.error()));
      }
      std::string token = std::move(*drawn);
      // The registration gets the name of the variable, never the token, so neither argv nor the
      // file contains it.
      const harness::McpServer server{fmt::format("http://127.0.0.1:{}/mcp/{}", kBrowserMcpPort, agent.id),
                                      std::string(kBrowserMcpServer), std::string(kBrowserTokenVar)};
      const harness::McpRegistration registration = h.mcp_registration(server, agent.permission_mode);
      // A harness answers in one of two forms: arguments that go straight into argv, or a document
      // that is written to a private file whose path goes into argv.
      if (const auto* overrides = std::get_if<harness::McpOverrides>(&registration)) {
        plan.argv.insert(plan.argv.end(), overrides->args.begin(), overrides->args.end());
      } else {
        const auto& document = std::get<harness::McpDocument>(registration);
        auto file = write_browser_mcp_config(agent.id, document.json);
        if (!file) {
          applog::warn("config.write_failed",
                       fmt::format("file=browser-mcp.json kind={}", kit::kind_name(kit::full_kind(file.error()))));
          return std::unexpected("browser MCP config unwritable: " + kit::describe(file.error()));
        }
        plan.argv.push_back("--mcp-config");
        plan.argv.push_back(lossy_path_text(*file));
      }
      // Reached only once the registration is in place. The environment gets a copy because the
      // next line moves the token away.
      plan.env.insert_or_assign(std::string(kBrowserTokenVar), token);
      plan.browser_mcp_token = std::move(token);
      lp_relay_line(agent.id, "app", reason);
    }
  }

  if (harness::matrix::is_supported(agent.kind, "projectMods")) {
    if (in.mod_status_dir) plan.env.insert_or_assign("VANTORY_MOD_STATUS_DIR", lossy_path_text(*in.mod_status_dir));
    for (const ProjectMod& mod : project_mods(*cwd)) {
      // Each mod gets a flag of its own, in the order of project_mods, after the harness's and the
      // browser's arguments.
      plan.argv.push_back("--plugin-dir");
      plan.argv.push_back(lossy_path_text(mod.dir));
    }
  }
  return plan;
}

}  // namespace gui
