// The processes a person picked to be ended, as the page sends them back:
// a list whose elements are {"pid": u32, "start": string} (other keys
// ignored) or [pid, start]. The reasons are those of the other argument
// readers.
#pragma once

#include <string_view>
#include <vector>

#include "agents-plugin/clones/removal/folder_holders/local.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"

namespace commands {

// The list under `key`, or the wrapped text to answer.
gui::Arg<std::vector<folder_holders::HolderId>> holders_arg(std::string_view command, std::string_view key,
                                                            const gui::Args& args);

}  // namespace commands
