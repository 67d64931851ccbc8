/*
 * Builds the shell script that replaces one settings file under a lock, and turns the script's
 * output into a result. The script reports refusals as marker lines with exit status 0, so a
 * nonzero status is left for real failures. Order matters in it: directory, lock, comparison with
 * the fetched state, temporary file, move.
 */
#include "agents-plugin/providers/claude/remote_settings/write_script.hpp"

#include <fmt/format.h>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/providers/claude/remote_settings/store.hpp"

namespace remote_settings {

namespace {

constexpr std::string_view kWriteFailed = "configWriteFailed:remote";

struct WsSplit {
  std::string parent;
  std::string name;
};

WsSplit ws_split(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  // "/x.json" gives "/" and "x.json"; "/home/u/dir/" gives an empty name, which
  // `remote_write_script` refuses.
  return {slash == 0 ? std::string("/") : std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// The here-document that carries `content`: its bytes, a line break, the
// delimiter on a line of its own (`head -c` takes the content back off it).
std::string ws_heredoc_body(std::string_view content, std::string_view delimiter) {
  return fmt::format("{}\n{}\n", content, delimiter);
}

}  // namespace

std::string remote_lock_path(std::string_view path) {
  const WsSplit split = ws_split(path);
  const std::string name = transport::remote_settings_lock_name(split.name);
  // Only the root ends in a slash here; adding another would give "//.x.json.lock".
  if (split.parent.ends_with('/')) return split.parent + name;
  return split.parent + "/" + name;
}

std::expected<std::string, std::string> remote_write_script(std::string_view path, const claude_config::FileRead& old,
                                                            std::string_view text) {
  const WsSplit split = ws_split(path);
  if (split.name.empty() || path.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos)
    return std::unexpected(std::string(kWriteFailed));

  std::string check;
  if (old.kind == claude_config::FileRead::Kind::Content) {
    const std::string d = heredoc_delimiter("VY_SETTINGS_OLD", old.bytes);
    // For old bytes "{}" the here-document holds "{}" and a line break, and `head -c 2` drops the
    // break before `cmp` sees it. The quoted delimiter stops the shell from expanding the content.
    check = fmt::format("if ! head -c {} <<'{}' | cmp -s - \"$f\"; then echo VY_CHANGED; exit 0; fi\n{}",
                        old.bytes.size(), d, ws_heredoc_body(old.bytes, d));
  } else {
    // No content was fetched, so a file that exists now was created since.
    check = "if [ -e \"$f\" ]; then echo VY_CHANGED; exit 0; fi\n";
  }
  const std::string e = heredoc_delimiter("VY_SETTINGS_NEW", text);
  std::string script;
  script += "set -u\n";
  script += "f=" + shell_quote(path) + "\n";
  script += "mkdir -p -m 700 " + shell_quote(split.parent) + " || exit 1\n";
  // Descriptor 9 stays open until the shell exits, so the lock covers both the comparison and the
  // move.
  script += "exec 9>" + shell_quote(remote_lock_path(path)) + " || exit 1\n";
  script += "if command -v flock >/dev/null 2>&1; then flock -w 2 9 || { echo VY_BUSY; exit 0; }; fi\n";
  script += check;
  // The new text goes beside the real file (a linked file stays a link).
  script += transport::remote_settings_target_lines("f", "t");
  script += "tmp=\"$t.tmp$$\"\n";
  // Copying first gives the temporary file the old mode; the redirection that follows empties it
  // but keeps that mode.
  script += "if [ -e \"$t\" ]; then cp -p \"$t\" \"$tmp\" || { rm -f \"$tmp\"; exit 1; }; fi\n";
  script += fmt::format("head -c {} <<'{}' > \"$tmp\" || {{ rm -f \"$tmp\"; exit 1; }}\n", text.size(), e);
  script += ws_heredoc_body(text, e);
  script += "mv \"$tmp\" \"$t\" || { rm -f \"$tmp\"; exit 1; }\n";
  // Reached only when no earlier step has exited.
  script += "echo VY_WRITTEN\n";
  return script;
}

std::expected<void, std::string> remote_write_outcome(const ScriptOutput& answer) {
  bool changed = false;
  bool busy = false;
  bool written = false;
  std::string_view rest = answer.out;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    // Lets "VY_WRITTEN\r" match as well.
    if (line.ends_with('\r')) line.remove_suffix(1);
    changed = changed || line == "VY_CHANGED";
    busy = busy || line == "VY_BUSY";
    written = written || line == "VY_WRITTEN";
  }
  if (changed) return std::unexpected(std::string("remoteSettingsChanged"));
  if (busy) return std::unexpected(std::string("remoteSettingsBusy"));
  if (answer.succeeded() && written) return {};
  return std::unexpected(std::string(kWriteFailed));
}

}  // namespace remote_settings
