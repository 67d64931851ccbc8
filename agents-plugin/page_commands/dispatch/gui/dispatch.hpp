// The plug-in's one command dispatcher: the fixed table of the 196
// `plugin:agents|<command>` names, each with its arm (sync, async, inline)
// and its handler. Matching tests the name's length, then compares whole
// names of that length: no allocation, no argument read. A row whose owner is
// not part of this build yet answers "notBuilt" under its arm.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "agents-plugin/page_commands/frame/gui_frame/command_row.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "app/api/app.hpp"

namespace gui {

// Every row, in the table's order.
std::span<const CommandRow> command_table();

// The row of `command` (the text behind "plugin:agents|"), matched exactly.
const CommandRow* find_command(std::string_view command);

// Runs `invocation.command`'s arm: true when the name is the plug-in's (the
// invocation is taken: a sync arm has answered it, an async one will), false
// otherwise (the invocation is left as it was).
bool dispatch(api::App& app, api::Invocation& invocation);

}  // namespace gui
