/*
 * Builds a plug-in whose handler looks each command up in a fixed set and answers a match with the
 * kNotBuilt error. For any other name it returns false before touching the resolver, so the call
 * stays open for another handler.
 */
#include "app/agents_stand_in.hpp"

#include <memory>
#include <string>
#include <unordered_set>

#include "app/context/permissions.hpp"
#include "app/settings_hooks.hpp"

namespace shell {

api::Plugin agents_stand_in(std::span<const std::string_view> commands) {
  auto set = std::make_shared<std::unordered_set<std::string>>();
  // Copies the names, so the caller's views need not outlive this call.
  for (std::string_view command : commands) set->emplace(command);
  std::shared_ptr<const std::unordered_set<std::string>> names = std::move(set);
  api::Plugin plugin;
  plugin.name = "agents";
  plugin.invoke = [names](api::Invocation& call) {
    if (!names->contains(call.command)) return false;
    call.resolver.error(std::string(kNotBuilt));
    return true;
  };
  return plugin;
}

api::Plugin default_agents_plugin() { return agents_stand_in(app_context::agents_commands()); }

}  // namespace shell
