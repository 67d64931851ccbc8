#include "agents-plugin/hosts_and_terminals/host/sign_in_probe.hpp"

#include <string>

#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "kit/utf8.hpp"

namespace host {

std::string_view codex_authed_script() {
  return "if bash -lc 'codex login status 2>&1' | grep -q -e '^Logged in' -e '^API key configured'; then echo "
         "VANTORY_PROBE_CODEX_AUTHED=1; else echo VANTORY_PROBE_CODEX_AUTHED=0; fi\n";
}

std::string_view muse_authed_script() {
  // -f as well as -s: a folder named auth.json is no credential
  return "f=\"${XDG_CONFIG_HOME:-$HOME/.config}/muse/auth.json\"; g=\"$HOME/.config/muse/auth.json\"; "
         "if { [ -f \"$f\" ] && [ -s \"$f\" ]; } || { [ -f \"$g\" ] && [ -s \"$g\" ]; }; "
         "then echo VANTORY_PROBE_MUSE_AUTHED=1; else echo VANTORY_PROBE_MUSE_AUTHED=0; fi\n";
}

bool marker_set(std::string_view output, std::string_view marker) {
  const std::string wanted = std::string(marker) + "=1";
  while (!output.empty()) {
    const auto nl = output.find('\n');
    if (kit::trim_white_space(output.substr(0, nl)) == wanted) return true;
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return false;
}

bool probe_codex_authed(const transport::Transport& transport, std::chrono::milliseconds budget) {
  const auto out = run_remote_shell_within(transport, codex_authed_script(), budget);
  return out && marker_set(*out, kCodexAuthedMarker);
}

bool probe_muse_authed(const transport::Transport& transport, std::chrono::milliseconds budget) {
  const auto out = run_remote_shell_within(transport, muse_authed_script(), budget);
  return out && marker_set(*out, kMuseAuthedMarker);
}

}  // namespace host
