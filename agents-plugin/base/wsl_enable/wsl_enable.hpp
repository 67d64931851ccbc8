// The first-run (WSL enabling) flow's pieces shared by its commands: the log
// line of a step, and the answer where this system has no WSL.
#pragma once

#include <string>
#include <string_view>

namespace wsl_enable {

// What every first-run command answers where there is no WSL.
inline constexpr std::string_view kWslMissing = "wslMissing";

// `text` with every character other than an ASCII letter, digit, "-", ":" or
// "_" written "-" (one per character, whatever its UTF-8 length).
std::string safe_text(std::string_view text);

// "[vantory] INFO firstrun.step step=<s> outcome=<o> dur_ms=<n>" with the
// two texts made safe.
std::string firstrun_step_line(std::string_view step, std::string_view outcome, unsigned __int128 dur_ms);

}  // namespace wsl_enable
