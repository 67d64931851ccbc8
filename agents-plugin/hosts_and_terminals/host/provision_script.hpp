// The script that makes a fresh Linux host ready for agents (the provider
// programs, Node through nvm, tmux, mosh, a push key for the git hosting
// service), the sign-in checks run after it, and the readers of their output.
// Pure text: the host commands run the scripts (host::run_remote_shell_within).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host {

// Where the provisioning script fetches its installers, and the SSH host name
// of the git hosting service its push key is for. An empty installer address
// leaves that program to the user: the script says so ("no installer address
// for <program>: not installed") and fetches nothing.
struct ProvisionSources {
  std::string claude_installer;
  std::string muse_installer;
  std::string codex_installer;
  std::string nvm_files;  // the base under which /nvm-sh/nvm/v0.40.3/install.sh lies
  std::string git_host;
};

// The base of the nvm project's files.
inline constexpr std::string_view kNvmFilesUrl = "https://raw.githubusercontent.com";

// The push key's file on a host: <home>/.ssh/id_vantory-<flavour>; the public
// key is that path with ".pub".
std::string remote_deploy_key_path(std::string_view home);
// The push key's comment: "vantory-<flavour>-<label>".
std::string deploy_key_comment(std::string_view label);

// The provisioning script with the key path and comment shell-quoted. It
// never stops at a failed step; it prints "[vantory-provision] <step>" per
// step taken and "VANTORY_PROVISION_PUBKEY=<public key>" last.
std::string build_provision_script(std::string_view key_path, std::string_view key_comment,
                                   const ProvisionSources& sources);

// The first line starting "VANTORY_PROVISION_PUBKEY=" whose rest, trimmed, is
// not empty: that rest. None without one.
std::optional<std::string> parse_provision_pubkey(std::string_view output);

// The sign-in check after provisioning: Claude Code's readiness, then the
// Muse and Codex checks of sign_in_probe.hpp, one marker line each.
std::string build_post_provision_auth_script();

// What the check answered: Claude Code true ("=1" anywhere), false ("=0" and
// no "=1"), none (neither line); Muse and Codex signed in.
struct PostProvisionAuth {
  std::optional<bool> claude;
  bool muse = false;
  bool codex = false;
};
PostProvisionAuth post_provision_auth(std::string_view output);

// Whether Claude Code's credentials file is on the host (marker
// VANTORY_CLAUDE_AUTHED), and whether Claude Code reports itself signed in
// (marker VANTORY_CLAUDE_READY): one line each.
std::string_view claude_credentials_script();
std::string_view claude_ready_script();

// True when a line, trimmed, is the marker followed by "=1".
bool parse_claude_authed(std::string_view output);
bool parse_muse_authed(std::string_view output);
bool parse_codex_authed(std::string_view output);

}  // namespace host
