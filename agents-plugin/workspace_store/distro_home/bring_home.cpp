/*
 * Adapts the distribution's runner to the shell interface that the rehome step drives, and starts
 * that step only for a known workspace file.
 */
#include "agents-plugin/workspace_store/distro_home/bring_home.hpp"

#include <fmt/format.h>

namespace distro_home {

std::expected<std::string, std::string> RunnerShell::run(const std::string& script, std::chrono::seconds) {
  // The script travels as a single argument, so bash alone splits and expands it.
  auto out = runner_.run(distro::in_distro(name_, std::nullopt, {"bash", "-c", script}));
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->code != 0) {
    const std::string_view err = out->stderr_text;
    // Code 2 with "no file\nmore" gives "exit 2: no file"; without a newline the whole text is
    // kept.
    return std::unexpected(fmt::format("exit {}: {}", out->code, err.substr(0, err.find('\n'))));
  }
  return std::move(out->stdout_text);
}

std::expected<std::optional<store::rehome::Kept>, std::string> bring_home_if_resolved(
    const std::optional<std::filesystem::path>& workspace, store::rehome::DistroShell& distro) {
  if (!workspace || workspace->empty()) return std::unexpected(std::string("workspaceUnresolved"));
  return store::rehome::bring_home_from(*workspace, distro);
}

}  // namespace distro_home
