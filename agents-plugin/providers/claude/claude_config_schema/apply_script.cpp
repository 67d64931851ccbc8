/*
 * Builds the script as plain text in one pass: a fixed opening, then one line per request, each
 * with the same command word and flags.
 */
#include "agents-plugin/providers/claude/claude_config_schema/apply_script.hpp"

#include "agents-plugin/providers/claude/remote_settings/store.hpp"

namespace claude_config {

std::string cli_apply_script(const std::vector<std::string>& requests,
                             const std::optional<std::string>& claude_path) {
  using remote_settings::shell_quote;
  // The fallback skips shell_quote because the shell that runs the script must expand it; its own
  // double quotes keep a path with spaces one word.
  const std::string claude = claude_path ? shell_quote(*claude_path)
                                         : std::string(R"sh("$(command -v claude || echo "$HOME/.local/bin/claude")")sh");
  const std::string flags = shell_quote("--no-session-persistence") + " " + shell_quote("--settings") + " " +
                            shell_quote(R"({"disableAllHooks":true})");
  std::string script = "set -e\nd=$(mktemp -d)\ntrap 'rm -rf \"$d\"' EXIT\ncd \"$d\"\n";
  for (const std::string& request : requests) {
    script += claude + " -p " + shell_quote(request) + " " + flags + " </dev/null >/dev/null\n";
  }
  return script;
}

}  // namespace claude_config
