// The rule every event name the pages receive keeps: what the shell's
// delivery script and listener registry accept, and so what the plug-in
// checks before it emits.
#pragma once

#include <string_view>

namespace api {

// [A-Za-z0-9:_/-]+ : ASCII only, never empty.
bool valid_event_name(std::string_view name);

}  // namespace api
