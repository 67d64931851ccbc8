#include "agents-plugin/hosts_and_terminals/host/provision_script.hpp"

#include <initializer_list>
#include <utility>

#include "agents-plugin/hosts_and_terminals/host/login_url.hpp"
#include "agents-plugin/hosts_and_terminals/host/sign_in_probe.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/dirs.hpp"
#include "kit/utf8.hpp"

namespace host {

namespace {

// `text` with each "{name}" of `slots` replaced by its value in one pass, so
// a value that holds a slot's name (a label, a path) stays as it is.
std::string ps_fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> slots) {
  std::string out;
  out.reserve(text.size() + 512);
  for (std::size_t at = 0; at < text.size();) {
    bool filled = false;
    if (text[at] == '{') {
      for (const auto& [name, value] : slots) {
        if (text.substr(at).starts_with(name)) {
          out += value;
          at += name.size();
          filled = true;
          break;
        }
      }
    }
    if (!filled) out += text[at++];
  }
  return out;
}

// True when a line of `output`, trimmed, is `wanted`.
bool ps_has_line(std::string_view output, std::string_view wanted) {
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    if (kit::trim_white_space(output.substr(0, nl)) == wanted) return true;
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return false;
}

constexpr std::string_view kProvisionTemplate = R"script(set -u
umask 022
{claude-install}
{muse-install}
{codex-install}
if ! bash -lc 'export NVM_DIR="$HOME/.nvm"; [ -s "$NVM_DIR/nvm.sh" ] && . "$NVM_DIR/nvm.sh" >/dev/null 2>&1; command -v node' >/dev/null 2>&1; then
  echo '[vantory-provision] installing Node LTS via nvm'
  export NVM_DIR="$HOME/.nvm"
  if [ ! -s "$NVM_DIR/nvm.sh" ]; then
    curl -fsSL {nvm-files}/nvm-sh/nvm/v0.40.3/install.sh | bash; true
  fi
  . "$NVM_DIR/nvm.sh" && nvm install --lts; true
fi
if ! command -v tmux >/dev/null 2>&1; then
  echo '[vantory-provision] installing tmux'
  if command -v apt-get >/dev/null 2>&1; then sudo apt-get update -y && sudo apt-get install -y tmux;
  elif command -v dnf >/dev/null 2>&1; then sudo dnf install -y tmux;
  elif command -v yum >/dev/null 2>&1; then sudo yum install -y tmux;
  elif command -v pacman >/dev/null 2>&1; then sudo pacman -Sy --noconfirm tmux;
  elif command -v zypper >/dev/null 2>&1; then sudo zypper install -y tmux;
  elif command -v apk >/dev/null 2>&1; then sudo apk add tmux;
  elif command -v brew >/dev/null 2>&1; then brew install tmux;
  fi; true
fi
if ! command -v mosh-server >/dev/null 2>&1; then
  echo '[vantory-provision] installing mosh'
  if command -v apt-get >/dev/null 2>&1; then sudo apt-get update -y && sudo apt-get install -y mosh;
  elif command -v dnf >/dev/null 2>&1; then sudo dnf install -y mosh;
  elif command -v yum >/dev/null 2>&1; then sudo yum install -y mosh;
  elif command -v pacman >/dev/null 2>&1; then sudo pacman -Sy --noconfirm mosh;
  elif command -v zypper >/dev/null 2>&1; then sudo zypper install -y mosh;
  elif command -v apk >/dev/null 2>&1; then sudo apk add mosh;
  elif command -v brew >/dev/null 2>&1; then brew install mosh;
  fi; true
fi
mkdir -p "$HOME/.ssh" && chmod 700 "$HOME/.ssh"
if [ ! -f {key} ]; then
  echo '[vantory-provision] generating account-level push key'
  ssh-keygen -t ed25519 -N '' -C {comment} -f {key}; true
fi
KH="$HOME/.ssh/known_hosts"; touch "$KH"; chmod 600 "$KH"
if ! ssh-keygen -F {git-host} -f "$KH" >/dev/null 2>&1; then
  echo '[vantory-provision] settling {git-host} host key'
  ssh-keyscan -t rsa,ecdsa,ed25519 {git-host} >> "$KH" 2>/dev/null; true
fi
CFG="$HOME/.ssh/config"; touch "$CFG"; chmod 600 "$CFG"
if ! grep -q 'vantory-managed {git-host}' "$CFG" 2>/dev/null; then
  printf '\n# vantory-managed {git-host}\nHost {git-host}\n  IdentityFile %s\n  IdentitiesOnly yes\n  StrictHostKeyChecking accept-new\n' {key-for-ssh} >> "$CFG"
fi
echo "VANTORY_PROVISION_PUBKEY=$(cat {key}.pub 2>/dev/null)"; true
)script";

// The install step's announcement and "curl -fsSL <address> | <shell>;
// true"; without an address, the line that says the program is left out.
std::string ps_install_line(std::string_view address, std::string_view shell, std::string_view program,
                            std::string_view how = "") {
  if (address.empty())
    return "echo '[vantory-provision] no installer address for " + std::string(program) + ": not installed'";
  return "echo '[vantory-provision] installing " + std::string(program) + std::string(how) + "'\ncurl -fsSL " +
         std::string(address) + " | " + std::string(shell) + "; true";
}

// A path as a line of ssh's configuration must hold it: ssh splits the line
// at blanks and expands "%" tokens in IdentityFile as in ControlPath, so a
// home with a blank would otherwise break every ssh of the account.
std::string ssh_config_path(std::string_view path) {
  return transport::ssh_quoted_control_path(std::filesystem::path(std::string(path)));
}

}  // namespace

std::string remote_deploy_key_path(std::string_view home) {
  const std::string name = "id_vantory-" + std::string(kit::kBuildFlavor);
  return transport::remote_path_join(transport::PathStyle::Posix, home, {".ssh", name});
}

std::string deploy_key_comment(std::string_view label) {
  return "vantory-" + std::string(kit::kBuildFlavor) + "-" + std::string(label);
}

std::string build_provision_script(std::string_view key_path, std::string_view key_comment,
                                   const ProvisionSources& sources) {
  return ps_fill(kProvisionTemplate,
                 {{"{claude-install}",
                   ps_install_line(sources.claude_installer, "bash", "Claude Code", " (native installer)")},
                  {"{muse-install}", ps_install_line(sources.muse_installer, "bash", "Muse Code")},
                  {"{codex-install}", ps_install_line(sources.codex_installer, "sh", "Codex")},
                                      {"{nvm-files}", sources.nvm_files},
                                      {"{git-host}", sources.git_host},
                                      {"{key-for-ssh}", transport::shell_quote(ssh_config_path(key_path))},
                                      {"{key}", transport::shell_quote(key_path)},
                                      {"{comment}", transport::shell_quote(key_comment)}});
}

std::optional<std::string> parse_provision_pubkey(std::string_view output) {
  constexpr std::string_view kMarker = "VANTORY_PROVISION_PUBKEY=";
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (!line.starts_with(kMarker)) continue;
    const std::string_view rest = kit::trim_white_space(line.substr(kMarker.size()));
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

std::string_view claude_ready_script() {
  return "if bash -lc 'claude auth status --json 2>/dev/null | grep loggedIn | grep -q true'; then echo "
         "VANTORY_CLAUDE_READY=1; else echo VANTORY_CLAUDE_READY=0; fi\n";
}

std::string_view claude_credentials_script() {
  return "if [ -f \"$HOME/.claude/.credentials.json\" ]; then echo VANTORY_CLAUDE_AUTHED=1; else echo "
         "VANTORY_CLAUDE_AUTHED=0; fi\n";
}

std::string build_post_provision_auth_script() {
  std::string script(claude_ready_script());
  script += muse_authed_script();
  script += codex_authed_script();
  return script;
}

PostProvisionAuth post_provision_auth(std::string_view output) {
  PostProvisionAuth auth;
  if (parse_claude_ready(output)) {
    auth.claude = true;
  } else if (ps_has_line(output, "VANTORY_CLAUDE_READY=0")) {
    auth.claude = false;
  }
  auth.muse = parse_muse_authed(output);
  auth.codex = parse_codex_authed(output);
  return auth;
}

bool parse_claude_authed(std::string_view output) { return marker_set(output, "VANTORY_CLAUDE_AUTHED"); }
bool parse_muse_authed(std::string_view output) { return marker_set(output, kMuseAuthedMarker); }
bool parse_codex_authed(std::string_view output) { return marker_set(output, kCodexAuthedMarker); }

}  // namespace host
