// The script with which the configuration panel makes Claude Code itself
// apply settings on a host: one print-mode `/config` request a line, each in
// a fresh temporary directory removed when the script ends, with no session
// kept and hooks disabled. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace claude_config {

// `set -e`, a temporary directory made, removed on exit and entered, then
// for each request (a "/config key=value ..." text) one line running Claude
// Code on it, its input and output the null device. The first failing
// request ends the script. Claude is `claude_path` when given, else the
// host's `claude` on PATH or "$HOME/.local/bin/claude". Every text from the
// caller is shell-quoted.
std::string cli_apply_script(const std::vector<std::string>& requests,
                             const std::optional<std::string>& claude_path);

}  // namespace claude_config
