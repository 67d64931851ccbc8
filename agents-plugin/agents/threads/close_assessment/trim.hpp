// White space around a line of a host's output.
#pragma once

#include <string_view>

namespace close_assessment {

inline std::string_view trim_blank(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace close_assessment
