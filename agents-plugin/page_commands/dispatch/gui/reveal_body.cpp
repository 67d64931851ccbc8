/*
 * Handles one reveal request as a chain of early returns: agent look-up, host check, working
 * directory, path resolution, folder test, then the shell. The `refused` helper logs a refusal and
 * returns its reason in one step, while look-up and working-directory errors go back without a log
 * line.
 */
#include "agents-plugin/page_commands/dispatch/gui/reveal_body.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/page_commands/frame/reveal_path/reveal.hpp"
#include "agents-plugin/page_commands/frame/reveal_path/user_path.hpp"
#include "app/api/app.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace gui {

namespace fs = std::filesystem;

std::expected<void, std::string> gui_reveal_path_blocking(agents_plugin::AppState& state, std::string_view project_id,
                                                          std::string_view agent_id, std::string_view path,
                                                          api::App& shell) {
  auto snapshot = snapshot_agent(state, project_id, agent_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Escaped once here for the log lines below; the look-up above uses the raw id.
  const std::string agent = enginelog::value(agent_id);
  const auto refused = [&](std::string reason) -> std::expected<void, std::string> {
    applog::info("gui.reveal_path", fmt::format("agent={} outcome=refused reason={}", agent, reason));
    return std::unexpected(std::move(reason));
  };
  // This comes before any path work: a remote agent's path names a file on another machine, and
  // resolving it here could show an unrelated local file of the same name.
  if (snapshot->agent.host_id) return refused("remoteAgent");
  auto cwd = spawn_cwd_for(snapshot->agent, snapshot->project_path);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  const char* home = std::getenv("HOME");
  // HOME may be unset, and building a path from a null pointer is undefined, so an empty path
  // stands in for it.
  auto resolved = reveal_path::resolve_user_path(fs::path(kit::lossy_utf8(cwd->native())), fs::path(home ? home : ""),
                                                 path);
  if (!resolved) return refused("fileNotFound");

  std::error_code probe;
  // The error_code form does not throw. If the item cannot be examined, `folder` is false and it
  // is selected instead of opened.
  const bool folder = fs::is_directory(*resolved, probe) && reveal_path::opens_as_folder(*resolved);
  // A folder is opened; anything else (a bundle such as Build.app too) is
  // selected in its folder, never opened itself.
  const std::string_view outcome = folder ? "opened_folder" : "revealed";
  auto shown = shell.reveal_item(resolved->string(), folder ? api::RevealKind::OpenFolder : api::RevealKind::SelectItem);
  if (!shown) {
    applog::warn("gui.reveal_path", fmt::format("agent={} outcome=failed err={}", agent, enginelog::value(shown.error())));
    // The page gets a fixed code; the shell's own reason is kept in the log line above.
    return std::unexpected(std::string("openFailed"));
  }
  applog::info("gui.reveal_path", fmt::format("agent={} outcome={}", agent, outcome));
  return {};
}

}  // namespace gui
