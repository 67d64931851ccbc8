// Auto-continue of a Claude Code child after a usage limit resets, and its
// setting. (Placeholder types; the auto-continue module fills them in.)
#pragma once

#include <optional>
#include <string>

namespace auto_continue {

// Where auto-continue looks for the child's settings.
struct Ctx {
  std::string cwd{};
  std::optional<std::string> config_dir{};  // the Claude configuration directory, when the overrides name one
};

struct State {};

}  // namespace auto_continue
