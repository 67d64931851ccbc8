// The agent closing commands' one setting: how long `project_close_assessment`
// gives each agent's assessment before it answers that agent fail-closed.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace commands {

inline constexpr std::chrono::milliseconds kProjectCloseBudget{std::chrono::seconds(60)};

// The budget the next `project_close_assessment` uses (kProjectCloseBudget
// until set); tests shorten it.
std::chrono::milliseconds project_close_budget();
void set_project_close_budget(std::chrono::milliseconds budget);

}  // namespace commands
