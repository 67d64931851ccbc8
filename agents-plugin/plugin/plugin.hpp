// The agents plug-in as the shell registers it: the plug-in named "agents"
// (the page calls "plugin:agents|<command>"). Its setup builds and registers
// the managed state (AppState, CommandRuns) and runs the start-up sequence;
// its command handler takes every one of the plug-in's commands and answers
// "notBuilt" until the command layer is part of this build.
#pragma once

#include "agents-plugin/plugin/startup.hpp"
#include "app/api/app.hpp"
#include "kit/dirs.hpp"

namespace agents_plugin {

struct PluginOptions {
  kit::AppHandle dirs;   // the install whose files the plug-in uses
  StartupHooks hooks;    // the start-up steps of other modules
};

// Pure: builds the registration (no files, no threads).
api::Plugin init();
api::Plugin init(PluginOptions options);

}  // namespace agents_plugin
