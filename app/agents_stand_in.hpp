// The agents plug-in as this build has it: a plug-in named "agents" that
// takes every one of the plug-in's commands and answers each "notBuilt", and
// takes no other name, so the page sees the commands exist but do nothing.
#pragma once

#include <span>
#include <string_view>

#include "app/api/app.hpp"

namespace shell {

// A stand-in taking exactly `commands` (compared byte for byte).
api::Plugin agents_stand_in(std::span<const std::string_view> commands);

// The stand-in over the plug-in's command list (app_context::agents_commands).
api::Plugin default_agents_plugin();

}  // namespace shell
