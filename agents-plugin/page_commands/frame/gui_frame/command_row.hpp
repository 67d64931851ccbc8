// One row of the dispatcher's table as a command module gives it: the name
// (the text behind "plugin:agents|"), its arm and its handler. The modules
// hand their rows up; the dispatcher (gui/dispatch.hpp) holds the table.
#pragma once

#include <cstdint>
#include <string_view>

#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"

namespace gui {

enum class ArmKind : std::uint8_t { sync, async, inline_arm };

struct CommandRow {
  std::string_view name;
  ArmKind arm;
  SyncHandler sync = nullptr;    // sync and inline rows; null: not built
  AsyncHandler async = nullptr;  // async rows; null: not built
};

}  // namespace gui
