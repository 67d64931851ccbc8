/*
 * Looks up an agent, resolves a path the way that agent would see it and hands a folder to the
 * opener. The host check comes before any path work, because a remote agent's paths mean nothing
 * on this computer's file system. Refusals and opener results are logged under gui.reveal_path,
 * while look-up and working directory errors go back unlogged.
 */
#include "agents-plugin/page_commands/gui/reveal_body.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "agents-plugin/agents/sessions/snapshot.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/page_commands/reveal_path/user_path.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace gui {

namespace fs = std::filesystem;

std::expected<void, std::string> gui_reveal_path_blocking(agents_plugin::AppState& state, std::string_view project_id,
                                                          std::string_view agent_id, std::string_view path,
                                                          reveal_path::Opener& opener) {
  auto snapshot = snapshot_agent(state, project_id, agent_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const std::string agent = enginelog::value(agent_id);
  const auto refused = [&](std::string reason) -> std::expected<void, std::string> {
    applog::info("gui.reveal_path", fmt::format("agent={} outcome=refused reason={}", agent, reason));
    return std::unexpected(std::move(reason));
  };
  if (snapshot->agent.host_id) return refused("remoteAgent");
  auto cwd = spawn_cwd_for(snapshot->agent, snapshot->project_path);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  const char* home = std::getenv("HOME");
  // An unset HOME becomes an empty path here, since building a path from a null pointer is
  // undefined.
  auto resolved = reveal_path::resolve_user_path(fs::path(kit::lossy_utf8(cwd->native())), fs::path(home ? home : ""),
                                                 path);
  if (!resolved) return refused("fileNotFound");

  std::error_code probe;
  // Being a directory is not enough: a bundle such as Build.app fails opens_as_folder and is shown
  // through its parent.
  const bool folder = fs::is_directory(*resolved, probe) && reveal_path::opens_as_folder(*resolved);
  std::error_code ec;
  std::string_view outcome = "revealed";
  fs::path shown = resolved->parent_path();  // the item itself is never opened
  if (folder) {
    outcome = "opened_folder";
    shown = *resolved;
    (void)fs::status(*resolved, ec);
  }
  // An error from the second status call skips the opener and takes the same openFailed path as a
  // failed start.
  std::expected<spawn_gate::Spawned, std::string> started =
      ec ? std::expected<spawn_gate::Spawned, std::string>(std::unexpected(ec.message())) : opener.open_folder(shown);
  if (!started) {
    applog::warn("gui.reveal_path",
                 fmt::format("agent={} outcome=failed err={}", agent, enginelog::value(started.error())));
    return std::unexpected(std::string("openFailed"));
  }
  reveal_path::reap_detached(*started);
  applog::info("gui.reveal_path", fmt::format("agent={} outcome={}", agent, outcome));
  return {};
}

}  // namespace gui
