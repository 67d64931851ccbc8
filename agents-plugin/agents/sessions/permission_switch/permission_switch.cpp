/*
 * Two stateless functions: one asks the harness for a mode's live roots, the other rewrites a
 * profile through a callback and turns a failure into a log line instead of an error.
 */
#include "agents-plugin/agents/sessions/permission_switch/permission_switch.hpp"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "engine/enginelog/escape.hpp"

namespace gui {

std::vector<std::string> permission_switch_apply(const harness::Harness& harness, std::string_view mode,
                                                 const workspace::Agent& agent, std::string cwd) {
  const std::filesystem::path clone(std::move(cwd));
  // Only whether a host is set counts: any host means POSIX paths, whatever this computer's own
  // style is.
  const std::optional<transport::PathStyle> host =
      agent.host_id ? std::optional(transport::PathStyle::Posix) : std::nullopt;
  return harness.permission_live_roots(mode, clone, host);
}

void permission_switch_restore(const MuseProfileWrite& write, std::string_view agent_id,
                               const std::optional<std::string>& mode,
                               const std::function<void(std::string_view)>& log) {
  const auto written = write(agent_id, mode);
  if (written) return;
  // Calling an empty std::function would throw, so without a `log` the failure is dropped.
  if (log) {
    log(fmt::format("[vantory] WARN gui.permission_switch_restore agent={} reason={}", enginelog::value(agent_id),
                    enginelog::value(written.error())));
  }
}

}  // namespace gui
