// The Codex configuration keys the Codex settings command may change: the
// feature switches, "features.<name>".
#pragma once

#include <string_view>

namespace codex_config {

// True for "features." followed by a non-empty name of ASCII letters,
// digits, "-" and "_"; the command refuses any other key
// ("harnessInvalidValue") before it reaches the engine.
bool codex_config_key_valid(std::string_view key);

}  // namespace codex_config
