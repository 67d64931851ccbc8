// Codeset names of locales as the locale choice compares them.
#pragma once

#include <string>
#include <string_view>

namespace command_run {

// Lower case with every "-" removed: "UTF-8" gives "utf8".
std::string normalize_codeset(std::string_view name);

// True when the lower-cased text contains "utf-8" or "utf8".
bool codeset_is_utf8(std::string_view name);

}  // namespace command_run
