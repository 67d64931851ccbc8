// What rides on a host's running control master besides commands: the local
// unix sockets its socket forwards create (Transport::socket_forward_control
// and port_forward_control, declared with Transport), and rsync given the same
// master (the text of its -e option, the options of a copy a chatty login
// shell cannot break, a local path in the form rsync reads).
//
// socket_answers blocks for one connect at most; the rest is pure. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transport {

// True when a unix-domain stream connection to `path` opens (it is closed at
// once).
bool socket_answers(const std::filesystem::path& path);

// Deletes `path`; a missing file is success. Error: "remove stale corrald
// socket <path>: <cause>".
std::expected<void, std::string> remove_stale_socket(const std::filesystem::path& path);

// rsync's -e text for the host's master: "ssh" and ssh_args(control_path),
// each written so that rsync's own splitting gives it back (plain; '' when
// empty; else pieces: apostrophe runs in double quotes, other runs in single
// quotes), joined by single spaces.
std::string rsync_ssh_command(const std::filesystem::path& control_path);

// rsync's options for a copy over the host's master: "-e" and a remote shell,
// then "--rsync-path". sshd runs rsync through the account's login shell,
// and Debian's bash reads ~/.bashrc for ssh commands, so a banner there lands
// on the standard output that carries rsync's protocol and ends the copy
// ("protocol version mismatch -- is your shell clean?"). The host prints a
// mark line right before its rsync starts (`exec`, so nothing the shell
// prints follows), and the remote shell, rsync_ssh_command's ssh under a
// local bash, drops every byte up to that mark; ssh's own exit status is
// kept. Placement, permissions and filters stay rsync's own.
std::vector<std::string> rsync_master_args(const std::filesystem::path& control_path);

// `path` as rsync is given it: its text when rsync runs here (no
// distribution); inside the WSL distribution `distro`, a drive path as
// /mnt/<letter>/..., a \\wsl$\<distro>\... or \\wsl.localhost\<distro>\...
// path as the distribution's own. Error: "unmappablePath".
std::expected<std::string, std::string> rsync_local_path(const std::optional<std::string>& distro,
                                                         const std::filesystem::path& path);

}  // namespace transport
