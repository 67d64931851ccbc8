// The names of effort levels, as a launch that adopts an agent's settings
// from its transcript writes them.
#pragma once

#include <cstdint>
#include <string_view>

enum class EffortLevel : std::uint8_t { Default, Low, Medium, High, XHigh, Max, Unknown };

// "default", "low", "medium", "high", "xhigh", "max", "unknown".
constexpr std::string_view effort_level_name(EffortLevel level) {
  switch (level) {
    case EffortLevel::Default: return "default";
    case EffortLevel::Low: return "low";
    case EffortLevel::Medium: return "medium";
    case EffortLevel::High: return "high";
    case EffortLevel::XHigh: return "xhigh";
    case EffortLevel::Max: return "max";
    case EffortLevel::Unknown: break;
  }
  return "unknown";
}
